// The decoder against the zstd library: frames the library's compressor makes
// from a generated corpus must decode to the same bytes; malformed frames must
// give errors, never reads or writes outside the buffers (the tests run under
// AddressSanitizer, with every buffer sized exactly).
#include "lib/zstd/zstd_decode.h"

#include <gtest/gtest.h>

#include "lib/zstd/zstd_reference_errata.h"
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// The corpus: deterministic generators of the kinds of data a payload holds.

struct rng {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

bytes text(size_t n, uint64_t seed = 1) {
    static const char *const words[] = {
        "the ",    "kernel ", "boot ",    "page ",   "table ", "entry ", "segment ",
        "loader ", "memory ", "map ",     "zone ",   "of ",    "and ",   "to ",
        "a ",      "is ",     "failed ",  "device ", "irq ",   "probe ", "driver ",
        "start ",  "end ",    "address ", "range ",  "free ",  "used ",  "cpu "};
    rng r{seed};
    std::string s;
    while (s.size() < n) {
        s += words[r.below(sizeof words / sizeof words[0])];
        uint32_t const p = r.below(40);
        if (p == 0) {
            s += ".\n";
        } else if (p == 1) {
            s += std::to_string(r.below(100000)) + " ";
        }
    }
    s.resize(n);
    return bytes(s.begin(), s.end());
}

// Fixed-size records with counters and small fields, like tables in data
// sections.
bytes binary(size_t n, uint64_t seed = 2) {
    rng r{seed};
    bytes out;
    uint64_t stamp = 1000000;
    for (uint32_t id = 0; out.size() < n; ++id) {
        stamp += r.below(5000);
        uint8_t rec[24] = {};
        std::memcpy(rec, &id, 4);
        rec[4] = uint8_t(r.below(6));
        rec[6] = uint8_t(r.below(4) == 0 ? 0x80 : 0);
        std::memcpy(rec + 8, &stamp, 8);
        for (int i = 16; i < 24; ++i) {
            rec[i] = uint8_t(r.next());
        }
        out.insert(out.end(), rec, rec + sizeof rec);
    }
    out.resize(n);
    return out;
}

bytes zeros(size_t n) {
    return bytes(n, 0);
}

bytes incompressible(size_t n, uint64_t seed = 3) {
    rng r{seed};
    bytes out(n);
    for (auto &b : out) {
        b = uint8_t(r.next());
    }
    return out;
}

// Machine code and data mixed as in a kernel image: functions built from
// common x86-64 instruction shapes, tables of kernel addresses, message
// strings and zero-filled stretches.
bytes kernel_like(size_t n, uint64_t seed = 4) {
    rng r{seed};
    bytes out;
    out.reserve(n + 8192);
    auto put = [&](std::initializer_list<uint8_t> b) { out.insert(out.end(), b); };
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    };
    static const uint8_t modrm[] = {0xc7, 0xe5, 0x45, 0x7d, 0xc3, 0xd8, 0x43, 0x47, 0x5d, 0xf8};
    static const char *const messages[] = {"%s: failed to map %llx\n", "cpu%d: booted\n",
                                           "invalid parameter %s=%d\n", "out of memory\n",
                                           "device %s probe deferred\n"};
    while (out.size() < n) {
        uint32_t const kind = r.below(10);
        if (kind < 6) {
            put({0x55, 0x48, 0x89, 0xe5});
            uint32_t const count = 10 + r.below(120);
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t const m = modrm[r.below(r.below(2) ? 3 : sizeof modrm)];
                switch (r.below(10)) {
                    case 0:
                        put({0x48, 0x89, m});
                        break;
                    case 1:
                        put({0x48, 0x8b, m, uint8_t(r.below(8) * 8)});
                        break;
                    case 2:
                        out.push_back(0xe8);
                        put32(uint32_t(-int32_t(r.below(1 << 20))));
                        break;
                    case 3:
                        put({0x0f, 0x84});
                        put32(r.below(512));
                        break;
                    case 4:
                        put({0x74, uint8_t(r.below(64))});
                        break;
                    case 5:
                        put({0x48, 0x83, 0xc4, uint8_t(r.below(8) * 8)});
                        break;
                    case 6:
                        put({0x48, 0xc7, 0xc0});
                        put32(r.below(r.below(2) ? 16 : 100000));
                        break;
                    case 7:
                        put({0x41, 0x5c});
                        break;
                    case 8:
                        put({0x0f, 0x1f, 0x44, 0x00, 0x00});
                        break;
                    default:
                        put({0x31, 0xc0});
                        break;
                }
            }
            put({0x5d, 0xc3});
            while (out.size() % 16 != 0) {
                out.push_back(0xcc);
            }
        } else if (kind < 8) {
            uint32_t const count = 4 + r.below(64);
            for (uint32_t i = 0; i < count; ++i) {
                uint64_t const address = 0xffffffff81000000ull + uint64_t(r.below(1 << 22)) * 16;
                for (int k = 0; k < 8; ++k) {
                    out.push_back(uint8_t(address >> (8 * k)));
                }
            }
        } else if (kind < 9) {
            const char *m = messages[r.below(5)];
            out.insert(out.end(), m, m + std::strlen(m) + 1);
        } else {
            out.resize(out.size() + 64 + r.below(4096), 0);
        }
    }
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------------------
// Frames from the library's compressor.

struct frame_params {
    int level = 3;
    int window_log = 0;  // 0: the level's choice
    bool long_distance = false;
    bool checksum = true;
    bool content_size = true;
    // Stream the input with its size unknown, so the frame keeps the asked
    // window and carries no content size (the unpacker's payload shape).
    bool streamed = false;
};

bytes compress(const bytes &in, const frame_params &p) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, p.level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, p.checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, p.content_size ? 1 : 0);
    if (p.window_log != 0) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, p.window_log);
    }
    if (p.long_distance) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    }
    bytes out(ZSTD_compressBound(in.size()) + 64);
    size_t n = 0;
    if (p.streamed) {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_inBuffer i{in.data(), in.size(), 0};
        size_t r = ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue);
        while (!ZSTD_isError(r) && (r = ZSTD_compressStream2(c, &o, &i, ZSTD_e_end)) != 0) {
        }
        n = ZSTD_isError(r) ? r : o.pos;
    } else {
        n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    }
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

struct decoded {
    size_t result;
    bytes data;
};

// Decodes with this decoder; the frame and the destination sit in buffers of
// their exact sizes so that any overrun is caught.
decoded decode(const bytes &frame, size_t capacity) {
    static bytes workspace(zstd_dctx_workspace_size());
    zstd_dctx *d = zstd_init_static_dctx(workspace.data(), workspace.size());
    bytes src(frame);
    bytes dst(capacity);
    size_t const r = zstd_decompress_dctx(d, dst.data(), dst.size(), src.data(), src.size());
    if (!zstd_is_error(r)) {
        dst.resize(r);
    }
    return {r, dst};
}

decoded decode_with_library(const bytes &frame, size_t capacity) {
    static ZSTD_DCtx *d = ZSTD_createDCtx();
    bytes dst(capacity);
    size_t const r = ZSTD_decompressDCtx(d, dst.data(), dst.size(), frame.data(), frame.size());
    if (!ZSTD_isError(r)) {
        dst.resize(r);
    }
    return {r, dst};
}

zstd_error_code code_of(size_t r) {
    return zstd_get_error_code(r);
}

// Decodes a valid frame into a destination of exactly the content size and
// checks the bytes against the input.
void expect_round_trip(const bytes &input, const frame_params &p, const std::string &what) {
    bytes const frame = compress(input, p);
    decoded const got = decode(frame, input.size());
    ASSERT_FALSE(zstd_is_error(got.result)) << what << ": error " << code_of(got.result)
                                            << " on a frame of " << frame.size() << " bytes";
    ASSERT_EQ(got.data.size(), input.size()) << what;
    EXPECT_TRUE(got.data == input) << what << ": decoded bytes differ";
}

// ---------------------------------------------------------------------------

struct corpus_item {
    const char *name;
    bytes data;
};

std::vector<corpus_item> small_corpus() {
    return {
        {"empty", {}},
        {"one byte", {0x42}},
        {"tiny", {'h', 'e', 'l', 'l', 'o', '!', '\n'}},
        {"short text", text(300)},
        {"text", text(5000)},
        {"binary", binary(20000)},
        {"all zero", zeros(3000)},
        {"incompressible", incompressible(4000)},
        {"kernel-like", kernel_like(60000)},
    };
}

TEST(ZstdDecodeDifferential, SmallInputsAtEveryLevel) {
    std::vector<int> levels = {-7, -1};
    for (int l = 1; l <= 19; ++l) {
        levels.push_back(l);
    }
    levels.push_back(22);
    for (const auto &item : small_corpus()) {
        for (int level : levels) {
            for (bool flags : {true, false}) {
                frame_params p;
                p.level = level;
                p.checksum = flags;
                p.content_size = flags;
                expect_round_trip(item.data, p,
                                  std::string(item.name) + " level " + std::to_string(level) +
                                      (flags ? " with" : " without") + " size and checksum");
            }
        }
    }
}

