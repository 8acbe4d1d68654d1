// Runs randomized placement on pages built from arbitrary input: a command
// line (memory options of every form), E820 entries, a UEFI memory map and an
// SRAT, all with arbitrary values, and arbitrary random values. The UEFI map
// and the SRAT each sit in a heap block of exactly their size, so
// AddressSanitizer sees any read past them. Whatever the input, placement
// must end, keep its tables within bounds and choose either nothing or a
// 2 MiB-aligned destination inside the limits that overlaps no excluded
// span, and a virtual offset inside the mapping area.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/common/boot_params.h"
#include "boot/common/console.h"
#include "boot/common/heap.h"
#include "boot/direct/acpi_srat.h"
#include "boot/direct/direct_boot.h"
#include "boot/direct/placement.h"
#include "boot/machine/paging_switch.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/support/fuzz_input.h"

namespace {

constexpr uint64_t needed = 0x3e00000;
constexpr uint32_t max_cmdline = 2200;
constexpr uint32_t max_efi_descriptors = 16;

// Addresses mostly in the first 16 GiB, where placement is interesting.
uint64_t address(fuzz_input &in) {
    uint64_t v = in.u64();
    return (in.byte() & 1) != 0 ? v : v & 0x3ffffffff;
}

void check(bool condition) {
    if (!condition)
        abort();
}

fuzz_input *random_input;

uint64_t fuzz_random(const char *) {
    return random_input->u64();
}

alignas(4096) boot_params page;
char command_line[max_cmdline + 1];

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
    memcpy(b.data() + at, &v, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in{data, size};
    const uint8_t flags = in.byte();
    const uint32_t e820_count = in.byte() % (e820_table_capacity + 1);

    fake_cpu_reset();
    placement_reset();
    memset(&page, 0, sizeof page);
    active_boot_params = reinterpret_cast<uint64_t>(&page);
    loader_heap = {};
    loader_heap_use_arena();
    uart_base_port = 0;
    screen_rows = 0;
    screen_columns = 0;
    five_level_active = flags & 1;

    uint32_t n = 0;
    while (n < max_cmdline) {
        const uint8_t c = in.byte();
        if (c == 0)
            break;
        command_line[n++] = static_cast<char>(c);
    }
    command_line[n] = '\0';
    if ((flags & 2) == 0) {
        const uint64_t address = reinterpret_cast<uint64_t>(command_line);
        page.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
        page.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    }
    page.hdr.init_size = static_cast<uint32_t>(in.u64());
    page.hdr.ramdisk_image = static_cast<uint32_t>(address(in));
    page.hdr.ramdisk_size = static_cast<uint32_t>(in.u64() & 0xfffffff);

    page.e820_entries = static_cast<uint8_t>(e820_count);
    for (uint32_t i = 0; i < e820_count; i++) {
        page.e820_table[i].addr = address(in);
        page.e820_table[i].size = address(in);
        page.e820_table[i].type = (in.byte() & 3) == 0 ? 2 : E820_TYPE_RAM;
    }

    // A UEFI memory map at a stride of 24, 40 or 48 bytes.
    std::vector<uint8_t> efi_map;
    if ((flags & 4) != 0) {
        const uint32_t strides[] = {24, 40, 48};
        const uint32_t stride = strides[in.byte() % 3];
        const uint32_t count = in.byte() % (max_efi_descriptors + 1);
        efi_map.resize(size_t{count} * stride);
        for (uint32_t i = 0; i < count; i++) {
            for (uint32_t b = 0; b < stride; b++) {
                efi_map[size_t{i} * stride + b] = in.byte();
            }
        }
        const uint64_t address = reinterpret_cast<uint64_t>(efi_map.data());
        page.efi_info.efi_loader_signature = efi_signature_el64;
        page.efi_info.efi_memdesc_size = stride;
        page.efi_info.efi_memmap_size = static_cast<uint32_t>(efi_map.size());
        page.efi_info.efi_memmap = static_cast<uint32_t>(address);
        page.efi_info.efi_memmap_hi = static_cast<uint32_t>(address >> 32);
    }

    // An SRAT from a length byte pair and raw entry bytes, named by an XSDT.
    std::vector<uint8_t> srat;
    std::vector<uint8_t> xsdt(44);
    std::vector<uint8_t> rsdp(36);
    if ((flags & 8) != 0) {
        const uint32_t body = in.byte() | (uint32_t{in.byte()} << 8);
        srat.resize(48 + body % 2048);
        memcpy(srat.data(), "SRAT", 4);
        put32(srat, 4, static_cast<uint32_t>(srat.size()));
        for (size_t i = 48; i < srat.size(); i++) {
            srat[i] = in.byte();
        }
        memcpy(xsdt.data(), "XSDT", 4);
        put32(xsdt, 4, static_cast<uint32_t>(xsdt.size()));
        put64(xsdt, 36, reinterpret_cast<uint64_t>(srat.data()));
        memcpy(rsdp.data(), "RSD PTR ", 8);
        rsdp[15] = 2;
        put64(rsdp, 24, reinterpret_cast<uint64_t>(xsdt.data()));
        page.acpi_rsdp_addr = reinterpret_cast<uint64_t>(rsdp.data());
    }

    random_input = &in;
    const uint64_t aligned_load = (address(in) & ~uint64_t{0x1fffff}) | 0x1000000;
    uint64_t destination = aligned_load;
    uint64_t virtual_offset = default_virtual_offset;
    const uint64_t payload = aligned_load + (in.u64() & 0xffffff);
    pick_placement_with(fuzz_random, payload, &destination, needed, &virtual_offset);

    check(placement_area_count <= placement_area_capacity);
    check(memmap_span_count >= 0 && memmap_span_count <= int32_t{memmap_span_capacity});
    check(immovable_count >= 0 && immovable_count <= int32_t{immovable_capacity});
    check(loader_heap.live == 0);
    uint64_t total = 0;
    for (uint32_t i = 0; i < placement_area_count; i++) {
        check(placement_areas[i].slots != 0);
        check(placement_areas[i].start % placement_step == 0);
        total += placement_areas[i].slots;
    }
    check(total == placement_slot_total);
    if (destination != aligned_load) {
        check(destination % placement_step == 0);
        check(destination <= placement_limit - needed);
        for (const mem_span &span : excluded_spans) {
            const uint64_t end =
                span.start + span.size < span.start ? UINT64_MAX : span.start + span.size;
            check(!(span.start < destination + needed && destination < end));
        }
    }
    check(virtual_offset % placement_step == 0);
    check(virtual_offset >= default_virtual_offset);
    check(virtual_offset + needed <= 0x40000000);
    return 0;
}
