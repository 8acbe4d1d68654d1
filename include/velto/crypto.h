// The crypto layer's synchronous compression algorithms.
#pragma once

#include <velto/module.h>

inline constexpr uint32_t crypto_max_alg_name = 128;

struct crypto_alg {
    uint32_t cra_flags;
    uint32_t cra_blocksize;
    uint32_t cra_ctxsize;
    uint32_t cra_alignmask;
    int32_t cra_priority;
    int32_t cra_refcnt;  // kept by the crypto layer
    char cra_name[crypto_max_alg_name];
    char cra_driver_name[crypto_max_alg_name];
    module *cra_module;
};
static_assert(offsetof(crypto_alg, cra_name) == 24);
static_assert(sizeof(crypto_alg) == 288);

// A transform: one user's handle on an algorithm.
struct crypto_scomp {
    const crypto_alg *alg;
};

// Per-stream context routines: the crypto layer keeps a pool of streams and
// gives each its own context from alloc_ctx (an error pointer on failure).
struct crypto_acomp_streams {
    void *(*alloc_ctx)();
    void (*free_ctx)(void *context);
};

struct scomp_alg {
    int (*compress)(crypto_scomp *tfm, const u8 *source, unsigned int source_length,
                    u8 *destination, unsigned int *destination_length, void *context);
    int (*decompress)(crypto_scomp *tfm, const u8 *source, unsigned int source_length,
                      u8 *destination, unsigned int *destination_length, void *context);
    crypto_acomp_streams streams;
    crypto_alg base;
};
static_assert(offsetof(scomp_alg, base) == 32);

extern "C" [[nodiscard]] int crypto_register_scomp(scomp_alg *alg);
extern "C" void crypto_unregister_scomp(scomp_alg *alg);
