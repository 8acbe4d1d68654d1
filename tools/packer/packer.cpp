// velto-packer: builds the kernel core payload the image carries.
//
//   velto-packer --kernel STRIPPED.elf --layout LINKED.elf --relocs TAIL.bin
//                --payload core_payload.bin --sizes core_payload_sizes.h
//                [--sizes-asm core_payload_sizes.S] [--level N] [--long]
//
// The unpacked data is the (stripped) kernel core followed at once by its
// relocation list. It is compressed into one zstd frame with the content
// checksum on, no content size and a 2^27-byte window, and the unpacked
// length follows as a little-endian u32. The generated header gives the two
// lengths and the kernel core's layout figures (taken from the linked file's
// program headers and symbols) to C++ and assembly alike; the generated
// assembly source defines core_payload_sizes itself (the two u32 lengths in
// read-only data).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/packer/segment_check.h"
#include "tools/relocs/elf64.h"

namespace {

constexpr uint64_t physical_base = 0x1000000;
constexpr int window_log = 27;
// What the frame must start with: the magic, then a header descriptor with
// only the checksum flag, then the window descriptor for 2^27 bytes
// [RFC 8878 §3.1.1.1].
constexpr uint8_t frame_magic[4] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr uint8_t frame_header_descriptor = 0x04;
constexpr uint8_t window_descriptor = 0x88;

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string &path, const void *data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

[[noreturn]] void fail(const std::string &message) {
    fprintf(stderr, "velto-packer: %s\n", message.c_str());
    exit(1);
}

// Compresses without telling the library the input size up front, so that it
// neither records a content size nor shrinks the window for a small input.
std::vector<uint8_t> compress(const std::vector<uint8_t> &data, int level, bool long_matching) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    if (cctx == nullptr) {
        fail("cannot create a compression context");
    }
    size_t results[] = {
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, long_matching ? 1 : 0),
    };
    for (size_t r : results) {
        if (ZSTD_isError(r)) {
            fail(std::string("compression parameter refused: ") + ZSTD_getErrorName(r));
        }
    }
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_outBuffer output = {out.data(), out.size(), 0};
    ZSTD_inBuffer input = {data.data(), data.size(), 0};
    while (input.pos < input.size) {
        size_t r = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_continue);
        if (ZSTD_isError(r)) {
            fail(std::string("compression failed: ") + ZSTD_getErrorName(r));
        }
    }
    ZSTD_inBuffer none = {nullptr, 0, 0};
    for (;;) {
        size_t r = ZSTD_compressStream2(cctx, &output, &none, ZSTD_e_end);
        if (ZSTD_isError(r)) {
            fail(std::string("compression failed: ") + ZSTD_getErrorName(r));
        }
        if (r == 0) {
            break;
        }
    }
    ZSTD_freeCCtx(cctx);
    out.resize(output.pos);
    return out;
}

// The frame must decode back to the input with the library's own decoder.
void verify(const std::vector<uint8_t> &frame, const std::vector<uint8_t> &data) {
    if (frame.size() < 6 || memcmp(frame.data(), frame_magic, 4) != 0 ||
        frame[4] != frame_header_descriptor || frame[5] != window_descriptor) {
        fail("the frame header is not the one the image expects (descriptor 0x04, window 0x88)");
    }
    std::vector<uint8_t> back(data.size() + 1);
    size_t r = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
    if (ZSTD_isError(r) || r != data.size() || memcmp(back.data(), data.data(), r) != 0) {
        fail("the frame does not decode back to the kernel core");
    }
}

struct layout {
    uint64_t mem_size = 0;
    uint64_t text_size = 0;
    uint64_t inittext_offset = 0;
    uint64_t inittext_size = 0;
    uint64_t entry_offset = 0;
};

// The kernel core's figures that the image needs beside the lengths: its
// memory from the load address to the end of the last loadable segment, its
// text and init text (from the usual symbols when present) and its entry.
layout layout_of(const elf64::file &f) {
    layout l;
    bool first = true;
    for (const elf64::program_header &p : f.programs) {
        if (p.type != elf64::pt_load) {
            continue;
        }
        if (p.paddr < physical_base) {
            fail("a loadable segment lies below the physical base 0x1000000");
        }
        l.mem_size = std::max(l.mem_size, p.paddr + p.memsz - physical_base);
        if (first) {
            l.text_size = p.memsz;
            first = false;
        }
    }
    if (first) {
        fail("the kernel core has no loadable segment");
    }
    std::optional<uint64_t> text = elf64::symbol_value(f, "_text");
    std::optional<uint64_t> etext = elf64::symbol_value(f, "_etext");
    if (text && etext && *etext >= *text) {
        l.text_size = *etext - *text;
    }
    std::optional<uint64_t> sinit = elf64::symbol_value(f, "_sinittext");
    std::optional<uint64_t> einit = elf64::symbol_value(f, "_einittext");
    if (text && sinit && einit && *sinit >= *text && *einit >= *sinit) {
        l.inittext_offset = *sinit - *text;
        l.inittext_size = *einit - *sinit;
    }
    if (f.entry < physical_base) {
        fail("the entry point is not a physical address at or above 0x1000000");
    }
    l.entry_offset = f.entry - physical_base;
    return l;
}

