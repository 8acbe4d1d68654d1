/*
 * Builds the byte streams that the decoder and objdump are compared on, and turns objdump's
 * listing back into addresses and lengths. random_cases draws prefixes and an opcode, pads them
 * with random bytes and lets the decoder cut the instruction to length; slotted then spaces the
 * results out for objdump_lines. assemble is the other source of code, made from a text file by as
 * and objcopy. The attribute tables must be filled before random_cases runs, since legacy opcodes
 * are picked through them. The work directory must already exist, and its fixed file names are
 * overwritten by each call.
 */
#include "tools/insn_compare/corpus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// A xorshift generator whose output depends only on the starting state. That state must not be
// zero, because the shifts and xors would then yield zero for ever. Adding, removing or reordering
// a draw changes the cases that follow it for the same seed.
struct random_bits {
    uint64_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    uint32_t below(uint32_t n) { return next() % n; }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

const uint8_t segment_prefixes[] = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65};
// Indexed by the same prefix id as the second index of escape_attr_tables, so the order must stay
// none, 66, F3, F2.
const uint8_t mandatory_prefixes[] = {0, 0x66, 0xf3, 0xf2};

// Opcode bytes of one random legacy instruction and the mandatory prefix it
// needs (0 for none); false when the pick is not an instruction to test.
bool pick_legacy(random_bits &rng, bool x86_64, std::vector<uint8_t> *opcode, uint8_t *mandatory) {
    opcode->clear();
    *mandatory = 0;
    uint32_t space = rng.below(4);  // primary, 0F, 0F 38, 0F 3A
    if (space == 0) {
        uint8_t byte = static_cast<uint8_t>(rng.below(256));
        insn_attr_t attr = primary_attr_table[byte];
        // Prefix and escape bytes are not opcodes by themselves. The exception is a REX row in
        // 32-bit mode, where 48 is dec eax rather than a prefix.
        if ((attr & (ATTR_PFX_KIND | ATTR_ESCAPE)) &&
            !((attr & ATTR_PFX_KIND) == PFX_REX && !x86_64))
            return false;
        if (x86_64 && (attr & ATTR_INVALID64))
            return false;
        opcode->push_back(byte);
        return true;
    }
    uint32_t prefix_id = rng.below(4);
    const insn_attr_t *plain = escape_attr_tables[space][0];
    const insn_attr_t *table = escape_attr_tables[space][prefix_id];
    uint8_t byte = static_cast<uint8_t>(rng.below(256));
    insn_attr_t attr = table[byte];
    // A prefix selects another form only where the plain row is marked as having variants;
    // elsewhere the pick would just repeat the plain instruction.
    if (prefix_id != 0 && !(plain[byte] & ATTR_VARIANT))
        return false;
    // Zero stands both for an absent row and for one without operands or marks, so both are passed
    // over. ATTR_VARIANT alone means that only the prefixed forms carry attributes.
    if (attr == 0 || attr == ATTR_VARIANT ||
        (attr & (ATTR_ESCAPE | ATTR_VEX_ONLY | ATTR_EVEX_ONLY)))
        return false;
    // A prefixed row that only repeats the plain one is mostly an encoding
    // the processor rejects (F3 on an MMX instruction); test the real forms.
    insn_attr_t vector_marks = ATTR_VARIANT | ATTR_VEX_OK | ATTR_VEX_ONLY | ATTR_EVEX_ONLY;
    // mark_variants in insn_tables fills such rows by copying the plain one without these four
    // marks, so the mask here has to name the same four.
    if (prefix_id != 0 && attr == (plain[byte] & ~vector_marks))
        return false;
    opcode->push_back(0x0f);
    if (space == 2)
        opcode->push_back(0x38);
    if (space == 3)
        opcode->push_back(0x3a);
    opcode->push_back(byte);
    *mandatory = mandatory_prefixes[prefix_id];
    return true;
}

