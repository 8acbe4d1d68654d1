// What the BIOS answers the disk-extension probing and the video selection:
// any controller and mode blocks, mode lists anywhere (inside the controller
// block, in other memory, with or without their end), any sector size, any
// heap, any mode request and menu keys. Records must stay on the heap,
// sector buffers inside the heap area, and every walk must end.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/base/fake_phys.h"
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"
#include "boot/direct/setup16/video16.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/fake_bios.h"
#include "tests/support/setup16_state.h"

namespace {

constexpr uint16_t program_end = 0x6000;
constexpr uint32_t controller_size = 512;
constexpr uint32_t mode_block_size = 256;
constexpr uint32_t elsewhere = 0xc0000;  // a list outside the block lies here

struct input {
    const uint8_t *data;
    size_t size;

    uint8_t byte() {
        if (size == 0) {
            return 0;
        }
        size--;
        return *data++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out(n, 0);
        for (size_t i = 0; i < n; i++) {
            out[i] = byte();
        }
        return out;
    }
};

void disks(input &in) {
    fake_bios().ds = static_cast<uint16_t>(0x1000 + (in.byte() << 4));
    setup_boot_params.hdr.loadflags = loadflag_can_use_heap;
    setup_boot_params.hdr.heap_end_ptr = in.word();
    std::vector<fake_disk> list;
    for (uint8_t drive = 0x80; drive < 0x84 && in.size != 0; drive++) {
        fake_disk d;
        d.drive = drive;
        const uint8_t flags = in.byte();
        d.extensions = flags & 1;
        d.geometry = flags & 2;
        d.params.bytes_per_sector = in.word();
        if (flags & 4) {
            d.first_sector =
                fake_disk_sector(in.word() | uint32_t{in.word()} << 16, flags & 8,
                                 d.params.bytes_per_sector > 512 ? d.params.bytes_per_sector : 512);
        }
        list.push_back(d);
    }
    std::vector<fake_disk_read> reads;
    fake_bios().handlers[0x13] = fake_bios_disk_handler(list, &reads);
    edd_probe_drives();
    for (const fake_disk_read &r : reads) {
        const fake_disk *d = nullptr;
        for (const fake_disk &candidate : list) {
            if (candidate.drive == r.drive) {
                d = &candidate;
            }
        }
        // The size the program took: the drive's own only with extensions.
        uint32_t sector = d->extensions ? d->params.bytes_per_sector : 0;
        if (sector == 0) {
            sector = 512;
        }
        if (r.bx < program_end || uint32_t{r.bx} + sector > setup_boot_params.hdr.heap_end_ptr) {
            __builtin_trap();  // the sector landed outside the heap area
        }
    }
    if (setup_boot_params.eddbuf_entries > eddbuf_capacity) {
        __builtin_trap();
    }
}

void video(input &in) {
    fake_video_install();
    fake_video().kind = in.byte() % 3;
    setup_heap_top = program_end;
    setup_heap_limit = program_end + in.word() % 0x9000;
    setup_boot_params.hdr.vid_mode = in.word();

    // The controller block, its list pointer aimed into the block or at
    // other memory, and the mode blocks handed out by mode number.
    const uint8_t where = in.byte();
    std::vector<uint8_t> controller = in.bytes(controller_size);
    const std::vector<uint8_t> list_elsewhere = in.bytes(in.byte() * 2u);
    if (!list_elsewhere.empty()) {
        memcpy(fake_low_memory() + elsewhere, list_elsewhere.data(), list_elsewhere.size());
    }
    std::vector<std::vector<uint8_t>> modes;
    for (uint8_t n = in.byte() % 8; n != 0; n--) {
        modes.push_back(in.bytes(mode_block_size));
    }
    std::vector<uint8_t> keys;
    while (in.size != 0) {
        keys.push_back(in.byte());
    }
    fake_keyboard_install(keys);

    auto video_bios = fake_bios().handlers[0x10];
    fake_bios().handlers[0x10] = [=](int_register_frame &regs) {
        if (regs.eax == 0x4f00) {
            uint8_t *block = static_cast<uint8_t *>(fake_bios_pointer(regs.es, low16(regs.edi)));
            memcpy(block, controller.data(), controller.size());
            if (where & 1) {
                const uint16_t offset = static_cast<uint16_t>(low16(regs.edi) + (where & 0x1fe));
                memcpy(block + 0x0e, &offset, 2);
                memcpy(block + 0x10, &regs.es, 2);
            } else if (where & 2) {
                const uint16_t pointer[2] = {0, elsewhere >> 4};
                memcpy(block + 0x0e, pointer, 4);
            }
            regs.eax = 0x004f;
        } else if (regs.eax == 0x4f01 && !modes.empty()) {
            memcpy(fake_bios_pointer(regs.es, low16(regs.edi)),
                   modes[low16(regs.ecx) % modes.size()].data(), mode_block_size);
            regs.eax = 0x004f;
        } else {
            video_bios(regs);
        }
    };

    try {
        video_mode_setup();
    } catch (const std::string &) {
        return;  // the menu waited for a key no one typed
    }
    for (const display_adapter &a : display_adapters) {
        for (int i = 0; i < a.mode_count; i++) {
            const uint8_t *record = reinterpret_cast<const uint8_t *>(&a.mode_list[i]);
            const uint8_t *heap = fake_low_memory() + uint32_t{fake_bios().ds} * 16;
            if (&a != &display_adapters[0] &&
                (record < heap + program_end || record + 8 > heap + setup_heap_limit)) {
                __builtin_trap();  // a record off the heap
            }
        }
    }
    const display_adapter &vesa = display_adapters[1];
    for (int i = 0; i < vesa.mode_count; i++) {
        if ((vesa.mode_list[i].id & 0xfe00) != 0x200) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in{data, size};
    setup16_state_reset();
    fake_bios().program_end = program_end;
    if (in.byte() & 1) {
        disks(in);
    } else {
        video(in);
    }
    return 0;
}
