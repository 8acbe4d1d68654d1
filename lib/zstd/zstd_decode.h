// A freestanding zstd frame decoder (RFC 8878), built for the image and for
// the host. It offers exactly what the kernel core unpacker needs: the size of
// the first frame in a buffer with trailing bytes, a decoding context placed in
// caller-provided memory, one-shot decoding of a whole frame into a flat buffer
// with the content checksum verified, and error codes numbered as the zstd
// library numbers them.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Error numbers, as the zstd library gives them.
enum zstd_error_code : uint32_t {
    zstd_error_no_error = 0,
    zstd_error_generic = 1,
    zstd_error_prefix_unknown = 10,
    zstd_error_version_unsupported = 12,
    zstd_error_frame_parameter_unsupported = 14,
    zstd_error_frame_parameter_window_too_large = 16,
    zstd_error_corruption_detected = 20,
    zstd_error_checksum_wrong = 22,
    zstd_error_literals_header_wrong = 24,
    zstd_error_dictionary_corrupted = 30,
    zstd_error_dictionary_wrong = 32,
    zstd_error_dictionary_creation_failed = 34,
    zstd_error_parameter_unsupported = 40,
    zstd_error_parameter_combination_unsupported = 41,
    zstd_error_parameter_out_of_bound = 42,
    zstd_error_table_log_too_large = 44,
    zstd_error_max_symbol_value_too_large = 46,
    zstd_error_max_symbol_value_too_small = 48,
    zstd_error_stability_condition_not_respected = 50,
    zstd_error_stage_wrong = 60,
    zstd_error_init_missing = 62,
    zstd_error_memory_allocation = 64,
    zstd_error_work_space_too_small = 66,
    zstd_error_dst_size_too_small = 70,
    zstd_error_src_size_wrong = 72,
    zstd_error_dst_buffer_null = 74,
};

// Largest window the decoder accepts: frames asking for more are refused
// with zstd_error_frame_parameter_window_too_large.
constexpr uint64_t zstd_window_log_max = 27;

struct zstd_dctx;

// Bytes of caller memory a decoding context needs.
size_t zstd_dctx_workspace_size();

// Places a context in the given memory (8-byte aligned, at least
// zstd_dctx_workspace_size() bytes). Returns null when the memory is too small
// or misaligned.
zstd_dctx *zstd_init_static_dctx(void *workspace, size_t workspace_size);

// Compressed size of the first frame (or skippable frame) in [src, src +
// src_size); the bytes after it are not examined. An error code on failure.
size_t zstd_find_frame_compressed_size(const void *src, size_t src_size);

// Decodes exactly one frame occupying all of [src, src + src_size) into
// [dst, dst + dst_capacity). Returns the decoded size or an error code.
// Bytes of the destination after the decoded size may be overwritten (a
// block's literals wait there): while a block is decoded, the decoder writes
// up to the block maximum (at most 128 KiB) plus 32 bytes past the output so
// far, so a frame unpacked in place must stay that far ahead of its output.
size_t zstd_decompress_dctx(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
                            size_t src_size);

// What a watcher may ask of the decoder after a block: nothing (older_size
// 0), or to go on in a destination that starts later. Then the watcher has
// copied the first older_size bytes of output to [older, older + older_size)
// and moved the rest of the output so far down to the destination's first
// byte. The decoder goes on right after those bytes, in a destination
// older_size bytes smaller, and a match that reaches back past the
// destination's first byte reads on from the end of older, which must lie
// outside that smaller destination and stay as it is until the frame ends.
struct zstd_output_split {
    const uint8_t *older;
    size_t older_size;
};

// Told after every block but the last, once the block is decoded and hashed,
// how many bytes are decoded so far, until it asks for a split.
struct zstd_block_watch {
    zstd_output_split (*after_block)(void *context, size_t produced);
    void *context;
};

// zstd_decompress_dctx, telling the watcher after each block and taking the
// split it asks for. Returns the decoded size, both parts together, or an
// error code.
size_t zstd_decompress_dctx_watched(zstd_dctx *dctx, void *dst, size_t dst_capacity,
                                    const void *src, size_t src_size,
                                    const zstd_block_watch &watch);

// The rules of the format that this decoder enforces and the zstd library
// does not: which of them the last frame refused by a context broke, so that
// tests and the fuzz target can tell such refusals from faults.
enum class zstd_strict_refusal : uint32_t {
    none = 0,
    // A Huffman or sequence bitstream not consumed exactly: it ends early,
    // runs past its start or lacks its end marker.
    bitstream_not_consumed = 1,
    // A compressed block, its literals or what it decodes to, larger than
    // the block maximum (the smaller of the window and 128 KiB).
    block_too_large = 2,
    // A compressed block holding bytes after its sequence count of 0, where
    // the block ends (libraries up to 1.5.5 read tables there).
    bytes_after_sequence_count = 3,
    // An FSE table description (of a sequence code or of Huffman weights)
    // that needs bits past the end of its section.
    description_past_section = 4,
    // A repeat offset of Repeated_Offset1 - 1 that comes to 0.
    repeat_offset_zero = 5,
};
zstd_strict_refusal zstd_dctx_strict_refusal(const zstd_dctx *dctx);

// Whether a result is an error code, and which.
bool zstd_is_error(size_t result);
zstd_error_code zstd_get_error_code(size_t result);
