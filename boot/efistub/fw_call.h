// How the stub calls the firmware and reads its tables.
//
// Every firmware service, protocol member and firmware-table read of the
// stub goes through this file. The firmware's width (`fw_wordsize_64`) is
// consulted at every call and every read:
//   - 64-bit firmware: x64 layouts, and the function is called directly with
//     the UEFI x64 convention [UEFI 2.10 §2.3.4].
//   - 32-bit firmware: IA-32 layouts, and the function's 32-bit address is
//     handed with up to eight 32-bit argument slots to the 32-bit side of
//     `fw_call_path` (the mixed-mode thunk in the image). A pointer or UINTN
//     takes one slot, a 64-bit value two (low half first); pointer/UINTN
//     results written into 64-bit variables of the stub get their high half
//     cleared first; the 32-bit status is widened (bit 31 to bit 63), and a
//     status handed to the firmware is narrowed (high half OR-ed into the
//     low half) [UEFI 2.10 §2.3.2].
// Everything handed to 32-bit firmware must lie below 4 GiB.
//
// Addresses of firmware objects (handles, interfaces, tables, pool blocks)
// are plain u64 values in the stub; memory behind them is reached through
// phys_to_ptr.
#pragma once

#include <stdint.h>

#include "boot/efistub/efi_types.h"

// 1 while the firmware is 64-bit (the file's value); the 32-bit entries set
// it to 0 before any firmware call, and it never changes afterwards.
extern uint8_t fw_wordsize_64;

// The system table, stored first thing by efi_stub_entry; every firmware
// call and table read starts from it.
extern uint64_t saved_systab;

// ---------------------------------------------------------------------------
// The call path: one table of operations, filled at run time.

constexpr uint32_t fw_max_args = 8;
constexpr uint32_t fw_max_slots_32 = 8;

struct fw_call_ops {
    // Calls a 64-bit firmware function directly with the UEFI x64
    // convention; `args` holds fw_max_args values (unused ones 0).
    uint64_t (*call_64)(uint64_t function, const uint64_t *args);
    // Calls a 32-bit firmware function through the mixed-mode thunk
    // (call_32bit_firmware) with fw_max_slots_32 slots (unused ones 0);
    // returns its 32-bit status.
    uint32_t (*call_32)(uint32_t function, const uint32_t *slots);
};

// The mixed-mode thunk (mixed_mode_image.S): calls the 32-bit firmware
// function at `function` with eight 32-bit slots (cdecl, a1 lowest) and
// returns its 32-bit result. Its stack must lie below 4 GiB. The stub's
// testing library has a double that hands the slots to the fake firmware.
extern "C" uint32_t call_32bit_firmware(uint32_t function, uint32_t a1, uint32_t a2, uint32_t a3,
                                        uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7,
                                        uint32_t a8);

// Filled by fw_call_path_init with the image's routines; a test fills in a
// fake 32-bit firmware's side first (entries already set are kept).
extern fw_call_ops fw_call_path;

// Fills every empty entry of fw_call_path with its default. The firmware
// entries (assembly, hence the C name) call it before the first firmware
// call; fw_invoke calls it too when it finds an entry empty.
extern "C" void fw_call_path_init();

// ---------------------------------------------------------------------------
// Generic calls.

enum class fw_arg_kind : uint8_t {
    word,      // pointer or UINTN by value: one 32-bit slot on IA-32
    wide,      // 64-bit value (physical address, attribute mask): two slots
    out_word,  // address of a u64 of the stub that the firmware writes as a
               // pointer or UINTN: its high half is cleared on IA-32 first
};

struct fw_arg {
    uint64_t value;
    fw_arg_kind kind;
};

[[nodiscard]] inline fw_arg fw_word(uint64_t value) {
    return fw_arg{value, fw_arg_kind::word};
}
[[nodiscard]] inline fw_arg fw_ptr(const void *pointer) {
    return fw_arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)), fw_arg_kind::word};
}
[[nodiscard]] inline fw_arg fw_wide(uint64_t value) {
    return fw_arg{value, fw_arg_kind::wide};
}
[[nodiscard]] inline fw_arg fw_out_word(uint64_t *variable) {
    return fw_arg{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(variable)),
                  fw_arg_kind::out_word};
}

// Calls the firmware function at `function` (an address read from a
// firmware table of the running width) with `count` arguments. More than
// fw_max_args arguments, more than eight slots on IA-32, or on IA-32 a
// pointer or UINTN that does not fit 32 bits, give EFI_INVALID_PARAMETER
// without a call (and without touching any out-variable). IA-32 statuses come back widened.
[[nodiscard]] efi_status fw_invoke(uint64_t function, const fw_arg *args, uint32_t count);

// Status conversions of the 32-bit side.
[[nodiscard]] constexpr efi_status fw_status_widen(uint32_t status) {
    return (static_cast<uint64_t>(status & 0x80000000u) << 32) | (status & 0x7fffffffu);
}
[[nodiscard]] constexpr uint32_t fw_status_narrow(efi_status status) {
    return static_cast<uint32_t>(status) | static_cast<uint32_t>(status >> 32);
}

