// insn_compare: the decoder's instruction lengths against binutils' objdump.
//
//   insn_compare TEMPLATES64.s TEMPLATES32.s WORK_DIR [RANDOM_CASES]
//
// For 64-bit and 32-bit code: the assembled templates are walked
// instruction by instruction, and random well-formed instructions (one per
// 32-byte slot) are compared by length. Every disagreement fails, except the
// deliberate differences of `exclusion`, which are counted by reason.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tools/insn_compare/corpus.h"

namespace {

// Index of the first opcode byte: past legacy prefixes and REX.
uint32_t opcode_index(const uint8_t *bytes, uint32_t count, bool x86_64) {
    // For 66 48 0f af in 64-bit code the result is 2. When the bytes are prefixes to the end, the
    // result is count, so callers must check it before indexing.
    uint32_t i = 0;
    while (i < count) {
        uint32_t kind = primary_attr_table[bytes[i]] & ATTR_PFX_KIND;
        // Relies on the legacy prefix kinds being numbered in one run from PFX_OPND to PFX_ADDR,
        // with REX outside it.
        if (kind >= PFX_OPND && kind <= PFX_ADDR)
            i++;
        else
            break;
    }
    if (x86_64 && i < count && (bytes[i] & 0xf0) == 0x40)
        i++;
    return i;
}

// The caller passes the opcode index as end, so a 66 inside the opcode, ModRM or immediate is not
// taken for a prefix.
bool has_opnd_prefix(const uint8_t *bytes, uint32_t end) {
    for (uint32_t i = 0; i < end; i++)
        if (bytes[i] == 0x66)
            return true;
    return false;
}

// Why a difference from objdump is expected, or nullptr when it is not.
const char *exclusion(insn_mode mode, const uint8_t *bytes, uint32_t count,
                      const objdump_line &line) {
    // Tested first, since the line's length means nothing once objdump has given up on the bytes.
    if (line.bad)
        return "objdump rejects the encoding (prints (bad)); it gives no length to compare";
    bool x86_64 = mode != INSN_MODE_32;
    uint32_t op = opcode_index(bytes, count, x86_64);
    // No legacy prefix lies in 40 to 4F, so such a byte just before the opcode can only be the REX
    // that opcode_index skipped.
    if (x86_64 && op > 0 && (bytes[op - 1] & 0xf0) == 0x40 && op < count && bytes[op] == 0x9b)
        return "REX before 9B (fwait): objdump takes 9B as a prefix of the x87 instruction after "
               "it and prints the REX on its own";
    // The tests below read the byte after the opcode, while the 9B test above needs only the
    // opcode itself.
    if (op + 1 >= count)
        return nullptr;
    bool near_branch = bytes[op] == 0xe8 || bytes[op] == 0xe9 ||
                       (bytes[op] == 0x0f && (bytes[op + 1] & 0xf0) == 0x80);
    // For 66 e8 objdump counts 2 + 2 = 4 bytes and the decoder 2 + 4 = 6.
    if (x86_64 && near_branch && has_opnd_prefix(bytes, op))
        return "66 on a near call/jmp/jcc in 64-bit code: objdump reads a 16-bit displacement "
               "(AMD), the decoder forces 64-bit operands (Intel) and reads 32 bits";
    if (bytes[op] == 0x0f && bytes[op + 1] >= 0x20 && bytes[op + 1] <= 0x23 && op + 2 < count &&
        (bytes[op + 2] >> 6) != 3)
        return "mov to/from CR/DR with ModRM.mod != 3: the processor (and objdump) ignore mod, "
               "the decoder reads SIB and displacement by it";
    return nullptr;
}

// Result of one source in one mode. Excluded cases are left out of compared, and a slot that
// objdump has no line for adds to mismatches alone.
struct tally {
    uint32_t compared = 0;
    uint32_t mismatches = 0;
    std::map<std::string, uint32_t> excluded;
};

void compare_one(insn_mode mode, const uint8_t *bytes, uint32_t available, const objdump_line &line,
                 tally *t) {
    insn record;
    int status = run_instruction_decoder(&record, bytes, available, mode);
    // The bytes either side took, for the exclusions and the report.
    uint32_t shown = line.length;
    // The longer of the two lengths is kept, so 6 against 4 shows 6 bytes, capped at what is
    // available. The record is read only when decoding succeeded.
    if (status == 0 && record.length > shown)
        shown = record.length;
    if (shown > available)
        shown = available;
    // Agreement is settled before the exclusions, so an excluded kind of instruction still counts
    // as compared when both lengths match.
    if (status == 0 && record.length == line.length) {
        t->compared++;
        return;
    }
    if (const char *why = exclusion(mode, bytes, shown, line)) {
        if (std::getenv("INSN_COMPARE_VERBOSE"))
            std::printf("excluded %s: %s (%s)\n", mode == INSN_MODE_32 ? "32" : "64",
                        hex_text(bytes, shown).c_str(), line.text.c_str());
        t->excluded[why]++;
        return;
    }
    t->compared++;
    t->mismatches++;
    // Only the first 40 mismatches of a tally are printed; the rest are still counted and still
    // fail the run.
    if (t->mismatches <= 40)
        std::printf("MISMATCH %s: %s: decoder %s %u, objdump %u (%s)\n",
                    mode == INSN_MODE_32 ? "32" : "64", hex_text(bytes, shown).c_str(),
                    status == 0 ? "length" : "status", status == 0 ? record.length : -status,
                    line.length, line.text.c_str());
}

bool compare_templates(insn_mode mode, const std::string &source, const std::string &work,
                       tally *t) {
    std::string error;
    std::vector<uint8_t> code = assemble(mode, source, work, &error);
    if (code.empty()) {
        std::printf("cannot assemble %s: %s\n", source.c_str(), error.c_str());
        return false;
    }
    std::vector<objdump_line> lines = objdump_lines(mode, code, work, &error);
    if (lines.empty()) {
        std::printf("objdump: %s\n", error.c_str());
        return false;
    }
    // The walk follows objdump's addresses and not the decoder's lengths, so one wrong length does
    // not shift the instructions after it. The decoder is offered all the code that remains.
    for (const objdump_line &line : lines)
        compare_one(mode, code.data() + line.address,
                    static_cast<uint32_t>(code.size() - line.address), line, t);
    return true;
}

bool compare_random(insn_mode mode, uint32_t count, const std::string &work, tally *t) {
    std::vector<insn_case> cases = random_cases(mode, count, mode + 1);
    std::vector<uint8_t> code = slotted(cases);
    std::string error;
    std::vector<objdump_line> lines = objdump_lines(mode, code, work, &error);
    if (lines.empty()) {
        std::printf("objdump: %s\n", error.c_str());
        return false;
    }
    // The map points into lines, which must not grow or move while it is in use.
    std::map<uint64_t, const objdump_line *> at;
    for (const objdump_line &line : lines)
        at[line.address] = &line;
    for (size_t i = 0; i < cases.size(); i++) {
        uint64_t address = i * corpus_slot;
        // Only slot starts are looked up, so the lines for the NOP padding are ignored.
        auto it = at.find(address);
        if (it == at.end()) {
            t->mismatches++;
            std::printf("MISMATCH: objdump has no instruction at slot %zu (%s)\n", i,
                        hex_text(cases[i].bytes, cases[i].length).c_str());
            continue;
        }
        // The decoder sees the whole 32-byte slot, with NOPs after the case, as objdump does.
        compare_one(mode, code.data() + address, corpus_slot, *it->second, t);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: insn_compare TEMPLATES64.s TEMPLATES32.s WORK_DIR [CASES]\n");
        return 2;
    }
    uint32_t count = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 0)) : 20000;
    std::string work = argv[3];
    std::system(("mkdir -p " + work).c_str());
    // Both the random cases and the decoder depend on the tables, so they are filled before the
    // first mode runs.
    fill_attribute_tables();
    bool ok = true;
    for (insn_mode mode : {INSN_MODE_64, INSN_MODE_32}) {
        tally templates, random;
        // The call stands to the left of ok, so it runs even after an earlier failure and one run
        // reports both modes and both sources.
        ok = compare_templates(mode, argv[mode == INSN_MODE_64 ? 1 : 2], work, &templates) && ok;
        ok = compare_random(mode, count, work, &random) && ok;
        for (const auto &[name, t] : {std::pair{"templates", &templates}, {"random", &random}}) {
            std::printf("%s-bit %s: %u compared, %u mismatches\n",
                        mode == INSN_MODE_32 ? "32" : "64", name, t->compared, t->mismatches);
            for (const auto &[why, n] : t->excluded)
                std::printf("  excluded %u: %s\n", n, why.c_str());
            ok = ok && t->mismatches == 0;
        }
    }
    std::printf("%s\n", ok ? "lengths agree" : "FAILED");
    return ok ? 0 : 1;
}
