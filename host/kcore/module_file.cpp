// Module file checks. Everything here reads untrusted bytes: every offset and
// length is checked against the file before it is used.
#include "host/kcore/module_file.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Validates a module file in steps that can run one after another. split_signed_file peels the
// signature off the end, verify_module_signature checks it over the remaining object,
// parse_elf_object turns the object into pointers and counts whose bounds it has tested, and
// plan_module_layout gives each allocated section a place in memory. The split and the parsed
// object point into the caller's bytes, so that buffer must outlive them; only the metadata pairs
// are copies. Each step answers a file_check, where error 0 is success and a negative errno comes
// with a message.
file_check fail(int error, std::string message) {
    return {error, std::move(message)};
}

// [offset, offset + length) lies inside a file of `size` bytes.
bool inside(uint64_t offset, uint64_t length, uint64_t size) {
    // Written without offset + length, which could wrap. For size 200, offset 100 and length 2^64
    // - 1 the sum would be 99, while this test compares the length with 100 and fails.
    return offset <= size && length <= size - offset;
}

const char *const constructor_sections[] = {".init_array", ".fini_array", ".preinit_array",
                                            ".ctors", ".dtors"};

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool is_constructor_section(const std::string &name, uint32_t type) {
    // Either the type or the name is enough, so a constructor section is also found under another
    // name or with an ordinary type.
    if (type == SHT_INIT_ARRAY || type == SHT_FINI_ARRAY || type == SHT_PREINIT_ARRAY)
        return true;
    for (const char *c : constructor_sections) {
        // ".init_array.00100" and the like are constructor sections too.
        if (name == c || starts_with(name, (std::string(c) + ".").c_str()))
            return true;
    }
    return false;
}

// Metadata texts: NUL-terminated "key=value" strings.
file_check parse_modinfo(const uint8_t *data, uint64_t size,
                         std::vector<std::pair<std::string, std::string>> *out) {
    uint64_t at = 0;
    while (at < size) {
        const void *end = std::memchr(data + at, '\0', size - at);
        if (end == nullptr)
            return fail(-ENOEXEC, "metadata table does not end in NUL");
        uint64_t length = static_cast<uint64_t>(static_cast<const uint8_t *>(end) - (data + at));
        if (length > 0) {
            std::string text(reinterpret_cast<const char *>(data + at), length);
            // Only the first equals sign splits, so a=b=c has the value b=c. An empty value is
            // accepted, an empty key is not, and repeated keys are all kept in file order.
            size_t equals = text.find('=');
            if (equals == std::string::npos || equals == 0)
                return fail(-ENOEXEC, "metadata text without key=value: " + text);
            out->push_back({text.substr(0, equals), text.substr(equals + 1)});
        }
        at += length + 1;
    }
    return {0, ""};
}

}  // namespace

// The length is stored big-endian, as split_signed_file reads it back: 1500 is 0x5dc and becomes
// 00 00 05 dc. The other fields stay zero, since a record with stray values is refused there.
std::vector<uint8_t> kcore_signature_trailer(uint32_t pkcs7_length) {
    module_signature record{};
    record.id_type = pkey_id_pkcs7;
    record.sig_len[0] = static_cast<uint8_t>(pkcs7_length >> 24);
    record.sig_len[1] = static_cast<uint8_t>(pkcs7_length >> 16);
    record.sig_len[2] = static_cast<uint8_t>(pkcs7_length >> 8);
    record.sig_len[3] = static_cast<uint8_t>(pkcs7_length);
    std::vector<uint8_t> out(sizeof(record) + module_signature_magic_size);
    std::memcpy(out.data(), &record, sizeof(record));
    std::memcpy(out.data() + sizeof(record), module_signature_magic, module_signature_magic_size);
    return out;
}

