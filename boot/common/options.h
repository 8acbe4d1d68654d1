// Lookups of single options on the kernel command line.
//
// The command line is a NUL-terminated byte string named by the boot_params
// page. Both lookups scan all of it, words after a "--" included, and treat
// every byte from 0x01 to 0x20 as a blank between words. A lookup reads at
// most up to the 64 KiB boundary that follows the text's 16-byte-aligned
// start (the window a 16-bit segment and offset reach), so a command line
// without a NUL ends there.
#pragma once

#include <stdint.h>

// The scan window is this many bytes from the command line's address rounded
// down to 16.
constexpr uint64_t option_scan_window = 0x10000;

// (boot_params.ext_cmd_line_ptr << 32) | setup_header.cmd_line_ptr of the page
// named by active_boot_params; 0 = no command line.
[[nodiscard]] uint64_t command_line_address();

// Value of the LAST word of the form name=value: up to size - 1 bytes of it
// are copied into buffer and NUL-terminated (when size is not 0). Returns the
// value's full length, which may exceed size - 1 (the caller's sign of a cut
// value), or -1 when no word matches (the buffer then holds an empty text) or
// there is no command line (the buffer is then left alone).
[[nodiscard]] int32_t option_value_lookup_at(uint64_t command_line, const char *name, char *buffer,
                                             int32_t size);
[[nodiscard]] int32_t option_value_lookup(const char *name, char *buffer, int32_t size);

// 1-based position of the FIRST word that is exactly `word`; 0 when there is
// none, -1 when there is no command line.
[[nodiscard]] int32_t option_flag_lookup_at(uint64_t command_line, const char *word);
[[nodiscard]] int32_t option_flag_lookup(const char *word);
