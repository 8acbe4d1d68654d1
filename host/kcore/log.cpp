// The kernel log buffer and dynamic debug.
#include <velto/device.h>
#include <velto/platform_device.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/kcore/kcore_internal.h"

namespace {

// Collects messages from modules and from the loader in one process-wide list of records, each
// with a level, a prefix and a text. The printk, device and debug entry points format their
// arguments, settle level and prefix, and hand the result to kcore_log_add, which appends under a
// lock. Readers get the list itself, a printable rendering or a substring search. Dynamic debug
// only flips flags on a module's sites, and kcore_bug logs its message before ending the process.
std::vector<log_record> &log_buffer() {
    static std::vector<log_record> records;
    return records;
}

// Splits a leading SOH + level digit off `text`.
int take_level(std::string &text, int fallback) {
    // The marker is two bytes: with SOH and '6' in front of "up", the level is 6 and the text
    // becomes "up". Without a digit from 0 to 7 the text is left whole.
    if (text.size() >= 2 && text[0] == '\001' && text[1] >= '0' && text[1] <= '7') {
        int level = text[1] - '0';
        text.erase(0, 2);
        return level;
    }
    return fallback;
}

void device_message(int level, const device *dev, const char *format, va_list arguments) {
    std::string prefix;
    if (dev != nullptr) {
        const char *driver = dev->driver != nullptr ? dev->driver->name : "";
        prefix = std::string(driver) + " " + (dev->name != nullptr ? dev->name : "");
    }
    kcore_log_add(level, prefix, kcore_vformat(format, arguments));
}

}  // namespace

std::string kcore_vformat(const char *format, va_list arguments) {
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and the original is left for the
    // real formatting.
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0)
        return format;
    // One byte more than the length, for the terminator vsnprintf writes; the resize below drops
    // it again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

void kcore_log_add(int level, const std::string &prefix, const std::string &text) {
    static std::mutex appending;  // processors log at the same time
    std::lock_guard<std::mutex> guard(appending);
    log_buffer().push_back({level, prefix, text});
    if (std::getenv("KCORE_LOG_ECHO") != nullptr) {
        std::fprintf(stderr, "<%d>%s%s%s", level, prefix.c_str(), prefix.empty() ? "" : ": ",
                     text.c_str());
    }
}

void kcore_log_printf(int level, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    kcore_log_add(level, "", kcore_vformat(format, arguments));
    va_end(arguments);
}

const std::vector<log_record> &kcore_log() {
    return log_buffer();
}

void kcore_log_clear() {
    log_buffer().clear();
}

std::string kcore_log_text() {
    std::string out;
    for (const log_record &r : log_buffer()) {
        out += "<" + std::to_string(r.level) + "> ";
        if (!r.prefix.empty())
            out += r.prefix + ": ";
        out += r.text;
        // Adds a line break only where the message has none, so each record ends its line.
        if (out.empty() || out.back() != '\n')
            out += '\n';
    }
    return out;
}

bool kcore_log_contains(const std::string &fragment) {
    for (const log_record &r : log_buffer()) {
        // Searches prefix and text joined, so a fragment such as "kcore_fixture: leaked" can span
        // both. A fragment split over two records is not found.
        if ((r.prefix + ": " + r.text).find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

// Returns how many sites matched, including those already in the requested state. An empty
// function name matches each site of the module.
uint32_t kcore_dynamic_debug(const std::string &module_name, const std::string &function, bool on) {
    uint32_t changed = 0;
    for (loaded_module *m : kcore_modules()) {
        if (m->name != module_name)
            continue;
        for (_ddebug *site : m->debug_sites) {
            if (!function.empty() && function != site->function)
                continue;
            if (on) {
                site->flags |= ddebug_flag_print;
            } else {
                // The complement is computed as an int, so it is cast back to the width of the
                // flags; the other flag bits stay as they are.
                site->flags &= static_cast<uint8_t>(~ddebug_flag_print);
            }
            ++changed;
        }
    }
    return changed;
}

// ---- Services ----

extern "C" int _printk(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = kcore_vformat(format, arguments);
    va_end(arguments);
    // Messages without a level marker are logged at 4. The returned length is that of the text
    // after the marker was removed.
    int level = take_level(text, 4);
    kcore_log_add(level, "", text);
    return static_cast<int>(text.size());
}

extern "C" void _dev_err(const device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(3, dev, format, arguments);
    va_end(arguments);
}

extern "C" void _dev_warn(const device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(4, dev, format, arguments);
    va_end(arguments);
}

extern "C" void _dev_info(const device *dev, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    device_message(6, dev, format, arguments);
    va_end(arguments);
}

extern "C" void __dynamic_pr_debug(_ddebug *descriptor, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Records at level 7 without looking at the site's flags, so the decision to print belongs to
    // the calling site.
    std::string prefix = descriptor != nullptr ? std::string(descriptor->modname) : std::string();
    kcore_log_add(7, prefix, kcore_vformat(format, arguments));
    va_end(arguments);
}

[[noreturn]] void kcore_bug(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = kcore_vformat(format, arguments);
    va_end(arguments);
    kcore_log_add(0, "", "BUG: " + text);
    // Written to stderr as well as the log, because the log dies with the process and death tests
    // match on stderr. Flushed first, since abort does not promise to flush streams.
    std::fprintf(stderr, "BUG: %s\n", text.c_str());
    std::fflush(stderr);
    std::abort();
}
