// vexa: the vexa software compressor of the vexa_compress and vexa_decompress
// library modules, offered through the crypto layer as a synchronous
// compression algorithm.
#include <velto/crypto.h>
#include <velto/module.h>
#include <velto/slab.h>

// Offers the vexa library routines to the crypto layer as a synchronous compressor. The scomp
// record ties the parts together: the layer obtains work areas through its streams callbacks and
// passes one to each compress call, while decompression ignores that argument. init_module
// registers the record and cleanup_module withdraws it, so the record must stay valid in between.
MODULE_DESCRIPTION("vexa Software Compression Algorithm");
MODULE_ALIAS("vexa");
MODULE_ALIAS("crypto-vexa");
MODULE_ALIAS("vexa-generic");
MODULE_ALIAS("crypto-vexa-generic");

// The library modules' entries.
extern "C" int swvexa_compress(const u8 *source, unsigned int source_length, u8 *destination,
                               unsigned int *destination_length, void *work_area);
extern "C" int swvexa_decompress(const u8 *source, unsigned int source_length, u8 *destination,
                                 unsigned int *destination_length);

namespace {

// The compressor's work area, one per stream of the crypto layer.
constexpr size_t vexa_work_area_size = 61440;

// Failure is returned as an error pointer holding -ENOMEM, never as null, so a null test on the
// result would miss it.
void *cryptovexa_alloc_ctx() {
    void *context = __kmalloc_large_noprof(vexa_work_area_size, GFP_KERNEL);
    if (context == nullptr)
        return err_ptr(-ENOMEM);
    return context;
}

void cryptovexa_free_ctx(void *context) {
    kfree(context);
}

int cryptovexa_scompress(crypto_scomp *, const u8 *source, unsigned int source_length,
                         u8 *destination, unsigned int *destination_length, void *context) {
    // The work area comes from cryptovexa_alloc_ctx; the library's result code goes back
    // unchanged.
    return swvexa_compress(source, source_length, destination, destination_length, context);
}

int cryptovexa_sdecompress(crypto_scomp *, const u8 *source, unsigned int source_length,
                           u8 *destination, unsigned int *destination_length, void *) {
    return swvexa_decompress(source, source_length, destination, destination_length);
}

// Users ask for the algorithm by cra_name; among implementations sharing that name, the crypto
// layer prefers the highest cra_priority.
constinit scomp_alg scomp = {
    .compress = cryptovexa_scompress,
    .decompress = cryptovexa_sdecompress,
    .streams = {.alloc_ctx = cryptovexa_alloc_ctx, .free_ctx = cryptovexa_free_ctx},
    .base = {.cra_flags = 0,
             .cra_blocksize = 0,
             .cra_ctxsize = 0,
             .cra_alignmask = 0,
             .cra_priority = 100,
             .cra_refcnt = 0,
             .cra_name = "vexa",
             .cra_driver_name = "vexa-scomp",
             .cra_module = THIS_MODULE},
};

}  // namespace

extern "C" int init_module() {
    return crypto_register_scomp(&scomp);
}

extern "C" void cleanup_module() {
    crypto_unregister_scomp(&scomp);
}
