// Fuzz target over the store handlers of a C2 port's files: each input is a
// series of writes, a selector byte (which file) and a length byte, then the
// text. Whatever the text, a handler returns the byte count or a negative
// error, and the flags read back as 0 or 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/kcore/kcore.h"
#include "host/kcore/kcore_class.h"
#include "tests/c2target/c2_bench.h"

namespace {

const char *const files[] = {"access", "reset", "flash_access", "flash_erase", "flash_data"};
constexpr size_t file_count = sizeof(files) / sizeof(files[0]);

std::string module_path(const char *name) {
    return std::string(VELTO_MODULE_DIR) + "/" + name + ".ko";
}

void load() {
    kcore_reset();
    c2_bench::install();
    c2_target::config cfg;
    cfg.erase_ns = 10000;
    c2_bench::reset(cfg);
    for (const char *name : {"core", "c2port_client"}) {
        load_result r = kcore_load_file(module_path(name), "blocks_num=2");
        if (r.error != 0) {
            std::fprintf(stderr, "cannot load %s: %s\n", name, r.message.c_str());
            std::abort();
        }
    }
    // The modules' memory goes back before the leak check at exit (after the
    // stand-in's own state, made during the load, is gone would be too late).
    std::atexit(kcore_reset);
}

void check_flag(const char *file) {
    attr_read_result r = kcore_attr_read(std::string("c2port0/") + file);
    if (r.text != "0\n" && r.text != "1\n")
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool loaded = false;
    if (!loaded) {
        load();
        loaded = true;
    }
    size_t at = 0;
    while (at + 2 <= size) {
        const char *file = files[data[at] % file_count];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        std::string text(reinterpret_cast<const char *>(data + at), length);
        at += length;
        std::string path = std::string("c2port0/") + file;
        int64_t result;
        if (std::string(file) == "flash_data") {
            // The text's first byte chooses the offset in 64-byte steps.
            int64_t offset = text.empty() ? 0 : static_cast<uint8_t>(text[0]) * 64;
            result =
                kcore_attr_write_at(path, offset, std::vector<uint8_t>(text.begin(), text.end()));
            if (result > 128)
                std::abort();
        } else {
            result = kcore_attr_write(path, text);
            if (result >= 0 && result != static_cast<int64_t>(text.size()))
                std::abort();
        }
        check_flag("access");
        check_flag("flash_access");
    }
    // Start the next input from a released port with the log emptied.
    (void)kcore_attr_write("c2port0/access", "0");
    (void)kcore_attr_write("c2port0/flash_access", "0");
    kcore_log_clear();
    return 0;
}
