// Fuzzes the whole load path of a module object past its signature check:
// the checks of its shape and metadata, the layout, the copy into memory
// below 2 GiB, symbol resolution against the stand-in's services, relocation
// and the checks of its record and tables. The module's code never runs.
#include <vector>

#include "host/kcore/kcore_internal.h"
#include "host/kcore/module_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A private, aligned copy, as the loader reads files into.
    std::vector<uint8_t> file(data, data + size);
    const uint8_t *object = file.data();
    uint64_t object_size = file.size();
    // A signed module file (as the build's seeds are) is fuzzed as the object
    // it carries.
    signature_split halves{};
    if (split_signed_file(file.data(), file.size(), &halves).error == 0) {
        object = halves.object;
        object_size = halves.object_size;
    }
    load_result result = kcore_link_object(object, object_size, "fuzz.ko", "");
    if (result.error == 0)
        kcore_discard(result.module);
    kcore_log_clear();
    return 0;
}
