// The module loader: checks a signed module file, lays out its sections in
// memory below 2 GiB, links it against the stand-in's services and the
// exports of loaded modules, sets its parameters and runs its entries.
#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/kcore/kcore_internal.h"
#include "host/kcore/module_file.h"

#ifndef VELTO_KERNEL_RELEASE
#error "VELTO_KERNEL_RELEASE must name the kernel release"
#endif
#ifndef VELTO_MODULE_CERT
#define VELTO_MODULE_CERT ""
#endif

namespace {

// Compared as a whole string with the module's own value, so the trailing space counts as much as
// the release text.
const std::string vermagic = VELTO_KERNEL_RELEASE " SMP preempt_rt mod_unload ";

// One instance for the whole process, shared by all threads. The code here takes no lock around
// it.
struct loader_state {
    // In load order, so a module comes after those it depends on. Each entry is owned by the list
    // until forget removes it and kcore_discard frees it.
    std::vector<loaded_module *> modules;
    // Read on each kcore_load_image, so a change applies to later loads and leaves loaded modules
    // as they are.
    std::string certificate = VELTO_MODULE_CERT;
};

// Built on first use, so a caller running during static initialisation still finds a constructed
// object.
loader_state &loader() {
    static loader_state s;
    return s;
}

// A refusal: logged at error level and returned.
load_result refuse(const std::string &label, int error, const std::string &message) {
    kcore_log_printf(3, "%s: %s\n", label.c_str(), message.c_str());
    return {error, message, nullptr};
}

// Gives the first match. A missing key and an empty value look the same to callers: no name is
// refused, and no "depends" means no dependencies.
std::string modinfo_value(const elf_object &elf, const char *key) {
    for (auto &[k, v] : elf.modinfo) {
        if (k == key)
            return v;
    }
    return "";
}

// Empty items are dropped, so "a,,b" gives a and b, and an empty text gives an empty list.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream stream(text);
    while (std::getline(stream, item, separator)) {
        if (!item.empty())
            out.push_back(item);
    }
    return out;
}

// Services are searched before modules, and modules in load order. A null owner goes with a
// service as well as with a failed search, so callers must test the returned address to tell the
// two apart.
const void *find_export(const std::string &name, const loaded_module **owner) {
    for (const service_entry &s : kcore_services()) {
        if (name == s.name) {
            *owner = nullptr;
            return s.address;
        }
    }
    for (loaded_module *m : loader().modules) {
        for (const export_entry &e : m->exports) {
            if (e.name == name) {
                *owner = m;
                return e.address;
            }
        }
    }
    *owner = nullptr;
    return nullptr;
}

// Tests the length before subtracting it, and compares offsets instead of end addresses, so
// neither side can wrap. With 0x3000 bytes of memory and a length of 4, the last accepted offset
// is 0x2ffc.
bool inside_module(const loaded_module *m, const void *address, uint64_t length) {
    auto at = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(m->memory);
    return at >= base && length <= m->memory_size && at - base <= m->memory_size - length;
}

// A NUL-terminated text that a pointer in module data names; it must lie
// inside the module.
bool module_string(const loaded_module *m, const char *text, std::string *out) {
    // Checking one byte first makes the subtraction below meaningful and leaves at least one byte
    // to search.
    if (!inside_module(m, text, 1))
        return false;
    uint64_t room =
        m->memory_size - static_cast<uint64_t>(reinterpret_cast<const uint8_t *>(text) - m->memory);
    // The search stops at the end of the module's memory, so a text without a terminator is
    // rejected instead of being read past the mapping.
    const void *end = std::memchr(text, '\0', room);
    if (end == nullptr)
        return false;
    *out = std::string(text, static_cast<const char *>(end));
    return true;
}

// Clearing the pointer makes a second call do nothing.
void unmap(loaded_module *m) {
    if (m->memory != nullptr)
        munmap(m->memory, m->memory_size);
    m->memory = nullptr;
}

// Both vectors are indexed by ELF symbol number. The flag is separate because zero is a valid
// address for an absolute symbol and so cannot mark an unusable one.
struct symbol_values {
    std::vector<uint64_t> address;
    std::vector<bool> usable;
};

