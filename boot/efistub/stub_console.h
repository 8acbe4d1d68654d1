// The stub's console: every message of the stub goes through
// stub_log_message, which filters it by level, prefixes it, formats it into
// 256 bytes and writes it to the firmware's text console (ConOut) as UCS-2
// with CR LF line ends. Used only while boot services are active.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Messages may start with SOH (0x01) and a level digit; the stub's own use
// these four forms, each followed by the text and a line feed.
// clang-format off
#define STUB_ERROR "\001" "3" "ERROR: "
#define STUB_WARNING "\001" "4" "WARNING: "
#define STUB_INFO "\001" "6"
#define STUB_DEBUG "\001" "7" "DEBUG: "
// A continuation of an earlier line: always printed, no prefix.
#define STUB_CONTINUATION "\001" "c"
// clang-format on

constexpr int32_t stub_verbosity_default = 5;
constexpr int32_t stub_verbosity_quiet = 1;
constexpr int32_t stub_verbosity_debug = 10;

// A levelled message is printed only when its level is below this.
extern int32_t stub_verbosity;

// The formatting buffer: at most 255 characters and the terminator.
constexpr uint32_t stub_message_buffer_size = 256;

// Prints one message. Returns 0 when the level filter suppressed it, -1
// when it did not fit (then "[Message truncated]\n" follows it), else the
// length of the formatted text.
int32_t stub_log_message(const char *format, ...);
int32_t stub_log_message_v(const char *format, va_list args);

// Writes UTF-8 text (LF line ends) to ConOut in chunks of at most 127 UCS-2
// units; malformed sequences go out byte by byte as units of their value.
void conout_write_utf8(const char *text);

// ConOut->OutputString(ConOut, text); its status is not looked at.
void conout_write_ucs2(const char16_t *text);
