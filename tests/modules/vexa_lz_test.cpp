// The stand-in vexa codec on the host.
#include "tests/modules/vexa_lz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the codec on the host, without loading any module. The tests cover round trips with limits
// on the packed size, independence from old work area contents, output that does not fit, and
// malformed streams. pack compresses into a buffer with slack and checks for success, so the tests
// that use it can go straight to the packed bytes. Where bounds matter, buffers are filled with
// 0xee so that a byte written past the stated room shows up.
constexpr size_t work_size = 61440;

std::vector<u8> pseudo_random(size_t n, uint32_t seed) {
    std::vector<u8> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps by definition, so a given seed yields the same bytes on every
        // run.
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<u8>(seed >> 16);
    }
    return out;
}

std::vector<u8> pack(const std::vector<u8> &input, std::vector<u8> &work) {
    // Covers input without repeats, which costs the 4-byte header plus one token per 128 bytes:
    // 5000 literals need 5000 + 40 + 4 = 5044 bytes, and the buffer has 5000 + 78 + 16 = 5094.
    std::vector<u8> out(input.size() + input.size() / 64 + 16);
    auto length = static_cast<unsigned int>(out.size());
    EXPECT_EQ(vexa_lz_compress(input.data(), static_cast<unsigned int>(input.size()), out.data(),
                               &length, work.data(), work.size()),
              0);
    out.resize(length);
    return out;
}

TEST(vexa_lz, RoundTripsAndFindsRepeats) {
    std::string text = "the quick brown fox jumps over the lazy dog; the quick brown fox again";
    struct Case {
        const char *what;
        std::vector<u8> input;
        size_t at_most;  // compressed size bound for data with repeats
    };
    // The small bounds are exact: an empty input is the header alone, one byte takes 4 + 1 + 1 =
    // 6, and 128 literals fit one token, giving 4 + 1 + 128 = 133. For 5000 equal bytes, one
    // literal and 39 overlapping matches of up to 131 bytes take 4 + 2 + 117 = 123, well under
    // 200.
    const Case cases[] = {
        {"empty", {}, 4},
        {"one byte", {0x41}, 6},
        {"three bytes", {1, 2, 3}, 8},
        {"text", std::vector<u8>(text.begin(), text.end()), text.size() + 5},
        {"one byte repeated", std::vector<u8>(5000, 'a'), 200},
        {"random", pseudo_random(5000, 7), 5000 + 5000 / 128 + 5},
        {"exactly 128 literals", pseudo_random(128, 9), 133},
        {"repeat beyond the window",
         [] {
             std::vector<u8> v = pseudo_random(70000, 3);
             v.insert(v.end(), v.begin(), v.begin() + 3000);
             return v;
         }(),
         80000},
    };
    for (const Case &c : cases) {
        std::vector<u8> work(work_size, 0xa5);
        std::vector<u8> packed = pack(c.input, work);
        EXPECT_LE(packed.size(), c.at_most) << c.what;
        std::vector<u8> unpacked(c.input.size());
        auto length = static_cast<unsigned int>(unpacked.size());
        ASSERT_EQ(vexa_lz_decompress(packed.data(), static_cast<unsigned int>(packed.size()),
                                     unpacked.data(), &length),
                  0)
            << c.what;
        EXPECT_EQ(length, c.input.size()) << c.what;
        EXPECT_EQ(unpacked, c.input) << c.what;
    }
}

// The work area's old contents never leak into the result: the table is
// rebuilt over the whole area each time.
TEST(vexa_lz, OutputDoesNotDependOnTheWorkAreaContents) {
    std::vector<u8> input = pseudo_random(3000, 5);
    input.insert(input.end(), input.begin(), input.begin() + 2000);
    std::vector<u8> zeros(work_size, 0), ones(work_size, 0xff),
        noise = pseudo_random(work_size, 11);
    std::vector<u8> reference = pack(input, zeros);
    EXPECT_EQ(pack(input, ones), reference);
    EXPECT_EQ(pack(input, noise), reference);
    // Literals alone always expand the input, so a smaller result proves that matches were emitted
    // and the table was really used.
    EXPECT_LT(reference.size(), input.size());
}

TEST(vexa_lz, OutputThatDoesNotFitGivesEnospc) {
    std::vector<u8> work(work_size);
    std::vector<u8> input = pseudo_random(1000, 1);
    std::vector<u8> packed = pack(input, work);
    // Rooms 0 and 3 run out inside the header, 4 at the first token, and the last room lacks only
    // the final byte.
    for (size_t room : {size_t{0}, size_t{3}, size_t{4}, packed.size() / 2, packed.size() - 1}) {
        std::vector<u8> out(room + 1, 0xee);
        auto length = static_cast<unsigned int>(room);
        EXPECT_EQ(
            vexa_lz_compress(input.data(), 1000, out.data(), &length, work.data(), work.size()),
            -ENOSPC)
            << room;
        EXPECT_EQ(out[room], 0xee) << "wrote past the room of " << room;
    }
    // The header declares 1000 bytes, so a room of 999 is refused before any output is written.
    for (size_t room : {size_t{0}, input.size() - 1}) {
        std::vector<u8> out(room + 1, 0xee);
        auto length = static_cast<unsigned int>(room);
        EXPECT_EQ(vexa_lz_decompress(packed.data(), static_cast<unsigned int>(packed.size()),
                                     out.data(), &length),
                  -ENOSPC);
        EXPECT_EQ(out[room], 0xee);
    }
}

TEST(vexa_lz, MalformedInputGivesEinval) {
    struct Case {
        const char *what;
        std::vector<u8> input;
    };
    // Apart from the header cases, each stream breaks one rule. With distance zero, 1 literal plus
    // a match of 4 equals the declared 5, so only the distance is wrong; in the match past the
    // header's length, 3 bytes remain but the shortest match is 4.
    const Case cases[] = {
        {"no header", {}},
        {"short header", {1, 0, 0}},
        {"literal run past the end", {3, 0, 0, 0, 0x02, 'a', 'b'}},
        {"match without distance", {8, 0, 0, 0, 0x00, 'a', 0x80, 1}},
        {"distance zero", {5, 0, 0, 0, 0x00, 'a', 0x80, 0, 0}},
        {"distance before the start", {6, 0, 0, 0, 0x00, 'a', 0x80, 2, 0}},
        {"more than the header says", {1, 0, 0, 0, 0x01, 'a', 'b'}},
        {"match past the header's length", {4, 0, 0, 0, 0x00, 'a', 0x80, 1, 0}},
        {"less than the header says", {3, 0, 0, 0, 0x01, 'a', 'b'}},
        {"header only, length not 0", {1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // Larger than any length declared above, so -ENOSPC cannot hide the expected -EINVAL.
        std::vector<u8> out(64, 0xee);
        auto length = static_cast<unsigned int>(out.size());
        EXPECT_EQ(vexa_lz_decompress(c.input.data(), static_cast<unsigned int>(c.input.size()),
                                     out.data(), &length),
                  -EINVAL)
            << c.what;
        EXPECT_EQ(length, out.size()) << c.what;
    }
}

}  // namespace
