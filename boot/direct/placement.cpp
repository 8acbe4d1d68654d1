// Randomized placement of the kernel core on the direct road.
#include "boot/direct/placement.h"

#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/cpu_features.h"
#include "boot/common/firmware_info.h"
#include "boot/common/heap.h"
#include "boot/common/memory.h"
#include "boot/common/option_string.h"
#include "boot/common/options.h"
#include "boot/common/setup_data.h"
#include "boot/direct/acpi_srat.h"
#include "boot/direct/direct_boot.h"
#include "boot/efistub/efi_types.h"
#include "boot/machine/paging_switch.h"

// Slots 0-3 are filled by pick_placement_with and slots 4-7 by read_memmap_value; lowest_overlap
// goes through all eight. An unused slot holds {0, 0}, which overlaps nothing, so nobody has to
// track which slots are in use.
mem_span excluded_spans[excluded_span_count];
// Set from the paging mode before the options are read, and from then on only lowered, by "mem"
// and by bare "memmap" sizes. At 0, its value after placement_reset, no region yields a candidate.
uint64_t placement_limit;
int32_t memmap_span_count;
uint8_t memmap_overflow;
uint8_t gb_pagesize_seen;
// Counts down as record_region_slots meets whole gigabytes, so pages that one region cannot supply
// are carried over to the next.
uint64_t gb_pages_to_skip;
placement_area placement_areas[placement_area_capacity];
uint32_t placement_area_count;
// Sum of the slots in the first placement_area_count areas. It is the modulus for the physical
// random value, so an area must never be added without its slots.
uint64_t placement_slot_total;

