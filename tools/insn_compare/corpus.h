// The instruction corpus that the decoder is compared on: templates
// assembled by binutils' as, and random well-formed byte strings shaped
// from the decoder's own tables. Shared by the differential check against
// objdump and by the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot/machine/insn.h"

struct insn_case {
    uint8_t length = 0;
    uint8_t bytes[insn_max_length] = {};
};

// Random instructions of `mode` that the decoder accepts: legacy, REX,
// escape maps, groups, VEX, EVEX and XOP, with random ModRM, SIB,
// displacement and immediate bytes. Deterministic for a seed.
std::vector<insn_case> random_cases(insn_mode mode, uint32_t count, uint64_t seed);

// Assembles `source` (Intel syntax) with as and returns the bytes of its
// text section, or an empty vector with `error` set.
std::vector<uint8_t> assemble(insn_mode mode, const std::string &source, const std::string &work,
                              std::string *error);

// One line of objdump's disassembly.
struct objdump_line {
    uint64_t address = 0;
    uint32_t length = 0;
    bool bad = false;  // objdump rejects the encoding: "(bad)"
    std::string text;
};

// Disassembles `bytes` with objdump -D -b binary (i386:x86-64 or i386).
std::vector<objdump_line> objdump_lines(insn_mode mode, const std::vector<uint8_t> &bytes,
                                        const std::string &work, std::string *error);

// Each case in a 32-byte slot padded with NOPs, so that objdump falls back
// into step at the next slot whatever it made of the previous one.
constexpr uint32_t corpus_slot = 32;
std::vector<uint8_t> slotted(const std::vector<insn_case> &cases);

std::string hex_text(const uint8_t *bytes, uint32_t count);
