// kcore: loads module files into the stand-in kernel core, exercises them and
// shows the kernel log. Also the build's module check and signature step.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/kcore/kcore.h"
#include "host/kcore/kcore_class.h"
#include "host/kcore/module_file.h"
#include "host/kcore/tool_net.h"
#include "tests/c2target/c2_bench.h"

namespace {

// Dispatches on the first argument: two build subcommands work on plain files, and any other
// command line is parsed into a run_request and carried out against the kernel core. parse_run
// only collects actions, apart from the certificate, which it sets at once, so run_command fixes
// their order: loads, debug sites, devices, brightness, round trips, attributes, network, unloads,
// log. The round trip and attribute helpers clear a shared ok flag on failure, so later actions
// still run but the exit status becomes 1. Usage errors exit with 2.
const char usage[] =
    "usage:\n"
    "  kcore [options] MODULE.ko [param=value ...] [MODULE.ko [param=value ...]] ...\n"
    "      Loads the modules in order, runs the actions below, unloads them in\n"
    "      reverse order and prints the kernel log and any leaks.\n"
    "    --cert PEM               certificate signatures must verify against\n"
    "                             (default: the build's)\n"
    "    --debug MODULE[:FUNC]    switch on the module's dynamic debug sites\n"
    "    --device NAME[@PATH]     add platform device NAME, below a new ACPI\n"
    "                             device PATH when given\n"
    "    --acpi-method NAME[=ST]  ACPI devices from --device get method NAME\n"
    "                             answering status ST (default 0)\n"
    "    --brightness LED=VALUE   write VALUE to the LED's brightness file\n"
    "    --roundtrip ALG=TEXT     compress and decompress TEXT through ALG\n"
    "    --attr DEVICE/FILE       read a class device's file (raw files in full, in hex)\n"
    "    --attr-write DEVICE/FILE=TEXT\n"
    "                             write TEXT to the file (raw files: TEXT is hex)\n"
    "                             (reads and writes run in the order given)\n"
    "    --newlink KIND[:NAME]    create a network link of KIND\n"
    "    --xmit DEV=COUNT         open network device DEV and send COUNT frames\n"
    "    --keep                   leave the modules loaded (no unload, no leak check)\n"
    "  The C2 test bench's targets are behind the wire services, for the\n"
    "  c2port_client module.\n"
    "  kcore check OBJECT        build check of an unsigned module object\n"
    "  kcore append-signature OBJECT PKCS7 OUT\n"
    "                            writes OBJECT, the PKCS#7 data and the trailer\n";

// Only a failed open returns false. An empty file succeeds with an empty vector, so a caller that
// needs content has to test for it, as append_signature_command does.
bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int check_command(int argc, char **argv) {
    if (argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::vector<uint8_t> object;
    if (!read_file(argv[2], &object)) {
        std::fprintf(stderr, "kcore check: cannot read %s\n", argv[2]);
        return 1;
    }
    file_check result = kcore_check_object(object);
    if (result.error != 0) {
        std::fprintf(stderr, "kcore check: %s: %s\n", argv[2], result.message.c_str());
        return 1;
    }
    return 0;
}

int append_signature_command(int argc, char **argv) {
    if (argc != 5) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::vector<uint8_t> object, pkcs7;
    // An empty signature is refused because split_signed_file rejects a trailer with length zero,
    // so the output could not be split again.
    if (!read_file(argv[2], &object) || !read_file(argv[3], &pkcs7) || pkcs7.empty()) {
        std::fprintf(stderr, "kcore append-signature: cannot read %s or %s\n", argv[2], argv[3]);
        return 1;
    }
    std::vector<uint8_t> trailer = kcore_signature_trailer(static_cast<uint32_t>(pkcs7.size()));
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    // The order matters: split_signed_file finds the parts from the end of the file, first the
    // magic, then the record with the PKCS#7 length, then the PKCS#7 data, and takes what is left
    // as the object.
    out.write(reinterpret_cast<const char *>(object.data()),
              static_cast<std::streamsize>(object.size()));
    out.write(reinterpret_cast<const char *>(pkcs7.data()),
              static_cast<std::streamsize>(pkcs7.size()));
    out.write(reinterpret_cast<const char *>(trailer.data()),
              static_cast<std::streamsize>(trailer.size()));
    if (!out) {
        std::fprintf(stderr, "kcore append-signature: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}

struct module_request {
    std::string path;
    std::string arguments;
};

// A read (no text) or a write of a class device's file.
struct attr_action {
    std::string path;
    bool write;
    // Taken as it stands for a text file and as hex for a raw one. It is decoded only when the
    // action runs, because the kind of file is looked up then.
    std::string text;
};

// Each list keeps the order of the command line, but actions of different kinds are not
// interleaved. Attribute reads and writes share one list so that a read placed after a write runs
// after it.
struct run_request {
    std::vector<module_request> modules;
    std::vector<std::string> debug;
    std::vector<std::string> devices;
    std::vector<std::pair<std::string, acpi_status>> methods;
    std::vector<std::pair<std::string, std::string>> brightness;
    std::vector<std::pair<std::string, std::string>> roundtrips;
    std::vector<attr_action> attrs;
    std::vector<std::string> newlinks;
    std::vector<std::pair<std::string, std::string>> transmits;
    bool keep = false;
};

// Splits at the first separator, so a=b=c gives a and b=c, and a= gives an empty second part. A
// missing separator or an empty first part returns false and leaves out untouched; some callers
// then fill in a default.
bool split_pair(const std::string &text, char separator, std::pair<std::string, std::string> *out) {
    size_t at = text.find(separator);
    if (at == std::string::npos || at == 0)
        return false;
    *out = {text.substr(0, at), text.substr(at + 1)};
    return true;
}

bool ends_with(const std::string &text, const char *suffix) {
    size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Returns false for an option without its value, an unknown option or a line naming no module. For
// a.ko x=1 y=2 b.ko z=3 the result is a.ko with the arguments x=1 y=2 and b.ko with z=3.
bool parse_run(int argc, char **argv, run_request *request) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Moves i past the value, so the loop does not see that word again. The word is taken even
        // when it starts with two dashes.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        std::pair<std::string, std::string> pair;
        if (word == "--cert") {
            if (!value(&text))
                return false;
            // Takes effect during parsing, before any module is loaded, so --cert may also stand
            // after the modules.
            kcore_set_certificate(text);
        } else if (word == "--debug") {
            if (!value(&text))
                return false;
            request->debug.push_back(text);
        } else if (word == "--device") {
            if (!value(&text))
                return false;
            request->devices.push_back(text);
        } else if (word == "--acpi-method") {
            if (!value(&text))
                return false;
            // Without a status the whole word is the method name. Base 0 below accepts decimal, 0x
            // hex and leading-zero octal, so 0x10 is 16; text that is no number gives 0.
            if (!split_pair(text, '=', &pair))
                pair = {text, "0"};
            request->methods.push_back({pair.first, static_cast<acpi_status>(std::strtoul(
                                                        pair.second.c_str(), nullptr, 0))});
        } else if (word == "--brightness") {
            if (!value(&text) || !split_pair(text, '=', &pair))
                return false;
            request->brightness.push_back(pair);
        } else if (word == "--roundtrip") {
            if (!value(&text) || !split_pair(text, '=', &pair))
                return false;
            request->roundtrips.push_back(pair);
        } else if (word == "--attr") {
            if (!value(&text))
                return false;
            request->attrs.push_back({text, false, ""});
        } else if (word == "--attr-write") {
            if (!value(&text) || !split_pair(text, '=', &pair))
                return false;
            request->attrs.push_back({pair.first, true, pair.second});
        } else if (word == "--newlink") {
            if (!value(&text))
                return false;
            request->newlinks.push_back(text);
        } else if (word == "--xmit") {
            if (!value(&text) || !split_pair(text, '=', &pair))
                return false;
            request->transmits.push_back(pair);
        } else if (word == "--keep") {
            request->keep = true;
        } else if (word.compare(0, 2, "--") == 0) {
            return false;
        } else if (!ends_with(word, ".ko") && word.find('=') != std::string::npos &&
                   !request->modules.empty()) {
            // A parameter goes to the module named last. A word ending in .ko is a module even
            // with an equals sign in its path, and so is any word with one before the first
            // module.
            std::string &arguments = request->modules.back().arguments;
            arguments += (arguments.empty() ? "" : " ") + word;
        } else {
            request->modules.push_back({word, ""});
        }
    }
    return !request->modules.empty();
}

void roundtrip(const std::string &algorithm, const std::string &text, bool *ok) {
    int error = 0;
    kcore_comp *tfm = kcore_crypto_alloc(algorithm, &error);
    if (tfm == nullptr) {
        std::printf("roundtrip %s: no transform (%d)\n", algorithm.c_str(), error);
        *ok = false;
        return;
    }
    // Twice the input plus 64 bytes leaves room for data that grows when packed: 10 bytes of text
    // get 84. The spare byte for unpacking gives an empty text a real buffer and lets a result one
    // byte too long show up as a length mismatch.
    std::vector<uint8_t> packed(text.size() * 2 + 64), unpacked(text.size() + 1);
    auto packed_length = static_cast<uint32_t>(packed.size());
    auto unpacked_length = static_cast<uint32_t>(unpacked.size());
    int result =
        kcore_crypto_compress(tfm, reinterpret_cast<const uint8_t *>(text.data()),
                              static_cast<uint32_t>(text.size()), packed.data(), &packed_length);
    if (result == 0) {
        result = kcore_crypto_decompress(tfm, packed.data(), packed_length, unpacked.data(),
                                         &unpacked_length);
    }
    bool same = result == 0 && unpacked_length == text.size() &&
                std::memcmp(unpacked.data(), text.data(), text.size()) == 0;
    std::printf("roundtrip %s: %zu bytes -> %u bytes -> %s (%d)\n", algorithm.c_str(), text.size(),
                packed_length, same ? "same text" : "MISMATCH", result);
    *ok = *ok && same;
    kcore_crypto_free(tfm);
}

// Spaces and colons are dropped before the digits are paired, so de:ad and d e a d both give two
// bytes. An odd number of digits or any other character returns false; an empty text gives no
// bytes and succeeds.
bool parse_hex(const std::string &text, std::vector<uint8_t> *bytes) {
    bytes->clear();
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != ' ' && c != ':')
            return false;
    }
    if (digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// Raw files move in calls of at most a page at increasing offsets, as a
// reader of the file would.
void raw_attr(const attr_action &a, bool *ok) {
    if (a.write) {
        std::vector<uint8_t> bytes;
        if (!parse_hex(a.text, &bytes)) {
            std::printf("attr %s: the text to write is not hex\n", a.path.c_str());
            *ok = false;
            return;
        }
        int64_t at = 0;
        // Each call is offered the whole remainder and answers how much it took: if 4096 of 10000
        // bytes are accepted, the next call starts at 4096 with 5904 left. An empty text makes no
        // call and reports 0 bytes written.
        while (at < static_cast<int64_t>(bytes.size())) {
            std::vector<uint8_t> part(bytes.begin() + at, bytes.end());
            int64_t result = kcore_attr_write_at(a.path, at, part);
            // Zero counts as a failure too, because the offset would not move and the loop would
            // never end.
            if (result <= 0) {
                std::printf("attr %s: write at %lld: %lld\n", a.path.c_str(),
                            static_cast<long long>(at), static_cast<long long>(result));
                *ok = false;
                return;
            }
            at += result;
        }
        std::printf("attr %s: %lld bytes written\n", a.path.c_str(), static_cast<long long>(at));
        return;
    }
    std::vector<uint8_t> all, part;
    int64_t result = 0;
    // The bytes gathered so far give the next offset, so a short read is continued where it
    // stopped. Zero ends the file and a negative result is an error; what was read before it is
    // still printed.
    while ((result = kcore_attr_read_at(a.path, static_cast<int64_t>(all.size()), 4096, &part)) > 0)
        all.insert(all.end(), part.begin(), part.end());
    std::printf("attr %s: %zu bytes%s\n", a.path.c_str(), all.size(),
                result < 0 ? (" then error " + std::to_string(result)).c_str() : "");
    for (size_t i = 0; i < all.size(); ++i)
        std::printf("%02x%s", all[i], i % 32 == 31 || i + 1 == all.size() ? "\n" : " ");
    *ok = *ok && result == 0;
}

// A size of zero or more marks a raw file, which goes to raw_attr; a negative one selects the text
// path, which needs a single call.
void run_attr(const attr_action &a, bool *ok) {
    if (kcore_attr_size(a.path) >= 0) {
        raw_attr(a, ok);
        return;
    }
    if (a.write) {
        int64_t result = kcore_attr_write(a.path, a.text);
        std::printf("attr %s <- \"%s\": %lld\n", a.path.c_str(), a.text.c_str(),
                    static_cast<long long>(result));
        *ok = *ok && result >= 0;
        return;
    }
    attr_read_result r = kcore_attr_read(a.path);
    if (r.result < 0)
        std::printf("attr %s: error %lld\n", a.path.c_str(), static_cast<long long>(r.result));
    else
        std::printf("attr %s: %s", a.path.c_str(), r.text.c_str());
    *ok = *ok && r.result >= 0;
}

// A refused load ends the loading but not the run: the actions still work on the modules already
// loaded, the log is still printed, and the status is 1.
int run_command(const run_request &request) {
    bool ok = true;
    std::vector<std::string> loaded;
    for (const module_request &m : request.modules) {
        load_result result = kcore_load_file(m.path, m.arguments);
        if (result.error != 0) {
            std::printf("load %s: refused (%d): %s\n", m.path.c_str(), result.error,
                        result.message.c_str());
            ok = false;
            break;
        }
        // kcore_unload is given the module's own name, which need not match the file name, so it
        // is kept from the metadata.
        loaded.push_back(kcore_modinfo(result.module, "name"));
        std::printf("load %s: module %s\n", m.path.c_str(), loaded.back().c_str());
    }
    for (const std::string &d : request.debug) {
        std::pair<std::string, std::string> pair;
        if (!split_pair(d, ':', &pair))
            pair = {d, ""};
        std::printf("dynamic debug %s: %u sites\n", d.c_str(),
                    kcore_dynamic_debug(pair.first, pair.second, true));
    }
    std::vector<acpi_device *> acpi_devices;
    for (const std::string &d : request.devices) {
        std::pair<std::string, std::string> pair;
        device *parent = nullptr;
        if (split_pair(d, '@', &pair)) {
            acpi_device *adev = kcore_acpi_add_device(pair.second);
            // The methods must be in place before the platform device is added, because a driver
            // can bind during that call and may use them at once.
            for (auto &[method, status] : request.methods)
                (void)kcore_acpi_set_method(adev, method, status);
            acpi_devices.push_back(adev);
            parent = &adev->dev;
        } else {
            pair.first = d;
        }
        platform_device *pdev = kcore_platform_device_add(pair.first, parent);
        std::printf("device %s: %s\n", pair.first.c_str(),
                    kcore_platform_bound(pdev) ? "bound" : "no driver bound");
    }
    for (auto &[led, value] : request.brightness) {
        int64_t result = kcore_led_write(led, value + "\n");
        std::printf("brightness %s=%s: %lld, reads back %s", led.c_str(), value.c_str(),
                    static_cast<long long>(result), kcore_led_read(led, "brightness").c_str());
        if (result < 0) {
            std::printf("\n");
            ok = false;
        }
    }
    for (acpi_device *adev : acpi_devices) {
        for (auto &[method, status] : request.methods) {
            // Setting the same method again is the way to get its script back. This runs after the
            // brightness writes so that arguments passed during those writes can be shown.
            acpi_method_script *script = kcore_acpi_set_method(adev, method, status);
            for (uint64_t argument : script->arguments) {
                std::printf("acpi %s.%s(%llu)\n", static_cast<const char *>(adev->dev.name),
                            method.c_str(), static_cast<unsigned long long>(argument));
            }
        }
    }
    for (auto &[algorithm, text] : request.roundtrips)
        roundtrip(algorithm, text, &ok);
    for (const attr_action &a : request.attrs)
        run_attr(a, &ok);
    // The call stands before ok so that the network actions run even after an earlier failure; the
    // other way round && would skip them.
    ok = kcore_tool_net(request.newlinks, request.transmits) && ok;
    if (!request.keep) {
        // The module loaded last goes first, so one that uses an earlier module is gone before it.
        // Testing i before the decrement lets the unsigned index reach 0 and stop, and nothing
        // runs when no module was loaded.
        for (size_t i = loaded.size(); i-- > 0;) {
            unload_report report = kcore_unload(loaded[i]);
            std::printf(
                "unload %s: %d, %llu bytes leaked in %u blocks, %u objects left registered\n",
                loaded[i].c_str(), report.error,
                static_cast<unsigned long long>(report.leaked_bytes), report.leaked_blocks,
                report.leftover_objects);
            ok = ok && report.error == 0 && report.leaked_blocks == 0 &&
                 report.leftover_objects == 0;
        }
    }
    std::printf("--- kernel log ---\n%s", kcore_log_text().c_str());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "check") == 0)
        return check_command(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "append-signature") == 0)
        return append_signature_command(argc, argv);
    // The bench has to be installed before run_command loads a module that may look for its
    // targets. The subcommands above return without needing it.
    c2_bench::install();
    run_request request;
    if (!parse_run(argc, argv, &request)) {
        std::fputs(usage, stderr);
        return 2;
    }
    return run_command(request);
}