// Every undefined symbol must resolve: to a service of the stand-in or an
// export of a loaded module. Symbols of sections that are not loaded have no
// address.
load_result resolve_symbols(const elf_object &elf, const module_layout &plan, loaded_module *m,
                            std::vector<loaded_module *> *used, symbol_values *values) {
    values->address.assign(elf.symbol_count, 0);
    values->usable.assign(elf.symbol_count, false);
    // Entry 0 is ELF's null symbol. It stays unusable, so a relocation that names it is refused
    // later.
    for (uint64_t i = 1; i < elf.symbol_count; ++i) {
        const Elf64_Sym &sym = elf.symbols[i];
        std::string name = symbol_name(elf, sym);
        if (sym.st_shndx == SHN_UNDEF) {
            const loaded_module *owner = nullptr;
            const void *address = find_export(name, &owner);
            if (address == nullptr)
                return refuse(m->name, -ENOENT, "Unknown symbol " + name + " (err -2)");
            values->address[i] = reinterpret_cast<uint64_t>(address);
            values->usable[i] = true;
            // A service has no owning module, so nothing needs to be kept loaded for it. Module
            // owners are collected once each, because kcore_link_object turns this list into
            // dependencies.
            if (owner != nullptr) {
                bool known = false;
                for (loaded_module *u : *used)
                    known = known || u == owner;
                if (!known)
                    used->push_back(const_cast<loaded_module *>(owner));
            }
        } else if (sym.st_shndx == SHN_ABS) {
            // An absolute value does not move with the load address.
            values->address[i] = sym.st_value;
            values->usable[i] = true;
        } else if ((elf.sections[sym.st_shndx].sh_flags & SHF_ALLOC) != 0) {
            // A symbol may sit exactly at the end of its section, as end markers do: in a section
            // of 0x40 bytes, 0x40 is accepted and 0x41 is refused.
            if (sym.st_value > elf.sections[sym.st_shndx].sh_size) {
                return refuse(m->name, -ENOEXEC, "symbol " + name + " lies outside its section");
            }
            values->address[i] =
                reinterpret_cast<uint64_t>(m->memory) + plan.offset[sym.st_shndx] + sym.st_value;
            values->usable[i] = true;
            // These are the names kcore_module_symbol finds. They include globals missing from the
            // export table, which other modules cannot link against.
            if (ELF64_ST_BIND(sym.st_info) == STB_GLOBAL && !name.empty()) {
                m->symbols.push_back({name, reinterpret_cast<const void *>(values->address[i])});
            }
        }
    }
    return {0, "", m};
}

