// The crypto layer's stand-in: synchronous compression algorithms, lookup by
// name with the highest priority winning, and a pool of streams whose
// contexts come from the algorithm's own routines.
#include <velto/crypto.h>

#include <cstring>
#include <memory>

#include "host/kcore/kcore_internal.h"

namespace {

// The entry keeps only a pointer to the caller's scomp_alg. Its contexts are filled when
// transforms leaves 0 and freed when it returns to 0, so the vector is empty while no handle uses
// the algorithm.
struct algorithm_entry {
    scomp_alg *alg;
    std::vector<void *> contexts;  // one per stream while transforms exist
    uint32_t transforms;
};

struct crypto_state {
    // Entries sit behind unique_ptr so that their addresses survive growth and erasure in the
    // vector; each kcore_comp stores such an address.
    std::vector<std::unique_ptr<algorithm_entry>> algorithms;
};

crypto_state &crypto() {
    static crypto_state s;
    return s;
}

algorithm_entry *entry_of(const scomp_alg *alg) {
    for (auto &e : crypto().algorithms) {
        if (e->alg == alg)
            return e.get();
    }
    return nullptr;
}

// Looks at no more than crypto_max_alg_name bytes. Registration calls it first, so a name without
// a terminator in that span never reaches strcmp.
bool name_fits(const char *name) {
    return std::memchr(name, '\0', crypto_max_alg_name) != nullptr;
}

void free_streams(algorithm_entry *entry) {
    for (void *context : entry->contexts)
        kcore_call(entry->alg->streams.free_ctx, context);
    // allocate_streams appends, so pointers left here would put a freed context at the front of
    // the next pool.
    entry->contexts.clear();
}

// Every stream gets its own context; one failure gives back the others.
int allocate_streams(algorithm_entry *entry) {
    for (uint32_t i = 0; i < kcore_crypto_streams; ++i) {
        void *context = kcore_call(entry->alg->streams.alloc_ctx);
        // The failed result is not in the vector yet, so free_streams gives back just the earlier
        // contexts. Null becomes -ENOMEM, an error pointer keeps its own code.
        if (is_err_or_null(context)) {
            free_streams(entry);
            return context == nullptr ? -ENOMEM : ptr_err(context);
        }
        entry->contexts.push_back(context);
    }
    return 0;
}

}  // namespace

struct kcore_comp {
    crypto_scomp tfm;
    algorithm_entry *entry;
};

const crypto_alg *kcore_crypto_find(const std::string &name) {
    const crypto_alg *best = nullptr;
    for (auto &e : crypto().algorithms) {
        const crypto_alg &base = e->alg->base;
        if (name != base.cra_name && name != base.cra_driver_name)
            continue;
        // The strict comparison lets the earliest registered win a tie: among matches with
        // priorities 100, 200 and 200, the second is returned.
        if (best == nullptr || base.cra_priority > best->cra_priority)
            best = &base;
    }
    return best;
}

uint32_t kcore_crypto_algorithms() {
    return static_cast<uint32_t>(crypto().algorithms.size());
}

kcore_comp *kcore_crypto_alloc(const std::string &name, int *error) {
    const crypto_alg *base = kcore_crypto_find(name);
    if (base == nullptr) {
        *error = -ENOENT;
        return nullptr;
    }
    algorithm_entry *entry = nullptr;
    // The found base lies inside some entry's alg, so comparing addresses leads back to that
    // entry, and entry is set when the loop ends.
    for (auto &e : crypto().algorithms) {
        if (&e->alg->base == base)
            entry = e.get();
    }
    // The first transform fills the pool and later ones share it. A failure returns before
    // transforms or the owner's users change, so there is no count to undo.
    if (entry->transforms == 0) {
        if (int result = allocate_streams(entry); result != 0) {
            *error = result;
            return nullptr;
        }
    }
    ++entry->transforms;
    // The handle counts as a user of the module that registered the algorithm; kcore_crypto_free
    // takes the same count back.
    if (loaded_module *owner = kcore_module_of_record(base->cra_module))
        ++owner->users;
    *error = 0;
    return new kcore_comp{{base}, entry};
}

void kcore_crypto_free(kcore_comp *tfm) {
    if (tfm == nullptr)
        return;
    algorithm_entry *entry = tfm->entry;
    // The last handle empties the pool. This runs the owner's free_ctx, so it comes before the
    // owner's user count drops.
    if (--entry->transforms == 0)
        free_streams(entry);
    if (loaded_module *owner = kcore_module_of_record(entry->alg->base.cra_module))
        --owner->users;
    delete tfm;
}

