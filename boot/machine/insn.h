// x86 instruction decoder: splits one instruction held in a byte buffer into
// its prefixes, opcode, ModRM, SIB, displacement and immediates, and finds its
// operand size, address size and length. It never interprets what the
// instruction does. The attribute tables that drive it are generated at build
// time from insn_opcode_map.txt (tools/insn_tables) [SDM vol2 App. A].
//
// Pure logic: the same source builds for the host and the image. It reads no
// byte at or beyond `end_kaddr` and writes nothing outside the record.
#pragma once

#include <stddef.h>
#include <stdint.h>

using insn_attr_t = uint32_t;

// One part of an instruction. Multi-byte values are little-endian as in the
// instruction; 1- and 2-byte displacements and immediates are sign-extended.
struct insn_field {
    union {
        int32_t value;
        uint8_t bytes[4];
    };
    uint8_t got;     // 1 once the stage that owns the field has run
    uint8_t nbytes;  // how many bytes the field holds
    uint8_t reserved[2];
};
static_assert(sizeof(insn_field) == 8);

struct insn {
    // Up to 4 distinct legacy prefixes; bytes[3] holds the last one seen and
    // nbytes counts every prefix byte, repeats included.
    insn_field prefixes;
    // REX (nbytes 1), or 0xD5 and the REX2 payload (nbytes 2).
    insn_field rex_prefix;
    // VEX, EVEX or XOP (nbytes 2, 4 or 3); for the 2-byte VEX form bytes[2] is
    // bytes[1] with bit 7 cleared.
    union {
        insn_field vex_prefix;
        insn_field xop_prefix;
    };
    insn_field opcode;  // 1 to 3 bytes, escapes included
    insn_field modrm;
    insn_field sib;
    insn_field displacement;
    union {
        insn_field immediate;
        insn_field immediate1;
        insn_field moffset1;
    };
    // The high half of an 8-byte immediate or offset, a far pointer's
    // selector, or ENTER's second immediate.
    union {
        insn_field immediate2;
        insn_field moffset2;
    };
    int32_t emulate_prefix_size;  // 5 after a hypervisor forced-emulation marker
    insn_attr_t attr;
    uint8_t opnd_bytes;
    uint8_t addr_bytes;
    uint8_t length;
    uint8_t x86_64;
    const uint8_t *kaddr;
    const uint8_t *end_kaddr;  // one past the last byte that may be read
    const uint8_t *next_byte;
};
static_assert(sizeof(insn) == 112);
static_assert(offsetof(insn, vex_prefix) == 16);
static_assert(offsetof(insn, immediate2) == 64);
static_assert(offsetof(insn, emulate_prefix_size) == 72);
static_assert(offsetof(insn, attr) == 76);
static_assert(offsetof(insn, opnd_bytes) == 80);
static_assert(offsetof(insn, x86_64) == 83);
static_assert(offsetof(insn, kaddr) == 88);
static_assert(offsetof(insn, next_byte) == 104);

enum insn_mode : uint32_t {
    INSN_MODE_32 = 0,
    INSN_MODE_64 = 1,
    INSN_MODE_KERN = 2,  // the loader's own code, which is 64-bit
};

constexpr uint32_t insn_max_length = 15;  // the architectural maximum
constexpr int insn_no_data = -61;         // a needed byte lies past the buffer
constexpr int insn_invalid = -22;         // an encoding the tables reject

// The attribute word.
constexpr insn_attr_t ATTR_PFX_KIND = 0x1f;
constexpr insn_attr_t ATTR_ESCAPE_SHIFT = 5;
constexpr insn_attr_t ATTR_ESCAPE = 0x3u << ATTR_ESCAPE_SHIFT;
constexpr insn_attr_t ATTR_GROUP_SHIFT = 7;
constexpr insn_attr_t ATTR_GROUP = 0x1fu << ATTR_GROUP_SHIFT;
constexpr insn_attr_t ATTR_IMM_KIND_SHIFT = 12;
constexpr insn_attr_t ATTR_IMM_KIND = 0x7u << ATTR_IMM_KIND_SHIFT;
constexpr insn_attr_t ATTR_MODRM = 1u << 15;
constexpr insn_attr_t ATTR_FORCE64 = 1u << 16;
constexpr insn_attr_t ATTR_SECOND_IMM = 1u << 17;
constexpr insn_attr_t ATTR_MOFFSET = 1u << 18;
constexpr insn_attr_t ATTR_VARIANT = 1u << 19;
constexpr insn_attr_t ATTR_VEX_OK = 1u << 20;
constexpr insn_attr_t ATTR_VEX_ONLY = 1u << 21;
constexpr insn_attr_t ATTR_EVEX_ONLY = 1u << 22;
// Bits 23-24 carry REX2 information the decoder does not consult; bit 23
// marks opcodes that take no REX2 prefix.
constexpr insn_attr_t ATTR_NO_REX2 = 1u << 23;
constexpr insn_attr_t ATTR_EVEX_SCALABLE = 1u << 25;
constexpr insn_attr_t ATTR_INVALID64 = 1u << 26;