// R_X86_64_64 (S + A), R_X86_64_32S (S + A, sign-extended 32 bits) and
// R_X86_64_PC32 / R_X86_64_PLT32 (S + A - P) [x86-64 psABI §4.4].
load_result apply_relocations(const elf_object &elf, const module_layout &plan, loaded_module *m,
                              const symbol_values &values) {
    for (uint32_t i = 0; i < elf.section_count; ++i) {
        const Elf64_Shdr &s = elf.sections[i];
        // Relocations for sections that are not loaded, such as debug data, have no place in
        // memory to patch.
        if (s.sh_type != SHT_RELA || (elf.sections[s.sh_info].sh_flags & SHF_ALLOC) == 0)
            continue;
        if (elf.sections[s.sh_info].sh_type == SHT_NOBITS) {
            return refuse(
                m->name, -ENOEXEC,
                "relocations against zero-filled section " + section_name(elf, s.sh_info));
        }
        const auto *relocations = reinterpret_cast<const Elf64_Rela *>(elf.bytes + s.sh_offset);
        uint8_t *target = m->memory + plan.offset[s.sh_info];
        for (uint64_t r = 0; r < s.sh_size / sizeof(Elf64_Rela); ++r) {
            const Elf64_Rela &rel = relocations[r];
            uint32_t type = ELF64_R_TYPE(rel.r_info);
            uint64_t index = ELF64_R_SYM(rel.r_info);
            std::string name = symbol_name(elf, elf.symbols[index]);
            // Section symbols usually carry no name, so messages use the name of the section they
            // stand for.
            if (name.empty())
                name = section_name(elf, elf.symbols[index].st_shndx);
            // Must come before the address is used: an unusable symbol's address is still the zero
            // set by resolve_symbols.
            if (!values.usable[index]) {
                return refuse(m->name, -ENOEXEC,
                              "relocation against " + name + ", which is not loaded");
            }
            uint8_t *place = target + rel.r_offset;
            // Unsigned arithmetic wraps modulo 2^64, so a negative addend works: 0x40001000 with
            // addend -4 gives 0x40000ffc.
            uint64_t value = values.address[index] + static_cast<uint64_t>(rel.r_addend);
            if (type == R_X86_64_64) {
                // Copied bytewise because a relocated place need not be aligned for its type.
                std::memcpy(place, &value, sizeof(value));
                continue;
            }
            // Turns the value into a distance from the patched place. A value of 0x40000ffc at
            // place 0x40002000 becomes -0x1004, which fits in 32 signed bits.
            if (type == R_X86_64_PC32 || type == R_X86_64_PLT32)
                value -= reinterpret_cast<uint64_t>(place);
            auto wide = static_cast<int64_t>(value);
            if (type != R_X86_64_32S && type != R_X86_64_PC32 && type != R_X86_64_PLT32) {
                return refuse(m->name, -ENOEXEC,
                              "unsupported relocation type " + std::to_string(type));
            }
            // The processor sign-extends the stored 32 bits, so a value outside this range would
            // come back as another address: 0x7fffffff passes, 0x80000000 does not.
            if (wide < INT32_MIN || wide > INT32_MAX) {
                return refuse(m->name, -ENOEXEC,
                              std::string("relocation ") + relocation_type_name(type) +
                                  " against " + name + " overflows");
            }
            auto narrow = static_cast<int32_t>(wide);
            std::memcpy(place, &narrow, sizeof(narrow));
        }
    }
    return {0, "", m};
}

// A section that is absent is not an error: the result is true with a null table and a count of
// zero. False means that the size is not a whole number of records or that the offset is
// misaligned for T. The table points into the module's memory and is valid until that is unmapped.
template <typename T>
bool section_table(const elf_object &elf, const module_layout &plan, loaded_module *m,
                   const char *name, T **table, uint64_t *count) {
    *table = nullptr;
    *count = 0;
    for (uint32_t i = 0; i < elf.section_count; ++i) {
        if (section_name(elf, i) != name || (elf.sections[i].sh_flags & SHF_ALLOC) == 0)
            continue;
        if (elf.sections[i].sh_size % sizeof(T) != 0 || plan.offset[i] % alignof(T) != 0)
            return false;
        *table = reinterpret_cast<T *>(m->memory + plan.offset[i]);
        *count = elf.sections[i].sh_size / sizeof(T);
    }
    return true;
}

// Runs after relocation, which fills in the name and value pointers of the table. The module is
// not in the loaded list yet, so an owner found here is a service or another module.
load_result collect_exports(const elf_object &elf, const module_layout &plan, loaded_module *m) {
    kernel_symbol *table = nullptr;
    uint64_t count = 0;
    if (!section_table(elf, plan, m, "__ksymtab", &table, &count)) {
        return refuse(m->name, -ENOEXEC, "malformed export table");
    }
    for (uint64_t i = 0; i < count; ++i) {
        std::string name;
        if (!module_string(m, table[i].name, &name) || name.empty()) {
            return refuse(m->name, -ENOEXEC,
                          "export table entry " + std::to_string(i) + " has no name");
        }
        const loaded_module *owner = nullptr;
        // Names are unique across services and loaded modules; otherwise find_export's search
        // order would decide which one a later module gets.
        if (find_export(name, &owner) != nullptr) {
            return refuse(m->name, -ENOEXEC,
                          "exports duplicate symbol " + name + " (owned by " +
                              (owner != nullptr ? owner->name : std::string("kernel")) + ")");
        }
        if (!inside_module(m, table[i].value, 1)) {
            return refuse(m->name, -ENOEXEC, "export " + name + " lies outside the module");
        }
        m->exports.push_back({name, table[i].value});
    }
    return {0, "", m};
}

