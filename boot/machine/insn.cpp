// The decoding stages. Every read goes through take_bytes or peek_byte, which
// refuse bytes at or beyond end_kaddr, so a short buffer ends the decode
// with insn_no_data instead of a read past it.
#include "boot/machine/insn.h"

namespace {

// Seen for the first time, 66 toggles the operand size and 67 the address size; repeats change
// nothing.
constexpr uint8_t opnd_prefix = 0x66;
constexpr uint8_t addr_prefix = 0x67;

// Compares the distance left instead of forming next_byte + count, so no pointer beyond the
// buffer's end is ever computed. A count equal to the distance is still readable.
bool can_read(const insn *record, uint32_t count) {
    return record->end_kaddr - record->next_byte >= static_cast<ptrdiff_t>(count);
}

// Little-endian value of `count` bytes (1, 2 or 4), consumed; 1- and 2-byte
// values sign-extended.
int32_t take_value(insn *record, uint32_t count) {
    // No bounds check happens here: read_field, its caller, has already asked can_read for the
    // same count.
    const uint8_t *p = record->next_byte;
    record->next_byte += count;
    // The signed casts do the extension: a single F0 becomes -16, and FE FF becomes 0xfffe and
    // then -2.
    switch (count) {
        case 1:
            return static_cast<int8_t>(p[0]);
        case 2:
            return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        default:
            // The bytes are widened to unsigned first, because shifting a byte of 0x80 or more by
            // 24 as a plain int would reach the sign bit.
            return static_cast<int32_t>(
                static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    }
}

// Reads `count` bytes into `field` (which keeps them as nbytes).
[[nodiscard]] bool read_field(insn *record, insn_field *field, uint32_t count) {
    // On a short buffer neither the field nor next_byte changes, so nbytes stays 0 for a part that
    // was not read.
    if (!can_read(record, count))
        return false;
    field->value = take_value(record, count);
    field->nbytes = static_cast<uint8_t>(count);
    return true;
}

// The low five bits of the primary entry; 0 means the byte is no prefix.
uint32_t prefix_kind(uint8_t byte) {
    return primary_attr_table[byte] & ATTR_PFX_KIND;
}

// Relies on the legacy kinds being numbered without gaps from PFX_OPND to PFX_ADDR; REX and the
// vector kinds lie above that range and are left to later steps.
bool is_legacy_prefix(uint8_t byte) {
    uint32_t kind = prefix_kind(byte);
    return kind >= PFX_OPND && kind <= PFX_ADDR;
}

// Group 0 stands for "no group", which the callers test before they use a group table.
uint32_t group_id(insn_attr_t attr) {
    return (attr & ATTR_GROUP) >> ATTR_GROUP_SHIFT;
}
uint32_t escape_id(insn_attr_t attr) {
    return (attr & ATTR_ESCAPE) >> ATTR_ESCAPE_SHIFT;
}
uint32_t imm_kind(insn_attr_t attr) {
    return (attr & ATTR_IMM_KIND) >> ATTR_IMM_KIND_SHIFT;
}

// Tests nbytes and not got, because decode_prefixes sets got even when the instruction has no such
// prefix.
bool has_vector_prefix(const insn *record) {
    return record->vex_prefix.nbytes != 0;
}
// A 3-byte VEX prefix has the same size, so the first byte has to tell the two apart.
bool has_xop_prefix(const insn *record) {
    return record->vex_prefix.nbytes == 3 && record->vex_prefix.bytes[0] == 0x8f;
}
bool has_rex2_prefix(const insn *record) {
    return record->rex_prefix.nbytes == 2;
}

// 0 none, 1 = 66, 2 = F3, 3 = F2: the pp field of a vector prefix, else the
// kind of the last legacy prefix when it is one of those three.
uint32_t last_prefix_id(const insn *record) {
    // pp sits in the low two bits of the second byte of the 2-byte form and of the third byte of
    // the longer ones: C5 F9 gives F9 & 3 = 1, that is 66.
    const insn_field &vex = record->vex_prefix;
    if (vex.nbytes == 2)
        return vex.bytes[1] & 3;
    if (vex.nbytes != 0)
        return vex.bytes[2] & 3;
    // Without legacy prefixes bytes[3] is 0, and the table entry of byte 00 has prefix kind 0, so
    // the result is 0 as well.
    uint32_t kind = prefix_kind(record->prefixes.bytes[3]);
    return kind >= PFX_OPND && kind <= PFX_REPNE ? kind : 0;
}

// Treats an empty slot as a table of zeros, so callers can index without testing the address
// first.
insn_attr_t table_entry(const insn_attr_t *table, uint32_t index) {
    return table ? table[index] : 0;
}

// The entry of an escaped opcode, replaced by its mandatory-prefix form.
insn_attr_t escape_entry(uint32_t escape, uint32_t prefix_id, uint8_t byte) {
    // The plain entry decides whether prefixes matter. Unless it carries ATTR_VARIANT it stays in
    // force, so a 66 that merely sets the operand size does not change the opcode's attributes.
    insn_attr_t attr = table_entry(escape_attr_tables[escape][0], byte);
    if (prefix_id != 0 && (attr & ATTR_VARIANT))
        attr = table_entry(escape_attr_tables[escape][prefix_id], byte);
    return attr;
}

// Forced-emulation markers of Xen and KVM: ud2 followed by "xen" or "kvm".
void skip_emulation_marker(insn *record) {
    constexpr uint32_t marker_length = 5;
    // Runs before any other step, while next_byte still equals kaddr, so the can_read test below
    // covers the bytes read through p.
    const uint8_t *p = record->kaddr;
    if (!can_read(record, marker_length) || p[0] != 0x0f || p[1] != 0x0b)
        return;
    bool xen = p[2] == 'x' && p[3] == 'e' && p[4] == 'n';
    bool kvm = p[2] == 'k' && p[3] == 'v' && p[4] == 'm';
    if (!xen && !kvm)
        return;
    // The marker is stepped over and decoding starts behind it, but decoded_length measures from
    // kaddr and therefore still counts these 5 bytes.
    record->next_byte += marker_length;
    record->emulate_prefix_size = marker_length;
}

// Legacy prefixes: up to 4 distinct bytes stored, repeats only counted, and
// bytes[3] made the last one seen.
int take_legacy_prefixes(insn *record) {
    insn_field &prefixes = record->prefixes;
    uint32_t stored = 0;
    uint8_t last = 0;
    // Ends at the first byte that is not taken as a prefix and leaves it unread but known to be
    // readable; the REX and vector steps depend on that. A buffer made up of prefixes alone ends
    // with insn_no_data.
    for (;;) {
        if (!can_read(record, 1))
            return insn_no_data;
        uint8_t byte = *record->next_byte;
        if (!is_legacy_prefix(byte))
            break;
        bool seen = false;
        for (uint32_t i = 0; i < stored; i++)
            seen = seen || prefixes.bytes[i] == byte;
        if (!seen) {
            if (stored == 4)
                break;  // a fifth distinct prefix is decoded as the opcode
            prefixes.bytes[stored++] = byte;
            // The sizes are toggled with XOR: 4 ^ 6 = 2 for operands, 8 ^ 12 = 4 for addresses in
            // 64-bit code and 4 ^ 6 = 2 elsewhere. The defaults must therefore be in the record
            // before this runs.
            if (byte == opnd_prefix)
                record->opnd_bytes ^= 6;
            else if (byte == addr_prefix)
                record->addr_bytes ^= record->x86_64 ? 12 : 6;
        }
        prefixes.nbytes++;
        last = byte;
        record->next_byte++;
    }
    // Moves the last prefix into slot 3 without losing the one stored there. For 66 F3 2E 3E 66
    // the slots hold 66 F3 2E 3E and the last is 66, so 3E goes to slot 0 and the result is 3E F3
    // 2E 66. With fewer than four stored, slot 3 is empty and simply receives a copy.
    if (prefixes.nbytes != 0 && last != prefixes.bytes[3]) {
        uint8_t old_last = prefixes.bytes[3];
        if (old_last != 0) {
            for (uint32_t i = 0; i < 4; i++)
                if (prefixes.bytes[i] == last)
                    prefixes.bytes[i] = old_last;
        }
        prefixes.bytes[3] = last;
    }
    return 0;
}

// REX or REX2, 64-bit code only. Returns 0, or insn_no_data for a REX2
// prefix without its payload.
int take_rex_prefix(insn *record) {
    insn_field &rex = record->rex_prefix;
    // Needs no can_read: take_legacy_prefixes succeeds only after looking at this very byte.
    uint8_t byte = *record->next_byte;
    if (prefix_kind(byte) == PFX_REX) {
        rex.value = byte;
        rex.nbytes = 1;
        record->next_byte++;
        // Set after the legacy prefixes were handled, so the W bit wins over 66: 66 48 B8 has
        // 8-byte operands.
        if (byte & 0x08)
            record->opnd_bytes = 8;
    } else if (prefix_kind(byte) == PFX_REX2) {
        if (!can_read(record, 2))
            return insn_no_data;
        rex.bytes[0] = byte;
        rex.bytes[1] = record->next_byte[1];
        rex.nbytes = 2;
        record->next_byte += 2;
        if (rex.bytes[1] & 0x08)
            record->opnd_bytes = 8;
    }
    return 0;
}

int take_vector_prefix(insn *record) {
    // Called only when no REX was taken, so next_byte is still the byte the legacy step stopped at
    // and can be read.
    uint32_t kind = prefix_kind(*record->next_byte);
    if (kind != PFX_VEX2 && kind != PFX_VEX3 && kind != PFX_EVEX && kind != PFX_XOP)
        return 0;
    // The second byte is needed to tell a vector prefix from an ordinary opcode with the same
    // first byte.
    if (!can_read(record, 2))
        return insn_no_data;
    const uint8_t *p = record->next_byte;
    // XOP shares 8F with POP Ev (ModRM.reg 0); outside 64-bit code LES, LDS
    // and BOUND take the vector prefixes' bytes when ModRM.mod is not 3.
    if (kind == PFX_XOP && (p[1] & 0x38) == 0)
        return 0;
    if (!record->x86_64 && p[1] < 0xc0)
        return 0;
    insn_field &vex = record->vex_prefix;
    uint32_t count = kind == PFX_EVEX ? 4 : kind == PFX_VEX2 ? 2 : 3;
    // The whole prefix must be present before anything is stored, so a cut-off one leaves
    // vex.nbytes at 0.
    if (!can_read(record, count))
        return insn_no_data;
    for (uint32_t i = 0; i < count; i++)
        vex.bytes[i] = p[i];
    // Gives the 2-byte form a third byte that looks like the longer forms' with W clear: C5 F8
    // stores 78. In the longer forms bit 7 is W, which counts in 64-bit code only.
    if (kind == PFX_VEX2)
        vex.bytes[2] = p[1] & 0x7f;
    else if (record->x86_64 && (p[2] & 0x80))
        record->opnd_bytes = 8;
    vex.nbytes = static_cast<uint8_t>(count);
    record->next_byte += count;
    return 0;
}

// Finds the attributes of an opcode behind a VEX, EVEX or XOP prefix. Whenever it rejects the
// opcode it leaves record->attr at 0.
int vector_opcode_attr(insn *record, uint8_t byte) {
    const insn_field &vex = record->vex_prefix;
    insn_attr_t attr = 0;
    if (has_xop_prefix(record)) {
        uint32_t map = vex.bytes[1] & 0x1f;
        // A map number below 8 leaves attr at 0 and is rejected below. The field is five bits
        // wide, so the largest index is 31 - 8 = 23, the last slot.
        if (map >= insn_xop_first_map)
            attr = table_entry(xop_attr_tables[map - insn_xop_first_map], byte);
        record->attr = attr & ATTR_VEX_OK ? attr : 0;
        return record->attr ? 0 : insn_invalid;
    }
    // The 2-byte form carries no map field and implies map 1, the 0F opcodes. The masks keep the
    // index below insn_avx_maps.
    uint32_t map = vex.nbytes == 2   ? 1
                   : vex.nbytes == 3 ? vex.bytes[1] & 0x1f
                                     : vex.bytes[1] & 0x07;
    uint32_t pp = last_prefix_id(record);
    const insn_attr_t *table = avx_attr_tables[map][0];
    if (!table) {
        record->attr = 0;
        return insn_invalid;
    }
    attr = table[byte];
    // A group opcode keeps its plain entry even with a prefix, because its prefix form depends on
    // ModRM.reg and is picked in decode_modrm. C5 F9 71 D0 takes this way.
    if (pp != 0 && group_id(attr) == 0) {
        table = avx_attr_tables[map][pp];
        if (!table) {
            record->attr = 0;
            return insn_invalid;
        }
        attr = table[byte];
    }
    bool w_clear = vex.nbytes == 2 || !(vex.bytes[2] & 0x80);
    // 62 F4 7D has pp 1 and W clear, so operands shrink to 2 bytes; with FD in place of 7D, W is
    // set and they stay at 8.
    if ((attr & ATTR_EVEX_SCALABLE) && pp == 1 && w_clear)
        record->opnd_bytes = 2;
    // A group opcode without ATTR_VEX_OK passes here, since only its group entry can tell;
    // decode_modrm repeats the test once that entry is known.
    if (((attr & ATTR_EVEX_ONLY) && vex.nbytes < 4) ||
        (!(attr & ATTR_VEX_OK) && group_id(attr) == 0)) {
        record->attr = 0;
        return insn_invalid;
    }
    record->attr = attr;
    return 0;
}

}  // namespace

int decode_prefixes(insn *record) {
    if (record->prefixes.got)
        return 0;
    skip_emulation_marker(record);
    // The order matters: legacy prefixes come first, then REX or REX2, then a vector prefix, and
    // the size changes build on one another in that order.
    int status = take_legacy_prefixes(record);
    if (status != 0)
        return status;
    // Outside 64-bit code the REX bytes 40-4F and D5 are opcodes of their own, so they stay unread
    // for decode_opcode.
    if (record->x86_64) {
        status = take_rex_prefix(record);
        if (status != 0)
            return status;
    }
    // After a REX the bytes C4, C5, 62 and 8F are plain opcodes: 48 C5 C0 decodes as opcode C5
    // with ModRM C0.
    if (record->rex_prefix.nbytes == 0) {
        status = take_vector_prefix(record);
        if (status != 0)
            return status;
    }
    // Marks the stage as done whether or not a prefix was found; nbytes tells which.
    record->rex_prefix.got = 1;
    record->vex_prefix.got = 1;
    if (!has_rex2_prefix(record) && !can_read(record, 1))
        return insn_no_data;
    record->prefixes.got = 1;
    return 0;
}

int decode_opcode(insn *record) {
    if (record->opcode.got)
        return 0;
    int status = decode_prefixes(record);
    if (status != 0)
        return status;
    insn_field &opcode = record->opcode;
    // This check matters after a REX2 prefix, which decode_prefixes lets through without asking
    // for an opcode byte.
    if (!can_read(record, 1))
        return insn_no_data;
    uint8_t byte = *record->next_byte++;
    opcode.bytes[0] = byte;
    opcode.nbytes = 1;

    if (has_vector_prefix(record)) {
        status = vector_opcode_attr(record, byte);
        if (status != 0)
            return status;
    } else if (has_rex2_prefix(record)) {
        // REX2.M0 selects the 0F map; no escape byte follows a REX2 prefix.
        record->attr = record->rex_prefix.bytes[1] & 0x80
                           ? escape_entry(1, last_prefix_id(record), byte)
                           : primary_attr_table[byte];
    } else {
        insn_attr_t attr = primary_attr_table[byte];
        // Dropping the other bits keeps the later stages from reading a ModRM or immediate, so EA
        // in 64-bit code decodes with length 1 and no error.
        if (record->x86_64 && (attr & ATTR_INVALID64))
            attr = ATTR_INVALID64;
        // Follows the escapes byte by byte: for 0F 38 00 the entry of 0F names escape 1, where 38
        // names escape 2, whose entry for 00 ends the loop with three opcode bytes stored.
        while (escape_id(attr) != 0) {
            if (!can_read(record, 1)) {
                record->attr = attr;
                return insn_no_data;
            }
            uint8_t escaped = *record->next_byte++;
            opcode.bytes[opcode.nbytes++] = escaped;
            attr = escape_entry(escape_id(attr), last_prefix_id(record), escaped);
        }
        // Reached without a vector prefix, so an entry that demands one is no valid instruction.
        if (attr & (ATTR_VEX_ONLY | ATTR_EVEX_ONLY)) {
            record->attr = 0;
            return insn_invalid;
        }
        record->attr = attr;
    }
    opcode.got = 1;
    return 0;
}

int decode_modrm(insn *record) {
    if (record->modrm.got)
        return 0;
    int status = decode_opcode(record);
    if (status != 0)
        return status;
    insn_field &modrm = record->modrm;
    // Without ATTR_MODRM the field keeps nbytes 0, which the SIB and displacement stages take as
    // "no memory operand".
    if (record->attr & ATTR_MODRM) {
        if (!read_field(record, &modrm, 1))
            return insn_no_data;
        uint32_t group = group_id(record->attr);
        if (group != 0) {
            uint32_t reg = (modrm.bytes[0] >> 3) & 7;
            uint32_t prefix_id = last_prefix_id(record);
            insn_attr_t entry = table_entry(group_attr_tables[group][0], reg);
            if (prefix_id != 0 && (entry & ATTR_VARIANT))
                entry = table_entry(group_attr_tables[group][prefix_id], reg);
            // The group entry adds to the opcode's own bits. For F6 the opcode gives 0x8300;
            // clearing the group leaves 0x8000, and reg 0 adds 0x9000, a byte immediate, while reg
            // 2 adds 0x8000 and so none.
            record->attr = (record->attr & ~ATTR_GROUP) | entry;
            if (has_vector_prefix(record) && !(record->attr & ATTR_VEX_OK)) {
                record->attr = 0;
                return insn_invalid;
            }
        }
    }
    // Tested after the group merge because the flag may come from the group entry; it also
    // overrides a 66 prefix.
    if (record->x86_64 && (record->attr & ATTR_FORCE64))
        record->opnd_bytes = 8;
    modrm.got = 1;
    return 0;
}

int decode_sib(insn *record) {
    if (record->sib.got)
        return 0;
    int status = decode_modrm(record);
    if (status != 0)
        return status;
    const insn_field &modrm = record->modrm;
    // 16-bit addressing has no SIB byte, so rm 4 means something else there. The && below reads
    // the byte only when mod and rm ask for it.
    if (modrm.nbytes != 0 && record->addr_bytes != 2) {
        uint8_t mod = modrm.bytes[0] >> 6;
        uint8_t rm = modrm.bytes[0] & 7;
        if (mod != 3 && rm == 4 && !read_field(record, &record->sib, 1))
            return insn_no_data;
    }
    record->sib.got = 1;
    return 0;
}

int decode_displacement(insn *record) {
    if (record->displacement.got)
        return 0;
    int status = decode_sib(record);
    if (status != 0)
        return status;
    const insn_field &modrm = record->modrm;
    if (modrm.nbytes != 0) {
        uint8_t mod = modrm.bytes[0] >> 6;
        uint8_t rm = modrm.bytes[0] & 7;
        uint32_t count = 0;
        // A mod of 1 means one byte for every address size. Mod 3 names a register and matches no
        // case, leaving count at 0.
        if (mod == 1) {
            count = 1;
        } else if (record->addr_bytes == 2) {
            if (mod == 2 || (mod == 0 && rm == 6))
                count = 2;
        } else {
            // For 8B 04 25, ModRM 04 has mod 0 and rm 4 and SIB 25 has base 5, so 4 bytes follow;
            // with SIB 24 the base is 4 and none do.
            bool sib_base5 = record->sib.nbytes != 0 && (record->sib.bytes[0] & 7) == 5;
            if (mod == 2 || (mod == 0 && (rm == 5 || sib_base5)))
                count = 4;
        }
        if (count != 0 && !read_field(record, &record->displacement, count))
            return insn_no_data;
    }
    record->displacement.got = 1;
    return 0;
}

namespace {

// Two 4-byte halves: the low one into `low`, the high one into immediate2.
[[nodiscard]] bool read_qword(insn *record, insn_field *low) {
    return read_field(record, low, 4) && read_field(record, &record->immediate2, 4);
}

// The offset's width follows the address size, not the operand size: A0 takes 8 bytes in 64-bit
// code and 4 after a 67 prefix.
int read_moffset(insn *record) {
    bool ok = false;
    switch (record->addr_bytes) {
        case 2:
            ok = read_field(record, &record->moffset1, 2);
            break;
        case 4:
            ok = read_field(record, &record->moffset1, 4);
            break;
        case 8:
            ok = read_qword(record, &record->moffset1);
            break;
    }
    if (!ok)
        return insn_no_data;
    // Set even when the offset fits the first field; nbytes 0 then shows that the second is
    // unused.
    record->moffset2.got = 1;
    return 0;
}

int read_immediate(insn *record, uint32_t kind) {
    insn_field *first = &record->immediate1;
    uint8_t opnd = record->opnd_bytes;
    bool ok = false;
    switch (kind) {
        case IMM_BYTE:
            ok = read_field(record, first, 1);
            break;
        case IMM_WORD:
            ok = read_field(record, first, 2);
            break;
        case IMM_DWORD:
            ok = read_field(record, first, 4);
            break;
        case IMM_QWORD:
            ok = read_qword(record, first);
            break;
        case IMM_FAR_POINTER:
            // An offset of operand size, then the 16-bit selector, zero-extended.
            ok = (opnd == 2 || opnd == 4) && read_field(record, first, opnd) &&
                 read_field(record, &record->immediate2, 2);
            // read_field has sign-extended the selector, so FE FF arrives as -2 and the mask turns
            // it back into 0xfffe.
            if (ok)
                record->immediate2.value &= 0xffff;
            break;
        case IMM_OPERAND_MAX4:
            // Operands of 8 bytes still carry a 4-byte immediate here: 48 C7 C0 is followed by 4
            // bytes, while 48 B8, an IMM_OPERAND case, is followed by 8.
            ok = (opnd == 2 || opnd == 4 || opnd == 8) &&
                 read_field(record, first, opnd == 2 ? 2 : 4);
            break;
        case IMM_OPERAND:
            if (opnd == 8)
                ok = read_qword(record, first);
            else
                ok = (opnd == 2 || opnd == 4) && read_field(record, first, opnd);
            break;
    }
    if (!ok)
        return insn_no_data;
    if (kind == IMM_QWORD || kind == IMM_FAR_POINTER || kind == IMM_OPERAND)
        record->immediate2.got = 1;
    return 0;
}

}  // namespace

int decode_immediates(insn *record) {
    if (record->immediate.got)
        return 0;
    int status = decode_displacement(record);
    if (status != 0)
        return status;
    insn_attr_t attr = record->attr;
    // A memory offset shares its storage with the immediate, so an opcode takes one or the other.
    if (attr & ATTR_MOFFSET) {
        status = read_moffset(record);
    } else if (imm_kind(attr) != IMM_NONE) {
        status = read_immediate(record, imm_kind(attr));
        if (status == 0 && (attr & ATTR_SECOND_IMM)) {
            if (!read_field(record, &record->immediate2, 1))
                return insn_no_data;
            record->immediate2.got = 1;
        }
    }
    if (status != 0)
        return status;
    // Shared through the union with immediate1 and moffset1, so it is set only once the last part
    // has been read.
    record->immediate.got = 1;
    return 0;
}

int decoded_length(insn *record) {
    // Length 0 can stand for "not decoded yet" because a decoded instruction has at least one
    // byte.
    if (record->length != 0)
        return 0;
    int status = decode_immediates(record);
    if (status != 0)
        return status;
    record->length = static_cast<uint8_t>(record->next_byte - record->kaddr);
    return 0;
}

int run_instruction_decoder(insn *record, const uint8_t *buffer, size_t length, insn_mode mode) {
    *record = insn{};
    record->kaddr = buffer;
    record->next_byte = buffer;
    // Capping the end at 15 bytes makes an overlong instruction run out of data even in a larger
    // buffer. The record keeps pointers into the buffer, which must outlive their use.
    record->end_kaddr = buffer + (length < insn_max_length ? length : insn_max_length);
    record->x86_64 = mode == INSN_MODE_64 || mode == INSN_MODE_KERN;
    // The sizes before any prefix; they must be set before the first stage, which toggles them.
    record->opnd_bytes = 4;
    record->addr_bytes = record->x86_64 ? 8 : 4;
    int status = decoded_length(record);
    if (status != 0)
        return status;
    bool complete = record->opcode.got && record->modrm.got && record->sib.got &&
                    record->displacement.got && record->immediate.got;
    return complete ? 0 : insn_invalid;
}

bool repeat_prefix_seen(insn *record) {
    (void)decode_prefixes(record);
    // Stopping at an empty slot loses nothing: with fewer than four stored, slot 3 only repeats
    // one of the earlier ones.
    for (uint8_t byte : record->prefixes.bytes) {
        if (byte == 0)
            break;
        // F2 and F3 differ in bit 0 alone, so one mask covers both.
        if ((byte & 0xfe) == 0xf2)
            return true;
    }
    return false;
}

bool modrm_rip_based(insn *record) {
    if (!record->x86_64 || decode_modrm(record) != 0 || record->modrm.nbytes == 0)
        return false;
    // The mask drops the reg bits and leaves mod 0 with rm 5. The same byte outside 64-bit code is
    // a plain 4-byte address, hence the mode test above.
    return (record->modrm.bytes[0] & 0xc7) == 0x05;
}
