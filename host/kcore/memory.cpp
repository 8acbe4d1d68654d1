// Allocation services with per-module accounting, poison, guards on both
// sides of every block, a quarantine of freed blocks, failure injection and
// the leak check.
#include <velto/slab.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/kcore/kcore_internal.h"

// Gives out blocks laid out as front guard, data and back guard, and records each in a map keyed
// by the data address, together with the module its caller belongs to. Releasing a block checks
// the guards, poisons the data and moves it to a queue, whose oldest block goes back to malloc
// once the queue is over its length. Accounts and leak lists are read from the same map, so a
// block stays listed until kcore_release or kcore_memory_reset removes it.
struct kmem_cache {
    uint32_t object_size;
};

namespace {

// Sixteen bytes also keep the data at the alignment that malloc gives on x86-64.
constexpr uint64_t guard_size = 16;
constexpr uint8_t guard_byte = 0xcc;
// A larger request fails as a kernel's would (no memory), before any size
// arithmetic.
constexpr uint64_t largest_block = uint64_t{1} << 30;
// Freed blocks stay poisoned this long before they are given back, so that a
// write after free is found when they leave and at every unload.
constexpr size_t quarantine_length = 64;
constexpr gfp_t gfp_may_sleep = 0x400;  // part of GFP_KERNEL, not of GFP_ATOMIC
static_assert((GFP_KERNEL & gfp_may_sleep) != 0 && (GFP_ATOMIC & gfp_may_sleep) == 0);

// A zero-byte request answers this address, which must never be used.
uint8_t *const zero_size_pointer = reinterpret_cast<uint8_t *>(16);

struct block_info {
    uint64_t size;
    std::string owner;
};

struct freed_block {
    uint8_t *start;  // what malloc returned: the front guard
    uint64_t size;
    std::string owner;
};

struct memory_state {
    std::map<const void *, block_info> blocks;
    std::deque<freed_block> quarantine;
    // Counts allocations by owner and is not lowered on release. An empty name stands for callers
    // outside the modules.
    std::map<std::string, uint64_t> totals;
    // Minus one means no failure is planned; zero means that the next request fails.
    int64_t fail_countdown = -1;
};

memory_state &state() {
    static memory_state s;
    return s;
}

// Processors allocate at the same time; the books are kept under one lock.
std::recursive_mutex &books() {
    static std::recursive_mutex m;
    return m;
}

// Entry i serves 8 << i bytes, and kmalloc_caches points at the entries in the same order.
kmem_cache size_classes[kmalloc_class_count] = {{8},   {16},   {32},   {64},   {128}, {256},
                                                {512}, {1024}, {2048}, {4096}, {8192}};

// Requests of zero bytes count too, as kcore_allocate asks here first. After
// kcore_fail_allocation(2) two requests pass, the third fails and the countdown is then off again.
bool take_injected_failure() {
    memory_state &s = state();
    if (s.fail_countdown < 0)
        return false;
    if (s.fail_countdown == 0) {
        s.fail_countdown = -1;
        return true;
    }
    --s.fail_countdown;
    return false;
}

const char *owner_text(const std::string &owner) {
    return owner.empty() ? "kcore" : owner.c_str();
}

void check_guards(const uint8_t *block, uint64_t size, const std::string &owner) {
    for (uint64_t i = 0; i < guard_size; ++i) {
        if (block[-1 - static_cast<int64_t>(i)] != guard_byte) {
            kcore_bug("block %p of %" PRIu64 " bytes (owner %s) was written before its start",
                      static_cast<const void *>(block), size, owner_text(owner));
        }
        if (block[size + i] != guard_byte) {
            kcore_bug("block %p of %" PRIu64 " bytes (owner %s) was written past its end",
                      static_cast<const void *>(block), size, owner_text(owner));
        }
    }
}

void check_freed(const freed_block &f) {
    const uint8_t *block = f.start + guard_size;
    for (uint64_t i = 0; i < f.size; ++i) {
        if (block[i] != kcore_poison_freed) {
            kcore_bug("block %p of %" PRIu64 " bytes (owner %s) was written after it was freed",
                      static_cast<const void *>(block), f.size, owner_text(f.owner));
        }
    }
    check_guards(block, f.size, f.owner);
}

}  // namespace

void kcore_check_quarantine() {
    std::lock_guard<std::recursive_mutex> guard(books());
    for (const freed_block &f : state().quarantine)
        check_freed(f);
}

extern "C" kmem_cache *const kmalloc_caches[kmalloc_class_count] = {
    &size_classes[0], &size_classes[1], &size_classes[2], &size_classes[3],
    &size_classes[4], &size_classes[5], &size_classes[6], &size_classes[7],
    &size_classes[8], &size_classes[9], &size_classes[10]};

