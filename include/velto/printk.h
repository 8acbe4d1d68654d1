// The kernel log and dynamic debug.
#pragma once

#include <velto/types.h>

// A log text begins with SOH and a level digit.
#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

extern "C" int _printk(const char *format, ...) __attribute__((format(printf, 1, 2)));

// One record per log call site, kept in ".printk_index" for tools that list
// every message a module can print.
struct pi_entry {
    const char *fmt;
    const char *func;
    const char *file;
    uint32_t line;
    const char *level;
    const char *subsys_fmt_prefix;
};
static_assert(sizeof(pi_entry) == 48);

#define velto_printk_index(level_text, format_text)                                               \
    [[gnu::section(".printk_index"), gnu::used, gnu::aligned(8)]] static constinit const pi_entry \
    VELTO_UNIQUE(velto_pi_) = {format_text, __func__, __FILE__, __LINE__, level_text, nullptr}

#define printk_level(level_text, format, ...)                  \
    do {                                                       \
        velto_printk_index(level_text, format);                \
        _printk(level_text format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define pr_err(format, ...) printk_level(KERN_ERR, format __VA_OPT__(, ) __VA_ARGS__)
#define pr_warn(format, ...) printk_level(KERN_WARNING, format __VA_OPT__(, ) __VA_ARGS__)
#define pr_info(format, ...) printk_level(KERN_INFO, format __VA_OPT__(, ) __VA_ARGS__)

// Dynamic debug: every debug call site has a record in "__dyndbg" that the
// kernel core switches on per module or per function; the site prints only
// while its record says so.
struct _ddebug {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    uint32_t lineno;
    uint8_t class_id;
    uint8_t flags;
    uint16_t reserved;
};
static_assert(sizeof(_ddebug) == 40);
static_assert(offsetof(_ddebug, flags) == 37);

inline constexpr uint8_t ddebug_default_class = 63;
inline constexpr uint8_t ddebug_flag_print = 1 << 0;

extern "C" void __dynamic_pr_debug(_ddebug *descriptor, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The kernel core flips the flag from outside, so it is read afresh each time.
[[nodiscard]] inline bool ddebug_enabled(const _ddebug *descriptor) {
    return (*static_cast<const volatile uint8_t *>(&descriptor->flags) & ddebug_flag_print) != 0;
}

#ifndef VELTO_MODNAME
#define VELTO_MODNAME "kcore"
#endif

#define pr_debug(format, ...)                                                                 \
    do {                                                                                      \
        [[gnu::section("__dyndbg"), gnu::used,                                                \
          gnu::aligned(8)]] static constinit _ddebug velto_descriptor = {                     \
            VELTO_MODNAME, __func__, __FILE__, format, __LINE__, ddebug_default_class, 0, 0}; \
        if (ddebug_enabled(&velto_descriptor))                                                \
            __dynamic_pr_debug(&velto_descriptor, format __VA_OPT__(, ) __VA_ARGS__);         \
    } while (0)
