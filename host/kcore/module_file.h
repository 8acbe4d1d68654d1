// Reading a module file: the signature trailer, the PKCS#7 signature and the
// ELF64 relocatable object [ELF gABI, x86-64 psABI].
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/kcore/kcore.h"

// The record between the PKCS#7 data and the closing magic.
struct module_signature {
    uint8_t algo;        // 0: carried inside the PKCS#7 data
    uint8_t hash;        // 0: likewise
    uint8_t id_type;     // PKEY_ID_PKCS7
    uint8_t signer_len;  // 0
    uint8_t key_id_len;  // 0
    uint8_t pad[3];
    uint8_t sig_len[4];  // big-endian length of the PKCS#7 data
};
static_assert(sizeof(module_signature) == 12);

inline constexpr uint8_t pkey_id_pkcs7 = 2;
inline constexpr char module_signature_magic[] = "~Module signature appended~\n";
inline constexpr uint64_t module_signature_magic_size = sizeof(module_signature_magic) - 1;
static_assert(module_signature_magic_size == 28);

struct signature_split {
    const uint8_t *object;
    uint64_t object_size;
    const uint8_t *pkcs7;
    uint64_t pkcs7_size;
};

// Splits a module file into object and signature.
[[nodiscard]] file_check split_signed_file(const uint8_t *bytes, uint64_t size,
                                           signature_split *out);

// Verifies the detached PKCS#7 signedData over the object against the
// certificate (PEM): one signer, SHA-512, an elliptic-curve key.
[[nodiscard]] file_check verify_module_signature(const signature_split &halves,
                                                 const std::string &certificate);

struct elf_object {
    const uint8_t *bytes;
    uint64_t size;
    const Elf64_Ehdr *header;
    const Elf64_Shdr *sections;
    uint32_t section_count;
    uint32_t symtab_index;
    const Elf64_Sym *symbols;
    uint64_t symbol_count;
    const char *strings;  // the symbol string table
    uint64_t strings_size;
    std::vector<std::pair<std::string, std::string>> modinfo;
};

// Checks the object's shape without loading it: headers and sections inside
// the file, one symbol table, only the relocation types the loader applies,
// no constructor sections, a module record and a metadata table.
[[nodiscard]] file_check parse_elf_object(const uint8_t *bytes, uint64_t size, elf_object *out);

// No allocated section, and no module's memory as a whole, is larger than
// this: a module is mapped below 2 GiB.
inline constexpr uint64_t module_memory_limit = uint64_t{256} << 20;

// Where the allocated sections go in the module's memory: code, read-only
// data and writable data, each group on pages of its own so that it gets its
// own protection.
enum class section_group : uint32_t { text, rodata, data };
inline constexpr uint32_t section_group_count = 3;

[[nodiscard]] section_group section_group_of(const Elf64_Shdr &section);

struct module_layout {
    std::vector<uint64_t> offset;  // per section; only for allocated ones
    uint64_t group_start[section_group_count];
    uint64_t group_size[section_group_count];
    uint64_t total;
};

// Lays out a parsed object; refuses one that needs more than
// module_memory_limit.
[[nodiscard]] file_check plan_module_layout(const elf_object &object, module_layout *out);

[[nodiscard]] std::string section_name(const elf_object &object, uint32_t index);
[[nodiscard]] std::string symbol_name(const elf_object &object, const Elf64_Sym &symbol);
[[nodiscard]] const char *relocation_type_name(uint32_t type);
[[nodiscard]] uint32_t relocation_width(uint32_t type);  // 0 for a type the loader refuses
