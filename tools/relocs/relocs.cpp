// velto-relocs: writes the kernel core's relocation list.
//
//   velto-relocs KERNEL.elf OUTPUT.bin
//
// KERNEL.elf is the kernel core linked with --emit-relocs; OUTPUT.bin
// receives the list exactly as it is appended to the unpacked data.
#include <stdio.h>

#include <fstream>
#include <iterator>

#include "tools/relocs/relocation_list.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s KERNEL.elf OUTPUT.bin\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "velto-relocs: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::string error;
    std::optional<elf64::file> kernel = elf64::parse(std::move(bytes), &error);
    relocation_lists lists;
    if (!kernel || !build_relocation_lists(*kernel, &lists, &error)) {
        fprintf(stderr, "velto-relocs: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::vector<uint8_t> tail = relocation_tail_bytes(lists);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(tail.data()),
              static_cast<std::streamsize>(tail.size()));
    if (!out) {
        fprintf(stderr, "velto-relocs: cannot write %s\n", argv[2]);
        return 1;
    }
    printf("velto-relocs: %zu 64-bit and %zu 32-bit entries (%zu bytes)\n", lists.entries64.size(),
           lists.entries32.size(), tail.size());
    return 0;
}
