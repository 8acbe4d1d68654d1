// velto-bench: decoding and unpacking throughput of the image's zstd decoder
// against the zstd library, in one run, as one table.
//
//   velto-bench [--size MiB] [--level N] [--repeat N]
//
// The cases: a kernel-like payload packed at levels 3 and 19 with the
// level's own window, the same at level 19 with the 2^27-byte window the
// build packs with, and a text corpus at level 19. --level N runs only the
// kernel-like payload at that level with the 2^27-byte window (the smoke
// run). The kernel-like payload stands in for a kernel core: an ELF64 file
// with a large text segment of instruction-like bytes, a data segment of
// tables, strings and zero runs, and a relocation list of the usual
// proportions (about 350,000 entries for 64 MiB). Every payload is packed
// as the build packs the real one (content checksum, no content size).
//
// Each repeat times the image's decoder (built with the image's code
// generation and memory routines), ZSTD_decompressDCtx and, for the
// kernel-like payloads, the whole unpack (decode, segment moves,
// relocations) one after the other, so that the machine's load falls on all
// three alike. The two decoders take turns at going first, so that what the
// unpack leaves in the caches weighs on both alike. The table gives the
// median, minimum and maximum MB/s of the repeats, the ratio of the two
// decoders and the whole unpack's time over the image decoder's, each the
// median over the repeats of that repeat's own ratio (a repeat's runs follow
// each other at once, so that a change in the machine's load between repeats
// drops out), and the two contexts' sizes. Both decoders' output is compared
// with the input; any difference fails the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDCtxSize
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "boot/common/heap.h"
#include "boot/common/unpack.h"
#include "lib/zstd/zstd_decode.h"

namespace {

constexpr uint64_t mib = 1024 * 1024;
// The real kernel core's proportions: 227,827 64-bit and 126,607 32-bit
// entries for 64,476,576 unpacked bytes.
constexpr double relocs64_per_byte = 227827.0 / 64476576.0;
constexpr double relocs32_per_byte = 126607.0 / 64476576.0;

void put64(uint8_t *p, uint64_t v) {
    memcpy(p, &v, 8);
}
void put32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}
void put16(uint8_t *p, uint16_t v) {
    memcpy(p, &v, 2);
}

// Instruction-like bytes: functions built from a small vocabulary of opcode
// patterns, and most of the text made of recurring functions and idioms with
// a few bytes changed (call targets, displacements), which compresses about
// as well as compiled code does.
void fill_text(std::mt19937_64 &rng, uint8_t *p, size_t n) {
    static const std::vector<std::vector<uint8_t>> shapes = {{0x48, 0x89, 0xc7},
                                                             {0x48, 0x8b, 0x45, 0x00},
                                                             {0xe8, 0, 0, 0, 0},
                                                             {0x55},
                                                             {0x48, 0x83, 0xec, 0x08},
                                                             {0x0f, 0x1f, 0x44, 0x00, 0x00},
                                                             {0xc3},
                                                             {0x31, 0xc0},
                                                             {0x48, 0x8d, 0x3d, 0, 0, 0, 0},
                                                             {0x74, 0x00},
                                                             {0x75, 0x00},
                                                             {0x41, 0x57},
                                                             {0x48, 0x85, 0xc0},
                                                             {0x8b, 0x47, 0x00},
                                                             {0xe9, 0, 0, 0, 0},
                                                             {0x66, 0x90}};
    std::vector<std::vector<uint8_t>> functions(16384);
    for (std::vector<uint8_t> &f : functions) {
        size_t length = 24 + rng() % 400;
        while (f.size() < length) {
            const std::vector<uint8_t> &s = shapes[rng() % shapes.size()];
            for (size_t k = 0; k < s.size(); k++) {
                f.push_back(s[k] == 0 && k != 0 ? static_cast<uint8_t>(rng() & 0x7f) : s[k]);
            }
        }
    }
    size_t i = 0;
    while (i < n) {
        // Small numbers favoured: a few functions recur very often.
        uint64_t r = rng() % functions.size();
        const std::vector<uint8_t> &f = functions[(r * r) / functions.size()];
        size_t len = std::min(f.size(), n - i);
        memcpy(p + i, f.data(), len);
        for (size_t k = 0; k < len / 20; k++) {
            p[i + rng() % len] = static_cast<uint8_t>(rng());
        }
        i += len;
        size_t pad = std::min<size_t>(rng() % 16, n - i);
        memset(p + i, 0xcc, pad);
        i += pad;
    }
}

