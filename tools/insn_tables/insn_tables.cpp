// insn_tables: turns the decoder's opcode-map text into the attribute tables
// (a C++ source for the host and image builds).
//
//   insn_tables MAP.txt OUTPUT.cpp
//
// The format is described at the top of boot/machine/insn_opcode_map.txt.
// Every table is a const array; the address arrays are filled by the
// generated fill_attribute_tables, so the image keeps no data relocations.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "boot/machine/insn.h"

namespace {

enum class table_kind { primary, escape, vector, xop, group };

struct table {
    table_kind kind;
    uint32_t id = 0;      // escape id, vector map, XOP map or group id
    uint32_t prefix = 0;  // last-prefix id (pp)
    std::vector<insn_attr_t> entries;
    std::vector<bool> present;
    std::string name;
};

[[noreturn]] void fail(const std::string &where, const std::string &what) {
    std::fprintf(stderr, "insn_tables: %s: %s\n", where.c_str(), what.c_str());
    std::exit(1);
}

uint32_t parse_prefix(const std::string &text, const std::string &where) {
    if (text == "none")
        return 0;
    if (text == "66")
        return 1;
    if (text == "f3")
        return 2;
    if (text == "f2")
        return 3;
    fail(where, "unknown prefix '" + text + "'");
}

uint32_t parse_number(const std::string &text, int base, const std::string &where) {
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, base);
    } catch (...) {
        used = 0;
    }
    if (used != text.size() || text.empty())
        fail(where, "bad number '" + text + "'");
    return static_cast<uint32_t>(value);
}

// Addressing methods of the opcode maps that mean a ModRM byte.
bool modrm_method(char c) {
    return std::string("CDEGMNPQRSUVW").find(c) != std::string::npos;
}

// The immediate kind an operand names, or 0.
uint32_t immediate_kind(const std::string &operand) {
    static const std::map<std::string, uint32_t> kinds = {
        {"Ib", IMM_BYTE},         {"Jb", IMM_BYTE},         {"Iw", IMM_WORD},
        {"Id", IMM_DWORD},        {"Iq", IMM_QWORD},        {"Ap", IMM_FAR_POINTER},
        {"Iz", IMM_OPERAND_MAX4}, {"Jz", IMM_OPERAND_MAX4}, {"Iv", IMM_OPERAND},
    };
    auto it = kinds.find(operand);
    if (it != kinds.end())
        return it->second;
    if (operand[0] == 'L')  // an is4 register in imm8[7:4]
        return IMM_BYTE;
    return 0;
}

insn_attr_t operand_attr(const std::string &operands, const std::string &where) {
    insn_attr_t attr = 0;
    uint32_t immediates = 0;
    std::stringstream list(operands);
    std::string operand;
    while (std::getline(list, operand, ',')) {
        if (operand.empty())
            fail(where, "empty operand");
        // Registers (AL, CL, DX, ES, rAX, eAX, rZ, 1) are all capitals or start
        // in lower case or a digit; an addressing method is one capital letter
        // followed by lower-case type letters.
        char method = operand[0];
        bool is_method = method >= 'A' && method <= 'Z' &&
                         (operand.size() == 1 || (operand[1] >= 'a' && operand[1] <= 'z'));
        if (!is_method)
            continue;
        if (method == 'O') {
            attr |= ATTR_MOFFSET;
            continue;
        }
        if (uint32_t kind = immediate_kind(operand)) {
            if (immediates == 0)
                attr |= kind << ATTR_IMM_KIND_SHIFT;
            else if (immediates == 1 && kind == IMM_BYTE)
                attr |= ATTR_SECOND_IMM;
            else
                fail(where, "a second immediate must be one byte");
            immediates++;
            continue;
        }
        if (method == 'I' || method == 'J' || method == 'A')
            fail(where, "unknown immediate '" + operand + "'");
        if (modrm_method(method))
            attr |= ATTR_MODRM;
        else if (std::string("BHXYF").find(method) == std::string::npos)
            fail(where, "unknown operand '" + operand + "'");
    }
    return attr;
}

insn_attr_t mark_attr(const std::string &mark, const std::string &where) {
    auto value_of = [&](const char *key, uint32_t limit) -> uint32_t {
        uint32_t value = parse_number(mark.substr(std::string(key).size()), 10, where);
        if (value == 0 || value > limit)
            fail(where, "'" + mark + "' out of range");
        return value;
    };
    if (mark == "d64" || mark == "f64")
        return ATTR_FORCE64;
    if (mark == "i64")
        return ATTR_INVALID64;
    if (mark == "vex")
        return ATTR_VEX_OK;
    if (mark == "vexonly")
        return ATTR_VEX_OK | ATTR_VEX_ONLY;
    if (mark == "evexonly")
        return ATTR_VEX_OK | ATTR_EVEX_ONLY;
    if (mark == "scalable")
        return ATTR_EVEX_SCALABLE;
    if (mark == "norex2")
        return ATTR_NO_REX2;
    if (mark == "modrm")
        return ATTR_MODRM;
    if (mark.rfind("prefix=", 0) == 0)
        return value_of("prefix=", PFX_XOP);
    if (mark.rfind("escape=", 0) == 0)
        return value_of("escape=", 3) << ATTR_ESCAPE_SHIFT;
    if (mark.rfind("group=", 0) == 0)
        return value_of("group=", insn_group_ids - 1) << ATTR_GROUP_SHIFT;
    fail(where, "unknown mark '" + mark + "'");
}