std::string hex(uint64_t v) {
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    std::string kernel_path, layout_path, relocs_path, payload_path, sizes_path, sizes_asm_path;
    int level = 19;
    bool long_matching = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail("missing value after " + a);
            }
            return argv[++i];
        };
        if (a == "--kernel") {
            kernel_path = value();
        } else if (a == "--layout") {
            layout_path = value();
        } else if (a == "--relocs") {
            relocs_path = value();
        } else if (a == "--payload") {
            payload_path = value();
        } else if (a == "--sizes") {
            sizes_path = value();
        } else if (a == "--sizes-asm") {
            sizes_asm_path = value();
        } else if (a == "--level") {
            level = atoi(value().c_str());
        } else if (a == "--long") {
            long_matching = true;
        } else {
            fail("unknown argument " + a);
        }
    }
    if (kernel_path.empty() || relocs_path.empty() || payload_path.empty() || sizes_path.empty()) {
        fail(
            "usage: velto-packer --kernel ELF [--layout LINKED_ELF] --relocs TAIL --payload OUT "
            "--sizes HEADER [--level N] [--long]");
    }
    if (layout_path.empty()) {
        layout_path = kernel_path;
    }

    std::vector<uint8_t> data, tail, linked;
    if (!read_file(kernel_path, &data) || !read_file(relocs_path, &tail) ||
        !read_file(layout_path, &linked)) {
        fail("cannot read the kernel core or its relocation list");
    }
    std::string error;
    std::optional<elf64::file> parsed = elf64::parse(linked, &error);
    if (!parsed) {
        fail(layout_path + ": " + error);
    }
    layout l = layout_of(*parsed);
    // The unpacker reads the program headers of the file as packed.
    std::optional<elf64::file> packed = elf64::parse(data, &error);
    if (!packed) {
        fail(kernel_path + ": " + error);
    }
    if (!packer::segments_move_cleanly(*packed, &error)) {
        fail(kernel_path + ": " + error);
    }
    if (tail.size() < 8 || tail.size() % 4 != 0) {
        fail("the relocation list must hold at least its two 0 words");
    }
    data.insert(data.end(), tail.begin(), tail.end());

    // The unpacker reads an unpacked length of 0 as "no bound", so such a
    // payload must never be built; nor one whose length a u32 cannot hold.
    if (data.empty() || data.size() > 0xffffffffu) {
        fail("unpacked length " + std::to_string(data.size()) + " cannot be recorded");
    }
    auto unpacked_length = static_cast<uint32_t>(data.size());

    std::vector<uint8_t> payload = compress(data, level, long_matching);
    verify(payload, data);
    for (int i = 0; i < 4; i++) {
        payload.push_back(static_cast<uint8_t>(unpacked_length >> (8 * i)));
    }
    if (payload.size() > 0xffffffffu) {
        fail("the payload is too large");
    }
    if (!write_file(payload_path, payload.data(), payload.size())) {
        fail("cannot write " + payload_path);
    }

    std::string header =
        "/* Generated by velto-packer; do not edit. Usable from C++ and assembly. */\n"
        "#ifndef VELTO_CORE_PAYLOAD_SIZES_H\n"
        "#define VELTO_CORE_PAYLOAD_SIZES_H\n"
        "/* Bytes of core_payload: the zstd frame and the 4-byte length trailer. */\n"
        "#define CORE_PAYLOAD_PACKED_LENGTH " +
        hex(payload.size()) +
        "\n"
        "/* Bytes of unpacked data: the kernel core and its relocation list. */\n"
        "#define CORE_PAYLOAD_UNPACKED_LENGTH " +
        hex(unpacked_length) +
        "\n"
        "/* From the load address to the end of the last loadable segment. */\n"
        "#define CORE_MEM_SIZE " +
        hex(l.mem_size) +
        "\n"
        "#define CORE_TEXT_SIZE " +
        hex(l.text_size) +
        "\n"
        "#define CORE_INITTEXT_OFFSET " +
        hex(l.inittext_offset) +
        "\n"
        "#define CORE_INITTEXT_SIZE " +
        hex(l.inittext_size) +
        "\n"
        "/* e_entry - 0x1000000: what the unpacker returns. */\n"
        "#define CORE_ENTRY_OFFSET " +
        hex(l.entry_offset) +
        "\n"
        "#endif\n";
    if (!write_file(sizes_path, header.data(), header.size())) {
        fail("cannot write " + sizes_path);
    }
    if (!sizes_asm_path.empty()) {
        std::string source =
            "// Generated by velto-packer; do not edit.\n"
            "// core_payload_sizes: the packed length (frame and trailer), then the\n"
            "// unpacked length.\n"
            "\t.section .rodata.core_payload_sizes, \"a\"\n"
            "\t.balign 4\n"
            "\t.globl core_payload_sizes\n"
            "\t.hidden core_payload_sizes\n"
            "\t.type core_payload_sizes, @object\n"
            "core_payload_sizes:\n"
            "\t.long " +
            hex(payload.size()) +
            "\n"
            "\t.long " +
            hex(unpacked_length) +
            "\n"
            "\t.size core_payload_sizes, 8\n"
            "// core_mem_size: the kernel core's memory size, an absolute symbol that\n"
            "// the image build reads.\n"
            "\t.globl core_mem_size\n"
            "\t.hidden core_mem_size\n"
            "\t.set core_mem_size, " +
            hex(l.mem_size) +
            "\n"
            "\t.section .note.GNU-stack, \"\", @progbits\n";
        if (!write_file(sizes_asm_path, source.data(), source.size())) {
            fail("cannot write " + sizes_asm_path);
        }
    }
    printf("velto-packer: %u bytes unpacked, %zu bytes packed (level %d%s)\n", unpacked_length,
           payload.size(), level, long_matching ? ", long matching" : "");
    return 0;
}
