// The firmware call rule: one path for every firmware call of the stub,
// direct on 64-bit firmware, through 32-bit argument slots on 32-bit
// firmware.

#include "boot/efistub/fw_call.h"

#include "boot/base/phys.h"

// Selects the layout and calling convention for all the code below. It must be settled before the
// first call or table read, because each one tests it anew and nothing is cached.
uint8_t fw_wordsize_64 = 1;
uint64_t saved_systab = 0;
// With static storage both entries start out null, which is what fw_call_path_init tests to tell
// an empty entry from one already filled.
fw_call_ops fw_call_path;

namespace {

// Firmware functions take at most fw_max_args arguments; passing all of
// them to a function that takes fewer is harmless under the x64 convention,
// where the caller owns the argument area and cleans it up.
using fw_function_64 = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t,
                                                           uint64_t, uint64_t, uint64_t, uint64_t);
// The signature above and the indexing below spell out eight arguments by hand, so a change to
// fw_max_args must change them too.
static_assert(fw_max_args == 8);

// Reads all eight entries whatever the real argument count, so the caller must pass a full array;
// fw_invoke zero-fills the unused tail.
uint64_t call_64_direct(uint64_t function, const uint64_t *a) {
    const auto f = reinterpret_cast<fw_function_64>(static_cast<uintptr_t>(function));
    return f(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

// 32-bit firmware: the slots go to the mixed-mode thunk. Under cdecl the
// caller removes the slots, so a function that takes fewer ignores the rest.
uint32_t call_32_thunk(uint32_t function, const uint32_t *s) {
    return call_32bit_firmware(function, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
}
static_assert(fw_max_slots_32 == 8);

// The load has exactly the width of the field, so neighbouring members never leak into the result,
// and the unsigned types zero-extend it. Any size other than 1, 2 or 4 is read as 8 bytes.
uint64_t read_sized(uint64_t address, uint32_t size) {
    const void *p = phys_to_ptr(address);
    switch (size) {
        case 1:
            return *static_cast<const volatile uint8_t *>(p);
        case 2:
            return *static_cast<const volatile uint16_t *>(p);
        case 4:
            return *static_cast<const volatile uint32_t *>(p);
        default:
            return *static_cast<const volatile uint64_t *>(p);
    }
}

}  // namespace

void fw_call_path_init() {
    if (fw_call_path.call_64 == nullptr) {
        fw_call_path.call_64 = call_64_direct;
    }
    if (fw_call_path.call_32 == nullptr) {
        fw_call_path.call_32 = call_32_thunk;
    }
}

// Turns a typed argument list into one call at the firmware's width. A refusal returns
// EFI_INVALID_PARAMETER, the same value the firmware itself may give, so callers cannot tell the
// two apart.
efi_status fw_invoke(uint64_t function, const fw_arg *args, uint32_t count) {
    // Also bounds the copy into values below, which has room for fw_max_args entries.
    if (count > fw_max_args) {
        return EFI_INVALID_PARAMETER;
    }
    if (fw_call_path.call_64 == nullptr || fw_call_path.call_32 == nullptr) {
        fw_call_path_init();
    }
    if (fw_wordsize_64 != 0) {
        uint64_t values[fw_max_args] = {};
        // The kinds do not matter here: a pointer, a UINTN and a 64-bit value each fill one x64
        // argument, and the firmware writes out-variables in full.
        for (uint32_t i = 0; i < count; i++) {
            values[i] = args[i].value;
        }
        return fw_call_path.call_64(function, values);
    }

    // Every slot is filled and checked before anything is written or
    // called: a pointer or UINTN that does not fit 32 bits would reach the
    // firmware truncated, so the call is refused instead.
    uint32_t slots[fw_max_slots_32] = {};
    // Runs ahead of i once a wide argument has taken two slots.
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t needed = args[i].kind == fw_arg_kind::wide ? 2 : 1;
        // Passing the count check is not enough, since eight wide arguments would need 16 slots.
        // Four wide ones fill exactly 8 and pass; one more word makes 9 and is refused.
        if (used + needed > fw_max_slots_32) {
            return EFI_INVALID_PARAMETER;
        }
        if (args[i].kind != fw_arg_kind::wide && args[i].value > 0xffffffffu) {
            return EFI_INVALID_PARAMETER;
        }
        // Low half first: 0x123456000 becomes 0x23456000 followed by 0x1.
        slots[used++] = static_cast<uint32_t>(args[i].value);
        if (args[i].kind == fw_arg_kind::wide) {
            slots[used++] = static_cast<uint32_t>(args[i].value >> 32);
        }
    }
    // A separate pass, so that a refusal caused by a later argument leaves earlier out-variables
    // untouched. The mask keeps the low half, so an in/out size still reaches the firmware with
    // its input value. The pointer is dereferenced here, so an out_word argument must not be null
    // on 32-bit firmware.
    for (uint32_t i = 0; i < count; i++) {
        if (args[i].kind == fw_arg_kind::out_word) {
            // The firmware stores 4 bytes into the low half; the value the
            // stub then reads must not keep an old high half.
            *reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(args[i].value)) &= 0xffffffffu;
        }
    }
    // Unlike the arguments, the function address is not range-checked; the cast relies on it
    // having been read from a table of the running width.
    return fw_status_widen(fw_call_path.call_32(static_cast<uint32_t>(function), slots));
}

