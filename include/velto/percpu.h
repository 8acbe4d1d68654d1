// Per-processor data: every processor has its own copy of a per-processor
// object, at the processor's offset from the object's address.
#pragma once

#include <velto/types.h>

inline constexpr u32 velto_max_processors = 64;

extern "C" u64 __per_cpu_offset[velto_max_processors];
extern "C" u32 nr_cpu_ids;
// The processor the caller runs on; stable while it holds no lock only on a
// kernel that does not migrate, so per-processor updates stay single-word.
extern "C" u32 raw_smp_processor_id();
extern "C" void *__alloc_percpu(size_t size, size_t align);
extern "C" void free_percpu(void *pointer);

template <typename T>
[[nodiscard]] inline T *per_cpu_ptr(T *pointer, u32 cpu) {
    return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(pointer) + __per_cpu_offset[cpu]);
}

template <typename T>
[[nodiscard]] inline T *this_cpu_ptr(T *pointer) {
    return per_cpu_ptr(pointer, raw_smp_processor_id());
}