TEST(ZstdDecodeDifferential, LargeAndMultiBlockFrames) {
    struct Case {
        const char *name;
        bytes data;
        frame_params params;
    };
    // Data whose second half repeats its first 3 MiB back, for long-distance
    // matching beyond the level's usual window.
    bytes far_repeat = kernel_like(3 << 20, 7);
    far_repeat.insert(far_repeat.end(), far_repeat.begin(), far_repeat.end());
    const Case cases[] = {
        {"kernel-like 24 MiB, payload shape with long-distance matching",
         kernel_like(24 << 20),
         {.level = 3,
          .window_log = 27,
          .long_distance = true,
          .content_size = false,
          .streamed = true}},
        {"kernel-like 2 MiB level 19", kernel_like(2 << 20, 5), {.level = 19}},
        {"kernel-like 1 MiB level 22", kernel_like(1 << 20, 6), {.level = 22}},
        {"kernel-like 8 MiB negative level", kernel_like(8 << 20, 8), {.level = -5}},
        {"far repeat 6 MiB, long-distance level 12",
         far_repeat,
         {.level = 12, .window_log = 23, .long_distance = true, .checksum = false}},
        {"text 4 MiB level 12", text(4 << 20, 9), {.level = 12, .content_size = false}},
        {"binary 3 MiB in a 1 KiB window",
         binary(3 << 20, 10),
         {.level = 7, .window_log = 10, .checksum = true}},
        {"incompressible 3 MiB", incompressible(3 << 20, 11), {.level = 5}},
        {"all zero 40 MiB", zeros(40 << 20), {.level = 1, .content_size = false}},
    };
    for (const auto &c : cases) {
        expect_round_trip(c.data, c.params, c.name);
    }
}

TEST(ZstdDecodeDifferential, PayloadFrameShape) {
    // Checksum on, no content size, window 2^27: descriptor 0x04, window byte
    // 0x88, as the image's payload is packed.
    bytes const input = kernel_like(300000, 12);
    bytes const frame =
        compress(input, {.level = 19, .window_log = 27, .content_size = false, .streamed = true});
    ASSERT_GE(frame.size(), 6u);
    EXPECT_EQ(frame[4], 0x04);
    EXPECT_EQ(frame[5], 0x88);
    decoded const got = decode(frame, input.size());
    ASSERT_FALSE(zstd_is_error(got.result)) << code_of(got.result);
    EXPECT_TRUE(got.data == input);
}

// ---------------------------------------------------------------------------
// The compressed size of the first frame.

bytes skippable_frame(uint32_t length) {
    bytes f = {0x53, 0x2a, 0x4d, 0x18};
    for (int i = 0; i < 4; ++i) {
        f.push_back(uint8_t(length >> (8 * i)));
    }
    f.resize(f.size() + length, 0xab);
    return f;
}

TEST(ZstdFrameSize, AgreesWithLibraryOnTrailingBytes) {
    struct Case {
        const char *name;
        bytes frame;
    };
    const Case frames[] = {
        {"payload shape",
         compress(kernel_like(200000),
                  {.level = 9, .window_log = 27, .content_size = false, .streamed = true})},
        {"no checksum", compress(text(9000), {.level = 1, .checksum = false})},
        {"raw blocks", compress(incompressible(300000), {.level = 3})},
        {"rle blocks", compress(zeros(400000), {.level = 3})},
        {"empty", compress({}, {.level = 3})},
        {"skippable", skippable_frame(17)},
    };
    const bytes trailers[] = {
        {},
        {0xa0, 0x5d, 0x7d, 0x03},  // a u32 length trailer
        incompressible(100, 20),
        compress(text(100), {.level = 1}),
        skippable_frame(3),
    };
    for (const auto &f : frames) {
        for (const auto &t : trailers) {
            bytes buf = f.frame;
            buf.insert(buf.end(), t.begin(), t.end());
            size_t const theirs = ZSTD_findFrameCompressedSize(buf.data(), buf.size());
            size_t const mine = zstd_find_frame_compressed_size(buf.data(), buf.size());
            ASSERT_FALSE(ZSTD_isError(theirs)) << f.name;
            EXPECT_EQ(mine, theirs) << f.name << " with " << t.size() << " trailing bytes";
            EXPECT_EQ(mine, f.frame.size()) << f.name;
        }
    }
}

TEST(ZstdFrameSize, TruncatedFramesAreTooShort) {
    const bytes frames[] = {
        compress(text(20000), {.level = 5}),
        compress(zeros(300000), {.level = 3, .checksum = true}),
        skippable_frame(40),
    };
    for (const auto &f : frames) {
        for (size_t n = 0; n < f.size(); ++n) {
            bytes const cut(f.begin(), f.begin() + ptrdiff_t(n));
            size_t const theirs = ZSTD_findFrameCompressedSize(cut.data(), cut.size());
            size_t const mine = zstd_find_frame_compressed_size(cut.data(), cut.size());
            EXPECT_TRUE(ZSTD_isError(theirs)) << "prefix of " << n << " bytes";
            EXPECT_EQ(code_of(mine), zstd_error_src_size_wrong) << "prefix of " << n << " bytes";
        }
    }
}

// ---------------------------------------------------------------------------
// Refused frames.

// A frame of one raw block holding "abc", with the given descriptor and the
// header fields that follow it, and a checksum when the descriptor asks.
bytes raw_abc_frame(uint8_t descriptor, const bytes &fields) {
    bytes f = {0x28, 0xb5, 0x2f, 0xfd, descriptor};
    f.insert(f.end(), fields.begin(), fields.end());
    f.insert(f.end(), {0x19, 0x00, 0x00, 'a', 'b', 'c'});
    if (descriptor & 4) {
        // The library's checksum of "abc" ends its own frame of it.
        bytes const reference = compress({'a', 'b', 'c'}, {.level = 1});
        f.insert(f.end(), reference.end() - 4, reference.end());
    }
    return f;
}

bytes with_bit_flipped(bytes b, size_t bit) {
    b[bit / 8] ^= uint8_t(1u << (bit % 8));
    return b;
}

TEST(ZstdDecodeErrors, RefusedFramesGiveTheirErrorCodes) {
    bytes const text_frame = compress(text(50000), {.level = 6});
    bytes const streamed =
        compress(kernel_like(100000),
                 {.level = 6, .window_log = 27, .content_size = false, .streamed = true});
    bytes const raw_frame = compress(incompressible(5000), {.level = 3});
    bytes const rle_frame = compress(zeros(5000), {.level = 3, .content_size = false});
    struct Case {
        const char *name;
        bytes frame;
        size_t capacity;
        zstd_error_code expected;
        bool library_agrees;  // the library accepts or refuses it as well
    };
    const Case cases[] = {
        {"window 2^27 decodes", raw_abc_frame(0x04, {0x88}), 3, zstd_error_no_error, true},
        {"wrong magic", with_bit_flipped(text_frame, 0), 50000, zstd_error_prefix_unknown, true},
        {"content size above capacity", text_frame, 49999, zstd_error_dst_size_too_small, true},
        {"compressed output above capacity", streamed, 99999, zstd_error_dst_size_too_small, true},
        {"raw block above capacity", raw_frame, 4999, zstd_error_dst_size_too_small, true},
        {"rle block above capacity", rle_frame, 4999, zstd_error_dst_size_too_small, true},
        {"checksum field flipped", with_bit_flipped(streamed, (streamed.size() - 2) * 8 + 3),
         100000, zstd_error_checksum_wrong, true},
        {"raw content flipped", with_bit_flipped(raw_frame, 100 * 8), 5000,
         zstd_error_checksum_wrong, true},
        {"window 2^27 + 2^24", raw_abc_frame(0x04, {0x89}), 3,
         zstd_error_frame_parameter_window_too_large, false},
        {"window 2^28", raw_abc_frame(0x04, {0x90}), 3, zstd_error_frame_parameter_window_too_large,
         false},
        {"single segment of 2^28 bytes", raw_abc_frame(0xa0, {0x00, 0x00, 0x00, 0x10}), 3,
         zstd_error_frame_parameter_window_too_large, false},
        {"dictionary id of one byte", raw_abc_frame(0x05, {0x88, 0x07}), 3,
         zstd_error_dictionary_wrong, true},
        {"dictionary id of two bytes", raw_abc_frame(0x06, {0x88, 0x34, 0x12}), 3,
         zstd_error_dictionary_wrong, true},
        {"dictionary id of four bytes", raw_abc_frame(0x07, {0x88, 0x01, 0x00, 0x00, 0x80}), 3,
         zstd_error_dictionary_wrong, true},
        {"dictionary id field of 0", raw_abc_frame(0x05, {0x88, 0x00}), 3, zstd_error_no_error,
         true},
        {"reserved descriptor bit", raw_abc_frame(0x0c, {0x88}), 3,
         zstd_error_frame_parameter_unsupported, true},
        {"trailing byte after the frame",
         [] {
             bytes f = raw_abc_frame(0x04, {0x88});
             f.push_back(0);
             return f;
         }(),
         3, zstd_error_src_size_wrong, false},
    };
    for (const auto &c : cases) {
        decoded const got = decode(c.frame, c.capacity);
        EXPECT_EQ(code_of(got.result), c.expected) << c.name;
        if (c.expected == zstd_error_no_error) {
            EXPECT_TRUE(got.data == (bytes{'a', 'b', 'c'})) << c.name;
        }
        if (c.library_agrees) {
            decoded const theirs = decode_with_library(c.frame, c.capacity);
            EXPECT_EQ(zstd_is_error(got.result), ZSTD_isError(theirs.result) != 0) << c.name;
        }
    }
}

