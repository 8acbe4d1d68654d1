/*
 * Lets a test add its own functions to the fake firmware and gives each an address that the code
 * under test can call. Registering a function fills a slot and returns either a 64-bit thunk built
 * for that slot or, on ia32, an address inside a reserved block. Both routes end in
 * extra_dispatch, which notes late calls, applies queued faults and logs the call. Slots, faults
 * and log belong to one firmware, told apart by its system table address, and extra_attach
 * replaces them all when that changes.
 */
#include <string.h>

#include <array>
#include <map>
#include <stdexcept>
#include <utility>

#include "boot/efistub/fw_call.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_firmware_internal.h"
#include "tests/fakes/firmware/fake_fw_extra.h"

namespace {

// Sizes both the 64-bit thunk table and the 32-bit address block, so a slot index is valid in
// either.
constexpr uint32_t slot_count = 96;

struct extra_slot {
    std::string name;
    // One character per argument, at most eight. Only the pointer is kept, so the string must
    // outlive the slot; string literals do.
    const char *kinds = "";
    bool boot_service = false;
    fake_fw_extra_impl impl;
};

struct extra_state {
    uint64_t system_table = 0;  // of the firmware the slots belong to
    std::vector<extra_slot> slots;
    // Start of the ia32 address block, 16 bytes per slot. It stays 0 on 64-bit firmware, which
    // makes extra_call_32 match nothing.
    uint64_t code32 = 0;
    std::vector<fake_fw_extra_call> calls;
    std::map<std::string, std::deque<efi_status>> faults;
};

extra_state extra;
// Kept outside extra_state so that replacing the state does not reset it. Callers that cache
// function addresses compare it to learn that theirs are stale.
uint64_t generation = 0;

efi_status extra_dispatch(uint32_t index, const uint64_t *a) {
    const extra_slot &slot = extra.slots.at(index);
    const uint32_t n = static_cast<uint32_t>(strlen(slot.kinds));
    fake_fw_extra_call call = {slot.name, std::vector<uint64_t>(a, a + n), EFI_SUCCESS};
    fake_fw_state &fw = fake_fw();
    // A late call is recorded but still runs, so the test sees both the violation and what
    // followed.
    if (slot.boot_service && fw.exit_boot_services_called) {
        fw.violations.push_back(slot.name + " after ExitBootServices was called");
    }
    auto f = extra.faults.find(slot.name);
    // Each call uses up one queued fault. The implementation is then skipped, so no output
    // argument is written and none of its own counters move.
    if (f != extra.faults.end() && !f->second.empty()) {
        call.status = f->second.front();
        f->second.pop_front();
    } else {
        call.status = slot.impl(a);
    }
    extra.calls.push_back(call);
    return call.status;
}

template <uint32_t I>
__attribute__((ms_abi)) uint64_t extra_entry64(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                               uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    const uint64_t a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    return extra_dispatch(I, a);
}

using entry64_fn = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t,
                                                       uint64_t, uint64_t, uint64_t, uint64_t);

template <uint32_t... I>
constexpr auto make_table(std::integer_sequence<uint32_t, I...>) {
    return std::array<entry64_fn, sizeof...(I)>{&extra_entry64<I>...};
}

const auto entry64_table = make_table(std::make_integer_sequence<uint32_t, slot_count>());

uint32_t extra_call_32(uint32_t function, const uint32_t *slots) {
    // With code32 at 0x1000 and three slots, 0x1020 is slot 2, 0x1008 falls between slots and
    // 0x1030 is past the last; the latter two end as violations.
    if (extra.code32 != 0 && function >= extra.code32 &&
        function < extra.code32 + 16ull * extra.slots.size() &&
        (function - extra.code32) % 16 == 0) {
        const uint32_t index = static_cast<uint32_t>((function - extra.code32) / 16);
        uint64_t a[8] = {};
        fake_fw_internal::join_ia32_slots(extra.slots[index].kinds, slots, a);
        return fw_status_narrow(extra_dispatch(index, a));
    }
    fake_fw().violations.push_back("32-bit call to an address that names no service: " +
                                   std::to_string(function));
    return fw_status_narrow(EFI_UNSUPPORTED);
}

