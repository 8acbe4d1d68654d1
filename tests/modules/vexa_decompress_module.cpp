// vexa_decompress: the decompressor entry that the vexa module imports.
#include <velto/module.h>

#include "tests/modules/vexa_lz.h"

// Exports swvexa_decompress as a direct pass-through to vexa_lz_decompress, lengths and error
// codes unchanged; loading and unloading do no work because the codec keeps no state between
// calls.
MODULE_DESCRIPTION("vexa decompressor (test stand-in for the outside library)");

extern "C" int swvexa_decompress(const u8 *source, unsigned int source_length, u8 *destination,
                                 unsigned int *destination_length) {
    return vexa_lz_decompress(source, source_length, destination, destination_length);
}
EXPORT_SYMBOL(swvexa_decompress);

extern "C" int init_module() {
    return 0;
}

extern "C" void cleanup_module() {}