// Decimal, octal (leading 0) or hexadecimal (leading 0x) with an optional
// sign, the whole text, within int.
int parse_int(const char *text, int *out) {
    // Null arrives here when a parameter was given without "=".
    if (text == nullptr || *text == '\0')
        return -EINVAL;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text, &end, 0);
    // Tested before the range, so "99999999999x" is malformed rather than too large.
    if (end == text || *end != '\0')
        return -EINVAL;
    // long long is wider than int here: 2147483648 converts without ERANGE and is caught by the
    // comparison with INT_MAX.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return -ERANGE;
    *out = static_cast<int>(value);
    return 0;
}

// Writes the values into the module's data before its init runs, so init already sees them. It
// needs relocated records and must come before protect, while all sections are still writable.
load_result set_parameters(const elf_object &elf, const module_layout &plan, loaded_module *m,
                           const std::string &arguments) {
    kernel_param *table = nullptr;
    uint64_t count = 0;
    if (!section_table(elf, plan, m, "__param", &table, &count)) {
        return refuse(m->name, -ENOEXEC, "malformed parameter table");
    }
    // The whole table is checked before the first argument is applied, so a malformed record
    // refuses the module even when no arguments are given. The setter writes an int through arg
    // without a check of its own and relies on this one.
    std::vector<std::string> names(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (!module_string(m, table[i].name, &names[i]) || table[i].mod != m->record ||
            table[i].ops != &param_ops_int || !inside_module(m, table[i].arg, sizeof(int))) {
            return refuse(m->name, -ENOEXEC, "malformed parameter record " + std::to_string(i));
        }
    }
    // There is no quoting, so a value cannot contain a space. Words apply from left to right: "a=1
    // a=2" leaves 2.
    for (const std::string &word : split(arguments, ' ')) {
        // Splits at the first "=", so "a=b=c" sets a to "b=c". Without one, substr takes the whole
        // word as the name.
        size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        uint64_t i = 0;
        while (i < count && names[i] != name)
            ++i;
        // An unknown name is logged and skipped, while a bad value for a known name refuses the
        // module.
        if (i == count) {
            kcore_log_printf(4, "%s: unknown parameter '%s' ignored\n", m->name.c_str(),
                             name.c_str());
            continue;
        }
        // A word without "=" passes null instead of an empty text. The integer setter refuses both
        // with -EINVAL.
        int result = kcore_call(table[i].ops->set,
                                equals == std::string::npos ? nullptr : value.c_str(), &table[i]);
        if (result != 0) {
            return refuse(m->name, result, "'" + value + "' invalid for parameter '" + name + "'");
        }
    }
    return {0, "", m};
}

// The four texts are checked and then thrown away, so that later readers of a site can follow its
// pointers. The sites kept are pointers into the module's memory and die with it.
load_result collect_debug_sites(const elf_object &elf, const module_layout &plan,
                                loaded_module *m) {
    _ddebug *table = nullptr;
    uint64_t count = 0;
    if (!section_table(elf, plan, m, "__dyndbg", &table, &count)) {
        return refuse(m->name, -ENOEXEC, "malformed dynamic debug table");
    }
    for (uint64_t i = 0; i < count; ++i) {
        std::string text;
        if (!module_string(m, table[i].modname, &text) ||
            !module_string(m, table[i].function, &text) ||
            !module_string(m, table[i].filename, &text) ||
            !module_string(m, table[i].format, &text)) {
            return refuse(m->name, -ENOEXEC, "malformed dynamic debug record " + std::to_string(i));
        }
        m->debug_sites.push_back(&table[i]);
    }
    return {0, "", m};
}

