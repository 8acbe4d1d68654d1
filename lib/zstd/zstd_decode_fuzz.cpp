// Any input: no crash and no access outside the buffers (AddressSanitizer).
// On the first frame of the input, this decoder and the zstd library must
// agree: the same compressed size, and where the library decodes the frame,
// the same bytes; where it refuses the frame, this decoder refuses it too.
// Half the frames are decoded again with their output split after a block,
// which must give the same result.
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/zstd/zstd_decode.h"
#include "lib/zstd/zstd_reference_errata.h"

namespace {

constexpr size_t capacity = size_t(1) << 20;

// The window a frame header asks for, or 0 when the header is incomplete.
uint64_t frame_window(const uint8_t *f, size_t n) {
    if (n < 6 || f[0] != 0x28 || f[1] != 0xb5 || f[2] != 0x2f || f[3] != 0xfd) {
        return 0;
    }
    uint8_t const fhd = f[4];
    if ((fhd >> 5) & 1) {
        // Single segment: the window is the content size.
        static constexpr uint8_t did_sizes[4] = {0, 1, 2, 4};
        static constexpr uint8_t fcs_sizes[4] = {1, 2, 4, 8};
        size_t const at = 5 + did_sizes[fhd & 3];
        size_t const len = fcs_sizes[fhd >> 6];
        if (at + len > n) {
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < len; ++i) {
            v |= uint64_t(f[at + i]) << (8 * i);
        }
        return len == 2 ? v + 256 : v;
    }
    uint64_t const base = uint64_t(1) << (10 + (f[5] >> 3));
    return base + (base / 8) * (f[5] & 7);
}

// The library still reads the frames of its pre-standard versions, magic
// numbers 0xFD2FB51E to 0xFD2FB527; they are no part of the format.
bool legacy_frame(const uint8_t *f, size_t n) {
    if (n < 4) {
        return false;
    }
    uint32_t const magic =
        uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
    return magic >= 0xFD2FB51Eu && magic <= 0xFD2FB527u;
}

// FNV-1a over the frame: which inputs are decoded again watched, and where
// their output is split.
uint64_t frame_hash(const uint8_t *f, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ f[i]) * 0x100000001b3ull;
    }
    return h;
}

// A watcher that sets the output so far apart after the block the hash
// picks (the call numbered by its lowest set bit), as many bytes as the hash
// says: one, all, all but up to 15, any count up to all, or now and then one
// more than all, which the decoder must refuse. The older output goes to a
// buffer of its exact size; the destination's end it frees is filled with a
// pattern that must survive.
struct split_watcher {
    uint64_t hash = 0;
    uint8_t *dst = nullptr;
    uint32_t calls = 0;
    std::vector<uint8_t> older;
    bool split = false;
    bool too_large = false;

    static zstd_output_split after_block(void *context, size_t produced) {
        auto &w = *static_cast<split_watcher *>(context);
        uint32_t const call = w.calls++;
        if (w.split || produced == 0 || call != uint32_t(__builtin_ctzll(w.hash | (1ull << 40)))) {
            return {nullptr, 0};
        }
        w.split = true;
        uint64_t const pick = w.hash >> 48;
        size_t n = 0;
        switch (pick % 5) {
            case 0:
                n = 1;
                break;
            case 1:
                n = produced;
                break;
            case 2:
                n = produced - std::min<size_t>(produced - 1, (pick >> 4) & 15);
                break;
            case 3:
                n = 1 + size_t(w.hash >> 8) % produced;
                break;
            default:
                if ((pick >> 4) % 4 == 0) {
                    w.too_large = true;
                    w.older.assign(1, 0);
                    return {w.older.data(), produced + 1};
                }
                n = produced;
                break;
        }
        w.older.assign(w.dst, w.dst + n);
        std::memmove(w.dst, w.dst + n, produced - n);
        std::memset(w.dst + capacity - n, 0x5a, n);
        return {w.older.data(), n};
    }
};