namespace {

// The command line, cut into words while the options are read.
char *tmp_cmdline;

// Counts at most placement_cmdline_limit bytes, so a line without a NUL cannot keep the loop
// running. The NUL is not counted; callers that need room for it add 1.
uint32_t command_line_length(uint64_t address) {
    const char *text = phys_as<const char>(address);
    uint32_t length = 0;
    while (length < placement_cmdline_limit && text[length] != '\0') {
        length++;
    }
    return length;
}

// End of [start, start + size), or the top of the address space when the sum
// wraps: a range that is to be avoided is never made smaller.
uint64_t span_end_saturated(uint64_t start, uint64_t size) {
    return start + size < start ? UINT64_MAX : start + size;
}

// Both ranges are half-open, so ranges that merely touch do not overlap. A span of {0, 0} never
// matches, because no area starts below 0.
bool span_overlaps(uint64_t start, uint64_t size, uint64_t area_start, uint64_t area_end) {
    return start < area_end && area_start < span_end_saturated(start, size);
}

// Works only for a power of two. Callers round up by adding alignment - 1 first, and that sum can
// wrap near the top, which they have to check where it matters.
uint64_t round_down(uint64_t value, uint64_t alignment) {
    return value & ~(alignment - 1);
}

// ---------------------------------------------------------------------------
// Reading the memory options.

// One "memmap" value, a comma-separated list: reservations go into slots
// 4-7, bare sizes lower the limit.
void read_memmap_value(char *value) {
    // The text is cut in place, so the caller must pass a writable copy. The loop also ends once
    // slots 4-7 are full, with entry left at the first unread item.
    char *entry = value;
    while (entry != nullptr && *entry != '\0' &&
           memmap_span_count < int32_t{memmap_span_capacity}) {
        char *next = entry;
        while (*next != '\0' && *next != ',') {
            next++;
        }
        if (*next == ',') {
            *next++ = '\0';
        } else {
            next = nullptr;
        }

        // Gives up on the rest of this value only; ranges already stored from earlier items stay,
        // and later "memmap" words are still read.
        if (text_starts_with(entry, "exactmap")) {
            return;
        }
        const char *rest = entry;
        const uint64_t size = parse_size_suffixed(entry, &rest);
        if (rest == entry) {
            return;
        }
        bool bare_size = true;
        if (*rest == '@') {
            // Usable memory: nothing to avoid and no limit.
            bare_size = false;
        } else if (*rest == '#' || *rest == '$' || *rest == '!') {
            // A start of 0, which is also what text without a number gives, stores no span. The
            // item then counts as a bare size: "64M$0" lowers the limit to 64 MiB.
            const uint64_t start = parse_size_suffixed(rest + 1, nullptr);
            if (start != 0) {
                excluded_spans[excluded_memmap + static_cast<uint32_t>(memmap_span_count)] = {start,
                                                                                              size};
                memmap_span_count++;
                bare_size = false;
            }
        }
        if (bare_size && size != 0 && size < placement_limit) {
            placement_limit = size;
        }
        entry = next;
    }
    // Text is left only when the slots ran out first: a fifth range after four stored ones sets
    // the flag, while a trailing comma after the fourth does not. The flag makes
    // pick_placement_with give up the physical choice.
    if (entry != nullptr && *entry != '\0') {
        memmap_overflow = 1;
    }
}

void read_hugepages_word(const char *name, const char *value) {
    if (value == nullptr) {
        return;
    }
    if (text_equal(name, "hugepagesz")) {
        // The last "hugepagesz" decides, since any other size clears the flag again. A "hugepages"
        // count is taken only after a 1 GiB size, so the order of the words matters.
        if (parse_size_suffixed(value, nullptr) == gigabyte) {
            if (gb_pagesize_seen != 0) {
                print_warning(message_repeated_gb_pages);
            }
            gb_pagesize_seen = 1;
        } else {
            gb_pagesize_seen = 0;
        }
    } else if (text_equal(name, "hugepages") && gb_pagesize_seen != 0) {
        // Base 0 lets the count be written in hexadecimal as well. A later count replaces an
        // earlier one instead of adding to it.
        gb_pages_to_skip = parse_ulong_auto(value, nullptr, 0);
    }
}

// ---------------------------------------------------------------------------
// Region sources.

// The range of a firmware list entry, or false when start + size wraps: such
// an entry is dropped rather than taken as RAM up to the top.
bool ram_region(uint64_t start, uint64_t size, mem_span *region) {
    if (start + size < start) {
        return false;
    }
    *region = {start, size};
    return true;
}

// Passes one RAM region to scan_ram_region, through the SRAT's immovable
// ranges when there are any. False once the candidate table is full.
bool offer_region(const mem_span &region, uint64_t minimum, uint64_t needed) {
    // No immovable range means no restriction, not that nothing is allowed, so the region goes
    // through whole.
    if (immovable_count == 0) {
        scan_ram_region(&region, minimum, needed);
        return placement_area_count < placement_area_capacity;
    }
    const uint64_t region_end = region.start + region.size;
    for (int32_t i = 0; i < immovable_count; i++) {
        const mem_span &keep = immovable_ranges[i];
        const uint64_t keep_end = keep.start + keep.size;
        if (keep.start >= region_end || region.start >= keep_end) {
            continue;
        }
        // The common part of the RAM region and the immovable range. The test above ruled out
        // disjoint ranges, so end lies above start for ranges that are not empty, and the
        // subtraction cannot wrap.
        const uint64_t start = keep.start > region.start ? keep.start : region.start;
        const uint64_t end = keep_end < region_end ? keep_end : region_end;
        const mem_span part = {start, end - start};
        scan_ram_region(&part, minimum, needed);
        if (placement_area_count >= placement_area_capacity) {
            return false;
        }
    }
    return true;
}

enum class source_result : uint8_t { not_present, used };

// The XREC_SCRATCH_RANGES record: only its ranges are candidates.
source_result collect_from_scratch_ranges(const boot_params *page, uint64_t minimum,
                                          uint64_t needed) {
    const uint64_t record = setup_data_find(page, XREC_SCRATCH_RANGES);
    if (record == 0) {
        return source_result::not_present;
    }
    const kho_data *kho =
        static_cast<const kho_data *>(setup_data_payload(record, sizeof(kho_data)));
    if (kho == nullptr) {
        return source_result::not_present;
    }
    // The count is narrowed to 32 signed bits: 32 bytes give 2 ranges, while 0xffffffff0 bytes
    // give -1. Zero falls through to the next source; a negative count ends the search with no
    // candidates.
    const int32_t count = static_cast<int32_t>(kho->scratch_size / sizeof(kho_scratch));
    if (count == 0) {
        return source_result::not_present;
    }
    if (count < 0) {
        return source_result::used;
    }
    for (int32_t i = 0; i < count; i++) {
        const kho_scratch *entry =
            phys_as<const kho_scratch>(kho->scratch_addr + static_cast<uint64_t>(i) * 16);
        mem_span region;
        if (ram_region(entry->addr, entry->size, &region) &&
            !offer_region(region, minimum, needed)) {
            break;
        }
    }
    return source_result::used;
}

// Descriptors lie stride bytes apart, which may be more than the struct's size, so plain array
// indexing would land in the wrong place. Widening i first keeps the product from wrapping at 32
// bits.
const efi_memory_descriptor *efi_descriptor(uint64_t map, uint32_t stride, uint32_t i) {
    return phys_as<const efi_memory_descriptor>(map + uint64_t{i} * stride);
}

// The UEFI memory map named by efi_info, when a firmware ran before us.
source_result collect_from_efi_map(const boot_params *page, uint64_t minimum, uint64_t needed) {
    if (efi_info_fw_kind(page) == efi_fw_kind_none) {
        return source_result::not_present;
    }
    const uint32_t stride = page->efi_info.efi_memdesc_size;
    const uint32_t map_bytes = page->efi_info.efi_memmap_size;
    const uint64_t map = page_memmap_address(page);
    // A stride shorter than a descriptor would read the last one past the
    // end of the map.
    if (stride < sizeof(efi_memory_descriptor) || stride > map_bytes) {
        return source_result::used;
    }
    const uint32_t count = map_bytes / stride;

    // Needs a pass of its own: one mirrored descriptor, of whatever type and even at the end of
    // the map, bars all unmirrored memory, so this must be known before the first region is
    // offered.
    bool mirrored = false;
    for (uint32_t i = 0; i < count; i++) {
        if (efi_descriptor(map, stride, i)->attribute & EFI_MEMORY_MORE_RELIABLE) {
            mirrored = true;
            break;
        }
    }
    const bool guard_soft_reserved = sp_ranges_guarded();
    for (uint32_t i = 0; i < count; i++) {
        const efi_memory_descriptor *d = efi_descriptor(map, stride, i);
        if (d->type != EFI_CONVENTIONAL_MEMORY && d->type != EFI_UNACCEPTED_MEMORY_TYPE) {
            continue;
        }
        if (guard_soft_reserved && (d->attribute & EFI_MEMORY_SP)) {
            continue;
        }
        if (mirrored && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) {
            continue;
        }
        // A page count whose byte size does not fit in 64 bits is no region.
        if (d->number_of_pages > (UINT64_MAX >> efi_page_shift)) {
            continue;
        }
        mem_span region;
        if (ram_region(d->physical_start, d->number_of_pages << efi_page_shift, &region) &&
            !offer_region(region, minimum, needed)) {
            break;
        }
    }
    return source_result::used;
}

void collect_from_e820(const boot_params *page, uint64_t minimum, uint64_t needed) {
    // The count comes from the page and is capped at the table's capacity, so a larger value
    // cannot lead past the table.
    const uint32_t entries =
        page->e820_entries < e820_table_capacity ? page->e820_entries : e820_table_capacity;
    for (uint32_t i = 0; i < entries; i++) {
        const boot_e820_entry &e = page->e820_table[i];
        if (e.type != E820_TYPE_RAM) {
            continue;
        }
        mem_span region;
        if (ram_region(e.addr, e.size, &region) && !offer_region(region, minimum, needed)) {
            break;
        }
    }
}

// The overlapping range with the lowest start among the excluded spans, the
// extra boot records and what records by reference point at; false when
// none overlaps [start, end).
bool lowest_overlap(uint64_t start, uint64_t end, mem_span *found) {
    bool have = false;
    auto consider = [&](uint64_t s, uint64_t size) {
        if (span_overlaps(s, size, start, end) && (!have || s < found->start)) {
            *found = {s, size};
            have = true;
        }
    };
    // The lowest start must win: scan_ram_region takes everything before the returned range as
    // free, so returning a later one would hide an excluded range in front of it.
    for (const mem_span &span : excluded_spans) {
        consider(span.start, span.size);
    }
    const boot_params *page = phys_as<const boot_params>(active_boot_params);
    setup_data_walk walk = setup_data_walk_start(page->hdr.setup_data);
    for (uint64_t record = setup_data_walk_next(walk); record != 0;
         record = setup_data_walk_next(walk)) {
        const setup_data *header = phys_as<const setup_data>(record);
        // Header and payload are both kept out. The length is widened before the addition, so a
        // payload length near 2^32 cannot wrap to a small size.
        consider(record, setup_data_header_size + uint64_t{header->len});
        if (header->type != XREC_BY_REFERENCE) {
            continue;
        }
        const setup_indirect *indirect =
            static_cast<const setup_indirect *>(setup_data_payload(record, sizeof(setup_indirect)));
        if (indirect != nullptr && indirect->type != XREC_BY_REFERENCE) {
            consider(indirect->addr, indirect->len);
        }
    }
    return have;
}

}  // namespace

