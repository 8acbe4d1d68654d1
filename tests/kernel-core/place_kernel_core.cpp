// Places the test kernel core for a QEMU run without bootimage: unpacks its
// payload with the loader's unpacker, and writes a boot_params page with a
// command line, a memory map, a RAM disk and two extra records, plus the jump
// record the multiboot stub reads.
//
//   place_kernel_core PAYLOAD PHYSICAL VIRTUAL LEVELS OUT_DIR
//
// Writes OUT_DIR/placed.bin (load at PHYSICAL), page.bin (at 0x90000),
// initrd.bin (at 0x3000000) and jump.bin (at 0x93000).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/common/boot_params.h"
#include "boot/common/setup_data.h"
#include "boot/common/unpack.h"

namespace {

constexpr uint64_t page_address = 0x90000;
constexpr uint64_t initrd_address = 0x3000000;

void fail(const char *message) {
    fprintf(stderr, "place_kernel_core: %s\n", message);
    exit(1);
}

void write(const std::string &path, const void *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    if (!out) {
        fail("cannot write an output file");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s PAYLOAD PHYSICAL VIRTUAL LEVELS OUT_DIR\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> payload((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    if (payload.size() < 8) {
        fail("no payload");
    }
    uint64_t physical = strtoull(argv[2], nullptr, 0);
    uint64_t virtual_address = strtoull(argv[3], nullptr, 0);
    uint64_t levels = strtoull(argv[4], nullptr, 0);
    std::string dir = argv[5];

    uint32_t unpacked_length;
    memcpy(&unpacked_length, payload.data() + payload.size() - 4, 4);
    std::vector<uint8_t> placed((uint64_t{unpacked_length} + 0x3fffff) & ~uint64_t{0x1fffff});
    core_payload_view view = {payload.data(), static_cast<uint32_t>(payload.size()),
                              unpacked_length};
    int64_t entry = unpack_kernel_payload(view, placed.data(), placed.size(), virtual_address,
                                          [](const char *message) { fail(message); });
    write(dir + "/placed.bin", placed.data(), placed.size());

    // The page, then the command line one page up, then the records.
    std::vector<uint8_t> area(3 * 4096, 0);
    auto *bp = reinterpret_cast<boot_params *>(area.data());
    bp->hdr.header = setup_header_magic;
    bp->hdr.version = setup_header_version;
    bp->hdr.loadflags = loadflag_loaded_high | loadflag_can_use_heap;
    bp->hdr.xloadflags = 0x7f;
    bp->hdr.type_of_loader = 0xff;
    bp->hdr.cmd_line_ptr = page_address + 0x1000;
    strcpy(reinterpret_cast<char *>(area.data() + 0x1000), "console=ttyS0 kernel_core_test=1");
    bp->e820_entries = 2;
    bp->e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
    bp->e820_table[1] = {0x100000, 0x1ff00000, E820_TYPE_RAM};
    static const char ramdisk[] = "test kernel core RAM disk\n";
    bp->hdr.ramdisk_image = initrd_address;
    bp->hdr.ramdisk_size = sizeof(ramdisk) - 1;
    bp->acpi_rsdp_addr = 0xf5a00;
    bp->efi_info.efi_loader_signature = efi_signature_el64;
    bp->efi_info.efi_systab = 0x7fe00000;
    bp->screen_info.orig_video_mode = 3;
    bp->screen_info.orig_video_cols = 80;
    bp->screen_info.orig_video_lines = 25;
    bp->screen_info.orig_video_isVGA = video_type_vga_text;
    bp->hdr.setup_data = page_address + 0x2000;
    auto *first = reinterpret_cast<setup_data *>(area.data() + 0x2000);
    *first = {page_address + 0x2100, XREC_E820_MORE, 0};
    auto *second = reinterpret_cast<setup_data *>(area.data() + 0x2100);
    *second = {0, XREC_BY_REFERENCE, 0};
    write(dir + "/page.bin", area.data(), area.size());
    write(dir + "/initrd.bin", ramdisk, sizeof(ramdisk) - 1);

    uint64_t jump[3] = {physical + static_cast<uint64_t>(entry), page_address, levels};
    write(dir + "/jump.bin", jump, sizeof(jump));
    printf("placed at 0x%llx for 0x%llx, entry 0x%llx\n", static_cast<unsigned long long>(physical),
           static_cast<unsigned long long>(virtual_address),
           static_cast<unsigned long long>(jump[0]));
    return 0;
}
