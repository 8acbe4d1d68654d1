// The decoder on arbitrary bytes: the first input byte picks the mode (bit 0:
// 64-bit), the rest is the instruction buffer, copied to an allocation of
// exactly its size so that AddressSanitizer reports any read past it.
#include <cstdlib>
#include <cstring>

#include "boot/machine/insn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool filled = (fill_attribute_tables(), true);
    (void)filled;
    if (size == 0)
        return 0;
    insn_mode mode = data[0] & 1 ? INSN_MODE_64 : INSN_MODE_32;
    size_t length = size - 1;
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    std::memcpy(buffer, data + 1, length);

    insn record;
    int status = run_instruction_decoder(&record, buffer, length, mode);
    if (status != 0 && status != insn_no_data && status != insn_invalid)
        std::abort();
    if (record.next_byte < buffer || record.next_byte > record.end_kaddr ||
        record.end_kaddr > buffer + length)
        std::abort();
    if (status == 0) {
        if (record.length == 0 || record.length > insn_max_length || record.length > length)
            std::abort();
        // Every byte consumed belongs to exactly one part.
        uint32_t parts = record.prefixes.nbytes + record.rex_prefix.nbytes +
                         record.vex_prefix.nbytes + record.opcode.nbytes + record.modrm.nbytes +
                         record.sib.nbytes + record.displacement.nbytes + record.immediate.nbytes +
                         record.immediate2.nbytes + record.emulate_prefix_size;
        if (parts != record.length || record.kaddr + record.length != record.next_byte)
            std::abort();
        if (record.opnd_bytes != 2 && record.opnd_bytes != 4 && record.opnd_bytes != 8)
            std::abort();
    }
    (void)repeat_prefix_seen(&record);
    (void)modrm_rip_based(&record);
    std::free(buffer);
    return 0;
}