// The immovable ranges are dropped through their count alone. The heap is left as it is, and
// tmp_cmdline is cleared without being freed.
void placement_reset() {
    for (mem_span &span : excluded_spans) {
        span = {};
    }
    placement_limit = 0;
    memmap_span_count = 0;
    memmap_overflow = 0;
    gb_pagesize_seen = 0;
    gb_pages_to_skip = 0;
    for (placement_area &area : placement_areas) {
        area = {};
    }
    placement_area_count = 0;
    placement_slot_total = 0;
    immovable_count = 0;
    tmp_cmdline = nullptr;
}

void read_memory_options() {
    // Needs placement_limit set beforehand, because sizes are only ever compared with it and
    // lowered. The parsing writes NULs into the text, so it works on a heap copy and leaves the
    // page's command line whole.
    const uint64_t address = command_line_address();
    const uint32_t length = command_line_length(address);
    tmp_cmdline = static_cast<char *>(loader_alloc(static_cast<int32_t>(length) + 1));
    if (tmp_cmdline == nullptr) {
        fatal_halt(message_no_tmp_cmdline);
    }
    loader_memcpy(tmp_cmdline, phys_as<const char>(address), length);
    tmp_cmdline[length] = '\0';

    char *args = pass_whitespace(tmp_cmdline);
    while (*args != '\0') {
        char *name;
        char *value;
        args = split_param_token(args, &name, &value);
        if (value == nullptr && text_equal(name, "--")) {
            break;
        }
        if (text_equal(name, "memmap")) {
            // Once four ranges are stored, later "memmap" words are passed over entirely, bare
            // sizes included, and do not set memmap_overflow.
            if (value != nullptr && memmap_span_count < int32_t{memmap_span_capacity}) {
                read_memmap_value(value);
            }
        } else if (text_find(name, "hugepages") != nullptr) {
            read_hugepages_word(name, value);
        } else if (text_equal(name, "mem") && value != nullptr) {
            if (text_equal(value, "nopentium")) {
                continue;
            }
            // Text that is no number also gives 0. The break ends the reading of all further
            // options but still reaches the loader_free below.
            const uint64_t size = parse_size_suffixed(value, nullptr);
            if (size == 0) {
                break;
            }
            if (size < placement_limit) {
                placement_limit = size;
            }
        }
    }
    loader_free(tmp_cmdline);
    tmp_cmdline = nullptr;
}

