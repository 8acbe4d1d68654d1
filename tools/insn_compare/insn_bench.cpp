// insn_bench: the decoder's speed on the differential corpus, next to
// objdump's rate on the same bytes. For the record; not a timed test.
//
//   insn_bench [INSTRUCTIONS] [WORK_DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/insn_compare/corpus.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    uint32_t total = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 1000000;
    std::string work = argc > 2 ? argv[2] : "insn_bench_work";
    std::system(("mkdir -p " + work).c_str());
    // This has to come before random_cases, which reads the tables and runs the decoder.
    fill_attribute_tables();

    // The same random 64-bit instructions as the differential check.
    std::vector<insn_case> cases = random_cases(INSN_MODE_64, 20000, INSN_MODE_64 + 1);
    // Instructions are packed back to back without the NOP slots of the comparison. objdump may
    // split them differently, so its count is taken from the listing and not assumed to be 20000.
    std::vector<uint8_t> stream;
    for (const insn_case &c : cases)
        stream.insert(stream.end(), c.bytes, c.bytes + c.length);

    uint64_t length_sum = 0;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < total; i++) {
        // The corpus is walked in a circle: the default million decodes make 50 passes over 20000
        // cases, so caches and branch predictors are warm for most of the run.
        const insn_case &c = cases[i % cases.size()];
        insn record;
        // Printing the sum gives the loop a visible result, and a rejected case would show up as a
        // lower average length.
        if (run_instruction_decoder(&record, c.bytes, c.length, INSN_MODE_64) == 0)
            length_sum += record.length;
    }
    double decoder_seconds = seconds_since(start);
    std::printf("decoder: %u instructions (%.2f bytes each) in %.3f s: %.1f ns per instruction\n",
                total, static_cast<double>(length_sum) / total, decoder_seconds,
                decoder_seconds * 1e9 / total);

    std::string raw = work + "/stream.bin";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char *>(stream.data()),
                  static_cast<std::streamsize>(stream.size()));
    }
    // The clock restarts after the stream is written. The objdump time therefore covers starting
    // the shell and the process, reading the file, disassembling and writing the listing, while
    // the decoder's time is a loop in memory.
    start = std::chrono::steady_clock::now();
    std::string listing = work + "/stream.txt";
    std::string command = "objdump -D -z -b binary -m i386:x86-64 " + raw + " > " + listing;
    if (std::system(command.c_str()) != 0) {
        std::printf("objdump: '%s' failed\n", command.c_str());
        return 1;
    }
    double objdump_seconds = seconds_since(start);
    // Instruction lines ("  1f:\t66 90 \txchg ..."); continuation lines of
    // long instructions carry no text after their bytes.
    uint64_t instructions = 0;
    std::ifstream in(listing);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(":\t");
        if (colon != std::string::npos && line.find('\t', colon + 2) != std::string::npos)
            instructions++;
    }
    std::printf(
        "objdump: %llu instructions of the same %zu bytes in %.3f s: %.1f ns per "
        "instruction (disassembly text included)\n",
        static_cast<unsigned long long>(instructions), stream.size(), objdump_seconds,
        objdump_seconds * 1e9 / static_cast<double>(instructions ? instructions : 1));
    return 0;
}