table new_table(table_kind kind, uint32_t id, uint32_t prefix, const std::string &name) {
    table t{kind, id, prefix, {}, {}, name};
    size_t size = kind == table_kind::group ? 8 : 256;
    t.entries.assign(size, 0);
    t.present.assign(size, false);
    return t;
}

table parse_header(const std::string &line, const std::string &where) {
    std::stringstream words(line.substr(1, line.size() - 2));
    std::string kind, a, b;
    words >> kind >> a >> b;
    const char *prefix_names[] = {"none", "66", "f3", "f2"};
    if (kind == "primary")
        return new_table(table_kind::primary, 0, 0, "primary_attr_table");
    if (kind == "escape" || kind == "vector" || kind == "group") {
        uint32_t id = parse_number(a, 10, where);
        uint32_t prefix = parse_prefix(b, where);
        table_kind k = kind == "escape"   ? table_kind::escape
                       : kind == "vector" ? table_kind::vector
                                          : table_kind::group;
        if ((k == table_kind::escape && (id < 1 || id > 3)) ||
            (k == table_kind::vector && (id < 4 || id >= insn_avx_maps)) ||
            (k == table_kind::group && (id < 1 || id >= insn_group_ids)))
            fail(where, "table id out of range");
        return new_table(k, id, prefix, kind + "_" + a + "_" + prefix_names[prefix]);
    }
    if (kind == "xop") {
        uint32_t id = parse_number(a, 10, where);
        if (id < insn_xop_first_map || id >= insn_xop_first_map + insn_xop_maps)
            fail(where, "XOP map out of range");
        return new_table(table_kind::xop, id, 0, "xop_" + a);
    }
    fail(where, "unknown table '" + kind + "'");
}

void parse_row(table &t, const std::string &line, const std::string &where) {
    std::string body = line, marks;
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        body = line.substr(0, colon);
        marks = line.substr(colon + 1);
    }
    std::stringstream words(body);
    std::string range, mnemonic, operands, extra;
    words >> range >> mnemonic >> operands >> extra;
    if (range.empty() || mnemonic.empty() || !extra.empty())
        fail(where, "a row is OPCODE[-OPCODE] mnemonic [operands] [: marks]");
    int base = t.kind == table_kind::group ? 10 : 16;
    size_t dash = range.find('-');
    uint32_t first = parse_number(range.substr(0, dash), base, where);
    uint32_t last =
        dash == std::string::npos ? first : parse_number(range.substr(dash + 1), base, where);
    if (last < first || last >= t.entries.size())
        fail(where, "opcode out of range");
    insn_attr_t attr = operands.empty() ? 0 : operand_attr(operands, where);
    std::stringstream mark_words(marks);
    std::string mark;
    while (mark_words >> mark)
        attr |= mark_attr(mark, where);
    for (uint32_t op = first; op <= last; op++) {
        if (t.present[op])
            fail(where, "opcode given twice");
        t.present[op] = true;
        t.entries[op] = attr;
    }
}

std::vector<table> parse_map(const char *path) {
    std::ifstream in(path);
    if (!in)
        fail(path, "cannot read");
    std::vector<table> tables;
    std::string line;
    for (uint32_t number = 1; std::getline(in, line); number++) {
        std::string where = std::string(path) + ":" + std::to_string(number);
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                fail(where, "unclosed table header");
            table t = parse_header(line, where);
            for (const table &other : tables)
                if (other.name == t.name)
                    fail(where, "table given twice");
            tables.push_back(t);
        } else {
            if (tables.empty())
                fail(where, "row before the first table");
            parse_row(tables.back(), line, where);
        }
    }
    return tables;
}

table *find(std::vector<table> &tables, table_kind kind, uint32_t id, uint32_t prefix) {
    for (table &t : tables)
        if (t.kind == kind && t.id == id && t.prefix == prefix)
            return &t;
    return nullptr;
}