// Decodes the frame again watched and split, and checks it against the
// unwatched result `a` and its bytes: the same error and refusal, or the same
// bytes once the older output and the destination's are put back together.
void check_split(const std::vector<uint8_t> &src, size_t a, zstd_strict_refusal a_refusal,
                 const uint8_t *a_bytes, uint64_t hash) {
    static std::vector<uint8_t> workspace(zstd_dctx_workspace_size());
    static std::vector<uint8_t> dst(capacity);
    zstd_dctx *dctx = zstd_init_static_dctx(workspace.data(), workspace.size());
    split_watcher w;
    w.hash = hash;
    w.dst = dst.data();
    size_t const r = zstd_decompress_dctx_watched(dctx, dst.data(), capacity, src.data(),
                                                  src.size(), {&split_watcher::after_block, &w});
    if (w.too_large) {
        if (zstd_get_error_code(r) != zstd_error_generic) {
            abort();
        }
        return;
    }
    size_t const n = w.split ? w.older.size() : 0;
    for (size_t i = capacity - n; i < capacity; ++i) {
        if (dst[i] != 0x5a) {
            abort();
        }
    }
    if (zstd_is_error(r) || zstd_is_error(a)) {
        if (r != a || zstd_dctx_strict_refusal(dctx) != a_refusal) {
            abort();
        }
        return;
    }
    if (r != a || r < n || (n != 0 && std::memcmp(w.older.data(), a_bytes, n) != 0) ||
        std::memcmp(dst.data(), a_bytes + n, r - n) != 0) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::vector<uint8_t> workspace(zstd_dctx_workspace_size());
    static std::vector<uint8_t> mine(capacity);
    static std::vector<uint8_t> theirs(capacity);
    static ZSTD_DCtx *library = ZSTD_createDCtx();

    size_t const my_size = zstd_find_frame_compressed_size(data, size);
    if (legacy_frame(data, size)) {
        if (zstd_get_error_code(my_size) != zstd_error_prefix_unknown) {
            abort();
        }
        return 0;
    }
    size_t const lib_size = ZSTD_findFrameCompressedSize(data, size);
    if (ZSTD_isError(lib_size) != zstd_is_error(my_size) ||
        (!ZSTD_isError(lib_size) && lib_size != my_size)) {
        abort();
    }

    // The frame alone, in a buffer of its exact size.
    size_t const frame = ZSTD_isError(lib_size) ? size : lib_size;
    std::vector<uint8_t> src(data, data + frame);
    zstd_dctx *dctx = zstd_init_static_dctx(workspace.data(), workspace.size());
    size_t const a = zstd_decompress_dctx(dctx, mine.data(), capacity, src.data(), src.size());
    // Half the frames, by their hash, decoded again watched and split.
    uint64_t const hash = frame_hash(src.data(), src.size());
    if ((hash >> 63) != 0) {
        check_split(src, a, zstd_dctx_strict_refusal(dctx), mine.data(), hash);
    }
    size_t const b = ZSTD_decompressDCtx(library, theirs.data(), capacity, src.data(), src.size());
    if (ZSTD_isError(b)) {
        // Where the library refuses the frame, this decoder refuses it too,
        // unless the frame is one the library refuses by an erratum.
        if (!zstd_is_error(a) &&
            !zstd_errata::zero_sequences_in_two_bytes(src.data(), src.size()) &&
            !zstd_errata::compressed_block_beyond_small_content(src.data(), src.size())) {
            abort();
        }
        return 0;
    }
    if (zstd_is_error(a)) {
        // Windows beyond 2^27 + 1 are refused here; the library's one-shot
        // decoder does not look at the window.
        if (zstd_get_error_code(a) == zstd_error_frame_parameter_window_too_large &&
            frame_window(src.data(), src.size()) > (uint64_t(1) << zstd_window_log_max) + 1) {
            return 0;
        }
        // The library's decoder takes an empty input as no frame at all.
        if (frame == 0) {
            return 0;
        }
        // The library accepts bitstreams that are not consumed exactly,
        // blocks beyond the block maximum, bytes after a sequence count of 0,
        // FSE descriptions that need bits past their section and a repeat
        // offset that comes to 0, which the format calls corrupt [RFC 8878 §3.1.1.2.4, §3.1.1.3.2,
        // §4.2.2]; this decoder refuses them, even where a content checksum vouches for the
        // library's bytes (a stream overrunning its start by a bit of value 0 still decodes to the
        // right bytes).
        if (zstd_dctx_strict_refusal(dctx) != zstd_strict_refusal::none) {
            return 0;
        }
        abort();
    }
    if (a != b || std::memcmp(mine.data(), theirs.data(), a) != 0) {
        abort();
    }
    return 0;
}