TEST(ZstdDecodeErrors, EveryTruncationIsAnError) {
    const bytes frames[] = {
        compress(kernel_like(20000), {.level = 19, .content_size = false, .streamed = true}),
        compress(text(3000), {.level = 1, .checksum = false}),
        compress(binary(8000), {.level = -3}),
    };
    for (const auto &f : frames) {
        for (size_t n = 0; n < f.size(); ++n) {
            decoded const got = decode(bytes(f.begin(), f.begin() + ptrdiff_t(n)), 1 << 16);
            EXPECT_TRUE(zstd_is_error(got.result)) << "prefix of " << n << " of " << f.size();
        }
    }
}

// Every single-bit corruption of a few frames: where the library refuses the
// frame, so does this decoder, unless the frame is one of the library's
// errata; where both decode it, the bytes are the same; where only the
// library decodes it, the frame breaks a rule of the format this decoder
// enforces (a checksum that vouches for the library's bytes does not mend a
// bitstream that is not consumed exactly).
TEST(ZstdDecodeErrors, FlippedBitsAgreeWithLibrary) {
    struct Case {
        const char *name;
        bytes frame;
    };
    const Case cases[] = {
        {"text, no checksum", compress(text(2000), {.level = 1, .checksum = false})},
        {"kernel-like, 4 Huffman streams", compress(kernel_like(6000), {.level = 9})},
        {"kernel-like, 4 Huffman streams, no checksum",
         compress(kernel_like(6000, 13), {.level = 9, .checksum = false})},
        {"binary at level 19, no content size",
         compress(binary(3000), {.level = 19, .checksum = false, .content_size = false})},
        {"raw literals at a negative level",
         compress(text(1500), {.level = -5, .checksum = false})},
    };
    constexpr size_t capacity = 8192;
    constexpr uint64_t window_limit = (uint64_t(1) << zstd_window_log_max) + 1;
    static bytes workspace(zstd_dctx_workspace_size());
    for (const auto &c : cases) {
        for (size_t bit = 0; bit < c.frame.size() * 8; ++bit) {
            bytes const f = with_bit_flipped(c.frame, bit);
            zstd_dctx *d = zstd_init_static_dctx(workspace.data(), workspace.size());
            bytes out(capacity);
            size_t const mine = zstd_decompress_dctx(d, out.data(), out.size(), f.data(), f.size());
            decoded const theirs = decode_with_library(f, capacity);
            if (ZSTD_isError(theirs.result)) {
                EXPECT_TRUE(zstd_is_error(mine) ||
                            zstd_errata::zero_sequences_in_two_bytes(f.data(), f.size()) ||
                            zstd_errata::compressed_block_beyond_small_content(f.data(), f.size()))
                    << c.name << ", bit " << bit;
                continue;
            }
            if (zstd_is_error(mine) &&
                code_of(mine) == zstd_error_frame_parameter_window_too_large) {
                // The library's one-shot decoder ignores the window; check
                // that the flip really asked for more than this decoder takes.
                ZSTD_frameHeader h;
                ASSERT_EQ(ZSTD_getFrameHeader(&h, f.data(), f.size()), 0u);
                EXPECT_GT(h.windowSize, window_limit) << c.name << ", bit " << bit;
                continue;
            }
            if (zstd_is_error(mine)) {
                EXPECT_NE(zstd_dctx_strict_refusal(d), zstd_strict_refusal::none)
                    << c.name << ", bit " << bit << ": error " << code_of(mine);
                continue;
            }
            out.resize(mine);
            EXPECT_TRUE(out == theirs.data) << c.name << ", bit " << bit;
        }
    }
}

// ---------------------------------------------------------------------------
// Hand-made frames for corners the compressor rarely or never produces.

// What a hand-made frame must decode to: the library's result where the
// frame is valid, else the format's answer, written here.
enum class expect {
    library,
    hello,
    empty,
    block_too_large,
    bitstream_not_consumed,
    bytes_after_sequence_count,
    description_past_section,
    repeat_offset_zero,
    refused
};

