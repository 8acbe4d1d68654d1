/*
 * Checks the instruction decoder against its generated tables and against hand-written byte
 * strings. The table tests compare selected attribute words and which table slots are filled. The
 * decoding tests turn hex text into bytes, run the decoder over a heap copy of exactly that size
 * and compare the size of the parts, the values or the returned status. One shared list of cases
 * serves twice, once whole and once cut by a byte. Two further tests drive single stages on a
 * record set up by hand, and the last goes through the exception context. The attribute tables
 * must be filled before any of this, which the fixture does.
 */
#include "boot/machine/insn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/machine/es_context.h"
#include "boot/machine/exceptions.h"

namespace {

class InsnTest : public ::testing::Test {
protected:
    // The address tables start out zero-filled, so a decode without this call would find them
    // empty. It runs again before each test and stores the same addresses.
    void SetUp() override { fill_attribute_tables(); }
};

// The telling rows of the tables, as the opcode maps give them.
TEST_F(InsnTest, GeneratedTablesHoldTheReferenceRows) {
    // One expected attribute word for the index range first to last, both included.
    struct row {
        const char *what;
        const insn_attr_t *table;
        uint32_t first, last;
        insn_attr_t value;
    };
    const insn_attr_t *esc1 = escape_attr_tables[1][0];
    // The group number is taken from the entry of F6 itself, so the test does not depend on how
    // the generator numbers its groups.
    const insn_attr_t *f6 = group_attr_tables[(primary_attr_table[0xf6] & ATTR_GROUP) >> 7][0];
    // The rows below index through these pointers, so the test has to stop here if one is null.
    ASSERT_NE(esc1, nullptr);
    ASSERT_NE(f6, nullptr);
    // The words combine the ATTR_ bits. 0F 80-8F, for example, has 0x00816000: IMM_OPERAND_MAX4 (6
    // << 12), ATTR_FORCE64 and ATTR_NO_REX2. 8F has 0x00018111: prefix kind 17 (PFX_XOP), group 2,
    // ATTR_MODRM and ATTR_FORCE64.
    const row rows[] = {
        {"00", primary_attr_table, 0x00, 0x00, 0x00008000},
        {"0F", primary_attr_table, 0x0f, 0x0f, 0x00000020},
        {"26", primary_attr_table, 0x26, 0x26, 0x00000007},
        {"40-4F", primary_attr_table, 0x40, 0x4f, 0x0000000c},
        {"50-57", primary_attr_table, 0x50, 0x57, 0x00010000},
        {"62", primary_attr_table, 0x62, 0x62, 0x0000800f},
        {"66", primary_attr_table, 0x66, 0x66, 0x00000001},
        {"68", primary_attr_table, 0x68, 0x68, 0x00006000},
        {"6A", primary_attr_table, 0x6a, 0x6a, 0x00011000},
        {"70", primary_attr_table, 0x70, 0x70, 0x00801000},
        {"80", primary_attr_table, 0x80, 0x80, 0x00009080},
        {"8F", primary_attr_table, 0x8f, 0x8f, 0x00018111},
        {"A0", primary_attr_table, 0xa0, 0xa0, 0x00840000},
        {"B8", primary_attr_table, 0xb8, 0xb8, 0x00007000},
        {"C2", primary_attr_table, 0xc2, 0xc2, 0x00012000},
        {"C3", primary_attr_table, 0xc3, 0xc3, 0x00000000},
        {"C4", primary_attr_table, 0xc4, 0xc4, 0x0000800e},
        {"C5", primary_attr_table, 0xc5, 0xc5, 0x0000800d},
        {"C8", primary_attr_table, 0xc8, 0xc8, 0x00022000},
        {"D4", primary_attr_table, 0xd4, 0xd4, 0x04001000},
        {"D5", primary_attr_table, 0xd5, 0xd5, 0x00001010},
        {"E8", primary_attr_table, 0xe8, 0xe8, 0x00816000},
        {"EA", primary_attr_table, 0xea, 0xea, 0x04805000},
        {"F6", primary_attr_table, 0xf6, 0xf6, 0x00008300},
        {"F6 /0-1", f6, 0, 1, 0x00009000},
        {"F6 /2-7", f6, 2, 7, 0x00008000},
        {"0F 01", esc1, 0x01, 0x01, 0x00008580},
        {"0F 10", esc1, 0x10, 0x10, 0x00188000},
        {"66 0F 10", escape_attr_tables[1][1], 0x10, 0x10, 0x00108000},
        {"0F 38", esc1, 0x38, 0x38, 0x00000040},
        {"0F 3A", esc1, 0x3a, 0x3a, 0x00000060},
        {"0F 80-8F", esc1, 0x80, 0x8f, 0x00816000},
        {"F2 0F 6F", escape_attr_tables[1][3], 0x6f, 0x6f, 0x00508000},
    };
    for (const row &r : rows)
        for (uint32_t i = r.first; i <= r.last; i++)
            EXPECT_EQ(r.table[i], r.value) << r.what << " at " << i;
}

TEST_F(InsnTest, FillsExactlyThePresentSlots) {
    // Escape 0 means "no escape" and must have no tables; the other three must have one for each
    // prefix id.
    for (uint32_t escape = 0; escape < insn_escape_ids; escape++)
        for (uint32_t prefix = 0; prefix < insn_prefix_ids; prefix++)
            EXPECT_EQ(escape_attr_tables[escape][prefix] != nullptr, escape != 0) << escape;
    for (uint32_t map = 0; map < insn_avx_maps; map++) {
        for (uint32_t pp = 0; pp < insn_prefix_ids; pp++) {
            // Map 7 has no table for pp 1, which is what makes C4 E7 79 F8 an invalid encoding in
            // the reject test.
            bool present = (map >= 1 && map <= 6) || (map == 7 && pp != 1);
            EXPECT_EQ(avx_attr_tables[map][pp] != nullptr, present) << map << " " << pp;
            // Maps 1 to 3 are the 0F, 0F 38 and 0F 3A opcodes, so the two arrays must hold the
            // very same addresses, not just equal contents.
            if (map >= 1 && map <= 3)
                EXPECT_EQ(avx_attr_tables[map][pp], escape_attr_tables[map][pp]);
        }
    }
    // Slot 0 stands for map 8, so maps 8 to 10 are present; the message prints the real map
    // number.
    for (uint32_t map = 0; map < insn_xop_maps; map++)
        EXPECT_EQ(xop_attr_tables[map] != nullptr, map <= 2) << map + 8;
    // A group table exists only where some entry carries an attribute.
    for (uint32_t group = 0; group < insn_group_ids; group++) {
        for (uint32_t prefix = 0; prefix < insn_prefix_ids; prefix++) {
            const insn_attr_t *table = group_attr_tables[group][prefix];
            // An absent group table is accepted here; the test asks only that a present one is not
            // all zeros.
            if (!table)
                continue;
            bool any = false;
            for (uint32_t reg = 0; reg < 8; reg++)
                any = any || table[reg] != 0;
            EXPECT_TRUE(any) << group << " " << prefix;
        }
    }
}

// Spaces are skipped and two digits are taken per byte, so a byte below 10 needs its leading zero.
// An empty string gives an empty vector.
std::vector<uint8_t> hex_bytes(const char *text) {
    std::vector<uint8_t> bytes;
    for (const char *p = text; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

// Decodes from a heap buffer of exactly the instruction's bytes, so that
// AddressSanitizer reports any read past them.
int decode(insn *record, const std::vector<uint8_t> &bytes, insn_mode mode) {
    // An empty input still gets a block of one byte, while the length handed to the decoder stays
    // 0, so it may not read even that one.
    uint8_t *copy = new uint8_t[bytes.size() ? bytes.size() : 1];
    for (size_t i = 0; i < bytes.size(); i++)
        copy[i] = bytes[i];
    int status = run_instruction_decoder(record, copy, bytes.size(), mode);
    // The record points into the buffer: clear the pointers with it.
    delete[] copy;
    // Length, sizes and field values stay usable after the return. Tests that look at next_byte
    // set up their own record over a buffer that stays alive.
    record->kaddr = record->end_kaddr = record->next_byte = nullptr;
    return status;
}

// mode, bytes -> length; bytes of prefixes, REX, vector prefix, opcode,
// ModRM, SIB, displacement, immediate, immediate2; operand and address size.
struct decode_case {
    // The columns from prefixes to imm2 are byte counts and add up to length, except in rows with
    // an emulation marker, whose 5 bytes appear in length alone.
    insn_mode mode;
    const char *bytes;
    uint8_t length;
    uint8_t prefixes, rex, vex, opcode, modrm, sib, disp, imm, imm2;
    uint8_t opnd, addr;
};

constexpr insn_mode m32 = INSN_MODE_32;
constexpr insn_mode m64 = INSN_MODE_64;

// Rows are used by two tests, so a new one has to hold exactly one instruction with nothing behind
// it, and its last byte must be one the decoder needs. As an example, 66 48 B8 with 8 bytes has
// one prefix, one REX and one opcode byte; W overrides 66, so the immediate fills both 4-byte
// halves and the length is 1 + 1 + 1 + 8 = 11.
const decode_case cases[] = {
    // mode bytes                            len pfx rex vex op mrm sib dsp imm im2 opnd addr
    {m64, "90", 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 8},
    {m64, "f3 66 f3 90", 4, 3, 0, 0, 1, 0, 0, 0, 0, 0, 2, 8},
    {m64, "48 c7 c0 01 02 03 04", 7, 0, 1, 0, 1, 1, 0, 0, 4, 0, 8, 8},
    {m64, "48 b8 01 02 03 04 05 06 07 08", 10, 0, 1, 0, 1, 0, 0, 0, 4, 4, 8, 8},
    {m64, "66 48 b8 01 02 03 04 05 06 07 08", 11, 1, 1, 0, 1, 0, 0, 0, 4, 4, 8, 8},
    {m64, "66 b8 01 02", 4, 1, 0, 0, 1, 0, 0, 0, 2, 0, 2, 8},
    {m32, "b8 01 02 03 04", 5, 0, 0, 0, 1, 0, 0, 0, 4, 0, 4, 4},
    // F6/F7: only reg 0 and 1 (TEST) take an immediate.
    {m64, "f6 c0 7f", 3, 0, 0, 0, 1, 1, 0, 0, 1, 0, 4, 8},
    {m64, "f6 c8 7f", 3, 0, 0, 0, 1, 1, 0, 0, 1, 0, 4, 8},
    {m64, "f6 d0", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4, 8},
    {m64, "f7 c0 01 02 03 04", 6, 0, 0, 0, 1, 1, 0, 0, 4, 0, 4, 8},
    {m64, "66 f7 c0 01 02", 5, 1, 0, 0, 1, 1, 0, 0, 2, 0, 2, 8},
    {m64, "48 f7 c0 01 02 03 04", 7, 0, 1, 0, 1, 1, 0, 0, 4, 0, 8, 8},
    {m64, "f7 f0", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4, 8},
    // 66 with Iz (push, ALU) and with Iv.
    {m64, "66 68 01 02", 4, 1, 0, 0, 1, 0, 0, 0, 2, 0, 2, 8},
    {m64, "68 01 02 03 04", 5, 0, 0, 0, 1, 0, 0, 0, 4, 0, 4, 8},
    {m64, "6a 80", 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 8},
    {m64, "66 05 01 02", 4, 1, 0, 0, 1, 0, 0, 0, 2, 0, 2, 8},
    {m32, "66 81 c0 01 02", 5, 1, 0, 0, 1, 1, 0, 0, 2, 0, 2, 4},
    // Memory offsets follow the address size.
    {m64, "a0 01 02 03 04 05 06 07 08", 9, 0, 0, 0, 1, 0, 0, 0, 4, 4, 4, 8},
    {m64, "67 a0 01 02 03 04", 6, 1, 0, 0, 1, 0, 0, 0, 4, 0, 4, 4},
    {m32, "a1 01 02 03 04", 5, 0, 0, 0, 1, 0, 0, 0, 4, 0, 4, 4},
    {m32, "67 a3 01 02", 4, 1, 0, 0, 1, 0, 0, 0, 2, 0, 4, 2},
    // 16-bit addressing: no SIB, 2-byte displacements.
    {m32, "67 8b 06 01 02", 5, 1, 0, 0, 1, 1, 0, 2, 0, 0, 4, 2},
    {m32, "67 8b 04", 3, 1, 0, 0, 1, 1, 0, 0, 0, 0, 4, 2},
    {m32, "67 8b 84 01 02", 5, 1, 0, 0, 1, 1, 0, 2, 0, 0, 4, 2},
    {m32, "67 8b 44 01", 4, 1, 0, 0, 1, 1, 0, 1, 0, 0, 4, 2},
    // SIB base 5 with mod 0 has a 4-byte displacement; mod 1 and 2 keep theirs.
    {m64, "8b 04 25 01 02 03 04", 7, 0, 0, 0, 1, 1, 1, 4, 0, 0, 4, 8},
    {m64, "8b 04 24", 3, 0, 0, 0, 1, 1, 1, 0, 0, 0, 4, 8},
    {m64, "8b 44 25 01", 4, 0, 0, 0, 1, 1, 1, 1, 0, 0, 4, 8},
    {m64, "8b 84 25 01 02 03 04", 7, 0, 0, 0, 1, 1, 1, 4, 0, 0, 4, 8},
    {m64, "8b 05 01 02 03 04", 6, 0, 0, 0, 1, 1, 0, 4, 0, 0, 4, 8},
    {m64, "67 8b 05 01 02 03 04", 7, 1, 0, 0, 1, 1, 0, 4, 0, 0, 4, 4},
    {m64, "c7 84 24 01 02 03 04 05 06 07 08", 11, 0, 0, 0, 1, 1, 1, 4, 4, 0, 4, 8},
    // Near branches are 64-bit wide; ENTER; far pointers outside 64-bit code.
    {m64, "e8 01 02 03 04", 5, 0, 0, 0, 1, 0, 0, 0, 4, 0, 8, 8},
    {m64, "ff d0", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 8, 8},
    {m64, "ff f0", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 8, 8},
    {m64, "0f 85 01 02 03 04", 6, 0, 0, 0, 2, 0, 0, 0, 4, 0, 8, 8},
    {m64, "c8 01 02 03", 4, 0, 0, 0, 1, 0, 0, 0, 2, 1, 4, 8},
    {m32, "ea 01 02 03 04 05 06", 7, 0, 0, 0, 1, 0, 0, 0, 4, 2, 4, 4},
    {m32, "66 9a 01 02 05 06", 6, 1, 0, 0, 1, 0, 0, 0, 2, 2, 2, 4},
    {m64, "ea", 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 8},
    {m64, "d4", 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 8},
    {m32, "d4 0a", 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 4},
    // Escapes and mandatory prefixes: the prefix table decides; a prefix that
    // is not mandatory for the opcode keeps its plain form.
    {m64, "66 0f bc c1", 4, 1, 0, 0, 2, 1, 0, 0, 0, 0, 2, 8},
    {m64, "f3 0f 38 00 c1", 5, 1, 0, 0, 3, 1, 0, 0, 0, 0, 4, 8},
    {m64, "0f 38 00 c1", 4, 0, 0, 0, 3, 1, 0, 0, 0, 0, 4, 8},
    {m64, "66 0f 3a 0f c1 08", 6, 1, 0, 0, 3, 1, 0, 0, 1, 0, 2, 8},
    {m64, "66 0f 78 c8 01 02", 6, 1, 0, 0, 2, 1, 0, 0, 1, 1, 2, 8},
    {m64, "0f 78 c0", 3, 0, 0, 0, 2, 1, 0, 0, 0, 0, 4, 8},
    {m64, "0f 73 d0 01", 4, 0, 0, 0, 2, 1, 0, 0, 1, 0, 4, 8},
    {m64, "0f 0f c1 b4", 4, 0, 0, 0, 2, 1, 0, 0, 1, 0, 4, 8},
    {m64, "0f 01 d0", 3, 0, 0, 0, 2, 1, 0, 0, 0, 0, 4, 8},
    // Vector prefixes and maps.
    {m64, "c5 f8 77", 3, 0, 0, 2, 1, 0, 0, 0, 0, 0, 4, 8},
    {m64, "c4 e2 79 00 c1", 5, 0, 0, 3, 1, 1, 0, 0, 0, 0, 4, 8},
    {m64, "c4 e3 f9 00 c1 04", 6, 0, 0, 3, 1, 1, 0, 0, 1, 0, 8, 8},
    {m64, "c4 e3 79 4a c1 30", 6, 0, 0, 3, 1, 1, 0, 0, 1, 0, 4, 8},
    {m64, "c4 e2 78 f3 c8", 5, 0, 0, 3, 1, 1, 0, 0, 0, 0, 4, 8},
    {m64, "c4 e7 7b f8 c0 01 02 03 04", 9, 0, 0, 3, 1, 1, 0, 0, 4, 0, 4, 8},
    {m64, "62 f1 7c 48 10 44 24 01", 8, 0, 0, 4, 1, 1, 1, 1, 0, 0, 4, 8},
    {m64, "62 f3 7d 48 25 c1 0f", 7, 0, 0, 4, 1, 1, 0, 0, 1, 0, 4, 8},
    {m64, "62 f5 7c 48 58 c1", 6, 0, 0, 4, 1, 1, 0, 0, 0, 0, 4, 8},
    {m64, "62 f4 7c 18 00 c1", 6, 0, 0, 4, 1, 1, 0, 0, 0, 0, 4, 8},
    {m64, "62 f4 7c 18 f6 c0 01", 7, 0, 0, 4, 1, 1, 0, 0, 1, 0, 4, 8},
    // Extended legacy forms: 66 (pp 1) without W gives 16-bit operands.
    {m64, "62 f4 7d 18 01 c1", 6, 0, 0, 4, 1, 1, 0, 0, 0, 0, 2, 8},
    {m64, "62 f4 fd 18 01 c1", 6, 0, 0, 4, 1, 1, 0, 0, 0, 0, 8, 8},
    {m64, "62 f4 7d 18 f7 c0 01 02", 8, 0, 0, 4, 1, 1, 0, 0, 2, 0, 2, 8},
    {m64, "8f e8 78 c0 c1 04", 6, 0, 0, 3, 1, 1, 0, 0, 1, 0, 4, 8},
    {m64, "8f ea 78 10 c1 01 02 03 04", 9, 0, 0, 3, 1, 1, 0, 0, 4, 0, 4, 8},
    {m64, "8f c0", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 8, 8},
    {m32, "c5 06", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4, 4},
    {m32, "c5 f8 77", 3, 0, 0, 2, 1, 0, 0, 0, 0, 0, 4, 4},
    {m32, "62 00", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4, 4},
    {m32, "c4 00", 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4, 4},
    // REX2 and a REX that takes the place of a vector prefix.
    {m64, "d5 08 b8 01 02 03 04 05 06 07 08", 11, 0, 2, 0, 1, 0, 0, 0, 4, 4, 8, 8},
    {m64, "d5 80 af c1", 4, 0, 2, 0, 1, 1, 0, 0, 0, 0, 4, 8},
    {m32, "d5 0a", 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 4},
    {m64, "48 c5 c0", 3, 0, 1, 0, 1, 1, 0, 0, 0, 0, 8, 8},
    // The hypervisors' forced-emulation marker.
    {m64, "0f 0b 78 65 6e 0f a2", 7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 4, 8},
    {m64, "0f 0b 6b 76 6d e4 01", 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 8},
    // A fifth distinct legacy prefix is the opcode.
    {m64, "66 67 2e 3e 26", 5, 4, 0, 0, 1, 0, 0, 0, 0, 0, 2, 4},
};

TEST_F(InsnTest, CaseTableDecodesEachPart) {
    for (const decode_case &c : cases) {
        // Puts the mode and the bytes of the current row into any failure message below.
        SCOPED_TRACE(std::string(c.mode == m64 ? "64: " : "32: ") + c.bytes);
        insn record;
        std::vector<uint8_t> bytes = hex_bytes(c.bytes);
        // The counts mean nothing after a failed decode, so this one ends the test, while the
        // comparisons below report and carry on.
        ASSERT_EQ(decode(&record, bytes, c.mode), 0);
        EXPECT_EQ(record.length, c.length);
        EXPECT_EQ(record.prefixes.nbytes, c.prefixes);
        EXPECT_EQ(record.rex_prefix.nbytes, c.rex);
        EXPECT_EQ(record.vex_prefix.nbytes, c.vex);
        EXPECT_EQ(record.opcode.nbytes, c.opcode);
        EXPECT_EQ(record.modrm.nbytes, c.modrm);
        EXPECT_EQ(record.sib.nbytes, c.sib);
        EXPECT_EQ(record.displacement.nbytes, c.disp);
        EXPECT_EQ(record.immediate.nbytes, c.imm);
        EXPECT_EQ(record.immediate2.nbytes, c.imm2);
        EXPECT_EQ(record.opnd_bytes, c.opnd);
        EXPECT_EQ(record.addr_bytes, c.addr);
    }
}

// Every instruction of the table, one byte short, runs out of data: the
// decoder must notice rather than read the missing byte.
TEST_F(InsnTest, EveryCaseTruncatedByOneByteRunsOutOfData) {
    for (const decode_case &c : cases) {
        std::vector<uint8_t> bytes = hex_bytes(c.bytes);
        // Also guards the table itself: with a spare byte behind the instruction, the cut below
        // would remove that byte and the decode would still succeed.
        ASSERT_EQ(bytes.size(), c.length) << c.bytes;
        // A one-byte instruction such as 90 becomes an empty buffer, which must run out of data
        // too.
        bytes.pop_back();
        insn record;
        EXPECT_EQ(decode(&record, bytes, c.mode), insn_no_data)
            << (c.mode == m64 ? "64: " : "32: ") << c.bytes;
    }
}

TEST_F(InsnTest, RejectsAndShortBuffers) {
    struct reject {
        insn_mode mode;
        const char *bytes;
        // A length above 0 cuts the byte string to that size before decoding.
        size_t length;  // 0: all of them
        int status;
    };
    // The three 71 rows show how a group is judged by prefix and reg together. C5 F9 gives pp 1
    // and D0 gives reg 2, which has a vector form; C5 F8 gives pp 0, and C0 gives reg 0, and
    // neither has one. Among the unknown maps, 8F E3 names map 3, below the first XOP map, and 8F
    // EB names map 11, whose slot is empty.
    const reject rejects[] = {
        {m64, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66", 0, insn_no_data},
        // 14 prefixes and a 2-byte instruction exceed 15 bytes.
        {m64, "2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 2e 89 c0", 0, insn_no_data},
        {m64, "90", 0, 0},
        {m64, "", 0, insn_no_data},
        // A vector prefix on an opcode without a vector form.
        {m64, "c5 f8 00 c0", 0, insn_invalid},
        {m64, "c5 f9 71 d0 01", 0, 0},
        {m64, "c5 f8 71 d0 01", 0, insn_invalid},
        {m64, "c5 f9 71 c0 01", 0, insn_invalid},
        // A vector-only opcode without one, an EVEX-only opcode under VEX.
        {m64, "0f 38 f2 c0", 0, insn_invalid},
        {m64, "f2 0f 6f c0", 0, insn_invalid},
        {m64, "c5 fb 6f c0", 0, insn_invalid},
        // Unknown vector and XOP maps, and map 7 with pp 1.
        {m64, "c4 e8 78 00 c0", 0, insn_invalid},
        {m64, "c4 e7 79 f8 c0", 0, insn_invalid},
        {m64, "8f e3 78 00 c0", 0, insn_invalid},
        {m64, "8f eb 78 00 c0", 0, insn_invalid},
        // The buffer length, not the bytes behind it, bounds the decode.
        {m64, "b8 01 02 03 04", 4, insn_no_data},
        {m64, "0f 0b 78 65 6e", 4, 0},
        {m64, "d5", 0, insn_no_data},
        {m64, "62 f1 7c", 0, insn_no_data},
    };
    for (const reject &r : rejects) {
        std::vector<uint8_t> bytes = hex_bytes(r.bytes);
        // Here the vector only ever shrinks, so the missing bytes are really gone from the heap
        // copy and a read of them would be reported.
        if (r.length)
            bytes.resize(r.length);
        insn record;
        EXPECT_EQ(decode(&record, bytes, r.mode), r.status) << r.bytes;
    }
}

TEST_F(InsnTest, EmulationMarkerCountsInTheLength) {
    insn record;
    ASSERT_EQ(decode(&record, hex_bytes("0f 0b 78 65 6e 0f a2"), m64), 0);
    // The marker's own 0F 0B must not show up as the opcode: the bytes stored next are those of
    // the instruction behind it, 0F A2.
    EXPECT_EQ(record.emulate_prefix_size, 5);
    EXPECT_EQ(record.opcode.bytes[0], 0x0f);
    EXPECT_EQ(record.opcode.bytes[1], 0xa2);
    // A marker cut short by the buffer is ud2 itself.
    ASSERT_EQ(decode(&record, hex_bytes("0f 0b 78 65"), m64), 0);
    // With four bytes the marker test fails for lack of a fifth, so 0F 0B is decoded alone and 78
    // 65 stay unread.
    EXPECT_EQ(record.emulate_prefix_size, 0);
    EXPECT_EQ(record.length, 2);
}

TEST_F(InsnTest, LastPrefixIsKeptInTheFourthSlot) {
    // The expected four slots after decoding and the number of prefix bytes, repeats included.
    struct order {
        const char *bytes;
        uint8_t stored[4];
        uint8_t count;
    };
    // In F3 66 F3 the second F3 takes no new slot but raises the count to 3 and, being last, is
    // copied to slot 3. In the third row 66 is repeated after four distinct prefixes, so it trades
    // places with 3E.
    const order orders[] = {
        {"66 f3 90", {0x66, 0xf3, 0, 0xf3}, 2},
        {"f3 66 f3 90", {0xf3, 0x66, 0, 0xf3}, 3},
        {"66 f3 2e 3e 66 90", {0x3e, 0xf3, 0x2e, 0x66}, 5},
        {"2e 90", {0x2e, 0, 0, 0x2e}, 1},
    };
    for (const order &o : orders) {
        insn record;
        ASSERT_EQ(decode(&record, hex_bytes(o.bytes), m64), 0) << o.bytes;
        // Compared as vectors so that a failure prints the four bytes of both sides.
        EXPECT_EQ(std::vector<uint8_t>(record.prefixes.bytes, record.prefixes.bytes + 4),
                  std::vector<uint8_t>(o.stored, o.stored + 4))
            << o.bytes;
        EXPECT_EQ(record.prefixes.nbytes, o.count) << o.bytes;
    }
}

TEST_F(InsnTest, FieldValuesAreSignExtendedLittleEndian) {
    insn record;
    // 66 makes the immediate 2 bytes wide. ModRM 44 has mod 1 and rm 4, so SIB 24 and a one-byte
    // displacement follow: F0 is -16 and FE FF is -2.
    ASSERT_EQ(decode(&record, hex_bytes("66 c7 44 24 f0 fe ff"), m64), 0);
    EXPECT_EQ(record.displacement.value, -16);
    EXPECT_EQ(record.immediate.value, -2);
    ASSERT_EQ(decode(&record, hex_bytes("48 b8 78 56 34 12 f0 de bc 9a"), m64), 0);
    // The half nearer the opcode is the low one. The casts let the fields be compared as bit
    // patterns, since 0x9abcdef0 is negative as an int32_t.
    EXPECT_EQ(static_cast<uint32_t>(record.immediate1.value), 0x12345678u);
    EXPECT_EQ(static_cast<uint32_t>(record.immediate2.value), 0x9abcdef0u);
    // A far pointer's selector is zero-extended.
    ASSERT_EQ(decode(&record, hex_bytes("ea 01 02 03 04 fe ff"), m32), 0);
    // The same two bytes FE FF gave -2 as an immediate above.
    EXPECT_EQ(record.immediate2.value, 0xfffe);
    ASSERT_EQ(decode(&record, hex_bytes("c5 f8 77"), m64), 0);
    // F8 with bit 7 cleared, the copy that a 2-byte VEX prefix leaves in its third slot.
    EXPECT_EQ(record.vex_prefix.bytes[2], 0x78);
    // An opcode invalid in 64-bit code keeps only that mark: no ModRM, no
    // immediate.
    ASSERT_EQ(decode(&record, hex_bytes("ea"), m64), 0);
    EXPECT_EQ(record.attr, ATTR_INVALID64);
}

TEST_F(InsnTest, RepeatPrefixAndRipRelative) {
    // What the two helpers should answer for one instruction; they are asked about a record no
    // stage has run on yet.
    struct probe {
        insn_mode mode;
        const char *bytes;
        bool repeat, rip;
    };
    // 8B 05 appears in both modes because the same ModRM byte is RIP-relative in 64-bit code only.
    // 8B 45 has mod 1, and 90 has no ModRM at all.
    const probe probes[] = {
        {m64, "f3 6c", true, false},
        {m64, "66 6c", false, false},
        {m64, "f2 66 6d", true, false},
        {m64, "8b 05 01 02 03 04", false, true},
        {m32, "8b 05 01 02 03 04", false, false},
        {m64, "8b 45 01", false, false},
        {m64, "90", false, false},
    };
    for (const probe &p : probes) {
        std::vector<uint8_t> bytes = hex_bytes(p.bytes);
        // Set up as run_instruction_decoder would leave it before the first stage, so the helpers
        // have to start the decoding themselves. The vector must stay alive, since the record
        // points into it.
        insn record{};
        record.kaddr = record.next_byte = bytes.data();
        record.end_kaddr = bytes.data() + bytes.size();
        record.x86_64 = p.mode == m64;
        record.opnd_bytes = 4;
        record.addr_bytes = p.mode == m64 ? 8 : 4;
        // This call decodes the prefixes; the next one carries on from there with the opcode and
        // ModRM on the same record.
        EXPECT_EQ(repeat_prefix_seen(&record), p.repeat) << p.bytes;
        EXPECT_EQ(modrm_rip_based(&record), p.rip) << p.bytes;
    }
}

TEST_F(InsnTest, StagesRunTheirPredecessorsOnce) {
    std::vector<uint8_t> bytes = hex_bytes("48 c7 c0 01 02 03 04");
    insn record{};
    record.kaddr = record.next_byte = bytes.data();
    record.end_kaddr = bytes.data() + bytes.size();
    record.x86_64 = 1;
    record.opnd_bytes = 4;
    record.addr_bytes = 8;
    // Asking for ModRM alone must pull in the prefix and opcode stages and stop there, without
    // touching the immediate.
    ASSERT_EQ(decode_modrm(&record), 0);
    EXPECT_TRUE(record.prefixes.got && record.opcode.got && record.modrm.got);
    EXPECT_FALSE(record.immediate.got);
    // REX 48, opcode C7 and ModRM C0 make three bytes consumed.
    EXPECT_EQ(record.next_byte, bytes.data() + 3);
    // Picks up at byte 3 and reads the 4-byte immediate, which brings the length to 7.
    ASSERT_EQ(decoded_length(&record), 0);
    ASSERT_EQ(decode_opcode(&record), 0);  // already done: nothing is read again
    EXPECT_EQ(record.length, 7);
    // Had the opcode stage run a second time, next_byte would have moved past the end of the
    // instruction.
    EXPECT_EQ(record.next_byte, bytes.data() + 7);
}

TEST_F(InsnTest, DecodesTheFaultingInstruction) {
    // in al, dx after the bytes of the instruction: only 15 are taken.
    uint8_t text[32];
    // The filler behind the first byte is made of valid one-byte instructions, so a decoder that
    // ran on would not fail but give a wrong length.
    std::memset(text, 0x90, sizeof text);
    text[0] = 0xec;
    pt_regs regs{};
    // The context knows the instruction by its address alone, so the saved instruction pointer is
    // aimed at this host buffer.
    regs.ip = reinterpret_cast<uint64_t>(text);
    es_em_ctxt ctxt{};
    ctxt.regs = &regs;
    ASSERT_EQ(decode_faulting_instruction(&ctxt), ES_OK);
    // EC has neither ModRM nor immediate, so its length is 1 whatever follows.
    EXPECT_EQ(ctxt.insn.length, 1);
    EXPECT_EQ(ctxt.insn.opcode.bytes[0], 0xec);
    // With 66 throughout, the 15 bytes the decoder may look at are prefixes and no opcode is
    // found; the decoder's error must come back as ES_DECODE_FAILED, although the buffer itself is
    // 32 bytes long.
    std::memset(text, 0x66, sizeof text);
    EXPECT_EQ(decode_faulting_instruction(&ctxt), ES_DECODE_FAILED);
}

}  // namespace