// A vector prefix (VEX, EVEX or XOP) for a random map and pp.
void pick_vector_prefix(random_bits &rng, bool x86_64, std::vector<uint8_t> *out) {
    uint32_t kind = rng.below(4);
    // R, X and B are stored inverted. In 32-bit mode they stay set, because C4 and 62 are LES and
    // BOUND unless the top two bits of the next byte are both ones.
    uint8_t rxb = x86_64 ? static_cast<uint8_t>(rng.below(8) << 5) : 0xe0;
    // vvvv (inverted) names no register half of the time, as instructions
    // without a second source require.
    uint32_t v = rng.chance(50) ? 15 : x86_64 ? rng.below(16) : 8 + rng.below(8);
    uint8_t vvvv = static_cast<uint8_t>(v << 3);
    uint8_t w = static_cast<uint8_t>(rng.below(2) << 7);
    uint8_t pp = static_cast<uint8_t>(rng.below(4));
    uint8_t l = static_cast<uint8_t>(rng.below(2) << 2);
    if (kind == 0) {
        // In 32-bit mode 0x80 joins the top bit of vvvv (at least 0x40) to make 0xc0, without
        // which C5 would be LDS.
        uint8_t r = x86_64 ? static_cast<uint8_t>(rng.below(2) << 7) : 0x80;
        out->insert(out->end(), {0xc5, static_cast<uint8_t>(r | vvvv | l | pp)});
    } else if (kind == 1) {
        uint8_t map = static_cast<uint8_t>(1 + rng.below(3));
        out->insert(out->end(), {0xc4, static_cast<uint8_t>(rxb | map),
                                 static_cast<uint8_t>(w | vvvv | l | pp)});
    } else if (kind == 2) {
        const uint8_t maps[] = {1, 2, 3, 5, 6};
        uint8_t map = maps[rng.below(5)];
        uint8_t r_prime = x86_64 ? static_cast<uint8_t>(rng.below(2) << 4) : 0x10;
        uint8_t v_prime = x86_64 ? static_cast<uint8_t>(rng.below(2) << 3) : 0x08;
        uint8_t length = static_cast<uint8_t>(rng.below(3) << 5);
        uint8_t broadcast = static_cast<uint8_t>(rng.below(2) << 4);
        uint8_t mask = static_cast<uint8_t>(rng.below(8));
        // The 0x04 in the third byte is a bit that EVEX fixes at one. Bit 7 of the last byte,
        // zeroing, is never set.
        out->insert(out->end(), {0x62, static_cast<uint8_t>(rxb | r_prime | map),
                                 static_cast<uint8_t>(w | vvvv | 0x04 | pp),
                                 static_cast<uint8_t>(length | broadcast | v_prime | mask)});
    } else {
        // XOP maps start at 8; with a smaller value 8F could be read as pop.
        uint8_t map = static_cast<uint8_t>(8 + rng.below(3));
        out->insert(out->end(),
                    {0x8f, static_cast<uint8_t>(rxb | map), static_cast<uint8_t>(w | vvvv | l)});
    }
}

}  // namespace

std::vector<insn_case> random_cases(insn_mode mode, uint32_t count, uint64_t seed) {
    bool x86_64 = mode != INSN_MODE_32;
    random_bits rng{seed * 0x9e3779b97f4a7c15ull + 1};
    std::vector<insn_case> cases;
    while (cases.size() < count) {
        std::vector<uint8_t> bytes, opcode;
        uint8_t mandatory = 0;
        bool vector = rng.chance(35);
        if (rng.chance(20))
            bytes.push_back(segment_prefixes[rng.below(6)]);
        if (rng.chance(15))
            bytes.push_back(0x67);
        if (vector) {
            pick_vector_prefix(rng, x86_64, &bytes);
            // This opcode is not looked up first; the decoder below decides whether the map has
            // it.
            bytes.push_back(static_cast<uint8_t>(rng.below(256)));
        } else {
            if (!pick_legacy(rng, x86_64, &opcode, &mandatory))
                continue;
            if (mandatory == 0 && rng.chance(25))
                bytes.push_back(0x66);
            if (mandatory != 0)
                bytes.push_back(mandatory);
            // REX counts only directly before the opcode, so it goes after the mandatory prefix
            // and before 0F.
            if (x86_64 && rng.chance(40))
                bytes.push_back(static_cast<uint8_t>(0x40 + rng.below(16)));
            bytes.insert(bytes.end(), opcode.begin(), opcode.end());
        }
        // Random filler serves as ModRM, SIB, displacement and immediate; the decoder takes as
        // many bytes as it needs.
        while (bytes.size() < insn_max_length)
            bytes.push_back(static_cast<uint8_t>(rng.below(256)));
        insn record;
        if (run_instruction_decoder(&record, bytes.data(), bytes.size(), mode) != 0)
            continue;
        insn_case c;
        // The case is cut at the decoder's own length. If that is too short, objdump reads on into
        // the slot's NOPs and the lengths differ.
        c.length = record.length;
        for (uint32_t i = 0; i < c.length; i++)
            c.bytes[i] = bytes[i];
        cases.push_back(c);
    }
    return cases;
}