// The last step of linking, because relocations and parameter values are written into sections
// that become read-only here. No group ends up both writable and executable.
load_result protect(loaded_module *m, const module_layout &plan) {
    const int modes[section_group_count] = {PROT_READ | PROT_EXEC, PROT_READ,
                                            PROT_READ | PROT_WRITE};
    for (uint32_t g = 0; g < section_group_count; ++g) {
        if (plan.group_size[g] == 0)
            continue;
        // mprotect needs a page-aligned start and works on whole pages, so two groups must not
        // share a page.
        if (mprotect(m->memory + plan.group_start[g], plan.group_size[g], modes[g]) != 0)
            return refuse(m->name, -errno, "cannot protect the module's memory");
    }
    return {0, "", m};
}

// Undoes what kcore_load_image did on registration: it takes the module off the list and drops one
// use per entry of depends. That list must therefore stay unchanged while the module is loaded, or
// the counts go out of balance. The module itself is not freed.
void forget(loaded_module *m) {
    auto &modules = loader().modules;
    for (auto it = modules.begin(); it != modules.end(); ++it) {
        if (*it == m) {
            modules.erase(it);
            // The erase has invalidated the iterator, so the loop must not go on.
            break;
        }
    }
    for (const std::string &d : m->depends) {
        // A dependency may already be gone when kcore_reset has forced modules out.
        if (loaded_module *dep = kcore_find_module(d))
            --dep->users;
    }
}

// What a module still owns after its cleanup (or a failed init): reported,
// then taken back so that the stand-in stays usable.
unload_report take_back(loaded_module *m) {
    // The error field stays zero: leftovers and leaks are reported but do not make an unload fail.
    // Leaked blocks of 24 and 8 bytes give 32 bytes in 2 blocks.
    unload_report report{0, 0, 0, 0};
    report.leftover_objects = kcore_bus_leftovers(m->record) + kcore_crypto_leftovers(m->record) +
                              kcore_class_leftovers(m->record);
    for (auto &[block, size] : kcore_blocks_of(m->name)) {
        report.leaked_bytes += size;
        ++report.leaked_blocks;
        kcore_release(block);
    }
    if (report.leaked_blocks != 0) {
        kcore_log_printf(3, "%s: leaked %" PRIu64 " bytes in %u blocks\n", m->name.c_str(),
                         report.leaked_bytes, report.leaked_blocks);
    }
    return report;
}

}  // namespace

// This is the live list, not a copy, so loading or unloading while iterating over it invalidates
// the iterators.
std::vector<loaded_module *> &kcore_modules() {
    return loader().modules;
}

// Null means that the address belongs to no registered module. A module that is still being linked
// is not found, since kcore_load_image registers it afterwards.
loaded_module *kcore_module_at(const void *address) {
    for (loaded_module *m : loader().modules) {
        if (inside_module(m, address, 1))
            return m;
    }
    return nullptr;
}

namespace {
// Per processor, and plain data: exit handlers that unload modules run after
// the main thread's thread-local objects are destroyed.
struct running_stack {
    // A fixed array needs no destructor, which keeps it usable late in thread exit. An entry is
    // null when the called code lies in no module.
    loaded_module *entries[64];
    size_t depth;
};

running_stack &running() {
    static thread_local running_stack stack;
    return stack;
}
}  // namespace

// Pushes the called code's module and returns the lock and interrupt state at entry. The caller
// must hand that state to kcore_leave_module on the same thread, once per entry and in reverse
// order.
kcore_call_state kcore_enter_module(const void *code) {
    running_stack &r = running();
    // Tested before the store: 64 nested calls fit, and the next one is reported instead of
    // writing past the array.
    if (r.depth == std::size(r.entries))
        kcore_bug("calls into modules nested %zu deep", r.depth);
    r.entries[r.depth++] = kcore_module_at(code);
    return {kcore_locks_held(), kcore_interrupts_enabled()};
}