// Prefix kinds (ATTR_PFX_KIND); 1-11 are the legacy prefixes.
enum insn_prefix_kind : uint32_t {
    PFX_OPND = 1,
    PFX_REPE = 2,
    PFX_REPNE = 3,
    PFX_LOCK = 4,
    PFX_CS = 5,
    PFX_DS = 6,
    PFX_ES = 7,
    PFX_FS = 8,
    PFX_GS = 9,
    PFX_SS = 10,
    PFX_ADDR = 11,
    PFX_REX = 12,
    PFX_VEX2 = 13,
    PFX_VEX3 = 14,
    PFX_EVEX = 15,
    PFX_REX2 = 16,
    PFX_XOP = 17,
};

// Immediate kinds (ATTR_IMM_KIND).
enum insn_imm_kind : uint32_t {
    IMM_NONE = 0,
    IMM_BYTE = 1,
    IMM_WORD = 2,
    IMM_DWORD = 3,
    IMM_QWORD = 4,
    IMM_FAR_POINTER = 5,
    IMM_OPERAND_MAX4 = 6,
    IMM_OPERAND = 7,
};

constexpr uint32_t insn_escape_ids = 4;
constexpr uint32_t insn_prefix_ids = 4;
constexpr uint32_t insn_group_ids = 32;
constexpr uint32_t insn_avx_maps = 32;
constexpr uint32_t insn_xop_first_map = 8;
constexpr uint32_t insn_xop_maps = 24;

// The generated tables (insn_tables.cpp in the build tree). The primary table
// is read-only data; the address arrays are zero-filled and set by
// fill_attribute_tables, because the image keeps no absolute addresses in
// its data. An empty slot behaves like a table of zero entries. Hidden, so
// that position-independent code reaches them without a GOT entry.
#define INSN_TABLE extern __attribute__((visibility("hidden")))
INSN_TABLE const insn_attr_t primary_attr_table[256];
INSN_TABLE const insn_attr_t *escape_attr_tables[insn_escape_ids][insn_prefix_ids];
INSN_TABLE const insn_attr_t *group_attr_tables[insn_group_ids][insn_prefix_ids];
INSN_TABLE const insn_attr_t *avx_attr_tables[insn_avx_maps][insn_prefix_ids];
INSN_TABLE const insn_attr_t *xop_attr_tables[insn_xop_maps];

// Stores the addresses of the present tables into the four address arrays.
// Must run before the first decode.
void fill_attribute_tables();

// Clears the record, points it at up to 15 bytes of `buffer` and decodes one
// instruction. 0 when every part was found, -61 when the instruction runs
// past the buffer, -22 for an encoding the tables reject.
[[nodiscard]] int run_instruction_decoder(insn *record, const uint8_t *buffer, size_t length,
                                          insn_mode mode);

// The stages, in order. Each returns 0 at once when its field is already
// decoded and otherwise runs the stage before it first.
[[nodiscard]] int decode_prefixes(insn *record);
[[nodiscard]] int decode_opcode(insn *record);
[[nodiscard]] int decode_modrm(insn *record);
[[nodiscard]] int decode_sib(insn *record);
[[nodiscard]] int decode_displacement(insn *record);
[[nodiscard]] int decode_immediates(insn *record);
[[nodiscard]] int decoded_length(insn *record);

// Whether an F2 or F3 prefix is among the stored legacy prefixes.
[[nodiscard]] bool repeat_prefix_seen(insn *record);
// Whether the ModRM byte names a RIP-relative operand (64-bit code only).
[[nodiscard]] bool modrm_rip_based(insn *record);
