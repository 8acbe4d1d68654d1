/*
 * Turns the relocations of a linked ELF kernel into sorted lists of fields holding absolute
 * addresses, then packs those lists into bytes. The builder passes each relocation of a loaded
 * section through classify, drops the ones that need no adjusting and gives up at the first it
 * cannot handle. Packing does no checks of its own, so it relies on lists from a build that
 * returned true.
 */
#include "tools/relocs/relocation_list.h"

#include <stdio.h>

#include <algorithm>

namespace {

enum class field_kind { none, absolute64, absolute32 };

// What adding the virtual offset means for a relocation kind. Kinds that
// name a field relative to the code around it move with the kernel core and
// need nothing; absolute kinds narrower than 32 bits cannot hold a kernel
// address at all.
bool classify(uint32_t type, field_kind *kind) {
    switch (type) {
        case elf64::r_64:
            *kind = field_kind::absolute64;
            return true;
        // Both kinds store the low 32 bits of an address, so one list serves them.
        case elf64::r_32:
        case elf64::r_32s:
            *kind = field_kind::absolute32;
            return true;
        case elf64::r_none:
        case elf64::r_pc32:
        case elf64::r_plt32:
        case elf64::r_pc16:
        case elf64::r_pc8:
        case elf64::r_pc64:
        case elf64::r_gotpcrel:
        case elf64::r_gotpc32:
        case elf64::r_gotpcrelx:
        case elf64::r_rex_gotpcrelx:
            *kind = field_kind::none;
            return true;
        // An unknown kind is refused rather than skipped, since skipping could leave an address
        // unadjusted.
        default:
            return false;
    }
}

std::string hex(uint64_t v) {
    char text[32];
    snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

// Entries are appended to *out, which is not cleared first and may be partly filled when this
// returns false.
bool build_relocation_lists(const elf64::file &kernel, relocation_lists *out, std::string *error) {
    if (kernel.type != elf64::type_exec) {
        *error = "the kernel core is not an executable";
        return false;
    }
    bool any_rela = false;
    for (const elf64::section_header &s : kernel.sections) {
        if (s.type != elf64::sht_rela) {
            continue;
        }
        // Here info is the index of the section being relocated; it must be checked before it
        // indexes sections below.
        if (s.info >= kernel.sections.size() || !elf64::inside(kernel.bytes, s.offset, s.size)) {
            *error = "relocation section outside the file";
            return false;
        }
        any_rela = true;
        // Debug information and other sections that are not loaded are not
        // in the kernel core's memory.
        if ((kernel.sections[s.info].flags & elf64::shf_alloc) == 0) {
            continue;
        }
        for (const elf64::rela &r : elf64::relas(kernel, s)) {
            field_kind kind;
            if (!classify(r.type, &kind)) {
                *error = "relocation type " + std::to_string(r.type) + " at " + hex(r.offset) +
                         " cannot be adjusted by the unpacker";
                return false;
            }
            if (kind == field_kind::none) {
                continue;
            }
            if (r.symbol >= kernel.symbols.size()) {
                *error = "relocation at " + hex(r.offset) + " names a missing symbol";
                return false;
            }
            // An absolute symbol (a link-time constant or difference) names
            // no place in the kernel core; symbol 0 is the value 0.
            const elf64::symbol &sym = kernel.symbols[r.symbol];
            // This must come before the undefined check: symbol 0 carries the undefined section
            // index and would otherwise be refused.
            if (r.symbol == 0 || sym.section == elf64::shn_abs) {
                continue;
            }
            if (sym.section == elf64::shn_undef) {
                *error = "relocation at " + hex(r.offset) + " names undefined symbol " + sym.name;
                return false;
            }
            // The lower bound is tested first so that the unsigned subtraction cannot wrap. An
            // offset exactly relocs_window above the base is accepted.
            if (r.offset < relocs_virtual_base || r.offset - relocs_virtual_base > relocs_window) {
                *error = "relocated field at " + hex(r.offset) + " outside the kernel window";
                return false;
            }
            // Nothing is lost here: inside the window the upper 32 bits are all ones, so
            // 0xffffffff81000010 becomes 0x81000010 and sign-extends back.
            auto entry = static_cast<uint32_t>(r.offset);
            (kind == field_kind::absolute64 ? out->entries64 : out->entries32).push_back(entry);
        }
    }
    if (!any_rela) {
        *error = "no relocation sections: link the kernel core with --emit-relocs";
        return false;
    }
    // std::unique removes only adjacent repeats, hence the sort first. A repeated entry would have
    // the offset added twice.
    for (std::vector<uint32_t> *list : {&out->entries64, &out->entries32}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    return true;
}

// A 0 word can end a list because entries from the builder are never below 0x81000000. An empty
// list still keeps its 0.
std::vector<uint8_t> relocation_tail_bytes(const relocation_lists &lists) {
    std::vector<uint32_t> words;
    words.push_back(0);
    words.insert(words.end(), lists.entries64.begin(), lists.entries64.end());
    words.push_back(0);
    words.insert(words.end(), lists.entries32.begin(), lists.entries32.end());
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; i++) {
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    return bytes;
}