void record_region_slots(const mem_span *region, uint64_t needed) {
    auto append = [needed](uint64_t start, uint64_t size) {
        if (placement_area_count >= placement_area_capacity) {
            return;
        }
        // Requires size >= needed, or the subtraction wraps. With needed at 62 MiB, a 64 MiB piece
        // gives 2 / 2 + 1 = 2 slots.
        const uint64_t slots = (size - needed) / placement_step + 1;
        placement_areas[placement_area_count++] = {start, slots};
        placement_slot_total += slots;
    };
    const uint64_t start = region->start;
    const uint64_t end = start + region->size;
    if (gb_pages_to_skip == 0) {
        append(start, region->size);
        return;
    }
    // The whole gigabytes inside the piece are [g_start, g_end). Since start is 2 MiB aligned when
    // it comes from scan_ram_region, and gigabyte bounds are too, every area recorded here starts
    // on a 2 MiB step.
    const uint64_t g_start = round_down(start + gigabyte - 1, gigabyte);
    const uint64_t g_end = round_down(end, gigabyte);
    // The rounding up wraps only for a start in the last gigabyte, which
    // holds no whole page either.
    if (g_start < start || g_start >= g_end) {
        append(start, region->size);
        return;
    }
    if (g_start - start >= needed) {
        append(start, g_start - start);
    }
    // Pages are taken from the low end. For [80 MiB, 4 GiB) with 2 to skip, g_start is 1 GiB, 3
    // pages are available and the tail starts at 3 GiB; the head below 1 GiB is recorded
    // separately.
    const uint64_t pages = (end - g_start) / gigabyte;
    uint64_t tail;
    if (gb_pages_to_skip >= pages) {
        gb_pages_to_skip -= pages;
        tail = g_end;
    } else {
        tail = g_start + gb_pages_to_skip * gigabyte;
        gb_pages_to_skip = 0;
    }
    if (end - tail >= needed) {
        append(tail, end - tail);
    }
}