// rest is the number of bytes still in front of the part just read. A file without the magic gives
// -ENODATA, so that callers can tell an unsigned module from a damaged signature.
file_check split_signed_file(const uint8_t *bytes, uint64_t size, signature_split *out) {
    if (size < module_signature_magic_size ||
        std::memcmp(bytes + size - module_signature_magic_size, module_signature_magic,
                    module_signature_magic_size) != 0) {
        return fail(-ENODATA, "module is not signed: no signature trailer");
    }
    uint64_t rest = size - module_signature_magic_size;
    if (rest < sizeof(module_signature))
        return fail(-EBADMSG, "signature trailer is truncated");
    module_signature record;
    std::memcpy(&record, bytes + rest - sizeof(record), sizeof(record));
    rest -= sizeof(record);
    uint64_t length = (uint64_t{record.sig_len[0]} << 24) | (uint64_t{record.sig_len[1]} << 16) |
                      (uint64_t{record.sig_len[2]} << 8) | record.sig_len[3];
    if (record.id_type != pkey_id_pkcs7)
        return fail(-ENOPKG,
                    "signature is not PKCS#7 (id type " + std::to_string(record.id_type) + ")");
    if (record.algo != 0 || record.hash != 0 || record.signer_len != 0 || record.key_id_len != 0 ||
        record.pad[0] != 0 || record.pad[1] != 0 || record.pad[2] != 0) {
        return fail(-EBADMSG, "signature record has stray fields");
    }
    // Bounds the length before the subtraction below. With 10000 bytes left and a length of 700
    // the object is the first 9300 bytes and the PKCS#7 data starts at 9300.
    if (length == 0 || length > rest)
        return fail(-EBADMSG, "signature trailer is truncated: length " + std::to_string(length) +
                                  " exceeds the file");
    out->object = bytes;
    out->object_size = rest - length;
    out->pkcs7 = bytes + out->object_size;
    out->pkcs7_size = length;
    return {0, ""};
}

// Verifies the object against the certificate read from the PEM file. -ENOKEY means that the
// certificate could not be read, -EBADMSG a malformed signature and -EKEYREJECTED one that was
// parsed but not accepted.
file_check verify_module_signature(const signature_split &halves, const std::string &certificate) {
    // BIO_new_mem_buf takes an int, so a larger size would be cut by the casts below.
    if (halves.object_size > INT32_MAX || halves.pkcs7_size > INT32_MAX) {
        return fail(-EFBIG, "module file is too large");
    }
    BIO *cert_file = BIO_new_file(certificate.c_str(), "r");
    if (cert_file == nullptr)
        return fail(-ENOKEY, "cannot read the signing certificate " + certificate);
    X509 *cert = PEM_read_bio_X509(cert_file, nullptr, nullptr, nullptr);
    BIO_free(cert_file);
    if (cert == nullptr)
        return fail(-ENOKEY, "no certificate in " + certificate);

    file_check result = fail(-EKEYREJECTED, "module signature does not verify");
    const unsigned char *cursor = halves.pkcs7;
    CMS_ContentInfo *cms =
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(halves.pkcs7_size));
    BIO *data = BIO_new_mem_buf(halves.object, static_cast<int>(halves.object_size));
    STACK_OF(X509) *certs = sk_X509_new_null();
    // The stack borrows cert: sk_X509_free releases only the stack, and X509_free below releases
    // the certificate once.
    sk_X509_push(certs, cert);
    // d2i_CMS_ContentInfo moves cursor past what it parsed, so bytes left over after the message
    // are refused as well.
    if (cms == nullptr || cursor != halves.pkcs7 + halves.pkcs7_size) {
        result = fail(-EBADMSG, "signature is not a DER PKCS#7 message");
    } else if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed || CMS_is_detached(cms) != 1) {
        result = fail(-EBADMSG, "signature is not a detached signedData");
    } else {
        STACK_OF(CMS_SignerInfo) *signers = CMS_get0_SignerInfos(cms);
        X509_ALGOR *digest = nullptr;
        // digest stays null unless there is exactly one signer, so zero or several signers are
        // refused together with a wrong digest.
        if (sk_CMS_SignerInfo_num(signers) == 1) {
            CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest,
                                     nullptr);
        }
        EVP_PKEY *key = X509_get0_pubkey(cert);
        if (digest == nullptr || OBJ_obj2nid(digest->algorithm) != NID_sha512) {
            result = fail(-EKEYREJECTED, "signature must have one signer using SHA-512");
        } else if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
            result = fail(-EKEYREJECTED, "signing certificate does not hold an ECDSA key");
        } else if (CMS_verify(cms, certs, nullptr, data, nullptr,
                              CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY) == 1) {
            // With these flags the signer has to be found in certs and not among certificates
            // carried in the message, no chain is built for it, and the data is hashed without
            // text conversion.
            result = {0, ""};
        }
    }
    sk_X509_free(certs);
    BIO_free(data);
    CMS_ContentInfo_free(cms);
    X509_free(cert);
    return result;
}