uint32_t fw_word_bytes() {
    return fw_wordsize_64 != 0 ? 8 : 4;
}

uint64_t fw_read_field(uint64_t record, efi_field field) {
    if (fw_wordsize_64 != 0) {
        return read_sized(record + field.offset_64, field.size_64);
    }
    return read_sized(record + field.offset_32, field.size_32);
}

uint64_t fw_read_word(uint64_t address) {
    return read_sized(address, fw_word_bytes());
}

uint64_t fw_systab_read(efi_field field) {
    return fw_read_field(saved_systab, field);
}

// Two reads: the table's address from the system table, then the member from that table.
// saved_systab must therefore be set before any service is called.
uint64_t fw_boot_service(efi_field member) {
    return fw_read_field(fw_systab_read(efi_systab_boot_services), member);
}

uint64_t fw_runtime_service(efi_field member) {
    return fw_read_field(fw_systab_read(efi_systab_runtime_services), member);
}

uint32_t fw_config_entry_bytes() {
    return fw_wordsize_64 != 0 ? efi_config_entry_size_64 : efi_config_entry_size_32;
}

// The stride follows the width, so entry 2 starts 40 bytes in on 32-bit firmware and 48 on 64-bit.
// The index is not checked here; the caller keeps it below the system table's entry count.
uint64_t fw_config_entry_table(uint64_t tables, uint32_t i) {
    return fw_read_field(tables + static_cast<uint64_t>(i) * fw_config_entry_bytes(),
                         efi_config_entry_table);
}

// ---------------------------------------------------------------------------
// The services.

efi_status fw_allocate_pages(uint32_t allocate_type, uint32_t memory_type, uint64_t pages,
                             uint64_t *address) {
    // The address is an EFI_PHYSICAL_ADDRESS, 8 bytes on both widths.
    const fw_arg args[] = {fw_word(allocate_type), fw_word(memory_type), fw_word(pages),
                           fw_ptr(address)};
    // The address goes as fw_ptr, not fw_out_word: it can carry a limit or a wanted address in,
    // and clearing its high half would change that input.
    return fw_invoke(fw_boot_service(efi_bs_allocate_pages), args, 4);
}

efi_status fw_free_pages(uint64_t address, uint64_t pages) {
    const fw_arg args[] = {fw_wide(address), fw_word(pages)};
    return fw_invoke(fw_boot_service(efi_bs_free_pages), args, 2);
}

efi_status fw_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key,
                             uint64_t *descriptor_size, uint32_t *descriptor_version) {
    // descriptor_version is a plain pointer because it is only 4 bytes; the 8-byte masking of an
    // out_word would reach past it.
    const fw_arg args[] = {fw_out_word(map_size), fw_ptr(map), fw_out_word(map_key),
                           fw_out_word(descriptor_size), fw_ptr(descriptor_version)};
    return fw_invoke(fw_boot_service(efi_bs_get_memory_map), args, 5);
}

efi_status fw_allocate_pool(uint32_t memory_type, uint64_t size, uint64_t *buffer) {
    const fw_arg args[] = {fw_word(memory_type), fw_word(size), fw_out_word(buffer)};
    return fw_invoke(fw_boot_service(efi_bs_allocate_pool), args, 3);
}

efi_status fw_free_pool(uint64_t buffer) {
    const fw_arg args[] = {fw_word(buffer)};
    return fw_invoke(fw_boot_service(efi_bs_free_pool), args, 1);
}

efi_status fw_handle_protocol(uint64_t handle, const efi_guid *protocol, uint64_t *interface) {
    const fw_arg args[] = {fw_word(handle), fw_ptr(protocol), fw_out_word(interface)};
    return fw_invoke(fw_boot_service(efi_bs_handle_protocol), args, 3);
}

efi_status fw_locate_protocol(const efi_guid *protocol, uint64_t registration,
                              uint64_t *interface) {
    const fw_arg args[] = {fw_ptr(protocol), fw_word(registration), fw_out_word(interface)};
    return fw_invoke(fw_boot_service(efi_bs_locate_protocol), args, 3);
}

efi_status fw_locate_handle_buffer(uint32_t search_type, const efi_guid *protocol,
                                   uint64_t search_key, uint64_t *handle_count, uint64_t *buffer) {
    const fw_arg args[] = {fw_word(search_type), fw_ptr(protocol), fw_word(search_key),
                           fw_out_word(handle_count), fw_out_word(buffer)};
    return fw_invoke(fw_boot_service(efi_bs_locate_handle_buffer), args, 5);
}

efi_status fw_install_configuration_table(const efi_guid *guid, uint64_t table) {
    const fw_arg args[] = {fw_ptr(guid), fw_word(table)};
    return fw_invoke(fw_boot_service(efi_bs_install_configuration_table), args, 2);
}

