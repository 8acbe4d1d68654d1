// Walks chains of extra boot records built from arbitrary input: links may
// loop, point at the top of the address space or be missing, kinds and
// lengths are arbitrary. Every walk must end, every lookup must return a
// record of the kind asked for, and nothing may read past a record's
// declared 16 + len bytes (each record sits in its own heap block of exactly
// that size, so AddressSanitizer sees any overread).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "boot/common/firmware_info.h"
#include "boot/common/setup_data.h"
#include "tests/support/fuzz_input.h"

namespace {

constexpr uint32_t max_fuzz_records = 16;

constexpr uint32_t kinds[] = {
    XREC_E820_MORE,
    XREC_PCI_ROM,
    XREC_FW_TABLES,
    XREC_APPLE_DEVDATA,
    XREC_SEV_BLOB_PTR,
    XREC_SCRATCH_RANGES,
    XREC_BY_REFERENCE,
    0,
    2,
    0xffffffff,
};
constexpr uint32_t kind_count = sizeof kinds / sizeof kinds[0];

// Links the walk must refuse without reading the header behind them.
constexpr uint64_t wild_links[] = {~uint64_t{0}, ~uint64_t{0} - 8, ~uint64_t{0} - 15};
constexpr uint32_t wild_count = sizeof wild_links / sizeof wild_links[0];

void check(bool condition) {
    if (!condition)
        abort();
}

uint64_t address_of(const void *p) {
    return reinterpret_cast<uint64_t>(p);
}

// Keeps the payload reads from being optimised away.
volatile uint64_t payload_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    const uint32_t count = in.byte() % (max_fuzz_records + 1);
    const uint8_t head_choice = in.byte();
    const uint8_t flags = in.byte();

    struct planned {
        uint8_t link;
        uint32_t kind;
        uint32_t len;
    };
    std::vector<planned> plan(count);
    std::vector<std::unique_ptr<uint8_t[]>> blocks(count);
    for (uint32_t i = 0; i < count; i++) {
        plan[i].link = in.byte();
        plan[i].kind = kinds[in.byte() % kind_count];
        plan[i].len = in.byte();
        if (in.byte() & 1)
            plan[i].len += 256u * in.byte();
        blocks[i] = std::make_unique<uint8_t[]>(setup_data_header_size + plan[i].len);
        uint8_t *payload = blocks[i].get() + setup_data_header_size;
        for (uint32_t j = 0; j < plan[i].len; j++)
            payload[j] = in.byte();
    }

    // A link picks another record, the end of the list, or a wild address.
    auto link_to = [&](uint8_t choice) -> uint64_t {
        const uint32_t pick = choice % (count + 1 + wild_count);
        if (pick < count)
            return address_of(blocks[pick].get());
        if (pick == count)
            return 0;
        return wild_links[pick - count - 1];
    };
    for (uint32_t i = 0; i < count; i++) {
        auto *header = reinterpret_cast<setup_data *>(blocks[i].get());
        header->next = link_to(plan[i].link);
        header->type = plan[i].kind;
        header->len = plan[i].len;
    }

    boot_params page{};
    page.hdr.setup_data = link_to(head_choice);

    // The plain walk ends within the bound, one way or the other.
    setup_data_walk walk = setup_data_walk_start(page.hdr.setup_data);
    uint32_t handed_out = 0;
    for (uint64_t r = setup_data_walk_next(walk); r != 0; r = setup_data_walk_next(walk)) {
        handed_out++;
        uint64_t end = 0;
        check(setup_data_span(r, reinterpret_cast<const setup_data *>(r)->len, &end));
    }
    check(handed_out <= setup_data_max_records);
    check(walk.state != setup_walk_state::running);
    const bool well_formed = walk.state == setup_walk_state::finished;

    // Lookups return a record of the kind asked for; payload reads stay
    // within the record.
    uint64_t payload_sum = 0;
    for (uint32_t kind : kinds) {
        const uint64_t found = setup_data_find(&page, kind);
        if (found == 0)
            continue;
        check(reinterpret_cast<const setup_data *>(found)->type == kind);
        if (const auto *p = static_cast<const uint8_t *>(setup_data_payload(found, 24))) {
            for (uint32_t j = 0; j < 24; j++)
                payload_sum += p[j];
        }
    }

    // The firmware tables come from the first XREC_FW_TABLES record when it
    // names them, else from the system table.
    std::vector<uint8_t> systab(0x78, 0);
    const uint64_t systab_array = 0x5a5a0000;
    memcpy(systab.data() + efi_systab64_tables_offset, &systab_array, 8);
    page.efi_info.efi_loader_signature = (flags & 1) ? efi_signature_el32 : efi_signature_el64;
    page.efi_info.efi_systab = static_cast<uint32_t>(address_of(systab.data()));
    page.efi_info.efi_systab_hi = static_cast<uint32_t>(address_of(systab.data()) >> 32);
    uint64_t array = 0;
    uint32_t table_count = 0;
    check(efi_info_config_tables(&page, &array, &table_count) == 0);
    if (!(flags & 1)) {
        uint64_t expected = systab_array;
        const uint64_t fw = setup_data_find(&page, XREC_FW_TABLES);
        if (fw != 0) {
            const auto *setup = static_cast<const efi_setup_data *>(setup_data_payload(fw, 24));
            if (setup != nullptr && setup->tables != 0)
                expected = setup->tables;
        }
        check(array == expected);
    }

    // Appending works exactly on chains that end cleanly, and the new record
    // is then the last one handed out.
    auto extra = std::make_unique<uint8_t[]>(setup_data_header_size);
    memset(extra.get(), 0xee, setup_data_header_size);
    reinterpret_cast<setup_data *>(extra.get())->len = 0;
    const int32_t rc = setup_data_append(&page, address_of(extra.get()));
    check((rc == 0) == well_formed);
    if (rc == 0) {
        setup_data_walk again = setup_data_walk_start(page.hdr.setup_data);
        uint64_t last = 0;
        for (uint64_t r = setup_data_walk_next(again); r != 0; r = setup_data_walk_next(again)) {
            last = r;
        }
        check(again.state == setup_walk_state::finished);
        check(last == address_of(extra.get()));
    }
    payload_sink = payload_sum;
    return 0;
}