void kcore_leave_module(const void *code, kcore_call_state entered) {
    running_stack &r = running();
    // Popped before the checks, so the stack no longer counts this call when a mismatch is
    // reported.
    loaded_module *m = r.entries[--r.depth];
    kcore_call_state now{kcore_locks_held(), kcore_interrupts_enabled()};
    const char *owner = m != nullptr ? m->name.c_str() : "kcore";
    if (now.locks_held != entered.locks_held) {
        kcore_bug("%p (%s) returned holding %u locks, entered holding %u", code, owner,
                  now.locks_held, entered.locks_held);
    }
    // The two states differ here, so interrupts that are off now were on at entry.
    if (now.interrupts_enabled != entered.interrupts_enabled) {
        kcore_bug("%p (%s) returned with interrupts %s", code, owner,
                  now.interrupts_enabled ? "on, entered with them off" : "off");
    }
}

loaded_module *kcore_running_module() {
    running_stack &r = running();
    for (size_t i = r.depth; i-- > 0;) {
        if (r.entries[i] != nullptr)
            return r.entries[i];
    }
    return nullptr;
}

// The return address decides when it lies in a module. Otherwise the service was reached through
// other code, and the innermost running module is taken as the caller.
loaded_module *kcore_caller_module(const void *return_address) {
    loaded_module *m = kcore_module_at(return_address);
    return m != nullptr ? m : kcore_running_module();
}

loaded_module *kcore_module_of_record(const module *record) {
    for (loaded_module *m : loader().modules) {
        if (m->record == record)
            return m;
    }
    return nullptr;
}

bool kcore_modules_empty() {
    return loader().modules.empty();
}

loaded_module *kcore_find_module(const std::string &name) {
    for (loaded_module *m : loader().modules) {
        if (m->name == name)
            return m;
    }
    return nullptr;
}

// Gives the first value of a key; kcore_modinfo_all gives every value of a key that occurs more
// than once.
std::string kcore_modinfo(const loaded_module *m, const std::string &key) {
    for (auto &[k, v] : m->modinfo) {
        if (k == key)
            return v;
    }
    return "";
}

std::vector<std::string> kcore_modinfo_all(const loaded_module *m, const std::string &key) {
    std::vector<std::string> out;
    for (auto &[k, v] : m->modinfo) {
        if (k == key)
            out.push_back(v);
    }
    return out;
}

const void *kcore_module_symbol(const loaded_module *m, const std::string &name) {
    for (auto &[n, address] : m->symbols) {
        if (n == name)
            return address;
    }
    return nullptr;
}

// Stores the path without opening it, so a bad path does not show before the next signature check.
void kcore_set_certificate(const std::string &pem_path) {
    loader().certificate = pem_path;
}

load_result kcore_load_file(const std::string &path, const std::string &arguments) {
    std::ifstream in(path, std::ios::binary);
    // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole path becomes
    // the label.
    std::string label = path.substr(path.find_last_of('/') + 1);
    if (!in)
        return refuse(label, -ENOENT, "cannot read " + path);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    return kcore_load_image(bytes, label, arguments);
}