bytes seed_file(const char *name) {
    std::ifstream in(std::string(VELTO_ZSTD_SEEDS) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ZstdDecodeDifferential, HandMadeFramesAgreeWithLibrary) {
    struct Case {
        const char *name;
        bytes frame;
        expect result;
    };
    const Case cases[] = {
        // A compressed block with a two-byte table description and a one-byte
        // bitstream.
        {"tiny FSE table and block",
         {0x28, 0xb5, 0x2f, 0xfd, 0x20, 0x27, 0xc5, 0x00, 0x00, 0x80, 0xf3,
          0xf1, 0xf0, 0xec, 0xeb, 0xc6, 0xc5, 0xc7, 0xf0, 0x9d, 0x43, 0x00,
          0x00, 0x00, 0xe0, 0xe0, 0x06, 0x58, 0x01, 0x00, 0x60, 0x3e, 0x52},
         expect::library},
        // An RLE block of 128 KiB followed by an RLE block of one byte.
        {"first block is RLE",
         {0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x10, 0x00, 0x0b,
          0x00, 0x00, 0x00},
         expect::library},
        // Raw literals "hello" and a sequence count of 0 in its 2-byte form:
        // the block ends after its literals (libraries up to 1.5.5 refuse it).
        {"zero sequences in the 2-byte form",
         seed_file("erratum_zero_sequences_two_bytes"), expect::hello},
        // The same with four bytes more in the block: the section has ended,
        // so the block is corrupt (the libraries that read tables there
        // decode "hello").
        {"bytes after a sequence count of 0",
         seed_file("zero_sequences_two_bytes_then_more"), expect::bytes_after_sequence_count},
        // No literals and no sequences: a block decoding to nothing, in a
        // single-segment frame of content size 0 (whose window is the
        // format's minimum of 1 KiB, not 0).
        {"empty compressed block", {0x28, 0xb5, 0x2f, 0xfd, 0x20, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00},
         expect::empty},
        // One literal and one match of 131074 bytes at offset 1, all three
        // codes in RLE mode: the block decodes to 131075 bytes, 3 more than
        // the block maximum of 128 KiB.
        {"compressed block decoding to 128 KiB + 3",
         {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x55, 0x00, 0x00, 0x08, 'a', 0x01, 0x54, 0x01,
          0x02, 0x34, 0xff, 0xff, 0x04},
         expect::block_too_large},
        // The same in a 1 KiB window.
        {"compressed block decoding past a 1 KiB window",
         {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x55, 0x00, 0x00, 0x08, 'a', 0x01, 0x54, 0x01,
          0x02, 0x34, 0xff, 0xff, 0x04},
         expect::block_too_large},
        // RLE literals of 4194 bytes in a block of a 1 KiB window (the
        // library's release 1.5.4 decodes it; found by the fuzz target).
        {"literals beyond a 1 KiB window",
         {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x65, 0x00, 0x00, 0x2d, 0x06, 0x01, 0x00, 0x60, 0x20,
          0x00, 0x02, 0xdb, 0x5b, 0x00, 0x13},
         expect::block_too_large},
        // A match of 131071 bytes instead: 131072 in all, exactly the maximum.
        {"compressed block decoding to exactly 128 KiB",
         {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x55, 0x00, 0x00, 0x08, 'a', 0x01, 0x54, 0x01,
          0x02, 0x34, 0xfc, 0xff, 0x04},
         expect::library},
        // Reserved bits of the sequence modes byte set.
        {"reserved mode bits",
         {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x55, 0x00, 0x00, 0x08, 'a', 0x01, 0x57, 0x01,
          0x02, 0x34, 0xfc, 0xff, 0x04},
         expect::library},
        // Repeat offset 1 - 1 == 0 (literal length 0, offset value 3).
        {"repeat offset of zero",
         {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x3d, 0x00, 0x00, 0x00, 0x01, 0x54, 0x00, 0x01,
          0x00, 0x03},
         expect::repeat_offset_zero},
        // Treeless literals with no Huffman table before them.
        {"treeless literals first",
         {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x2d, 0x00, 0x00, 0x03, 0x40, 0x00, 0x01, 0x00},
         expect::refused},
        // A raw block larger than the window.
        {"raw block beyond a 1 KiB window",
         [] {
             bytes f = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x00, 0x01, 0x40, 0x00};
             f.resize(f.size() + 2048, 'x');
             return f;
         }(),
         expect::library},
        {"skippable frame", skippable_frame(5), expect::library},
        // An RLE block of 40000 bytes, then two sequences in the predefined
        // tables: the first reads 64 bits (offset code 16, match-length code
        // 52, literal-length code 34, states of 6, 6 and 5 bits) from the top
        // of a refilled container, one bit more than a single read takes;
        // the second repeats its offset.
        {"sequence of 64 bits",
         [] {
             bytes f = {0x28, 0xb5, 0x2f, 0xfd, 0xa0, 0x4a, 0x1c, 0x02, 0x00,  // 138314 bytes
                        0x02, 0xe2, 0x04, 'R',                                // RLE block
                        0x9d, 0x00, 0x04,                                     // last block
                        0x3c, 0x00, 0x08};  // 32771 raw literals
             for (uint32_t i = 0; i < 32771; ++i) {
                 f.push_back(uint8_t(i * 7 + i / 251));
             }
             bytes const sequences = {0x02, 0x00, 0x20, 0x18, 0x00, 0x00, 0x00,
                                      0x00, 0x03, 0x00, 0xb9, 0xee, 0x03};
             f.insert(f.end(), sequences.begin(), sequences.end());
             return f;
         }(),
         expect::library},
        // Text at level 19 with a content checksum, one bit flipped in a
        // sequences section so that its bitstream runs one bit past its
        // start; the bit read there is 0, so the checksum still matches what
        // the library makes of it.
        {"sequence bitstream overrunning its start, checksum right",
         seed_file("sequence_bitstream_overrun_checksummed"), expect::bitstream_not_consumed},
        // 23 RLE literals and one sequence whose match-length table is an FSE
        // description of 67 bits in the 8 bytes left in the block: complete
        // only with bits past the section (which the library reads as a
        // description that fits). Found by the fuzz target.
        {"match-length description past its section",
         seed_file("match_length_description_past_section"), expect::description_past_section},
        {"match-length description past its section, ending in repeat flags",
         seed_file("match_length_description_past_section_repeat"),
         expect::description_past_section},
    };
    static bytes workspace(zstd_dctx_workspace_size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zstd_dctx *d = zstd_init_static_dctx(workspace.data(), workspace.size());
        bytes out(1 << 18);
        size_t const mine =
            zstd_decompress_dctx(d, out.data(), out.size(), c.frame.data(), c.frame.size());
        if (!zstd_is_error(mine)) {
            out.resize(mine);
        }
        switch (c.result) {
            case expect::library: {
                decoded const theirs = decode_with_library(c.frame, 1 << 18);
                ASSERT_EQ(zstd_is_error(mine), ZSTD_isError(theirs.result))
                    << "mine " << code_of(mine) << ", library " << ZSTD_getErrorName(theirs.result);
                if (!ZSTD_isError(theirs.result)) {
                    EXPECT_TRUE(out == theirs.data);
                }
                break;
            }
            case expect::hello:
                EXPECT_TRUE(out == (bytes{'h', 'e', 'l', 'l', 'o'})) << code_of(mine);
                break;
            case expect::empty:
                EXPECT_EQ(mine, 0u) << code_of(mine);
                break;
            case expect::block_too_large:
                EXPECT_EQ(code_of(mine), zstd_error_corruption_detected);
                EXPECT_EQ(zstd_dctx_strict_refusal(d), zstd_strict_refusal::block_too_large);
                break;
            case expect::bitstream_not_consumed:
                EXPECT_EQ(code_of(mine), zstd_error_corruption_detected);
                EXPECT_EQ(zstd_dctx_strict_refusal(d), zstd_strict_refusal::bitstream_not_consumed);
                break;
            case expect::bytes_after_sequence_count:
                EXPECT_EQ(code_of(mine), zstd_error_corruption_detected);
                EXPECT_EQ(zstd_dctx_strict_refusal(d),
                          zstd_strict_refusal::bytes_after_sequence_count);
                break;
            case expect::description_past_section:
                EXPECT_EQ(code_of(mine), zstd_error_corruption_detected);
                EXPECT_EQ(zstd_dctx_strict_refusal(d),
                          zstd_strict_refusal::description_past_section);
                break;
            case expect::repeat_offset_zero:
                EXPECT_EQ(code_of(mine), zstd_error_corruption_detected);
                EXPECT_EQ(zstd_dctx_strict_refusal(d), zstd_strict_refusal::repeat_offset_zero);
                break;
            case expect::refused:
                EXPECT_TRUE(zstd_is_error(mine));
                EXPECT_EQ(zstd_dctx_strict_refusal(d), zstd_strict_refusal::none);
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Huffman literals encoded here: the library's compressor never builds a tree
// deeper than 11 and picks its own stream lengths, so these frames reach the
// depths and lengths it leaves out.

// A prefix code of the given depth: symbols 0x10, 0x13, ... get the code
// lengths 1, 2, ..., depth - 1, depth, depth (a complete code).
struct huffman_code {
    uint32_t depth;
    std::vector<uint8_t> symbols;
    uint8_t length[256] = {};
    uint32_t code[256] = {};
};

huffman_code comb_code(uint32_t depth) {
    huffman_code h;
    h.depth = depth;
    for (uint32_t i = 0; i <= depth; ++i) {
        uint8_t const s = uint8_t(0x10 + 3 * i);
        h.symbols.push_back(s);
        h.length[s] = uint8_t(i < depth ? i + 1 : depth);
    }
    // Canonical codes: from the longest, in symbol order within a length,
    // each code the next value of its length.
    uint32_t next = 0;
    for (uint32_t length = depth; length >= 1; --length) {
        for (uint32_t s = 0; s < 256; ++s) {
            if (h.length[s] == length) {
                h.code[s] = next >> (depth - length);
                next += 1u << (depth - length);
            }
        }
    }
    return h;
}

// The tree description in its direct form: a weight per symbol up to the
// last used one, whose weight is left implied.
bytes tree_description(const huffman_code &h) {
    uint32_t const last = h.symbols.back();
    bytes out{uint8_t(127 + last)};
    for (uint32_t s = 0; s < last; s += 2) {
        auto weight = [&](uint32_t x) {
            return x < last && h.length[x] != 0 ? h.depth + 1 - h.length[x] : 0;
        };
        out.push_back(uint8_t(weight(s) << 4 | weight(s + 1)));
    }
    return out;
}

// Bits written forwards for a reader that reads them backwards from the end.
struct bit_writer {
    bytes out;
    uint64_t pending = 0;
    uint32_t count = 0;
    void put(uint32_t value, uint32_t bits) {
        pending |= uint64_t(value) << count;
        count += bits;
        while (count >= 8) {
            out.push_back(uint8_t(pending));
            pending >>= 8;
            count -= 8;
        }
    }
    bytes finish() {
        put(1, 1);  // the end mark
        if (count != 0) {
            out.push_back(uint8_t(pending));
        }
        return out;
    }
};

// One backward stream: the first symbol in its last bits, then the end
// marker and zero padding.
bytes huffman_stream(const huffman_code &h, const uint8_t *lit, size_t n) {
    bit_writer w;
    for (size_t i = n; i-- > 0;) {
        w.put(h.code[lit[i]], h.length[lit[i]]);
    }
    return w.finish();
}

// A single-block frame of `literals` and no sequences. `extra` adds one
// symbol to the end of stream `stream` (1 to 4), `missing` drops its last.
struct literal_frame {
    huffman_code code;
    bytes literals;
    int streams;
    int stream = 0;
    bool extra = false;
    bool missing = false;
};

bytes make_literal_frame(const literal_frame &f) {
    size_t const n = f.literals.size();
    bytes section = tree_description(f.code);
    std::vector<bytes> streams;
    size_t const segment = f.streams == 1 ? n : (n + 3) / 4;
    for (int k = 0; k < f.streams; ++k) {
        size_t const begin = std::min(n, k * segment);
        size_t const end = k == f.streams - 1 ? n : std::min(n, begin + segment);
        bytes part(f.literals.begin() + begin, f.literals.begin() + end);
        if (k + 1 == f.stream && f.extra) {
            part.push_back(f.code.symbols[0]);
        }
        if (k + 1 == f.stream && f.missing) {
            part.pop_back();
        }
        streams.push_back(huffman_stream(f.code, part.data(), part.size()));
    }
    if (f.streams == 4) {
        for (int k = 0; k < 3; ++k) {
            section.push_back(uint8_t(streams[k].size()));
            section.push_back(uint8_t(streams[k].size() >> 8));
        }
    }
    for (const bytes &st : streams) {
        section.insert(section.end(), st.begin(), st.end());
    }
    // Literals section header: compressed type, then the size format and
    // the regenerated and compressed sizes in 10, 14 or 18 bits each.
    size_t const c = section.size();
    bytes header;
    if (n < 1024 && c < 1024) {
        uint32_t const v = 2 | (f.streams == 4 ? 1 : 0) << 2 | uint32_t(n) << 4 | uint32_t(c) << 14;
        header = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
    } else if (n < 16384 && c < 16384) {
        uint32_t const v = 2 | 2 << 2 | uint32_t(n) << 4 | uint32_t(c) << 18;
        header = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    } else {
        uint64_t const v = 2 | 3 << 2 | uint64_t(n) << 4 | uint64_t(c) << 22;
        header = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24),
                  uint8_t(v >> 32)};
    }
    EXPECT_TRUE(f.streams == 4 || header.size() == 3) << "one stream takes 10-bit sizes";
    // Single-segment frame with a 4-byte content size; one compressed last
    // block: the literals section and a sequence count of 0.
    bytes frame = {0x28,
                   0xb5,
                   0x2f,
                   0xfd,
                   0xa0,
                   uint8_t(n),
                   uint8_t(n >> 8),
                   uint8_t(n >> 16),
                   uint8_t(n >> 24)};
    size_t const block = header.size() + c + 1;
    uint32_t const bh = 1 | 2 << 1 | uint32_t(block) << 3;
    frame.insert(frame.end(), {uint8_t(bh), uint8_t(bh >> 8), uint8_t(bh >> 16)});
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), section.begin(), section.end());
    frame.push_back(0);
    return frame;
}

