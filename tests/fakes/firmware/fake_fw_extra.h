// Extra functions for the fake firmware, for protocols and boot services
// that live in files of their own (graphics output, console input, PCI I/O,
// Apple's protocols) rather than in fake_firmware.cpp.
//
// Each extra function gets an address of the fake's width: on x64 a real
// function the stub calls with the UEFI x64 convention, on IA-32 a slot in
// the fake's 32-bit memory that the 32-bit side of fw_call_path (wrapped
// here, the fake's own side still answering everything else) recognises.
// Functions are forgotten when fake_fw_reset builds a new firmware.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "boot/efistub/efi_types.h"

// Arguments as 64-bit values (IA-32 slots already joined).
using fake_fw_extra_impl = std::function<efi_status(const uint64_t *args)>;

// `kinds` has one letter per argument: 'w' a pointer or UINTN, 'W' a 64-bit
// value (two IA-32 slots). Boot services (`boot_service`) called after the
// first ExitBootServices are recorded as violations of the fake.
uint64_t fake_fw_extra_function(const std::string &name, const char *kinds, bool boot_service,
                                fake_fw_extra_impl impl);

// Puts an extra function into a boot-services member.
void fake_fw_extra_boot_service(efi_field member, const std::string &name, const char *kinds,
                                fake_fw_extra_impl impl);

// One recorded call of an extra function.
struct fake_fw_extra_call {
    std::string name;
    std::vector<uint64_t> args;
    efi_status status;
};
[[nodiscard]] const std::vector<fake_fw_extra_call> &fake_fw_extra_calls();
[[nodiscard]] uint32_t fake_fw_extra_count(const std::string &name);

// The next `times` calls of the extra function `name` answer `status`
// without doing anything.
void fake_fw_extra_fail(const std::string &name, efi_status status, uint32_t times = 1);

// Counts the firmwares that extra functions were made for: a fake that
// registers boot services once per firmware compares it.
[[nodiscard]] uint64_t fake_fw_extra_generation();

// Width-aware access to the fake's memory.
[[nodiscard]] bool fake_fw_is_ia32();
void fake_fw_put_word(uint64_t address, uint64_t value);
[[nodiscard]] uint64_t fake_fw_get_word(uint64_t address);
void fake_fw_put_field(uint64_t record, efi_field field, uint64_t value);
// A block the stub may hand to FreePool (recorded as live pool memory).
uint64_t fake_fw_extra_pool(uint64_t bytes);