void scan_ram_region(const mem_span *region, uint64_t minimum, uint64_t needed) {
    uint64_t end = span_end_saturated(region->start, region->size);
    if (end > placement_limit) {
        end = placement_limit;
    }
    if (placement_area_count >= placement_area_capacity) {
        return;
    }
    uint64_t start = region->start > minimum ? region->start : minimum;
    for (;;) {
        // Each turn aligns first, because both the minimum and the end of an excluded range can
        // fall between steps. If the sum wraps, aligned drops below start and the scan ends.
        const uint64_t aligned = round_down(start + placement_step - 1, placement_step);
        if (aligned < start) {
            return;  // nothing aligned is left below the top
        }
        start = aligned;
        if (start > end || end - start < needed) {
            return;
        }
        mem_span overlap;
        if (!lowest_overlap(start, end, &overlap)) {
            const mem_span piece = {start, end - start};
            record_region_slots(&piece, needed);
            return;
        }
        // The overlap may begin before start; testing that first keeps the subtraction from
        // wrapping. A gap smaller than needed is dropped, as record_region_slots expects pieces
        // that are large enough.
        if (overlap.start >= start && overlap.start - start >= needed) {
            const mem_span piece = {start, overlap.start - start};
            record_region_slots(&piece, needed);
        }
        // An overlapping range ends above start, so each turn moves forward and the loop ends. A
        // range whose end saturates at the top makes the next rounding wrap, which stops the scan.
        start = span_end_saturated(overlap.start, overlap.size);
        if (placement_area_count >= placement_area_capacity) {
            return;
        }
    }
}

