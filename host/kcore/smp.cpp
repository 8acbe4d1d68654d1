// Processors as host threads, per-processor data, the tick counter, random
// bytes, CRC32 and the bit-reversal table.
#include <velto/percpu.h>
#include <velto/random.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/kcore/kcore_internal.h"
#include "host/kcore/kcore_net.h"

// __per_cpu_offset has velto_max_processors slots and is indexed by processor number, so every
// processor that exists needs a slot.
static_assert(kcore_processor_count <= velto_max_processors);

namespace {

// A thread not started by kcore_run_on_processors keeps 0 and so acts as processor 0.
thread_local uint32_t this_processor = 0;
std::atomic<uint32_t> processors_running{0};

// Each processor's copy of the per-processor area, at a fixed distance.
constexpr uint64_t percpu_area_size = 64 * 1024;
// The copies lie end to end, so the same object on processor n is n * 65536 bytes after the one on
// processor 0. That distance is a multiple of 64, so all copies are equally aligned to 64.
alignas(64) uint8_t percpu_areas[kcore_processor_count][percpu_area_size];

struct percpu_state {
    std::mutex lock;
    // Sorted by offset, which the search for a gap in __alloc_percpu depends on.
    std::map<uint64_t, uint64_t> used;  // offset in the area -> size
};

percpu_state &percpu() {
    static percpu_state s;
    return s;
}

// Must never be zero, because the shifts and XORs in get_random_bytes turn zero into zero.
std::atomic<uint64_t> random_state{0x9e3779b97f4a7c15};

constexpr auto reversed_bytes = [] {
    struct table {
        uint8_t b[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t r = 0;
        // Moves each bit to its mirror position: 0x06 has bits 1 and 2 set, which go to 6 and 5
        // and give 0x60.
        for (uint32_t bit = 0; bit < 8; ++bit)
            r = static_cast<uint8_t>(r | (((i >> bit) & 1) << (7 - bit)));
        t.b[i] = r;
    }
    return t;
}();

}  // namespace

extern "C" volatile u64 jiffies = 0;
extern "C" u32 nr_cpu_ids = kcore_processor_count;
extern "C" u64 __per_cpu_offset[velto_max_processors] = {
    0 * percpu_area_size, 1 * percpu_area_size, 2 * percpu_area_size, 3 * percpu_area_size,
    4 * percpu_area_size, 5 * percpu_area_size, 6 * percpu_area_size, 7 * percpu_area_size};

// The macros spell out all 256 elements because a plain array cannot be initialised from the array
// inside reversed_bytes.
extern "C" const u8 byte_rev_table[256] = {
#define R(i) reversed_bytes.b[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) \
    R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

bool kcore_processors_running() {
    // A run on one processor does not count, as it has nothing to run against.
    return processors_running.load() > 1;
}

uint32_t kcore_processor_id() {
    return this_processor;
}

void kcore_run_on_processors(uint32_t count, const std::function<void(uint32_t cpu)> &work) {
    if (count == 0 || count > kcore_processor_count)
        kcore_bug("kcore_run_on_processors: %u processors asked, %u exist", count,
                  kcore_processor_count);
    // Set before the first thread starts, so even the earliest worker sees the full count.
    processors_running = count;
    std::vector<std::thread> threads;
    for (uint32_t cpu = 0; cpu < count; ++cpu) {
        // The number is captured by value because the loop goes on changing it. The work can be
        // captured by reference because the joins below finish before this function returns.
        threads.emplace_back([cpu, &work] {
            this_processor = cpu;
            kcore_set_current_task(100 + cpu);
            work(cpu);
        });
    }
    for (std::thread &t : threads)
        t.join();
    processors_running = 0;
}

void kcore_random_seed(uint64_t seed) {
    random_state = seed != 0 ? seed : 1;
}

// Drops the records but leaves the bytes, which __alloc_percpu clears on reuse. Pointers handed
// out earlier are no longer valid for free_percpu.
void kcore_percpu_reset() {
    std::lock_guard<std::mutex> guard(percpu().lock);
    percpu().used.clear();
    jiffies = 0;
}

// ---- Services ----

extern "C" u32 raw_smp_processor_id() {
    return this_processor;
}

extern "C" void *__alloc_percpu(size_t size, size_t align) {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16.
    if (align == 0 || (align & (align - 1)) != 0)
        kcore_bug("__alloc_percpu with alignment %zu", align);
    std::lock_guard<std::mutex> guard(percpu().lock);
    uint64_t offset = 0;
    for (const auto &[start, length] : percpu().used) {
        // Takes the first gap that fits. With 8 bytes used at 0 and 16 at 64, a request for 16
        // aligned to 16 moves to offset 16, and as 64 is at least 32 it stays there.
        if (start >= offset + size)
            break;
        offset = (start + length + align - 1) & ~(align - 1);
    }
    if (size == 0 || offset + size > percpu_area_size)
        return nullptr;
    percpu().used[offset] = size;
    for (uint32_t cpu = 0; cpu < kcore_processor_count; ++cpu)
        std::memset(&percpu_areas[cpu][offset], 0, size);
    // This is processor 0's copy; adding __per_cpu_offset[n] leads to processor n's.
    return &percpu_areas[0][offset];
}

extern "C" void free_percpu(void *pointer) {
    if (pointer == nullptr)
        return;
    std::lock_guard<std::mutex> guard(percpu().lock);
    // A pointer below the areas wraps to a huge offset, and one into another processor's copy
    // gives at least 65536, so the range test rejects both. A pointer inside an object fails the
    // lookup.
    uint64_t offset = static_cast<uint64_t>(static_cast<uint8_t *>(pointer) - &percpu_areas[0][0]);
    auto found = percpu().used.find(offset);
    if (offset >= percpu_area_size || found == percpu().used.end())
        kcore_bug("free_percpu of %p, which is not a per-processor object", pointer);
    percpu().used.erase(found);
}

extern "C" void get_random_bytes(void *buffer, size_t count) {
    auto *out = static_cast<uint8_t *>(buffer);
    for (size_t i = 0; i < count; ++i) {
        // xorshift64*: a seeded, repeatable stream (the stand-in's entropy).
        uint64_t x = random_state.load();
        uint64_t next;
        // A failed exchange reloads x with the current state and the step is redone, so threads
        // drawing at once each advance the stream and none repeats another's step.
        do {
            next = x;
            next ^= next >> 12;
            next ^= next << 25;
            next ^= next >> 27;
        } while (!random_state.compare_exchange_weak(x, next));
        // The product only shapes the output and is not stored. Its top byte is used, at one step
        // of the state per byte.
        out[i] = static_cast<uint8_t>((next * 0x2545f4914f6cdd1d) >> 56);
    }
}

// Does no inversion at the start or end, which is left to the caller, so a result can be passed
// back in as crc to continue over the next piece. From crc 0, the byte 0x80 shifts down to 1 in
// seven rounds and the eighth gives 0xedb88320.
extern "C" u32 crc32_le(u32 crc, const u8 *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xedb88320u : 0);
    }
    return crc;
}

extern "C" void __cond_resched() {
    // The check comes before the yield, so a call from a place that may not sleep is examined even
    // if no other thread is waiting.
    kcore_might_sleep("cond_resched");
    std::this_thread::yield();
}
