// Randomized placement of the kernel core on the direct road: the state it
// records while it looks for room, and the steps the tests drive one by one.
//
// Candidates are counted in 2 MiB slots: every 2 MiB step at which the whole
// needed size fits inside one candidate area is one slot, and one random
// value, reduced modulo the total, picks among all of them.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mem_span {
    uint64_t start;
    uint64_t size;
};
static_assert(sizeof(mem_span) == 16);
static_assert(offsetof(mem_span, size) == 8);

// Ranges a candidate must not overlap, by slot.
constexpr uint32_t excluded_loader = 0;   // the loader and its working area
constexpr uint32_t excluded_ramdisk = 1;  // the initial RAM disk
constexpr uint32_t excluded_cmdline = 2;  // the command line and its NUL
constexpr uint32_t excluded_page = 3;     // the boot_params page
constexpr uint32_t excluded_memmap = 4;   // slots 4-7: "memmap" reservations
constexpr uint32_t excluded_span_count = 8;
constexpr uint32_t memmap_span_capacity = excluded_span_count - excluded_memmap;
extern mem_span excluded_spans[excluded_span_count];

// Candidates end at or below this.
extern uint64_t placement_limit;
constexpr uint64_t placement_limit_4level = 0x400000000000;    // 2^46
constexpr uint64_t placement_limit_5level = 0x10000000000000;  // 2^52
// The lowest destination is the one handed in, but never above 512 MiB.
constexpr uint64_t placement_minimum_cap = 0x20000000;

extern int32_t memmap_span_count;
// One "memmap" value named more ranges than slots 4-7 hold.
extern uint8_t memmap_overflow;

// "hugepagesz=1G" seen last among the page-size words, and the 1 GiB pages
// "hugepages" asks for: whole gigabytes kept out of the candidates.
extern uint8_t gb_pagesize_seen;
extern uint64_t gb_pages_to_skip;

// A candidate area: destinations start, start + 2 MiB, ...,
// start + (slots - 1) * 2 MiB are admissible.
struct placement_area {
    uint64_t start;
    uint64_t slots;
};
static_assert(sizeof(placement_area) == 16);
constexpr uint32_t placement_area_capacity = 100;
extern placement_area placement_areas[placement_area_capacity];
extern uint32_t placement_area_count;
extern uint64_t placement_slot_total;

constexpr uint64_t placement_step = 0x200000;  // 2 MiB
constexpr uint64_t gigabyte = 0x40000000;

// The kernel core's virtual offsets run from 0x1000000 to 1 GiB - needed.
constexpr uint64_t virtual_offset_span = 0x3f000000;

// Bytes of the command line that placement looks at.
constexpr uint32_t placement_cmdline_limit = 2047;

// Warnings of placement.
inline constexpr const char message_nokaslr[] = "KASLR disabled: 'nokaslr' on cmdline.";
inline constexpr const char message_no_region[] =
    "Physical KASLR disabled: no suitable memory region!";
inline constexpr const char message_invalid_address[] = "Invalid physical address chosen!\n";
inline constexpr const char message_repeated_gb_pages[] =
    "Repeatedly set hugeTLB page size of 1G!\n";
inline constexpr const char message_no_tmp_cmdline[] = "Failed to allocate space for tmp_cmdline";

// Where placement draws its random values; random_placement_value in the
// image. Tests hand in a source that returns chosen values.
using placement_random_source = uint64_t (*)(const char *purpose);

// pick_random_placement with the random values drawn from `random`.
void pick_placement_with(placement_random_source random, uint64_t payload_address,
                         uint64_t *destination, uint64_t needed, uint64_t *virtual_offset);

// Clears every placement global back to its boot-time state (placement runs
// once per boot; the tests run it many times).
void placement_reset();

// Reads "memmap", "mem", "hugepagesz" and "hugepages" from the page's
// command line into the globals above.
void read_memory_options();

// Cuts the RAM region into the pieces between excluded ranges and records
// every piece that can hold needed bytes from `minimum` on.
void scan_ram_region(const mem_span *region, uint64_t minimum, uint64_t needed);

// Records one free piece as candidate areas, leaving out the 1 GiB pages
// still to be skipped.
void record_region_slots(const mem_span *region, uint64_t needed);

// Hands every RAM region of the first memory source that applies (scratch
// ranges, the UEFI memory map, E820) through the SRAT filter to
// scan_ram_region, until the candidate table is full.
void collect_placement_areas(uint64_t minimum, uint64_t needed);