// Data: pointer tables, small counters, strings and zero runs.
void fill_data(std::mt19937_64 &rng, uint8_t *p, size_t n) {
    static const char *words[] = {"device", "driver", "memory", "page", "irq", "lock",
                                  "cpu",    "timer",  "sched",  "net",  "fs",  "init"};
    size_t i = 0;
    while (i < n) {
        uint64_t kind = rng() % 8;
        size_t run = std::min<size_t>(64 + rng() % 512, n - i);
        if (kind < 4) {
            memset(p + i, 0, run);
        } else if (kind < 5) {
            for (size_t k = 0; k + 8 <= run; k += 8) {
                put64(p + i + k, 0xffffffff81000000 + (rng() % 0x3000000 & ~7ull));
            }
        } else if (kind < 7) {
            size_t k = 0;
            while (k < run) {
                const char *w = words[rng() % 12];
                size_t len = std::min(strlen(w), run - k);
                memcpy(p + i + k, w, len);
                k += len;
                if (k < run) {
                    p[i + k++] = (rng() & 3) == 0 ? 0 : '_';
                }
            }
        } else {
            for (size_t k = 0; k < run; k++) {
                p[i + k] = static_cast<uint8_t>(rng() % 16);
            }
        }
        i += run;
    }
}

struct kernel_like {
    std::vector<uint8_t> data;
    uint64_t mem_size = 0;
    size_t relocs64 = 0;
    size_t relocs32 = 0;
};

kernel_like make_kernel_like(uint64_t size) {
    std::mt19937_64 rng(0x5eed);
    kernel_like k;
    k.relocs64 = static_cast<size_t>(static_cast<double>(size) * relocs64_per_byte);
    k.relocs32 = static_cast<size_t>(static_cast<double>(size) * relocs32_per_byte);
    uint64_t tail = 4 * (2 + k.relocs64 + k.relocs32);
    // File offsets run this far ahead of the physical offsets, as in a
    // kernel core linked with 2 MiB segment alignment.
    uint64_t shift = size >= 16 * mib ? 0x200000 : 0x1000;
    uint64_t body = size - tail - shift;
    uint64_t text = (body * 6 / 10) & ~0xfffull;
    uint64_t data_phys = text;  // the data follows the text in memory
    uint64_t data_size = body - text;
    k.data.assign(size, 0);
    uint8_t *d = k.data.data();
    memcpy(d,
           "\x7f"
           "ELF\x02\x01\x01",
           7);
    put16(d + 0x10, 2);
    put16(d + 0x12, 62);
    put64(d + elf_entry_offset, kernel_link_physical_base + 0x40);
    put64(d + elf_phoff_offset, 64);
    put16(d + elf_phnum_offset, 2);
    uint64_t ph[2][4] = {{shift, 0, text, 0x200000},
                         {shift + text, data_phys, data_size, 0x200000}};
    for (int i = 0; i < 2; i++) {
        uint8_t *h = d + 64 + i * elf_program_header_size;
        put32(h + elf_ph_type_offset, elf_pt_load);
        put64(h + elf_ph_offset_offset, ph[i][0]);
        put64(h + elf_ph_paddr_offset, kernel_link_physical_base + ph[i][1]);
        put64(h + elf_ph_filesz_offset, ph[i][2]);
        put64(h + 0x28, ph[i][2]);
        put64(h + elf_ph_align_offset, ph[i][3]);
    }
    fill_text(rng, d + shift, text);
    fill_data(rng, d + shift + text, data_size);
    k.mem_size = data_phys + data_size;

    // Targets anywhere in the placed segments and inside the window.
    uint64_t limit = std::min<uint64_t>(k.mem_size - 8, kernel_relocation_window);
    std::vector<uint32_t> r64, r32;
    for (size_t i = 0; i < k.relocs64; i++) {
        r64.push_back(static_cast<uint32_t>(0x81000000 + (rng() % limit & ~7ull)));
    }
    for (size_t i = 0; i < k.relocs32; i++) {
        r32.push_back(static_cast<uint32_t>(0x81000000 + (rng() % limit & ~3ull)));
    }
    std::sort(r64.begin(), r64.end());
    std::sort(r32.begin(), r32.end());
    uint8_t *t = d + size - tail;
    put32(t, 0);
    t += 4;
    for (uint32_t e : r64) {
        put32(t, e);
        t += 4;
    }
    put32(t, 0);
    t += 4;
    for (uint32_t e : r32) {
        put32(t, e);
        t += 4;
    }
    return k;
}