bytes literals_of(const huffman_code &h, size_t n, uint64_t seed) {
    rng r{seed};
    bytes out(n);
    for (auto &b : out) {
        b = h.symbols[r.below(uint32_t(h.symbols.size()))];
    }
    return out;
}

TEST(ZstdHuffmanLiterals, DecodeAtEveryDepthAndLength) {
    // Depths below 11 are widened for the lookup, 11 and 12 have their own
    // loops; the lengths put the end of the fast loops at different points
    // of the streams, and 1-stream sections hold at most 1023 literals.
    for (uint32_t depth : {1u, 5u, 8u, 10u, 11u, 12u}) {
        for (int streams : {1, 4}) {
            for (size_t n : {6, 7, 37, 300, 1023, 5000, 20001, 131072}) {
                if (streams == 1 && n > 600) {
                    continue;
                }
                SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(streams) +
                             " streams, " + std::to_string(n) + " literals");
                literal_frame f{comb_code(depth), {}, streams};
                f.literals = literals_of(f.code, n, depth * 1000 + n);
                decoded const got = decode(make_literal_frame(f), n);
                ASSERT_EQ(got.result, n) << code_of(got.result);
                EXPECT_TRUE(got.data == f.literals);
            }
        }
    }
}

TEST(ZstdHuffmanLiterals, StreamsMustEndAtTheirSegments) {
    // A stream with a symbol more or less than its segment is corrupt, with
    // the fast loops running over most of it or not at all.
    static bytes workspace(zstd_dctx_workspace_size());
    for (uint32_t depth : {8u, 11u, 12u}) {
        for (size_t n : {40, 20000}) {
            for (int streams : {1, 4}) {
                for (int stream = 1; stream <= streams; ++stream) {
                    for (bool extra : {true, false}) {
                        if (streams == 1 && n > 600) {
                            continue;
                        }
                        SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(n) +
                                     " literals, stream " + std::to_string(stream) + " of " +
                                     std::to_string(streams) +
                                     (extra ? " one symbol long" : " one symbol short"));
                        literal_frame f{comb_code(depth),
                                        literals_of(comb_code(depth), n, n),
                                        streams,
                                        stream,
                                        extra,
                                        !extra};
                        bytes const frame = make_literal_frame(f);
                        zstd_dctx *d = zstd_init_static_dctx(workspace.data(), workspace.size());
                        bytes out(n);
                        size_t const r = zstd_decompress_dctx(d, out.data(), out.size(),
                                                              frame.data(), frame.size());
                        EXPECT_EQ(code_of(r), zstd_error_corruption_detected);
                        EXPECT_EQ(zstd_dctx_strict_refusal(d),
                                  zstd_strict_refusal::bitstream_not_consumed);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Frames built from chosen sequences, against the sequences executed one
// byte at a time: literal runs and matches on both sides of the decoder's
// copy steps, every short offset, and the offset checks.

// A sequence: a run of literals, then a match of `match` bytes from `offset`
// bytes back.
struct chosen_sequence {
    uint32_t literals;
    uint32_t match;
    uint32_t offset;
};

// A length's code and extra bits [RFC 8878 §3.1.1.3.2.1]: below `direct`
// the code is the length less `first`, above it a baseline and bit count.
struct length_code {
    uint32_t code;
    uint32_t bits;
    uint32_t extra;
};

length_code code_of_length(uint32_t v, uint32_t first, uint32_t direct, const uint32_t *base,
                           const uint32_t *bits, uint32_t count) {
    if (v < direct) {
        return {v - first, 0, 0};
    }
    uint32_t k = count - 1;
    while (base[k] > v) {
        --k;
    }
    return {direct - first + k, bits[k], v - base[k]};
}

length_code literal_length_code(uint32_t v) {
    static const uint32_t base[] = {16,  18,  20,  22,   24,   28,   32,   40,    48,    64,
                                    128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
    static const uint32_t bits[] = {1, 1, 1, 1,  2,  2,  3,  3,  4,  6,
                                    7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return code_of_length(v, 0, 16, base, bits, 20);
}

length_code match_length_code(uint32_t v) {
    static const uint32_t base[] = {35,  37,  39,  41,   43,   47,   51,   59,    67,    83,   99,
                                    131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
    static const uint32_t bits[] = {1, 1, 1, 1,  2,  2,  3,  3,  4,  4, 5,
                                    7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return code_of_length(v, 3, 35, base, bits, 21);
}

// Position of the highest set bit of a value that is not 0.
uint32_t top_bit(uint32_t v) {
    uint32_t top = 0;
    while ((v >> (top + 1)) != 0) {
        ++top;
    }
    return top;
}

// An offset value's code and extra bits: values 1 to 3 name repeat
// offsets, offset + 3 a new offset [RFC 8878 §3.1.1.3.2.1].
length_code offset_value_code(uint32_t value) {
    uint32_t const code = top_bit(value);
    return {code, code, value - (1u << code)};
}

// The three repeat offsets [RFC 8878 §3.1.2.5].
struct repeat_offsets {
    uint32_t r[3] = {1, 4, 8};

    // The offset an offset value names after a run of `literals` literals,
    // and the repeat offsets after it; 0 for a repeat offset of 1 - 1.
    uint32_t resolve(uint32_t value, uint32_t literals) {
        uint32_t offset;
        if (value > 3) {
            offset = value - 3;
            r[2] = r[1];
            r[1] = r[0];
        } else {
            uint32_t const index = value - (literals == 0 ? 0 : 1);
            if (index == 0) {
                return r[0];
            }
            offset = index == 3 ? r[0] - 1 : r[index];
            if (index != 1) {
                r[2] = r[1];
            }
            r[1] = r[0];
        }
        r[0] = offset;
        return offset;
    }
};

// A sequence whose offset is given as its offset value.
struct valued_sequence {
    uint32_t literals;
    uint32_t match;
    uint32_t value;
};

// The predefined offset code table [RFC 8878 §3.1.1.3.2.2, §4.1.1]: for
// each of its 32 states the code, and how the next state is read (base plus
// nb_bits bits).
struct fse_state {
    uint32_t code;
    uint32_t nb_bits;
    uint32_t base;
};
std::vector<fse_state> predefined_offset_states() {
    static const int norm[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,  1,  1,  1,  1, 1,
                                 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
    constexpr uint32_t log = 5;
    constexpr uint32_t size = 1u << log;
    std::vector<fse_state> t(size);
    uint32_t high = size - 1;
    for (uint32_t c = 0; c < 29; ++c) {
        if (norm[c] == -1) {
            t[high--].code = c;
        }
    }
    uint32_t pos = 0;
    for (uint32_t c = 0; c < 29; ++c) {
        for (int k = 0; k < norm[c]; ++k) {
            t[pos].code = c;
            do {
                pos = (pos + (size >> 1) + (size >> 3) + 3) & (size - 1);
            } while (pos > high);
        }
    }
    uint32_t next[29];
    for (uint32_t c = 0; c < 29; ++c) {
        next[c] = norm[c] == -1 ? 1 : uint32_t(norm[c]);
    }
    for (auto &st : t) {
        uint32_t const n = next[st.code]++;
        st.nb_bits = log - top_bit(n);
        st.base = (n << st.nb_bits) - size;
    }
    return t;
}

// A frame of raw blocks and compressed blocks of raw literals and chosen
// sequences, with the bytes it decodes to.
struct sequence_frame {
    // No content size and no checksum; a 1 MiB window, so blocks of 128 KiB.
    bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50};
    bytes expected;
    rng r{99};
    size_t last_header = 0;
    // The repeat offsets, as the frame's sequences leave them.
    repeat_offsets reps;

    void put_block_header(uint32_t type, size_t size) {
        last_header = frame.size();
        uint32_t const v = (type << 1) | uint32_t(size << 3);
        frame.insert(frame.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
    }

    void raw_block(size_t size) {
        put_block_header(0, size);
        for (size_t i = 0; i < size; ++i) {
            uint8_t const b = uint8_t(r.next());
            frame.push_back(b);
            expected.push_back(b);
        }
    }

    // Raw blocks of up to 128 KiB, size bytes in all.
    void raw_blocks(size_t size) {
        while (size != 0) {
            size_t const n = size < block_size ? size : block_size;
            raw_block(n);
            size -= n;
        }
    }
    static constexpr size_t block_size = 128 * 1024;

    // A compressed block; its sequences share their three codes, each table
    // in RLE mode. A match from before the frame adds zeros to `expected`.
    void block(const std::vector<chosen_sequence> &seqs) {
        std::vector<valued_sequence> v;
        for (const auto &q : seqs) {
            v.push_back({q.literals, q.match, q.offset + 3});
        }
        coded_block(v, false);
    }

    // A compressed block whose sequences share their literal length and
    // match length codes (RLE tables) and take their offset codes from the
    // predefined table when predefined_offsets, else share one too.
    void coded_block(const std::vector<valued_sequence> &seqs, bool predefined_offsets) {
        size_t literal_count = 0;
        for (const auto &s : seqs) {
            literal_count += s.literals;
        }
        bytes literals(literal_count);
        for (auto &b : literals) {
            b = uint8_t(r.next());
        }
        bytes body;
        if (literal_count < 32) {
            body.push_back(uint8_t(literal_count << 3));
        } else {
            uint32_t const v = 0xc | uint32_t(literal_count << 4);  // 3-byte raw header
            body.insert(body.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
        }
        body.insert(body.end(), literals.begin(), literals.end());
        if (seqs.size() < 128) {
            body.push_back(uint8_t(seqs.size()));
        } else {
            body.insert(body.end(), {uint8_t(128 + (seqs.size() >> 8)), uint8_t(seqs.size())});
        }
        length_code const ll = literal_length_code(seqs[0].literals);
        length_code const ml = match_length_code(seqs[0].match);
        length_code const of = offset_value_code(seqs[0].value);
        if (predefined_offsets) {
            body.insert(body.end(), {0x44, uint8_t(ll.code), uint8_t(ml.code)});
        } else {
            body.insert(body.end(), {0x54, uint8_t(ll.code), uint8_t(of.code), uint8_t(ml.code)});
        }
        // The offset states, chosen from the last sequence back: each is the
        // state of its code whose range of next states holds the state after
        // it.
        static const std::vector<fse_state> table = predefined_offset_states();
        std::vector<uint32_t> states(seqs.size());
        if (predefined_offsets) {
            for (size_t i = seqs.size(); i-- > 0;) {
                uint32_t const code = offset_value_code(seqs[i].value).code;
                for (uint32_t u = 0; u < table.size(); ++u) {
                    const fse_state &st = table[u];
                    bool const reaches =
                        i + 1 == seqs.size() ||
                        (states[i + 1] >= st.base && states[i + 1] < st.base + (1u << st.nb_bits));
                    if (st.code == code && reaches) {
                        states[i] = u;
                        break;
                    }
                }
                EXPECT_EQ(table[states[i]].code, code) << i;
            }
        }
        // Read per sequence: offset, match length, literal length, then the
        // states' bits (the offset's last; RLE tables read none), none after
        // the last sequence.
        bit_writer w;
        for (size_t i = seqs.size(); i-- > 0;) {
            length_code const l = literal_length_code(seqs[i].literals);
            length_code const m = match_length_code(seqs[i].match);
            length_code const o = offset_value_code(seqs[i].value);
            EXPECT_TRUE(l.code == ll.code && m.code == ml.code &&
                        (predefined_offsets || o.code == of.code))
                << i;
            if (predefined_offsets && i + 1 != seqs.size()) {
                const fse_state &st = table[states[i]];
                w.put(states[i + 1] - st.base, st.nb_bits);
            }
            w.put(l.extra, l.bits);
            w.put(m.extra, m.bits);
            w.put(o.extra, o.bits);
        }
        if (predefined_offsets) {
            w.put(states[0], 5);  // the first offset state, read first
        }
        bytes const stream = w.finish();
        body.insert(body.end(), stream.begin(), stream.end());
        put_block_header(2, body.size());
        frame.insert(frame.end(), body.begin(), body.end());

        size_t next = 0;
        for (const auto &s : seqs) {
            expected.insert(expected.end(), literals.begin() + next,
                            literals.begin() + next + s.literals);
            next += s.literals;
            uint32_t const offset = reps.resolve(s.value, s.literals);
            for (uint32_t i = 0; i < s.match; ++i) {
                bool const inside = offset != 0 && offset <= expected.size();
                expected.push_back(inside ? expected[expected.size() - offset] : 0);
            }
        }
    }

    bytes finish() {
        frame[last_header] |= 1;
        return frame;
    }
};

// Blocks of 20 sequences for every pair of a literal count and a match
// length, with offsets from `offset` up, after raw blocks of `offset` plus
// 128 KiB.
void add_far_batches(sequence_frame &f, uint32_t offset, std::initializer_list<uint32_t> literals,
                     std::initializer_list<uint32_t> matches) {
    f.raw_blocks(offset + 128 * 1024);
    for (uint32_t l : literals) {
        for (uint32_t m : matches) {
            std::vector<chosen_sequence> seqs;
            for (uint32_t i = 0; i < 20; ++i) {
                seqs.push_back({l, m, offset + i * 3001});
            }
            f.block(seqs);
        }
    }
}

// A hand-made frame, with whether the decoder must refuse it as corrupt.
struct sequence_case {
    std::string name;
    sequence_frame built;
    bool corrupt;
};

// Frames of raw blocks of `history` bytes, then a block whose matches all
// reach back to the frame's first byte through what the same batch wrote;
// then the same with the last match one byte further, which is corrupt.
void add_first_byte_cases(std::vector<sequence_case> &cases, const std::string &name,
                          uint32_t history) {
    for (bool beyond : {false, true}) {
        sequence_frame g;
        g.raw_blocks(history);
        std::vector<chosen_sequence> seqs;
        size_t out = history;
        for (uint32_t i = 0; i < 12; ++i) {
            chosen_sequence const q{5, 20, uint32_t(out + 5)};
            seqs.push_back(q);
            out += q.literals + q.match;
        }
        seqs.back().offset += beyond ? 1 : 0;
        g.block(seqs);
        cases.push_back(
            {name + (beyond ? ", one byte before the frame" : ", to the frame's first byte"), g,
             beyond});
    }
}

TEST(ZstdDecodeExecution, ChosenSequencesDecodeAsCopiedByteByByte) {
    std::vector<sequence_case> cases;

    // One sequence per block (near offsets: each sequence executed as it is
    // decoded).
    {
        sequence_frame f;
        f.raw_block(4096);
        for (uint32_t literals : {0, 1, 7, 8, 9, 15, 16, 17, 24, 25, 32, 33, 40, 64, 100}) {
            for (uint32_t match : {3, 7, 8, 9, 15, 16, 17, 24, 25, 26, 32, 33, 40, 41, 64, 258}) {
                for (uint32_t offset = 1; offset <= 34; ++offset) {
                    f.block({{literals, match, offset}});
                }
                for (uint32_t offset : {47, 64, 100, 1000, 4000}) {
                    f.block({{literals, match, offset}});
                }
            }
        }
        cases.push_back(
            {"literal runs and matches around the copy steps, every short offset", f, false});
    }
    // Batches of offsets from 64 KiB, executed one by one as they are
    // decoded, and from 1 MiB, decoded ahead and executed in batches; into
    // the history before them.
    struct reach {
        const char *name;
        uint32_t offset;  // the first offset of a block
    };
    for (reach const far :
         {reach{"offsets from 64 KiB", 65533}, reach{"offsets from 1 MiB", 1048573}}) {
        sequence_frame f;
        add_far_batches(f, far.offset, {0, 1, 8, 9, 15, 16, 17, 32, 33},
                        {3, 8, 9, 15, 16, 17, 24, 25, 32, 33, 34});
        std::vector<chosen_sequence> long_runs;
        for (uint32_t i = 0; i < 20; ++i) {
            long_runs.push_back({64 + i * 3, 131 + i * 6, far.offset + 4467 + i * 977});
        }
        f.block(long_runs);
        cases.push_back({far.name, f, false});
        add_first_byte_cases(cases, far.name, far.offset);
    }
    // Blocks whose offsets take the predefined table, which gives far codes
    // enough states to decode ahead and the repeat codes enough to resolve
    // the offsets without branches: new offsets, short and far, mixed with
    // every repeat offset, after literals and after none (Repeated_Offset1 - 1
    // among them); then a repeat offset of 1 - 1, which is corrupt.
    {
        sequence_frame f;
        f.raw_blocks(200000);
        rng pick{7};
        static const uint32_t matches[] = {3, 9, 17, 33};
        for (uint32_t b = 0; b < 48; ++b) {
            uint32_t const literals = b % 2;
            std::vector<valued_sequence> seqs;
            repeat_offsets model = f.reps;
            for (uint32_t i = 0; i < 60; ++i) {
                uint32_t value = 1 + pick.below(3);
                if (pick.below(5) < 2 || (value == 3 && literals == 0 && model.r[0] == 1)) {
                    uint32_t const offset =
                        pick.below(2) == 0 ? 1 + pick.below(40) : 1 + pick.below(150000);
                    value = offset + 3;
                }
                model.resolve(value, literals);
                seqs.push_back({literals, matches[b / 2 % 4], value});
            }
            f.coded_block(seqs, true);
        }
        cases.push_back({"repeat offsets mixed with new ones, decoded ahead", f, false});
        sequence_frame g;
        g.raw_blocks(1000);
        g.coded_block({{0, 5, 1 + 3}, {0, 5, 3}, {0, 5, 100}}, true);
        cases.push_back({"a repeat offset of 1 - 1, decoded ahead", g, true});
    }

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes const frame = c.built.finish();
        const bytes &want = c.built.expected;
        // Exactly the room the frame needs, then room to spare (the
        // decoder's wide copies and its literals placed apart).
        for (size_t spare : {size_t(0), size_t(1) << 20}) {
            decoded const got = decode(frame, want.size() + spare);
            if (c.corrupt) {
                EXPECT_EQ(code_of(got.result), zstd_error_corruption_detected) << spare;
                continue;
            }
            ASSERT_FALSE(zstd_is_error(got.result)) << code_of(got.result) << " spare " << spare;
            EXPECT_TRUE(got.data == want) << "spare " << spare;
        }
    }
}

// ---------------------------------------------------------------------------
// The context in caller memory.

TEST(ZstdDctx, InitialisesOnlyInEnoughAlignedMemory) {
    size_t const need = zstd_dctx_workspace_size();
    // Within the zstd library's own context size.
    EXPECT_LE(need, 96u * 1024);
    std::vector<uint64_t> memory(need / 8 + 4);
    // The loader heap promises 8-byte alignment only: place the context at
    // an address that is 8 but not 16 bytes aligned.
    auto *base = reinterpret_cast<uint8_t *>(memory.data());
    if ((reinterpret_cast<uintptr_t>(base) & 8) == 0) {
        base += 8;
    }
    struct Case {
        const char *name;
        void *at;
        size_t size;
        bool accepted;
    };
    const Case cases[] = {
        {"exact size, 8-byte aligned", base, need, true},
        {"one byte short", base, need - 1, false},
        {"4-byte aligned", base + 4, need, false},
        {"unaligned", base + 1, need, false},
        {"no memory", nullptr, need, false},
    };
    for (const auto &c : cases) {
        zstd_dctx *d = zstd_init_static_dctx(c.at, c.size);
        EXPECT_EQ(d != nullptr, c.accepted) << c.name;
        if (d != nullptr) {
            EXPECT_EQ(static_cast<void *>(d), c.at) << c.name;
        }
    }
    // A context decodes one frame after another with nothing carried over.
    zstd_dctx *d = zstd_init_static_dctx(base, need);
    bytes const first = kernel_like(150000, 30);
    bytes const second = text(150000, 31);
    for (const bytes *input : {&first, &second, &first}) {
        bytes const frame = compress(*input, {.level = 7});
        bytes out(input->size());
        size_t const r =
            zstd_decompress_dctx(d, out.data(), out.size(), frame.data(), frame.size());
        ASSERT_EQ(r, input->size()) << code_of(r);
        EXPECT_TRUE(out == *input);
    }
}

TEST(ZstdDecodeErrors, ErrorTestsMatchLibrary) {
    const size_t results[] = {0,
                              1,
                              1000,
                              size_t(0) - 119,
                              size_t(0) - 120,
                              size_t(0) - 121,
                              size_t(0) - 20,
                              size_t(0) - 70,
                              size_t(0) - 1};
    for (size_t r : results) {
        EXPECT_EQ(zstd_is_error(r), ZSTD_isError(r) != 0) << r;
        EXPECT_EQ(uint32_t(zstd_get_error_code(r)), uint32_t(ZSTD_getErrorCode(r))) << r;
    }
}

// ---------------------------------------------------------------------------
// The watched decode: a watcher that sets the output so far apart after a
// chosen block, as the unpacker sets apart the kernel core's first bytes.

// Where the watcher keeps the older output: in a buffer of its own, sized
// exactly (a read before or after it is caught), or at the top of the
// destination, which the decoder must leave alone after the split.
enum class older_place { apart, top };

// How many bytes the watcher sets apart: a fixed count, or the output so far
// plus `n` (0: all of it, negative: all but a few).
struct older_rule {
    bool relative;
    int64_t n;
    size_t size(size_t produced) const {
        return relative ? size_t(int64_t(produced) + n) : size_t(n);
    }
};

constexpr size_t never = SIZE_MAX;

struct split_watcher {
    uint8_t *dst = nullptr;
    size_t capacity = 0;
    size_t split_call = never;  // the call that asks for the split
    older_rule rule{};
    older_place place = older_place::apart;
    // When set, the bytes each call reports must be the frame's: the ones
    // decoded since the call before are checked against it.
    const bytes *content = nullptr;
    std::vector<size_t> calls;
    bytes apart;
    const uint8_t *older = nullptr;
    size_t older_size = 0;
    bool content_agreed = true;

    static zstd_output_split after_block(void *context, size_t produced) {
        auto &w = *static_cast<split_watcher *>(context);
        size_t const before = w.calls.empty() ? 0 : w.calls.back();
        w.calls.push_back(produced);
        if (w.content != nullptr &&
            (produced < before || produced > w.content->size() ||
             std::memcmp(w.dst + before, w.content->data() + before, produced - before) != 0)) {
            w.content_agreed = false;
        }
        if (w.calls.size() - 1 != w.split_call) {
            return {nullptr, 0};
        }
        size_t const n = w.rule.size(produced);
        if (n == 0) {
            return {nullptr, 0};
        }
        if (n > produced) {
            // The decoder must refuse this before it reads any of it.
            w.apart.assign(1, 0);
            return {w.apart.data(), n};
        }
        bytes const first(w.dst, w.dst + n);
        std::memmove(w.dst, w.dst + n, produced - n);
        if (w.place == older_place::top) {
            std::memcpy(w.dst + w.capacity - n, first.data(), n);
            w.older = w.dst + w.capacity - n;
        } else {
            // What lies past the smaller destination must stay as it is.
            std::memset(w.dst + w.capacity - n, 0xa5, n);
            w.apart = first;
            w.older = w.apart.data();
        }
        w.older_size = n;
        return {w.older, n};
    }
};

struct watched {
    size_t result;
    bytes data;  // on success, the older output then the destination's
    std::vector<size_t> calls;
    bool content_agreed;
    bool rest_kept;  // nothing written past the smaller destination
};

watched decode_watched(const bytes &frame, size_t capacity, size_t split_call, older_rule rule,
                       older_place place, const bytes *content = nullptr) {
    static bytes workspace(zstd_dctx_workspace_size());
    zstd_dctx *d = zstd_init_static_dctx(workspace.data(), workspace.size());
    bytes const src(frame);
    bytes dst(capacity);
    split_watcher w;
    w.dst = dst.data();
    w.capacity = capacity;
    w.split_call = split_call;
    w.rule = rule;
    w.place = place;
    w.content = content;
    size_t const r = zstd_decompress_dctx_watched(d, dst.data(), dst.size(), src.data(), src.size(),
                                                  {&split_watcher::after_block, &w});
    watched out{r, {}, w.calls, w.content_agreed, true};
    if (place == older_place::apart && w.older_size != 0) {
        out.rest_kept = std::all_of(dst.end() - ptrdiff_t(w.older_size), dst.end(),
                                    [](uint8_t b) { return b == 0xa5; });
    }
    if (!zstd_is_error(r) && r >= w.older_size) {
        out.data.assign(w.older, w.older + w.older_size);
        out.data.insert(out.data.end(), dst.begin(), dst.begin() + ptrdiff_t(r - w.older_size));
    }
    return out;
}

// Blocks in a frame, from its block headers.
size_t block_count(const bytes &frame) {
    ZSTD_frameHeader h;
    EXPECT_EQ(ZSTD_getFrameHeader(&h, frame.data(), frame.size()), 0u);
    size_t pos = h.headerSize;
    size_t blocks = 0;
    for (bool last = false; !last && pos + 3 <= frame.size(); ++blocks) {
        uint32_t const v =
            frame[pos] | uint32_t(frame[pos + 1]) << 8 | uint32_t(frame[pos + 2]) << 16;
        last = (v & 1) != 0;
        pos += 3 + (((v >> 1) & 3) == 1 ? 1 : v >> 3);
    }
    return blocks;
}

// The older sizes tried at a split: a byte, a few, all the output so far,
// all but a few bytes.
const older_rule split_sizes[] = {{false, 1}, {false, 100}, {true, 0}, {true, -3}};

TEST(ZstdDecodeWatched, SplitOutputPutBackTogetherIsTheWholeOutput) {
    // Matches near the split in every block, and repeats from far back
    // (768 KiB and 640 KiB) that reach across it where the window allows.
    bytes const code = kernel_like(512 << 10, 21);
    bytes const words = text(256 << 10, 22);
    bytes input = code;
    input.insert(input.end(), words.begin(), words.end());
    input.insert(input.end(), code.begin(), code.begin() + (384 << 10));
    input.insert(input.end(), words.begin(), words.begin() + (64 << 10));

    for (int level : {1, 3, 19}) {
        for (int window_log : {12, 27}) {
            for (bool flags : {true, false}) {
                std::string const what = "level " + std::to_string(level) + ", window 2^" +
                                         std::to_string(window_log) +
                                         (flags ? ", checksum and size" : ", streamed");
                SCOPED_TRACE(what);
                bytes const frame = compress(input, {.level = level,
                                                     .window_log = window_log,
                                                     .checksum = flags,
                                                     .content_size = flags,
                                                     .streamed = !flags});
                decoded const plain = decode(frame, input.size());
                ASSERT_FALSE(zstd_is_error(plain.result)) << code_of(plain.result);
                ASSERT_TRUE(plain.data == input);

                // A watcher that never splits: the same output, and one call
                // per block but the last, each after its block's bytes.
                watched const seen =
                    decode_watched(frame, input.size(), never, {}, older_place::apart, &input);
                ASSERT_EQ(seen.result, input.size()) << code_of(seen.result);
                EXPECT_TRUE(seen.content_agreed);
                ASSERT_EQ(seen.calls.size(), block_count(frame) - 1);
                ASSERT_GE(seen.calls.size(), 2u);

                for (size_t call : {size_t(0), seen.calls.size() / 2}) {
                    for (const older_rule &rule : split_sizes) {
                        for (older_place place : {older_place::apart, older_place::top}) {
                            watched const got =
                                decode_watched(frame, input.size(), call, rule, place);
                            std::string const split =
                                "after call " + std::to_string(call) + ", older " +
                                std::to_string(rule.size(seen.calls[call])) +
                                (place == older_place::top ? " at the top" : " apart");
                            ASSERT_EQ(got.result, input.size())
                                << split << ": " << code_of(got.result);
                            EXPECT_TRUE(got.data == input) << split;
                            EXPECT_TRUE(got.rest_kept) << split;
                            // Told nothing after the split.
                            EXPECT_EQ(got.calls.size(), call + 1) << split;
                        }
                    }
                }
            }
        }
    }
}

// Hand-made frames whose matches reach across the split into the older
// output: runs longer than their offset that start in it and go on in the
// destination, and offsets to the frame's first byte (the older output's
// first byte), then one byte further, on both sequence roads.
TEST(ZstdDecodeWatched, MatchesReachIntoTheOlderOutput) {
    std::vector<sequence_case> cases;
    for (bool beyond : {false, true}) {
        sequence_frame f;
        f.raw_block(1000);
        f.block({{0, 300, 3}});
        f.block({{2, 50, 4}});
        f.block({{0, 600, 1}});
        f.block({{1, 40, 700}});
        f.block({{5, 40, uint32_t(f.expected.size() + 5 + (beyond ? 1 : 0))}});
        f.block({{3, 20, 17}});
        cases.push_back({std::string("overlapping runs, then a match to the frame's first byte") +
                             (beyond ? " and one further" : ""),
                         f, beyond});
    }
    struct reach {
        const char *name;
        uint32_t offset;
    };
    // Offsets from 64 KiB are executed one by one as they are decoded, from
    // 1 MiB decoded ahead and executed in batches.
    for (reach const far : {reach{"64 KiB", 65533}, reach{"1 MiB", 1048573}}) {
        sequence_frame f;
        add_far_batches(f, far.offset, {0, 9, 17}, {3, 16, 34});
        cases.push_back({std::string("batches of offsets from ") + far.name, f, false});
        add_first_byte_cases(cases, std::string("offsets from ") + far.name, far.offset);
    }

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes const frame = c.built.finish();
        const bytes &want = c.built.expected;
        for (size_t spare : {size_t(0), size_t(1) << 20}) {
            size_t const capacity = want.size() + spare;
            watched const seen = decode_watched(frame, capacity, never, {}, older_place::apart);
            if (c.corrupt) {
                EXPECT_EQ(code_of(decode(frame, capacity).result), zstd_error_corruption_detected);
                EXPECT_EQ(code_of(seen.result), zstd_error_corruption_detected);
            } else {
                ASSERT_EQ(seen.result, want.size()) << code_of(seen.result);
            }
            ASSERT_FALSE(seen.calls.empty());
            for (size_t call = 0; call < seen.calls.size(); ++call) {
                for (const older_rule &rule : split_sizes) {
                    for (older_place place : {older_place::apart, older_place::top}) {
                        watched const got = decode_watched(frame, capacity, call, rule, place);
                        std::string const split =
                            "spare " + std::to_string(spare) + ", after call " +
                            std::to_string(call) + ", older " +
                            std::to_string(rule.size(seen.calls[call])) +
                            (place == older_place::top ? " at the top" : " apart");
                        EXPECT_TRUE(got.rest_kept) << split;
                        if (c.corrupt) {
                            EXPECT_EQ(code_of(got.result), zstd_error_corruption_detected) << split;
                            continue;
                        }
                        ASSERT_EQ(got.result, want.size()) << split << ": " << code_of(got.result);
                        EXPECT_TRUE(got.data == want) << split;
                    }
                }
            }
        }
    }
}

TEST(ZstdDecodeWatched, NeverSplittingWatcherIsToldEveryBlockButTheLast) {
    // Raw blocks (one empty) and compressed blocks, with the output after
    // each.
    sequence_frame f;
    std::vector<size_t> ends;
    f.raw_block(700);
    ends.push_back(f.expected.size());
    f.raw_block(0);
    ends.push_back(f.expected.size());
    f.block({{10, 30, 500}, {10, 30, 505}});
    ends.push_back(f.expected.size());
    f.raw_blocks(200000);
    ends.push_back(f.expected.size() - (200000 - 131072));
    ends.push_back(f.expected.size());
    f.block({{4, 100, 2}});
    bytes const frame = f.finish();
    watched const got =
        decode_watched(frame, f.expected.size(), never, {}, older_place::apart, &f.expected);
    ASSERT_EQ(got.result, f.expected.size()) << code_of(got.result);
    EXPECT_TRUE(got.data == f.expected);
    EXPECT_EQ(got.calls, ends);
    EXPECT_TRUE(got.content_agreed);
}

TEST(ZstdDecodeWatched, SplitLargerThanTheOutputIsRefused) {
    sequence_frame f;
    f.raw_block(1000);
    f.raw_block(500);
    f.block({{3, 40, 1200}});
    bytes const frame = f.finish();
    struct Case {
        size_t call;
        older_rule rule;
    };
    const Case cases[] = {
        {0, {true, 1}},
        {1, {true, 1}},
        {1, {false, int64_t(SIZE_MAX >> 1)}},
        {0, {false, -1}},  // SIZE_MAX bytes
    };
    for (const Case &c : cases) {
        watched const got =
            decode_watched(frame, f.expected.size() + 4096, c.call, c.rule, older_place::apart);
        EXPECT_EQ(code_of(got.result), zstd_error_generic) << c.call << " " << c.rule.n;
    }
}

TEST(ZstdDecodeWatched, SplitDestinationIsSmallerByTheOlderOutput) {
    // Frames without a content size, so that only the room left decides:
    // exactly the room needed decodes, split or not; a byte less fails, also
    // when the older output lies apart and the destination's end is free.
    sequence_frame hand;
    hand.raw_block(5000);
    hand.block({{7, 3000, 4000}});
    hand.raw_block(300);
    struct Case {
        const char *name;
        bytes frame;
        bytes want;
    };
    bytes const input = kernel_like(400 << 10, 23);
    const Case cases[] = {
        {"hand-made", hand.finish(), hand.expected},
        {"level 3, streamed",
         compress(input, {.level = 3, .content_size = false, .streamed = true}), input},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(code_of(decode(c.frame, c.want.size() - 1).result),
                  zstd_error_dst_size_too_small);
        for (size_t call : {size_t(0), size_t(1)}) {
            for (const older_rule &rule : split_sizes) {
                std::string const split =
                    "after call " + std::to_string(call) + ", rule " + std::to_string(rule.n);
                watched const fits =
                    decode_watched(c.frame, c.want.size(), call, rule, older_place::top);
                ASSERT_EQ(fits.result, c.want.size()) << split << ": " << code_of(fits.result);
                EXPECT_TRUE(fits.data == c.want) << split;
                watched const short_by_one =
                    decode_watched(c.frame, c.want.size() - 1, call, rule, older_place::apart);
                EXPECT_EQ(code_of(short_by_one.result), zstd_error_dst_size_too_small) << split;
                EXPECT_TRUE(short_by_one.rest_kept) << split;
            }
        }
    }
}

}  // namespace