// Links a module without checking a signature, registering it or running its init. On success the
// caller owns the result and must register it or free it with kcore_discard. On failure nothing
// stays mapped.
load_result kcore_link_object(const uint8_t *object, uint64_t size, const std::string &label,
                              const std::string &arguments) {
    elf_object elf;
    file_check check = parse_elf_object(object, size, &elf);
    if (check.error != 0)
        return refuse(label, check.error, check.message);

    std::string name = modinfo_value(elf, "name");
    if (name.empty())
        return refuse(label, -ENOEXEC, "metadata has no name");
    if (std::string magic = modinfo_value(elf, "vermagic"); magic != vermagic) {
        return refuse(name, -ENOEXEC, "version magic '" + magic + "' should be '" + vermagic + "'");
    }
    if (kcore_find_module(name) != nullptr)
        return refuse(name, -EEXIST, "module is already loaded");
    // Dependencies are not loaded on demand. They are checked before memory is mapped, so a
    // refusal up to this point has nothing to undo.
    std::vector<std::string> depends = split(modinfo_value(elf, "depends"), ',');
    for (const std::string &d : depends) {
        if (kcore_find_module(d) == nullptr)
            return refuse(name, -ENOENT, "depends on " + d + ", which is not loaded");
    }

    module_layout plan;
    check = plan_module_layout(elf, &plan);
    if (check.error != 0)
        return refuse(name, check.error, check.message);
    // Below 2 GiB, like the stand-in's own code, so that the kernel code
    // model's 32-bit relocations reach both.
    void *memory = mmap(nullptr, plan.total, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (memory == MAP_FAILED)
        return refuse(name, -ENOMEM, "no memory below 2 GiB for the module");

    auto *m = new loaded_module{};
    m->name = name;
    m->memory = static_cast<uint8_t *>(memory);
    m->memory_size = plan.total;
    m->modinfo = elf.modinfo;
    m->depends = depends;
    for (uint32_t i = 0; i < elf.section_count; ++i) {
        const Elf64_Shdr &s = elf.sections[i];
        // Zero-filled sections need no copy, since fresh anonymous pages are already zero.
        if ((s.sh_flags & SHF_ALLOC) != 0 && s.sh_type != SHT_NOBITS) {
            std::memcpy(m->memory + plan.offset[i], elf.bytes + s.sh_offset, s.sh_size);
        }
        // Points at the loaded copy, so the relocations applied below also fill in the record's
        // init and exit.
        if (section_name(elf, i) == ".this_module")
            m->record = reinterpret_cast<module *>(m->memory + plan.offset[i]);
    }

    std::vector<loaded_module *> used;
    symbol_values values;
    // From here on each step runs if those before it succeeded, and every failure meets at the one
    // kcore_discard below. The order matters: later steps read pointers that relocation writes.
    load_result result = resolve_symbols(elf, plan, m, &used, &values);
    if (result.error == 0)
        result = apply_relocations(elf, plan, m, values);
    // The search for a terminator comes first so that the comparison cannot read past the name
    // array.
    if (result.error == 0 &&
        (std::memchr(m->record->name, '\0', sizeof(m->record->name)) == nullptr ||
         name != m->record->name)) {
        result = refuse(name, -ENOEXEC, "module record names another module");
    }
    if (result.error == 0) {
        // The entries run from what is checked here: the record itself is
        // writable module data.
        m->init = m->record->init;
        m->exit = m->record->exit;
        auto code = static_cast<uint32_t>(section_group::text);
        const uint8_t *text = m->memory + plan.group_start[code];
        // The end is exclusive. A null entry fails as well, so a module must have both an init and
        // an exit.
        auto in_code = [&](const void *entry) {
            auto at = reinterpret_cast<const uint8_t *>(entry);
            return at >= text && at < text + plan.group_size[code];
        };
        if (!in_code(reinterpret_cast<const void *>(m->init)) ||
            !in_code(reinterpret_cast<const void *>(m->exit))) {
            result = refuse(name, -ENOEXEC, "module entries lie outside the module's code");
        }
    }
    if (result.error == 0)
        result = collect_exports(elf, plan, m);
    if (result.error == 0)
        result = set_parameters(elf, plan, m, arguments);
    if (result.error == 0)
        result = collect_debug_sites(elf, plan, m);
    if (result.error == 0)
        result = protect(m, plan);
    if (result.error != 0) {
        kcore_discard(m);
        return result;
    }

    // A module whose exports this one links against must stay loaded as long
    // as this one does, whether or not the metadata names it: its code and
    // data are what the relocations point at.
    for (const loaded_module *owner : used) {
        // A name already listed is not added again, because each entry counts as one use. With "a"
        // in the metadata and symbols taken from a and b, the list becomes a, b.
        bool named = false;
        for (const std::string &d : m->depends)
            named = named || d == owner->name;
        if (!named)
            m->depends.push_back(owner->name);
    }
    return {0, "", m};
}

// Frees the memory and the record of a module. A registered one must go through forget first, or
// the loaded list keeps a dangling pointer.
void kcore_discard(loaded_module *m) {
    unmap(m);
    delete m;
}

// The signature is verified before the object is parsed, so an unsigned or altered file goes no
// further. A linked module is then registered, counted as a user of its dependencies and started.
load_result kcore_load_image(const std::vector<uint8_t> &file, const std::string &label,
                             const std::string &arguments) {
    signature_split halves{};
    file_check check = split_signed_file(file.data(), file.size(), &halves);
    if (check.error == 0)
        check = verify_module_signature(halves, loader().certificate);
    if (check.error != 0)
        return refuse(label, check.error, check.message);

    load_result linked = kcore_link_object(halves.object, halves.object_size, label, arguments);
    if (linked.error != 0)
        return linked;
    loaded_module *m = linked.module;
    // Registered before init runs, so that calls made from init can be traced to this module by
    // address.
    loader().modules.push_back(m);
    // The lookup cannot fail: linking found every listed name among the loaded modules, and
    // nothing has been unloaded since.
    for (const std::string &d : m->depends)
        ++kcore_find_module(d)->users;
    // Only a negative result fails the load.
    int status = kcore_call(m->init);
    // take_back needs the record and the name, and forget needs the dependency list, so both must
    // run before kcore_discard frees them. The result of init becomes the load's error unchanged.
    if (status < 0) {
        kcore_log_printf(3, "%s: init_module failed with error %d\n", m->name.c_str(), status);
        (void)take_back(m);
        forget(m);
        std::string message = "init_module failed with error " + std::to_string(status);
        kcore_discard(m);
        return {status, message, nullptr};
    }
    return {0, "", m};
}

// Runs exit, looks for late writes to freed blocks, takes back what is left and then frees the
// module. The name may be a reference to the module's own name, as kcore_reset passes it, so it
// must not be read after kcore_discard.
unload_report kcore_unload(const std::string &name) {
    loaded_module *m = kcore_find_module(name);
    if (m == nullptr)
        return {-ENOENT, 0, 0, 0};
    // Other modules still point into this one's code or data, so it stays loaded and its exit is
    // not run.
    if (m->users != 0) {
        kcore_log_printf(3, "%s: module is in use\n", name.c_str());
        return {-EBUSY, 0, 0, 0};
    }
    kcore_call(m->exit);
    // Comes after exit so that writes made by the cleanup itself are covered too.
    kcore_check_quarantine();
    unload_report report = take_back(m);
    forget(m);
    kcore_discard(m);
    return report;
}

void kcore_reset() {
    // Users first: a module may hold others.
    for (size_t pass = 0; pass < 64 && !loader().modules.empty(); ++pass) {
        // Going backwards reaches users before what they use, so a plain chain is gone in one
        // pass. Erasing an entry moves just the later ones, which have been visited. The pass
        // limit ends the loop when a use count never drops.
        for (size_t i = loader().modules.size(); i-- > 0;) {
            loaded_module *m = loader().modules[i];
            if (m->users == 0)
                (void)kcore_unload(m->name);
        }
    }
    // Whatever a broken test left holding a module goes anyway.
    while (!loader().modules.empty()) {
        loaded_module *m = loader().modules.back();
        // With the count at zero the unload cannot return -EBUSY, which would keep this loop
        // running for ever.
        m->users = 0;
        (void)kcore_unload(m->name);
    }
    // The subsystems are cleared after the modules, whose exit functions may still call them.
    kcore_bus_reset();
    kcore_class_reset();
    kcore_crypto_reset();
    kcore_net_reset();
    kcore_memory_reset();
    kcore_cpu_reset();
    kcore_log_clear();
}

// ---- Services ----

namespace {

// Reports an out-of-range number as -EINVAL too, and leaves the parameter untouched on any
// failure.
int param_set_int(const char *value, const kernel_param *param) {
    int parsed = 0;
    if (int result = parse_int(value, &parsed); result != 0)
        return -EINVAL;
    *static_cast<int *>(param->arg) = parsed;
    return 0;
}

// Returns the length without the terminator: 42 gives "42", a newline and the result 3.
int param_get_int(char *buffer, const kernel_param *param) {
    return std::snprintf(buffer, 4096, "%d\n", *static_cast<const int *>(param->arg));
}

}  // namespace

// set_parameters compares a record's ops with this object's address, so there must be a single
// instance. The C linkage gives it an unmangled name and makes the const object visible to other
// units.
extern "C" const kernel_param_ops param_ops_int = {0, param_set_int, param_get_int, nullptr};