namespace {

// The stand-in runs one call at a time, so the first stream is always free;
// the pool still hands each call a context that the algorithm allocated.
void *take_stream(kcore_comp *tfm) {
    // front() needs a non-empty vector. A handle from kcore_crypto_alloc that has not been freed
    // guarantees that, because it keeps transforms above 0.
    return tfm->entry->contexts.front();
}

}  // namespace

int kcore_crypto_compress(kcore_comp *tfm, const uint8_t *source, uint32_t length,
                          uint8_t *destination, uint32_t *destination_length) {
    kcore_might_sleep("crypto compress");
    return kcore_call(tfm->entry->alg->compress, &tfm->tfm, source, length, destination,
                      destination_length, take_stream(tfm));
}

int kcore_crypto_decompress(kcore_comp *tfm, const uint8_t *source, uint32_t length,
                            uint8_t *destination, uint32_t *destination_length) {
    kcore_might_sleep("crypto decompress");
    return kcore_call(tfm->entry->alg->decompress, &tfm->tfm, source, length, destination,
                      destination_length, take_stream(tfm));
}

// Counts contexts, not handles: with 2 streams, two algorithms in use give 4 however many
// transforms share them.
uint32_t kcore_crypto_live_contexts() {
    uint32_t count = 0;
    for (auto &e : crypto().algorithms)
        count += static_cast<uint32_t>(e->contexts.size());
    return count;
}

uint32_t kcore_crypto_leftovers(const module *owner) {
    uint32_t leftovers = 0;
    auto &algorithms = crypto().algorithms;
    // Walks from the back so that an erase moves only entries already visited: with three entries,
    // i is 2, 1, then 0.
    for (size_t i = algorithms.size(); i-- > 0;) {
        if (algorithms[i]->alg->base.cra_module != owner)
            continue;
        ++leftovers;
        kcore_log_printf(3, "%s: crypto algorithm %s still registered at unload\n", owner->name,
                         algorithms[i]->alg->base.cra_driver_name);
        // Calls free_ctx in the module being unloaded, so its code must still be in memory at this
        // point.
        free_streams(algorithms[i].get());
        algorithms.erase(algorithms.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return leftovers;
}

void kcore_crypto_reset() {
    crypto().algorithms.clear();
}

// ---- Services ----

extern "C" int crypto_register_scomp(scomp_alg *alg) {
    kcore_might_sleep("crypto_register_scomp");
    crypto_alg &base = alg->base;
    if (!name_fits(base.cra_name) || !name_fits(base.cra_driver_name) || base.cra_name[0] == '\0' ||
        alg->compress == nullptr || alg->decompress == nullptr ||
        alg->streams.alloc_ctx == nullptr || alg->streams.free_ctx == nullptr) {
        return -EINVAL;
    }
    for (auto &e : crypto().algorithms) {
        // Only the driver name must be unique. Several algorithms may share a cra_name, and
        // kcore_crypto_find then picks by priority.
        if (e->alg == alg || std::strcmp(e->alg->base.cra_driver_name, base.cra_driver_name) == 0) {
            return -EEXIST;
        }
    }
    // Here the field only marks registration, 1 until unregistering sets it to 0; live handles are
    // counted in the entry's transforms.
    base.cra_refcnt = 1;
    crypto().algorithms.push_back(std::make_unique<algorithm_entry>(algorithm_entry{alg, {}, 0}));
    return 0;
}

extern "C" void crypto_unregister_scomp(scomp_alg *alg) {
    kcore_might_sleep("crypto_unregister_scomp");
    algorithm_entry *entry = entry_of(alg);
    if (entry == nullptr)
        kcore_bug("crypto_unregister_scomp of an algorithm that is not registered");
    // With transforms at 0 the pool is already empty, so erasing the entry below loses no context.
    if (entry->transforms != 0)
        kcore_bug("algorithm %s unregistered while in use", alg->base.cra_driver_name);
    auto &algorithms = crypto().algorithms;
    for (auto it = algorithms.begin(); it != algorithms.end(); ++it) {
        if (it->get() == entry) {
            algorithms.erase(it);
            break;
        }
    }
    alg->base.cra_refcnt = 0;
}