const char *relocation_type_name(uint32_t type) {
    switch (type) {
        case R_X86_64_NONE:
            return "R_X86_64_NONE";
        case R_X86_64_64:
            return "R_X86_64_64";
        case R_X86_64_PC32:
            return "R_X86_64_PC32";
        case R_X86_64_GOT32:
            return "R_X86_64_GOT32";
        case R_X86_64_PLT32:
            return "R_X86_64_PLT32";
        case R_X86_64_GOTPCREL:
            return "R_X86_64_GOTPCREL";
        case R_X86_64_32:
            return "R_X86_64_32";
        case R_X86_64_32S:
            return "R_X86_64_32S";
        case R_X86_64_PC64:
            return "R_X86_64_PC64";
        case R_X86_64_GOTPCRELX:
            return "R_X86_64_GOTPCRELX";
        case R_X86_64_REX_GOTPCRELX:
            return "R_X86_64_REX_GOTPCRELX";
        default:
            return "unknown";
    }
}

// Zero means that the type is not supported, and parse_elf_object refuses the file for it.
// Otherwise this is the number of bytes the relocated field takes.
uint32_t relocation_width(uint32_t type) {
    switch (type) {
        case R_X86_64_64:
            return 8;
        case R_X86_64_32S:
        case R_X86_64_PC32:
        case R_X86_64_PLT32:
            return 4;
        default:
            return 0;
    }
}

// Usable once parse_elf_object has checked e_shstrndx, the section bounds and the name table's
// type. strnlen stops at the table's end, so a last name without NUL is cut there, and a bad index
// or offset gives an empty name.
std::string section_name(const elf_object &object, uint32_t index) {
    if (index >= object.section_count)
        return "";
    const Elf64_Shdr &names = object.sections[object.header->e_shstrndx];
    uint64_t at = object.sections[index].sh_name;
    if (at >= names.sh_size)
        return "";
    const char *text = reinterpret_cast<const char *>(object.bytes + names.sh_offset + at);
    return std::string(text, strnlen(text, names.sh_size - at));
}

std::string symbol_name(const elf_object &object, const Elf64_Sym &symbol) {
    if (symbol.st_name >= object.strings_size)
        return "";
    const char *text = object.strings + symbol.st_name;
    return std::string(text, strnlen(text, object.strings_size - symbol.st_name));
}