void *kcore_allocate(uint64_t size, uint32_t flags, const void *caller) {
    // Asked before the lock is taken and before a failure can be injected, so that the context is
    // checked even for a request that then fails.
    if ((flags & gfp_may_sleep) != 0)
        kcore_might_sleep("memory allocation");
    std::lock_guard<std::recursive_mutex> guard(books());
    if (take_injected_failure())
        return nullptr;
    if (size == 0)
        return zero_size_pointer;
    if (size > largest_block)
        return nullptr;
    auto *start = static_cast<uint8_t *>(std::malloc(guard_size + size + guard_size));
    if (start == nullptr)
        return nullptr;
    uint8_t *block = start + guard_size;
    std::memset(start, guard_byte, guard_size);
    // Fresh memory is filled with poison unless zeroing was requested, so that code relying on
    // zeroed memory it did not ask for shows up.
    std::memset(block, (flags & GFP_ZERO) != 0 ? 0 : kcore_poison_fresh, size);
    std::memset(block + size, guard_byte, guard_size);
    loaded_module *owner = kcore_caller_module(caller);
    // The name is copied, so the books stay readable after the module is gone.
    std::string name = owner != nullptr ? owner->name : std::string();
    memory_state &s = state();
    s.blocks[block] = {size, name};
    ++s.totals[name];
    return block;
}

void kcore_release(const void *pointer) {
    if (pointer == nullptr || pointer == zero_size_pointer)
        return;
    std::lock_guard<std::recursive_mutex> guard(books());
    memory_state &s = state();
    auto found = s.blocks.find(pointer);
    // Catches a pointer into the middle of a block, and a second kfree of a block still in
    // quarantine, since the first one erased its entry. The code below uses found, so kcore_bug
    // must not return.
    if (found == s.blocks.end())
        kcore_bug("kfree of %p, which is not a live block", pointer);
    auto *block = static_cast<uint8_t *>(const_cast<void *>(pointer));
    uint64_t size = found->second.size;
    check_guards(block, size, found->second.owner);
    std::memset(block, kcore_poison_freed, size);
    s.quarantine.push_back({block - guard_size, size, found->second.owner});
    s.blocks.erase(found);
    // The 65th freed block pushes out the oldest, which is tested a last time before malloc may
    // reuse it.
    if (s.quarantine.size() > quarantine_length) {
        check_freed(s.quarantine.front());
        std::free(s.quarantine.front().start);
        s.quarantine.pop_front();
    }
}

std::vector<std::pair<const void *, uint64_t>> kcore_blocks_of(const std::string &owner) {
    std::lock_guard<std::recursive_mutex> guard(books());
    std::vector<std::pair<const void *, uint64_t>> out;
    for (const auto &[address, info] : state().blocks) {
        if (info.owner == owner)
            out.push_back({address, info.size});
    }
    return out;
}

// Gives back live and freed blocks alike without testing their guards; pointers to them are
// invalid afterwards.
void kcore_memory_reset() {
    std::lock_guard<std::recursive_mutex> guard(books());
    memory_state &s = state();
    // The map holds data addresses, so step back over the front guard to what malloc returned.
    for (auto &entry : s.blocks)
        std::free(static_cast<uint8_t *>(const_cast<void *>(entry.first)) - guard_size);
    s.blocks.clear();
    for (const freed_block &f : s.quarantine)
        std::free(f.start);
    s.quarantine.clear();
    s.totals.clear();
    s.fail_countdown = -1;
}

void kcore_fail_allocation(uint32_t skip) {
    state().fail_countdown = skip;
}

void kcore_cancel_allocation_failure() {
    state().fail_countdown = -1;
}

// Live figures come from the map and the total from its own counter, so the total still includes
// blocks that were freed. An unknown name gives zeros.
memory_account kcore_memory_of(const std::string &module_name) {
    std::lock_guard<std::recursive_mutex> guard(books());
    memory_account account{0, 0, 0};
    for (const auto &[address, info] : state().blocks) {
        if (info.owner != module_name)
            continue;
        account.live_bytes += info.size;
        ++account.live_blocks;
    }
    auto total = state().totals.find(module_name);
    if (total != state().totals.end())
        account.total_allocations = total->second;
    return account;
}

// ---- Services ----

extern "C" void *__kmalloc_cache_noprof(kmem_cache *cache, gfp_t flags, size_t size) {
    bool known = false;
    for (const kmem_cache &c : size_classes)
        known = known || &c == cache;
    // The pointer must be one of the known caches before its object_size is read.
    if (!known)
        kcore_bug("kmalloc from unknown cache %p", static_cast<void *>(cache));
    if (size > cache->object_size) {
        kcore_bug("kmalloc of %zu bytes from the %u-byte cache", size, cache->object_size);
    }
    // The block gets the requested size, not the cache's: for 20 bytes from the 32-byte cache the
    // guard starts at byte 20, so a write there is found. The return address has to be taken here,
    // where it points into the calling code.
    return kcore_allocate(size, flags, __builtin_return_address(0));
}

extern "C" void *__kmalloc_large_noprof(size_t size, gfp_t flags) {
    return kcore_allocate(size, flags, __builtin_return_address(0));
}

extern "C" void kfree(const void *block) {
    kcore_release(block);
}

// The compiler's block primitives for module code.
extern "C" void *kcore_memcpy(void *destination, const void *source, size_t count) {
    return std::memcpy(destination, source, count);
}

extern "C" void *kcore_memmove(void *destination, const void *source, size_t count) {
    return std::memmove(destination, source, count);
}

extern "C" void *kcore_memset(void *destination, int value, size_t count) {
    return std::memset(destination, value, count);
}

extern "C" int kcore_memcmp(const void *left, const void *right, size_t count) {
    return std::memcmp(left, right, count);
}