static_assert(fw_status_widen(0x80000005u) == EFI_BUFFER_TOO_SMALL);
static_assert(fw_status_widen(0) == EFI_SUCCESS);
static_assert(fw_status_narrow(EFI_INVALID_PARAMETER) == 0x80000002u);

// ---------------------------------------------------------------------------
// Table reads. Each reads the member's bytes (1, 2, 4 or 8) at the offset of
// the running width and zero-extends them.

[[nodiscard]] uint64_t fw_read_field(uint64_t record, efi_field field);
// A pointer or UINTN at `address`: 8 bytes on 64-bit firmware, 4 on 32-bit.
[[nodiscard]] uint64_t fw_read_word(uint64_t address);
// Bytes of a pointer or UINTN: 8 or 4.
[[nodiscard]] uint32_t fw_word_bytes();

// Members of the saved system table and of the two service tables.
[[nodiscard]] uint64_t fw_systab_read(efi_field field);
[[nodiscard]] uint64_t fw_boot_service(efi_field member);
[[nodiscard]] uint64_t fw_runtime_service(efi_field member);

// Bytes of one configuration-table entry (24 or 20) and the table address
// of entry i of the array at `tables`.
[[nodiscard]] uint32_t fw_config_entry_bytes();
[[nodiscard]] uint64_t fw_config_entry_table(uint64_t tables, uint32_t i);

// ---------------------------------------------------------------------------
// The services the stub uses, each following the rule above. Out-variables
// that the firmware writes as UINTN or pointers are u64 here; EFI_PHYSICAL_
// ADDRESS variables are u64 on both widths.

[[nodiscard]] efi_status fw_allocate_pages(uint32_t allocate_type, uint32_t memory_type,
                                           uint64_t pages, uint64_t *address);
[[nodiscard]] efi_status fw_free_pages(uint64_t address, uint64_t pages);
// `map_size` is in/out; `descriptor_version` is a u32 on both widths.
[[nodiscard]] efi_status fw_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key,
                                           uint64_t *descriptor_size, uint32_t *descriptor_version);
[[nodiscard]] efi_status fw_allocate_pool(uint32_t memory_type, uint64_t size, uint64_t *buffer);
efi_status fw_free_pool(uint64_t buffer);
[[nodiscard]] efi_status fw_handle_protocol(uint64_t handle, const efi_guid *protocol,
                                            uint64_t *interface);
[[nodiscard]] efi_status fw_locate_protocol(const efi_guid *protocol, uint64_t registration,
                                            uint64_t *interface);
// `handle_count` and `buffer` are out-variables; the buffer is pool memory
// holding handles of the firmware's width (read them with fw_read_word).
[[nodiscard]] efi_status fw_locate_handle_buffer(uint32_t search_type, const efi_guid *protocol,
                                                 uint64_t search_key, uint64_t *handle_count,
                                                 uint64_t *buffer);
// A table of 0 removes the entry of that GUID.
[[nodiscard]] efi_status fw_install_configuration_table(const efi_guid *guid, uint64_t table);
// Exit(handle, status, 0, no data); the status is narrowed for 32-bit
// firmware. Returns only if the firmware does.
efi_status fw_exit(uint64_t image_handle, efi_status status);
[[nodiscard]] efi_status fw_exit_boot_services(uint64_t image_handle, uint64_t map_key);
efi_status fw_stall(uint64_t microseconds);

// `attributes` may be null; `data_size` is in/out.
[[nodiscard]] efi_status fw_get_variable(const char16_t *name, const efi_guid *vendor,
                                         uint32_t *attributes, uint64_t *data_size, void *data);
[[nodiscard]] efi_status fw_set_variable(const char16_t *name, const efi_guid *vendor,
                                         uint32_t attributes, uint64_t data_size, const void *data);

// ConOut->OutputString(ConOut, text) of the saved system table.
efi_status fw_conout_output_string(const char16_t *text);

// EFI_MEMORY_ATTRIBUTE_PROTOCOL members (`member` is efi_memattr_set or
// efi_memattr_clear) on the interface `protocol`.
[[nodiscard]] efi_status fw_memattr_update(uint64_t protocol, efi_field member, uint64_t base,
                                           uint64_t length, uint64_t attributes);

// DXE services of the table at `dxe`. The descriptor is read in the
// firmware's layout and handed back in the stub's own form.
[[nodiscard]] efi_status fw_dxe_get_memory_space_descriptor(uint64_t dxe, uint64_t address,
                                                            gcd_memory_space *descriptor);
[[nodiscard]] efi_status fw_dxe_set_memory_space_attributes(uint64_t dxe, uint64_t base,
                                                            uint64_t length, uint64_t attributes);

// EFI_RNG_PROTOCOL GetRNG(this, algorithm or null, length, buffer).
[[nodiscard]] efi_status fw_rng_get_rng(uint64_t protocol, const efi_guid *algorithm,
                                        uint64_t length, void *buffer);