// Works in passes because a section can refer to one that comes later: first the bounds of all
// sections, then names and the symbol table, then symbols, then relocations. Offsets are tested
// for alignment relative to bytes, so bytes itself must be aligned for the ELF structures. On
// failure out may be partly filled.
file_check parse_elf_object(const uint8_t *bytes, uint64_t size, elf_object *out) {
    *out = elf_object{};
    out->bytes = bytes;
    out->size = size;
    if (size < sizeof(Elf64_Ehdr))
        return fail(-ENOEXEC, "file is too short for an ELF header");
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(bytes);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0)
        return fail(-ENOEXEC, "not an ELF file");
    if (header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB ||
        header->e_ident[EI_VERSION] != EV_CURRENT || header->e_type != ET_REL ||
        header->e_machine != EM_X86_64) {
        return fail(-ENOEXEC, "not an ELF64 little-endian x86-64 relocatable object");
    }
    if (header->e_shentsize != sizeof(Elf64_Shdr) || header->e_shnum == 0 ||
        !inside(header->e_shoff, uint64_t{header->e_shnum} * sizeof(Elf64_Shdr), size) ||
        header->e_shoff % alignof(Elf64_Shdr) != 0) {
        return fail(-ENOEXEC, "section header table lies outside the file");
    }
    if (header->e_shstrndx == SHN_UNDEF || header->e_shstrndx >= header->e_shnum) {
        return fail(-ENOEXEC, "no section name table");
    }
    out->header = header;
    out->sections = reinterpret_cast<const Elf64_Shdr *>(bytes + header->e_shoff);
    out->section_count = header->e_shnum;

    const Elf64_Shdr *module_record = nullptr;
    const Elf64_Shdr *modinfo = nullptr;
    for (uint32_t i = 0; i < out->section_count; ++i) {
        const Elf64_Shdr &s = out->sections[i];
        bool allocated = (s.sh_flags & SHF_ALLOC) != 0;
        // The loader copies every allocated section but a zero-filled one
        // from the file, whatever its type says.
        if (allocated && s.sh_type == SHT_NULL)
            return fail(-ENOEXEC, "allocated section " + std::to_string(i) + " has no type");
        // A zero-filled section has no bytes in the file, so its offset and size are not tested
        // here; its size is still limited below when it is allocated.
        if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL &&
            !inside(s.sh_offset, s.sh_size, size)) {
            return fail(-ENOEXEC, "section " + std::to_string(i) + " lies outside the file");
        }
        if (allocated && s.sh_size > module_memory_limit)
            return fail(-ENOEXEC, "section " + std::to_string(i) + " is too large");
        // Zero passes, as it means no alignment. For 24 the term 24 & 23 is 16 and not zero, so it
        // is no power of two.
        if (s.sh_addralign > 4096 || (s.sh_addralign & (s.sh_addralign - 1)) != 0) {
            return fail(-ENOEXEC, "section " + std::to_string(i) + " has an unusable alignment");
        }
    }
    // Needed before section_name is called: the string table type means that its bounds were
    // tested above.
    if (out->sections[header->e_shstrndx].sh_type != SHT_STRTAB)
        return fail(-ENOEXEC, "no section name table");

    for (uint32_t i = 0; i < out->section_count; ++i) {
        const Elf64_Shdr &s = out->sections[i];
        std::string name = section_name(*out, i);
        if (is_constructor_section(name, s.sh_type)) {
            return fail(-ENOEXEC, "constructor section " + name + " is not allowed in a module");
        }
        if (s.sh_type == SHT_SYMTAB) {
            if (out->symbols != nullptr)
                return fail(-ENOEXEC, "more than one symbol table");
            // The linked string table must have type SHT_STRTAB, which also means that the first
            // pass tested its bounds, so symbol_name can rely on strings_size.
            if (s.sh_entsize != sizeof(Elf64_Sym) || s.sh_size % sizeof(Elf64_Sym) != 0 ||
                s.sh_offset % alignof(Elf64_Sym) != 0 || s.sh_link == 0 ||
                s.sh_link >= out->section_count || out->sections[s.sh_link].sh_type != SHT_STRTAB) {
                return fail(-ENOEXEC, "malformed symbol table");
            }
            out->symtab_index = i;
            out->symbols = reinterpret_cast<const Elf64_Sym *>(bytes + s.sh_offset);
            out->symbol_count = s.sh_size / sizeof(Elf64_Sym);
            out->strings =
                reinterpret_cast<const char *>(bytes + out->sections[s.sh_link].sh_offset);
            out->strings_size = out->sections[s.sh_link].sh_size;
        }
        if (s.sh_type == SHT_REL)
            return fail(-ENOEXEC, "REL relocations (section " + name + ") are not supported");
        if (name == ".this_module")
            module_record = &s;
        if (name == ".modinfo")
            modinfo = &s;
    }
    if (out->symbols == nullptr)
        return fail(-ENOEXEC, "no symbol table");

    for (uint64_t i = 0; i < out->symbol_count; ++i) {
        const Elf64_Sym &sym = out->symbols[i];
        // An undefined symbol has index 0 and passes. Absolute symbols use a reserved index that
        // names no section, so they are let through explicitly.
        if (sym.st_shndx >= out->section_count && sym.st_shndx != SHN_ABS &&
            sym.st_shndx != SHN_COMMON) {
            return fail(-ENOEXEC,
                        "symbol " + symbol_name(*out, sym) + " has an unusable section index");
        }
        if (sym.st_shndx == SHN_COMMON)
            return fail(-ENOEXEC, "common symbol " + symbol_name(*out, sym) + " is not allowed");
    }

    for (uint32_t i = 0; i < out->section_count; ++i) {
        const Elf64_Shdr &s = out->sections[i];
        if (s.sh_type != SHT_RELA)
            continue;
        // The link must name the symbol table found above, because symbol numbers are checked
        // against its count.
        if (s.sh_entsize != sizeof(Elf64_Rela) || s.sh_size % sizeof(Elf64_Rela) != 0 ||
            s.sh_offset % alignof(Elf64_Rela) != 0 || s.sh_link != out->symtab_index ||
            s.sh_info == 0 || s.sh_info >= out->section_count) {
            return fail(-ENOEXEC, "malformed relocation section " + section_name(*out, i));
        }
        const Elf64_Shdr &target = out->sections[s.sh_info];
        // Relocations of sections that are not loaded (debug information) are
        // never applied.
        if ((target.sh_flags & SHF_ALLOC) == 0)
            continue;
        const auto *relocations = reinterpret_cast<const Elf64_Rela *>(bytes + s.sh_offset);
        for (uint64_t r = 0; r < s.sh_size / sizeof(Elf64_Rela); ++r) {
            uint32_t type = ELF64_R_TYPE(relocations[r].r_info);
            uint64_t symbol = ELF64_R_SYM(relocations[r].r_info);
            uint32_t width = relocation_width(type);
            if (width == 0) {
                return fail(-ENOEXEC, "unsupported relocation type " + std::to_string(type) + " (" +
                                          relocation_type_name(type) + ") in " +
                                          section_name(*out, i));
            }
            if (symbol == 0 || symbol >= out->symbol_count) {
                return fail(-ENOEXEC,
                            "relocation in " + section_name(*out, i) + " names no valid symbol");
            }
            // The whole field has to fit: in a 64-byte section a 4-byte field at 60 is accepted
            // and an 8-byte one is not.
            if (!inside(relocations[r].r_offset, width, target.sh_size)) {
                return fail(-ENOEXEC,
                            "relocation in " + section_name(*out, i) + " lies outside its section");
            }
        }
    }

    // The exact size is required because the record is a module structure; another size would mean
    // a layout different from the one used here.
    if (module_record == nullptr || module_record->sh_type != SHT_PROGBITS ||
        (module_record->sh_flags & SHF_ALLOC) == 0 || module_record->sh_size != sizeof(module)) {
        return fail(-ENOEXEC, "no module record (.this_module)");
    }
    // Requiring SHT_PROGBITS also rules out a zero-filled section, whose offset was not tested
    // against the file.
    if (modinfo == nullptr || modinfo->sh_type != SHT_PROGBITS)
        return fail(-ENOEXEC, "no metadata table (.modinfo)");
    return parse_modinfo(bytes + modinfo->sh_offset, modinfo->sh_size, &out->modinfo);
}