efi_status fw_exit(uint64_t image_handle, efi_status status) {
    // Without narrowing, an error status would fail the 32-bit range check and Exit would never be
    // called. EFI_INVALID_PARAMETER, 0x8000000000000002, becomes 0x80000002.
    const uint64_t handed = fw_wordsize_64 != 0 ? status : fw_status_narrow(status);
    const fw_arg args[] = {fw_word(image_handle), fw_word(handed), fw_word(0), fw_word(0)};
    return fw_invoke(fw_boot_service(efi_bs_exit), args, 4);
}

efi_status fw_exit_boot_services(uint64_t image_handle, uint64_t map_key) {
    // The key must come from the latest fw_get_memory_map; the firmware refuses a stale one with
    // EFI_INVALID_PARAMETER.
    const fw_arg args[] = {fw_word(image_handle), fw_word(map_key)};
    return fw_invoke(fw_boot_service(efi_bs_exit_boot_services), args, 2);
}

efi_status fw_stall(uint64_t microseconds) {
    const fw_arg args[] = {fw_word(microseconds)};
    return fw_invoke(fw_boot_service(efi_bs_stall), args, 1);
}

efi_status fw_get_variable(const char16_t *name, const efi_guid *vendor, uint32_t *attributes,
                           uint64_t *data_size, void *data) {
    // attributes goes as fw_ptr, which lets it be null and suits its 4 bytes. data_size is an
    // out_word, so it must point to a variable holding the buffer's capacity.
    const fw_arg args[] = {fw_ptr(name), fw_ptr(vendor), fw_ptr(attributes), fw_out_word(data_size),
                           fw_ptr(data)};
    return fw_invoke(fw_runtime_service(efi_rt_get_variable), args, 5);
}

efi_status fw_set_variable(const char16_t *name, const efi_guid *vendor, uint32_t attributes,
                           uint64_t data_size, const void *data) {
    const fw_arg args[] = {fw_ptr(name), fw_ptr(vendor), fw_word(attributes), fw_word(data_size),
                           fw_ptr(data)};
    return fw_invoke(fw_runtime_service(efi_rt_set_variable), args, 5);
}

efi_status fw_conout_output_string(const char16_t *text) {
    // The interface is used twice: the function address is read from it, and it is passed as the
    // first argument.
    const uint64_t con_out = fw_systab_read(efi_systab_con_out);
    const fw_arg args[] = {fw_word(con_out), fw_ptr(text)};
    return fw_invoke(fw_read_field(con_out, efi_conout_output_string), args, 2);
}

efi_status fw_memattr_update(uint64_t protocol, efi_field member, uint64_t base, uint64_t length,
                             uint64_t attributes) {
    // Takes seven of the eight slots on 32-bit firmware: one for the interface and two for each
    // 64-bit value.
    const fw_arg args[] = {fw_word(protocol), fw_wide(base), fw_wide(length), fw_wide(attributes)};
    return fw_invoke(fw_read_field(protocol, member), args, 4);
}

efi_status fw_dxe_get_memory_space_descriptor(uint64_t dxe, uint64_t address,
                                              gcd_memory_space *descriptor) {
    const uint64_t function = fw_read_field(dxe, dxe_get_memory_space_descriptor);
    efi_status status;
    // The record's layout differs between the widths, so each branch gives the firmware a local of
    // its own layout and copies the shared fields out. The copy happens even when the call fails,
    // so *descriptor is overwritten then too, with zeros if the firmware wrote nothing.
    if (fw_wordsize_64 != 0) {
        gcd_memory_space_descriptor_64 d = {};
        const fw_arg args[] = {fw_wide(address), fw_ptr(&d)};
        status = fw_invoke(function, args, 2);
        *descriptor = {d.base_address, d.length, d.capabilities, d.attributes, d.gcd_memory_type};
    } else {
        gcd_memory_space_descriptor_32 d = {};
        const fw_arg args[] = {fw_wide(address), fw_ptr(&d)};
        status = fw_invoke(function, args, 2);
        *descriptor = {d.base_address, d.length, d.capabilities, d.attributes, d.gcd_memory_type};
    }
    return status;
}

efi_status fw_dxe_set_memory_space_attributes(uint64_t dxe, uint64_t base, uint64_t length,
                                              uint64_t attributes) {
    // DXE services are plain table functions, so no interface pointer comes first.
    const fw_arg args[] = {fw_wide(base), fw_wide(length), fw_wide(attributes)};
    return fw_invoke(fw_read_field(dxe, dxe_set_memory_space_attributes), args, 3);
}

efi_status fw_rng_get_rng(uint64_t protocol, const efi_guid *algorithm, uint64_t length,
                          void *buffer) {
    const fw_arg args[] = {fw_word(protocol), fw_ptr(algorithm), fw_word(length), fw_ptr(buffer)};
    return fw_invoke(fw_read_field(protocol, efi_rng_get_rng), args, 4);
}