// An unprefixed escape or group row is marked as having variants when a
// prefixed table of the same escape or group has a row for it. A group
// whose only rows are prefixed gets an unprefixed table carrying the marks.
void mark_variants(std::vector<table> &tables) {
    for (table_kind kind : {table_kind::escape, table_kind::group}) {
        for (uint32_t id = 1; id < insn_group_ids; id++) {
            for (uint32_t prefix = 1; prefix < insn_prefix_ids; prefix++) {
                table *prefixed = find(tables, kind, id, prefix);
                if (!prefixed)
                    continue;
                table *plain = find(tables, kind, id, 0);
                if (!plain) {
                    tables.push_back(
                        new_table(kind, id, 0, "group_" + std::to_string(id) + "_none"));
                    plain = &tables.back();
                    prefixed = find(tables, kind, id, prefix);
                }
                for (size_t op = 0; op < prefixed->entries.size(); op++)
                    if (prefixed->present[op])
                        plain->entries[op] |= ATTR_VARIANT;
            }
        }
    }
    // Under a prefix that is not one of its mandatory ones, a legacy-encoded
    // opcode keeps its plain meaning (66 0F BC is a 16-bit BSF): those rows of
    // the escape prefix tables repeat the plain row, without its vector marks,
    // since a vector prefix's pp always selects its own form.
    for (uint32_t id = 1; id <= 3; id++) {
        table *plain = find(tables, table_kind::escape, id, 0);
        for (uint32_t prefix = 1; plain && prefix < insn_prefix_ids; prefix++) {
            table *prefixed = find(tables, table_kind::escape, id, prefix);
            for (size_t op = 0; prefixed && op < prefixed->entries.size(); op++)
                if ((plain->entries[op] & ATTR_VARIANT) && !prefixed->present[op])
                    prefixed->entries[op] = plain->entries[op] & ~(ATTR_VARIANT | ATTR_VEX_OK |
                                                                   ATTR_VEX_ONLY | ATTR_EVEX_ONLY);
        }
    }
}

bool empty_group(const table &t) {
    if (t.kind != table_kind::group)
        return false;
    for (insn_attr_t e : t.entries)
        if (e)
            return false;
    return true;
}

void write_array(std::ostream &out, const table &t, bool external) {
    out << (external ? "extern const insn_attr_t " : "const insn_attr_t ") << t.name << "["
        << t.entries.size() << "] = {";
    for (size_t i = 0; i < t.entries.size(); i++) {
        if (i % 8 == 0)
            out << "\n   ";
        char hex[16];
        std::snprintf(hex, sizeof hex, " 0x%08x,", t.entries[i]);
        out << hex;
    }
    out << "\n};\n\n";
}

void write_source(const char *path, std::vector<table> &tables) {
    std::ofstream out(path);
    if (!out)
        fail(path, "cannot write");
    out << "// Generated by tools/insn_tables from boot/machine/insn_opcode_map.txt.\n"
           "// Do not edit.\n"
           "#include \"boot/machine/insn.h\"\n\n";
    const table *primary = find(tables, table_kind::primary, 0, 0);
    if (!primary)
        fail(path, "the map has no [primary] table");
    write_array(out, *primary, true);
    out << "namespace {\n\n";
    for (const table &t : tables)
        if (t.kind != table_kind::primary && !empty_group(t))
            write_array(out, t, false);
    out << "} // namespace\n\n"
           "const insn_attr_t *escape_attr_tables[insn_escape_ids][insn_prefix_ids];\n"
           "const insn_attr_t *group_attr_tables[insn_group_ids][insn_prefix_ids];\n"
           "const insn_attr_t *avx_attr_tables[insn_avx_maps][insn_prefix_ids];\n"
           "const insn_attr_t *xop_attr_tables[insn_xop_maps];\n\n"
           "void fill_attribute_tables() {\n";
    for (const table &t : tables) {
        std::string slot = "[" + std::to_string(t.id) + "][" + std::to_string(t.prefix) + "]";
        switch (t.kind) {
            case table_kind::primary:
                break;
            case table_kind::escape:
                // Vector maps 1-3 are the 0F, 0F 38 and 0F 3A tables themselves.
                out << "  escape_attr_tables" << slot << " = " << t.name << ";\n";
                out << "  avx_attr_tables" << slot << " = " << t.name << ";\n";
                break;
            case table_kind::vector:
                out << "  avx_attr_tables" << slot << " = " << t.name << ";\n";
                break;
            case table_kind::xop:
                out << "  xop_attr_tables[" << t.id - insn_xop_first_map << "] = " << t.name
                    << ";\n";
                break;
            case table_kind::group:
                if (!empty_group(t))
                    out << "  group_attr_tables" << slot << " = " << t.name << ";\n";
                break;
        }
    }
    out << "}\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: insn_tables MAP.txt OUTPUT.cpp\n");
        return 2;
    }
    std::vector<table> tables = parse_map(argv[1]);
    mark_variants(tables);
    write_source(argv[2], tables);
    return 0;
}