section_group section_group_of(const Elf64_Shdr &section) {
    // Execute is tested first, so a section that is both writable and executable lands in text.
    if ((section.sh_flags & SHF_EXECINSTR) != 0)
        return section_group::text;
    if ((section.sh_flags & SHF_WRITE) != 0)
        return section_group::data;
    return section_group::rodata;
}

// Packs the allocated sections of each group in file order, rounds each group up to whole pages
// and places the groups one after another. Offsets of sections that are not allocated stay 0,
// which is also a real offset, so callers must look at SHF_ALLOC.
file_check plan_module_layout(const elf_object &object, module_layout *out) {
    constexpr uint64_t page_size = 4096;
    // Every sum stays below module_memory_limit, so that none can wrap: each
    // section is at most that large and each alignment at most a page.
    auto add = [](uint64_t a, uint64_t b, uint64_t *sum) {
        return !__builtin_add_overflow(a, b, sum) && *sum <= module_memory_limit;
    };
    auto align = [&](uint64_t value, uint64_t alignment, uint64_t *aligned) {
        // Rounds up to a power of two; 0 and 1 leave the value alone. For 100 with alignment 64
        // the sum is 163, and clearing its low six bits gives 128.
        uint64_t mask = alignment <= 1 ? 0 : alignment - 1;
        if (!add(value, mask, aligned))
            return false;
        *aligned &= ~mask;
        return true;
    };
    const file_check too_large =
        fail(-EFBIG, "module needs more than " + std::to_string(module_memory_limit >> 20) +
                         " MiB of memory");
    *out = module_layout{};
    out->offset.assign(object.section_count, 0);
    uint64_t used[section_group_count] = {};
    for (uint32_t i = 0; i < object.section_count; ++i) {
        const Elf64_Shdr &s = object.sections[i];
        if ((s.sh_flags & SHF_ALLOC) == 0)
            continue;
        auto g = static_cast<uint32_t>(section_group_of(s));
        if (!align(used[g], s.sh_addralign, &used[g]))
            return too_large;
        out->offset[i] = used[g];
        if (!add(used[g], s.sh_size, &used[g]))
            return too_large;
    }
    uint64_t at = 0;
    for (uint32_t g = 0; g < section_group_count; ++g) {
        out->group_start[g] = at;
        if (!align(used[g], page_size, &out->group_size[g]) || !add(at, out->group_size[g], &at)) {
            return too_large;
        }
    }
    for (uint32_t i = 0; i < object.section_count; ++i) {
        if ((object.sections[i].sh_flags & SHF_ALLOC) == 0)
            continue;
        // Until here the offsets were relative to their group, as the starts are known only after
        // all groups are sized. If the first group uses 168 bytes, the second starts at 4096, and
        // a section at 128 in it ends up at 4224.
        out->offset[i] +=
            out->group_start[static_cast<uint32_t>(section_group_of(object.sections[i]))];
    }
    out->total = at;
    return {0, ""};
}

file_check kcore_check_object(const std::vector<uint8_t> &object) {
    elf_object elf;
    file_check result = parse_elf_object(object.data(), object.size(), &elf);
    if (result.error != 0)
        return result;
    // Planned only to learn whether the object fits the memory limit; the layout itself is
    // dropped.
    module_layout layout;
    if (file_check planned = plan_module_layout(elf, &layout); planned.error != 0)
        return planned;
    // Only presence counts: an empty value, as in depends=, is enough, and the first missing key
    // is the one reported.
    for (const char *key : {"name", "vermagic", "srcversion", "intree", "retpoline", "depends"}) {
        bool found = false;
        for (auto &[k, v] : elf.modinfo)
            found = found || k == key;
        if (!found)
            return fail(-ENOEXEC, std::string("metadata has no ") + key);
    }
    return result;
}
