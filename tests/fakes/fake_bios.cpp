#include "tests/fakes/fake_bios.h"

#include <string.h>

#include "boot/base/fake_cpu.h"
#include "boot/base/fake_phys.h"

namespace {

fake_bios_state state;

// Objects known by offset get windows of this size in the segment, from
// the first window up; an object and whatever the BIOS writes after its
// start must fit its window.
constexpr uint32_t object_window = 0x1000;

constexpr uint32_t one_mib = 0x100000;

void teletype(int_register_frame &regs) {
    if (high8(regs.eax) == 0x0e) {
        state.screen.push_back(static_cast<char>(low8(regs.eax)));
    }
}

}  // namespace

fake_bios_state &fake_bios() {
    return state;
}

void fake_bios_reset() {
    state = fake_bios_state{};
    state.handlers[0x10] = teletype;
    fake_cpu_reset();
    fake_low_memory_reset();
}

uint16_t fake_bios_offset_of(const void *object) {
    for (size_t i = 0; i < state.objects.size(); i++) {
        if (state.objects[i] == object) {
            return static_cast<uint16_t>((i + 1) * object_window);
        }
    }
    state.objects.push_back(object);
    if (state.objects.size() >= 0x10000 / object_window) {
        throw std::string("fake BIOS: too many objects handed over by offset");
    }
    return static_cast<uint16_t>(state.objects.size() * object_window);
}

uint8_t *fake_bios_linear(uint32_t linear) {
    if (linear >= one_mib) {
        if (!state.a20_on) {
            linear -= one_mib;
        } else {
            return state.high_memory.data() + (linear - one_mib);
        }
    }
    return fake_low_memory() + linear;
}

void *fake_bios_pointer(uint16_t segment, uint16_t offset) {
    if (segment == state.ds && offset >= object_window) {
        size_t index = offset / object_window - 1;
        if (index < state.objects.size()) {
            return const_cast<uint8_t *>(static_cast<const uint8_t *>(state.objects[index])) +
                   offset % object_window;
        }
    }
    return fake_bios_linear(uint32_t{segment} * 16 + offset);
}

std::function<void(int_register_frame &)> fake_bios_e820_handler(
    std::vector<boot_e820_entry> entries) {
    return [entries](int_register_frame &regs) {
        constexpr uint32_t smap = 0x534d4150;
        if (regs.eax != 0xe820 || regs.edx != smap || regs.ecx < sizeof(boot_e820_entry)) {
            return;
        }
        if (regs.ebx >= entries.size()) {
            return;  // carry stays set
        }
        memcpy(fake_bios_pointer(regs.es, low16(regs.edi)), &entries[regs.ebx],
               sizeof(boot_e820_entry));
        regs.eax = smap;
        regs.ecx = sizeof(boot_e820_entry);
        regs.ebx = regs.ebx + 1 < entries.size() ? regs.ebx + 1 : 0;
        regs.eflags &= ~eflags_carry;
    };
}
