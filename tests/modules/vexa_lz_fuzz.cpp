// Fuzzes the stand-in vexa decompressor: any input either decodes within the
// room given or fails with -EINVAL/-ENOSPC; what decodes re-encodes and
// decodes to the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/modules/vexa_lz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks the room: 0-255 bytes, or (for 255) 70,000.
    unsigned int room = data[0] == 255 ? 70000u : data[0];
    std::vector<u8> input(data + 1, data + size);
    std::vector<u8> out(room + 1, 0xee);
    unsigned int length = room;
    int result = vexa_lz_decompress(input.data(), static_cast<unsigned int>(input.size()),
                                    out.data(), &length);
    if (out[room] != 0xee)
        std::abort();
    if (result == -EINVAL || result == -ENOSPC) {
        if (length != room)
            std::abort();
        return 0;
    }
    if (result != 0 || length > room)
        std::abort();

    std::vector<u8> work(61440);
    std::vector<u8> packed(length + length / 64 + 16);
    unsigned int packed_length = static_cast<unsigned int>(packed.size());
    if (vexa_lz_compress(out.data(), length, packed.data(), &packed_length, work.data(),
                         work.size()) != 0)
        std::abort();
    std::vector<u8> again(length + 1);
    unsigned int again_length = length;
    if (vexa_lz_decompress(packed.data(), packed_length, again.data(), &again_length) != 0)
        std::abort();
    if (again_length != length || std::memcmp(again.data(), out.data(), length) != 0)
        std::abort();
    return 0;
}