// As the build packs the kernel core: one frame with the content checksum,
// no content size, then the length trailer. A window_log of 0 leaves the
// window to the level.
std::vector<uint8_t> pack(const std::vector<uint8_t> &data, int level, int window_log) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    if (window_log != 0) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    }
    // Several workers only shorten the set-up; the frame stays one frame.
    ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 4);
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_outBuffer o = {out.data(), out.size(), 0};
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    while (in.pos < in.size) {
        if (ZSTD_isError(ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue))) {
            fprintf(stderr, "velto-bench: compression failed\n");
            exit(1);
        }
    }
    ZSTD_inBuffer none = {nullptr, 0, 0};
    size_t left;
    do {
        left = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            fprintf(stderr, "velto-bench: compression failed\n");
            exit(1);
        }
    } while (left != 0);
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    uint32_t n = static_cast<uint32_t>(data.size());
    out.insert(out.end(), reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n) + 4);
    return out;
}

// Words, numbers and punctuation in lines of varying length, like logs and
// documentation.
std::vector<uint8_t> make_text(uint64_t size) {
    static const char *words[] = {
        "the",    "kernel", "boot",  "page",   "table",   "entry",  "segment", "loader",
        "memory", "map",    "zone",  "of",     "and",     "to",     "a",       "is",
        "failed", "device", "irq",   "probe",  "driver",  "start",  "end",     "address",
        "range",  "free",   "used",  "cpu",    "timer",   "queue",  "buffer",  "request",
        "status", "error",  "retry", "online", "offline", "module", "loaded",  "version"};
    constexpr size_t word_count = sizeof words / sizeof words[0];
    std::mt19937_64 rng(0x7e47);
    std::string s;
    s.reserve(size + 64);
    while (s.size() < size) {
        size_t line = 3 + rng() % 14;
        for (size_t w = 0; w < line; w++) {
            // Common words far more often than rare ones.
            uint64_t r = rng() % word_count;
            s += words[(r * r) / word_count];
            uint64_t p = rng() % 16;
            if (p == 0) {
                s += " " + std::to_string(rng() % 100000);
            } else if (p == 1) {
                s += ",";
            }
            s += w + 1 < line ? " " : ".\n";
        }
    }
    s.resize(size);
    return std::vector<uint8_t>(s.begin(), s.end());
}

double mb_per_second(uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e6;
}

double seconds_of(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median, minimum and maximum throughput of a set of timings.
struct rate {
    double median;
    double min;
    double max;
};

rate rate_of(uint64_t bytes, const std::vector<double> &seconds) {
    auto [fastest, slowest] = std::minmax_element(seconds.begin(), seconds.end());
    return {mb_per_second(bytes, median(seconds)), mb_per_second(bytes, *slowest),
            mb_per_second(bytes, *fastest)};
}

void unpack_error(const char *message) {
    fprintf(stderr, "velto-bench: unpack failed: %s\n", message);
    exit(1);
}

}  // namespace

struct bench_case {
    std::string name;
    const std::vector<uint8_t> *data;
    int level;
    int window_log;
    bool unpack;  // a kernel-like payload: the whole unpack is timed too
    uint64_t mem_size;
};

struct case_result {
    rate ours;
    rate library;
    double ratio;            // the image decoder's speed over the library's
    double unpack_overhead;  // whole unpack over the image decoder
};