std::vector<uint8_t> slotted(const std::vector<insn_case> &cases) {
    std::vector<uint8_t> out(cases.size() * corpus_slot, 0x90);
    for (size_t i = 0; i < cases.size(); i++)
        for (uint32_t j = 0; j < cases[i].length; j++)
            out[i * corpus_slot + j] = cases[i].bytes[j];
    return out;
}

std::string hex_text(const uint8_t *bytes, uint32_t count) {
    std::string text;
    char hex[4];
    for (uint32_t i = 0; i < count; i++) {
        std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", bytes[i]);
        text += hex;
    }
    return text;
}

namespace {

bool run(const std::string &command, std::string *error) {
    int status = std::system(command.c_str());
    if (status != 0) {
        *error = "'" + command + "' failed";
        return false;
    }
    return true;
}

}  // namespace

std::vector<uint8_t> assemble(insn_mode mode, const std::string &source, const std::string &work,
                              std::string *error) {
    std::string object = work + "/templates.o", raw = work + "/templates.bin";
    std::string flag = mode == INSN_MODE_32 ? "--32" : "--64";
    if (!run("as " + flag + " -o " + object + " " + source, error) ||
        !run("objcopy -O binary -j .text " + object + " " + raw, error))
        return {};
    std::ifstream in(raw, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<objdump_line> objdump_lines(insn_mode mode, const std::vector<uint8_t> &bytes,
                                        const std::string &work, std::string *error) {
    std::string raw = work + "/corpus.bin", listing = work + "/corpus.txt";
    {
        // The inner scope closes the file, so its bytes are flushed before objdump opens it.
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::string machine = mode == INSN_MODE_32 ? "i386" : "i386:x86-64";
    // -z stops objdump from folding runs of zeros into "...", and a width of 16 keeps the longest
    // instruction, 15 bytes, on one line. The length calculation below needs both.
    if (!run("objdump -D -z -b binary -m " + machine + " --insn-width=16 " + raw + " > " + listing,
             error))
        return {};
    std::ifstream in(listing);
    std::vector<objdump_line> lines;
    std::string line;
    while (std::getline(in, line)) {
        // "  1f:\t66 90   \txchg   %ax,%ax"
        size_t colon = line.find(":\t");
        if (colon == std::string::npos)
            continue;
        char *end = nullptr;
        uint64_t address = std::strtoull(line.c_str(), &end, 16);
        // The number must end exactly at the colon, which drops heading lines that merely contain
        // one.
        if (end != line.c_str() + colon)
            continue;
        objdump_line l;
        l.address = address;
        size_t text_at = line.find('\t', colon + 2);
        l.text = text_at == std::string::npos ? "" : line.substr(text_at + 1);
        l.bad = l.text.find("(bad)") != std::string::npos;
        lines.push_back(l);
    }
    for (size_t i = 0; i < lines.size(); i++) {
        // A length is the distance to the next address: lines at 1f and 21 give 2. The last line
        // runs to the end of the input.
        uint64_t next = i + 1 < lines.size() ? lines[i + 1].address : bytes.size();
        lines[i].length = static_cast<uint32_t>(next - lines[i].address);
    }
    return lines;
}
