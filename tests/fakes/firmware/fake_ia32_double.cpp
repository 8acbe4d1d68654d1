// The IA-32 side of the fake firmware: the 32-bit pointers it accepts, the
// 32-bit dispatcher behind the mixed-mode thunk (call_32bit_firmware), and
// the low stack a test runs the stub on.
#include <link.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "boot/efistub/fw_call.h"
#include "tests/fakes/firmware/fake_firmware_internal.h"

namespace fake_fw_internal {

// Ranges a 32-bit pointer from the stub may name: the low arena, the test
// binary's own segments (linked without PIE) and the low stack.
std::vector<std::pair<uint64_t, uint64_t>> binary_ranges;
uint64_t low_stack_base = 0;
uint64_t low_stack_size = 0;

int collect_main_program(struct dl_phdr_info *info, size_t, void *) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            const uint64_t start = info->dlpi_addr + ph.p_vaddr;
            binary_ranges.emplace_back(start, start + ph.p_memsz);
        }
    }
    return 1;
}

// A pointer argument as the fake firmware uses it. On IA-32 the value must
// name memory the fake can see below 4 GiB; anything else is the stub's
// fault (a truncated host pointer) and stops the test.
void *fw_pointer(uint64_t value, uint64_t bytes) {
    if (value == 0) {
        return nullptr;
    }
    if (is_ia32()) {
        const uint64_t end = value + bytes;
        bool known = value >= reinterpret_cast<uintptr_t>(low_arena.base) &&
                     end <= reinterpret_cast<uintptr_t>(low_arena.base) + low_arena.size;
        known = known || (value >= low_stack_base && end <= low_stack_base + low_stack_size);
        for (const auto &r : binary_ranges) {
            known = known || (value >= r.first && end <= r.second);
        }
        if (!known || value > 0xffffffffu) {
            state.violations.push_back("pointer outside 32-bit memory: " + std::to_string(value));
            throw std::runtime_error("fake firmware: bad 32-bit pointer");
        }
    }
    return reinterpret_cast<void *>(static_cast<uintptr_t>(value));
}

uint32_t (*extra_services_32)(uint32_t function, const uint32_t *slots) = nullptr;

void join_ia32_slots(const char *kinds, const uint32_t *slots, uint64_t *arguments) {
    uint32_t slot = 0;
    for (uint32_t i = 0; kinds[i] != '\0'; i++) {
        if (kinds[i] == 'W') {
            arguments[i] = slots[slot] | (static_cast<uint64_t>(slots[slot + 1]) << 32);
            slot += 2;
        } else {
            arguments[i] = slots[slot++];
        }
    }
}

uint32_t fake_call_32(uint32_t function, const uint32_t *slots) {
    if (is_ia32() && extra_services_32 != nullptr &&
        (function < code32_base ||
         function >= code32_base + 16 * static_cast<uint64_t>(fake_fw_service::count))) {
        return extra_services_32(function, slots);
    }
    if (!is_ia32() || function < code32_base ||
        function >= code32_base + 16 * static_cast<uint64_t>(fake_fw_service::count) ||
        (function - code32_base) % 16 != 0) {
        state.violations.push_back("32-bit call to an address that names no service: " +
                                   std::to_string(function));
        return fw_status_narrow(EFI_UNSUPPORTED);
    }
    const auto s = static_cast<fake_fw_service>((function - code32_base) / 16);
    uint64_t a[8] = {};
    join_ia32_slots(service_kinds(s), slots, a);
    return fw_status_narrow(dispatch(s, a));
}

}  // namespace fake_fw_internal

using namespace fake_fw_internal;

// The mixed-mode thunk as the fake plays it: the stub's 32-bit calls arrive
// here exactly as the image's call_32bit_firmware receives them. The real
// thunk keeps the caller's frame in a 32-bit register, so a call made on a
// stack above 4 GiB is the stub's fault.
extern "C" uint32_t call_32bit_firmware(uint32_t function, uint32_t a1, uint32_t a2, uint32_t a3,
                                        uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                                        uint32_t a8) {
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame > 0xffffffffu) {
        state.violations.push_back("32-bit firmware call on a stack above 4 GiB");
        throw std::runtime_error("fake firmware: 32-bit call on a high stack");
    }
    const uint32_t slots[fw_max_slots_32] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return fake_call_32(function, slots);
}

namespace {

struct low_run {
    const std::function<void()> *body;
    std::exception_ptr error;
};

thread_local bool on_low_stack = false;

void *low_thread(void *arg) {
    auto *run = static_cast<low_run *>(arg);
    on_low_stack = true;
    try {
        (*run->body)();
    } catch (...) {
        run->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void fake_fw_run_low(const std::function<void()> &body) {
    if (on_low_stack) {
        // Already there: the one low stack is in use by this very call.
        body();
        return;
    }
    constexpr uint64_t stack_size = 8ull << 20;
    if (low_stack_base == 0) {
        void *p = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("fake firmware: no low stack");
        }
        low_stack_base = reinterpret_cast<uintptr_t>(p);
        low_stack_size = stack_size;
    }
    low_run run = {&body, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, reinterpret_cast<void *>(low_stack_base), low_stack_size);
    pthread_t thread;
    if (pthread_create(&thread, &attr, low_thread, &run) != 0) {
        pthread_attr_destroy(&attr);
        throw std::runtime_error("fake firmware: no thread");
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (run.error) {
        std::rethrow_exception(run.error);
    }
}