// A firmware built since the last extra function starts with none.
void extra_attach() {
    const fake_fw_state &fw = fake_fw();
    // The hook is compared as well as the table address, so state is also rebuilt when the hook no
    // longer points here.
    if (extra.system_table == fw.system_table &&
        fake_fw_internal::extra_services_32 == extra_call_32) {
        return;
    }
    extra = extra_state{};
    generation++;
    extra.system_table = fw.system_table;
    // 32-bit calls reach the extra functions the way the fake's own
    // services are reached: through the thunk's double and fake_call_32.
    fake_fw_internal::extra_services_32 = extra_call_32;
    // Must follow the replacement of the state above, which would wipe code32.
    if (fake_fw_is_ia32()) {
        extra.code32 = fake_fw_alloc(16ull * slot_count);
    }
}

}  // namespace

// Attaches first, so a firmware built since the last call is counted before the number is read.
uint64_t fake_fw_extra_generation() {
    extra_attach();
    return generation;
}

bool fake_fw_is_ia32() {
    return fake_fw().width == fake_fw_width::ia32;
}

void fake_fw_put_word(uint64_t address, uint64_t value) {
    // On ia32 the low four bytes are copied, which on little-endian x86 is the value cut to 32
    // bits.
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), &value,
           fake_fw_is_ia32() ? 4 : 8);
}

uint64_t fake_fw_get_word(uint64_t address) {
    // Starts at zero because an ia32 read fills just the low half.
    uint64_t value = 0;
    memcpy(&value, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)),
           fake_fw_is_ia32() ? 4 : 8);
    return value;
}

void fake_fw_put_field(uint64_t record, efi_field field, uint64_t value) {
    const bool ia32 = fake_fw_is_ia32();
    const uint64_t at = record + (ia32 ? field.offset_32 : field.offset_64);
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(at)), &value,
           ia32 ? field.size_32 : field.size_64);
}

uint64_t fake_fw_extra_pool(uint64_t bytes) {
    const uint64_t block = fake_fw_alloc(bytes);
    fake_fw().pool[block] = {bytes, EFI_BOOT_SERVICES_DATA};
    return block;
}

uint64_t fake_fw_extra_function(const std::string &name, const char *kinds, bool boot_service,
                                fake_fw_extra_impl impl) {
    extra_attach();
    // Slots are not given back while a firmware lives, so the 97th registration on one firmware
    // throws.
    if (extra.slots.size() == slot_count) {
        throw std::runtime_error("fake firmware: out of extra function slots");
    }
    const uint32_t index = static_cast<uint32_t>(extra.slots.size());
    extra.slots.push_back(extra_slot{name, kinds, boot_service, std::move(impl)});
    if (fake_fw_is_ia32()) {
        // This address is only a number for extra_call_32 to decode; no code is placed there.
        return extra.code32 + 16ull * index;
    }
    return reinterpret_cast<uintptr_t>(entry64_table[index]);
}

void fake_fw_extra_boot_service(efi_field member, const std::string &name, const char *kinds,
                                fake_fw_extra_impl impl) {
    const uint64_t f = fake_fw_extra_function(name, kinds, true, std::move(impl));
    fake_fw_put_field(fake_fw().boot_services, member, f);
}

const std::vector<fake_fw_extra_call> &fake_fw_extra_calls() {
    extra_attach();
    return extra.calls;
}

uint32_t fake_fw_extra_count(const std::string &name) {
    uint32_t n = 0;
    for (const auto &c : fake_fw_extra_calls()) {
        n += c.name == name ? 1 : 0;
    }
    return n;
}

void fake_fw_extra_fail(const std::string &name, efi_status status, uint32_t times) {
    // Attaching first matters: faults queued against an old firmware would be dropped with its
    // state. The queue goes by name, so functions registered under the same name share it, and the
    // name need not be registered yet.
    extra_attach();
    for (uint32_t i = 0; i < times; i++) {
        extra.faults[name].push_back(status);
    }
}
