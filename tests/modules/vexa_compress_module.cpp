// vexa_compress: the compressor entry that the vexa module imports.
#include <velto/module.h>

#include "tests/modules/vexa_lz.h"

MODULE_DESCRIPTION("vexa compressor (test stand-in for the outside library)");

namespace {
// The work area every caller passes.
constexpr size_t swvexa_work_area_size = 61440;
}  // namespace

extern "C" int swvexa_compress(const u8 *source, unsigned int source_length, u8 *destination,
                               unsigned int *destination_length, void *work_area) {
    return vexa_lz_compress(source, source_length, destination, destination_length, work_area,
                            swvexa_work_area_size);
}
EXPORT_SYMBOL(swvexa_compress);

extern "C" int init_module() {
    return 0;
}

extern "C" void cleanup_module() {}
