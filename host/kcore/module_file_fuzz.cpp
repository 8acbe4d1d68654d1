// Fuzzes the module file checks that run on untrusted bytes before any
// signature or code is trusted: the trailer split and the ELF object parse.
#include <cstdlib>
#include <vector>

#include "host/kcore/module_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A private, aligned copy, as the loader reads files into.
    std::vector<uint8_t> file(data, data + size);
    signature_split halves{};
    if (split_signed_file(file.data(), file.size(), &halves).error == 0) {
        if (halves.object_size + halves.pkcs7_size + 40 != file.size())
            std::abort();
    }
    elf_object elf;
    file_check result = parse_elf_object(file.data(), file.size(), &elf);
    if (result.error == 0) {
        // What the parse accepted must be readable by the loader's helpers.
        for (uint32_t i = 0; i < elf.section_count; ++i)
            (void)section_name(elf, i);
        for (uint64_t i = 0; i < elf.symbol_count; ++i)
            (void)symbol_name(elf, elf.symbols[i]);
    }
    return 0;
}