// Runs one case; exits on any difference from the input.
case_result run_case(const bench_case &c, int repeat) {
    const std::vector<uint8_t> &data = *c.data;
    std::vector<uint8_t> payload = pack(data, c.level, c.window_log);
    size_t frame = payload.size() - 4;
    uint64_t n = data.size();

    std::vector<uint8_t> out(n);
    std::vector<uint8_t> workspace(zstd_dctx_workspace_size() + 8);
    void *aligned = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(workspace.data()) + 7) &
                                             ~uintptr_t{7});
    zstd_dctx *ours = zstd_init_static_dctx(aligned, zstd_dctx_workspace_size());
    ZSTD_DCtx *lib = ZSTD_createDCtx();
    // The destination sized as the loader sizes it.
    uint64_t destination_size = (std::max<uint64_t>(n, c.mem_size) + 0x1fffff) & ~0x1fffffull;
    std::vector<uint8_t> destination(c.unpack ? destination_size : 0);
    core_payload_view view = {payload.data(), static_cast<uint32_t>(payload.size()),
                              static_cast<uint32_t>(n)};

    std::vector<double> ours_s, lib_s, unpack_s;
    // Times one decoder into out and checks its bytes.
    auto time_decoder = [&](bool image) {
        memset(out.data(), 0, out.size());
        auto start = std::chrono::steady_clock::now();
        size_t r = image ? zstd_decompress_dctx(ours, out.data(), out.size(), payload.data(), frame)
                         : ZSTD_decompressDCtx(lib, out.data(), out.size(), payload.data(), frame);
        (image ? ours_s : lib_s).push_back(seconds_of(start));
        bool failed = image ? zstd_is_error(r) : ZSTD_isError(r) != 0;
        if (failed || r != n || out != data) {
            fprintf(stderr, "velto-bench: %s: the %s decoder gave different bytes\n",
                    c.name.c_str(), image ? "image's" : "library's");
            exit(1);
        }
    };
    for (int i = 0; i < repeat; i++) {
        // Even repeats run the image's decoder first, odd ones the library.
        bool image_first = i % 2 == 0;
        time_decoder(image_first);
        time_decoder(!image_first);
        if (c.unpack) {
            auto start = std::chrono::steady_clock::now();
            int64_t entry =
                unpack_kernel_payload(view, destination.data(), destination.size(),
                                      kernel_link_physical_base + 0x200000, unpack_error);
            unpack_s.push_back(seconds_of(start));
            if (entry != 0x40) {
                fprintf(stderr, "velto-bench: %s: unexpected entry offset\n", c.name.c_str());
                exit(1);
            }
        }
    }
    ZSTD_freeDCtx(lib);
    case_result res;
    res.ours = rate_of(n, ours_s);
    res.library = rate_of(n, lib_s);
    // The ratios of each repeat, then their medians.
    std::vector<double> ratios, overheads;
    for (int i = 0; i < repeat; i++) {
        ratios.push_back(lib_s[i] / ours_s[i]);
        if (c.unpack) {
            overheads.push_back(unpack_s[i] / ours_s[i]);
        }
    }
    res.ratio = median(ratios);
    res.unpack_overhead = c.unpack ? median(overheads) : 0;
    return res;
}

int main(int argc, char **argv) {
    uint64_t size_mib = 64;
    int level = 0;  // 0: every case
    int repeat = 5;
    const char *usage = "usage: %s [--size MiB] [--level N] [--repeat N]\n";
    if (argc % 2 == 0) {
        fprintf(stderr, usage, argv[0]);
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        int v = atoi(argv[i + 1]);
        if (a == "--size" && v > 0) {
            size_mib = static_cast<uint64_t>(v);
        } else if (a == "--level" && v != 0) {
            level = v;
        } else if (a == "--repeat" && v > 0) {
            repeat = v;
        } else {
            fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }
    if (size_mib < 1 || size_mib > 4000) {
        fprintf(stderr, "velto-bench: --size must be 1 to 4000 MiB\n");
        return 2;
    }

    kernel_like k = make_kernel_like(size_mib * mib);
    std::vector<uint8_t> text;
    std::vector<bench_case> cases;
    if (level != 0) {
        cases.push_back({"kernel-like, level " + std::to_string(level) + ", window 2^27", &k.data,
                         level, 27, true, k.mem_size});
    } else {
        text = make_text(size_mib * mib);
        cases.push_back({"kernel-like, level 3", &k.data, 3, 0, true, k.mem_size});
        cases.push_back({"kernel-like, level 19", &k.data, 19, 0, true, k.mem_size});
        cases.push_back({"kernel-like, level 19, window 2^27", &k.data, 19, 27, true, k.mem_size});
        cases.push_back({"text, level 19", &text, 19, 0, false, 0});
    }
    printf(
        "%llu MiB per case, %d repeats; kernel-like payloads with %zu 64-bit and %zu 32-bit "
        "relocations\n",
        static_cast<unsigned long long>(size_mib), repeat, k.relocs64, k.relocs32);
    printf("contexts: image decoder %zu bytes, zstd library %zu bytes\n\n",
           zstd_dctx_workspace_size(), ZSTD_estimateDCtxSize());
    printf("%-36s %-28s %-28s %6s %8s\n", "case", "image decoder MB/s", "ZSTD_decompressDCtx MB/s",
           "ratio", "unpack");
    printf("%-36s %-28s %-28s %6s %8s\n", "", "median (min-max)", "median (min-max)", "",
           "/decode");
    for (const bench_case &c : cases) {
        case_result r = run_case(c, repeat);
        char ours[64], lib[64], overhead[16] = "-";
        snprintf(ours, sizeof ours, "%.0f (%.0f-%.0f)", r.ours.median, r.ours.min, r.ours.max);
        snprintf(lib, sizeof lib, "%.0f (%.0f-%.0f)", r.library.median, r.library.min,
                 r.library.max);
        if (c.unpack) {
            snprintf(overhead, sizeof overhead, "%.2f", r.unpack_overhead);
        }
        printf("%-36s %-28s %-28s %6.2f %8s\n", c.name.c_str(), ours, lib, r.ratio, overhead);
        fflush(stdout);
    }
    return 0;
}