void collect_placement_areas(uint64_t minimum, uint64_t needed) {
    const boot_params *page = phys_as<const boot_params>(active_boot_params);
    // Sources are never mixed. One that reports used ends the search even if it gave no area, so a
    // malformed UEFI map does not fall back to E820.
    if (collect_from_scratch_ranges(page, minimum, needed) == source_result::used) {
        return;
    }
    if (collect_from_efi_map(page, minimum, needed) == source_result::used) {
        return;
    }
    collect_from_e820(page, minimum, needed);
}

void pick_placement_with(placement_random_source random, uint64_t payload_address,
                         uint64_t *destination, uint64_t needed, uint64_t *virtual_offset) {
    // Any position counts; -1 (no command line) does not.
    if (option_flag_lookup("nokaslr") > 0) {
        print_warning(message_nokaslr);
        return;
    }
    boot_params *page = phys_as<boot_params>(active_boot_params);
    // Set before anything is chosen, so the bit stays set even when no physical address is found
    // and only the virtual offset is random.
    page->hdr.loadflags = static_cast<uint8_t>(page->hdr.loadflags | loadflag_kaslr);
    placement_limit = five_level_active ? placement_limit_5level : placement_limit_4level;

    // The size is destination + init_size - payload_address in wrapping arithmetic, so the span
    // ends at destination + init_size even though payload_address may lie above destination.
    excluded_spans[excluded_loader] = {payload_address,
                                       *destination - payload_address + page->hdr.init_size};
    excluded_spans[excluded_ramdisk] = {page_ramdisk_address(page), page_ramdisk_size(page)};
    const uint64_t cmdline = command_line_address();
    if (cmdline != 0) {
        excluded_spans[excluded_cmdline] = {cmdline, uint64_t{command_line_length(cmdline)} + 1};
    }
    excluded_spans[excluded_page] = {active_boot_params, boot_params_page_size};

    if (cmdline != 0) {
        read_memory_options();
    }
    // Must precede collect_placement_areas, where offer_region filters by these ranges.
    immovable_count = scan_srat_immovable();

    uint64_t minimum = *destination < placement_minimum_cap ? *destination : placement_minimum_cap;
    minimum = round_down(minimum + placement_step - 1, placement_step);

    bool physical_chosen = false;
    // The order of the tests matters: needed <= placement_limit keeps placement_limit - needed
    // from wrapping, here and in the check of the chosen address.
    if (!memmap_overflow && needed <= placement_limit && minimum <= placement_limit - needed) {
        collect_placement_areas(minimum, needed);
        uint64_t address = 0;
        if (placement_slot_total != 0) {
            // Walks the areas as one numbered row of slots. With areas of 3 and 5 slots, r = 4
            // passes the first, becomes 1 and picks the second slot of the second area.
            uint64_t r = random("Physical") % placement_slot_total;
            for (uint32_t i = 0; i < placement_area_count; i++) {
                if (r < placement_areas[i].slots) {
                    address = placement_areas[i].start + r * placement_step;
                    break;
                }
                r -= placement_areas[i].slots;
            }
        }
        // With no slot at all address is still 0, which lies below any nonzero minimum, so this
        // warning and the one below are both printed.
        if (address < minimum || address > placement_limit - needed) {
            print_warning(message_invalid_address);
        } else {
            *destination = address;
            physical_chosen = true;
        }
    }
    if (!physical_chosen) {
        print_warning(message_no_region);
    }

    // Drawn whether or not a physical address was found. For needed = 0x3e00000 there are
    // (0x3b200000 >> 21) + 1 = 474 offsets, and the last one ends exactly at 1 GiB.
    const uint64_t slots = ((virtual_offset_span - needed) >> 21) + 1;
    *virtual_offset = default_virtual_offset + (random("Virtual") % slots) * placement_step;
}

void pick_random_placement(uint64_t payload_address, uint64_t *destination, uint64_t needed,
                           uint64_t *virtual_offset) {
    pick_placement_with(random_placement_value, payload_address, destination, needed,
                        virtual_offset);
}
