// Extra boot records chained from the boot parameter page, and the firmware
// configuration tables handed over beside it.
//
// A `setup_data` record is a 16-byte header followed by `len` payload bytes,
// linked by physical address from `setup_header.setup_data`. Boot loaders
// bring records; the UEFI stub appends its own at the tail. Every chain walk
// here is bounded: the chain comes from outside (a boot loader, a previous
// kernel), so a cycle or a record whose end wraps the address space must end
// the walk instead of hanging or reading wild memory.
//
// Like boot_params.h, this header includes only <stdint.h>/<stddef.h> so the
// 32-bit test boot loader can build chains with the same records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"

// ---------------------------------------------------------------------------
// The record header.

struct VELTO_PACKED setup_data {
    uint64_t next;  // physical address of the next record; 0 ends the list
    uint32_t type;  // XREC_* kind
    uint32_t len;   // payload bytes after this header
};

constexpr uint32_t setup_data_header_size = 16;
static_assert(sizeof(setup_data) == setup_data_header_size);
VELTO_PIN_FIELD(setup_data, next, 0x00, 8);
VELTO_PIN_FIELD(setup_data, type, 0x08, 4);
VELTO_PIN_FIELD(setup_data, len, 0x0c, 4);

// Record kinds the image writes or reads.
constexpr uint32_t XREC_E820_MORE = 1;
constexpr uint32_t XREC_PCI_ROM = 3;
constexpr uint32_t XREC_FW_TABLES = 4;
constexpr uint32_t XREC_APPLE_DEVDATA = 5;
constexpr uint32_t XREC_SEV_BLOB_PTR = 7;
constexpr uint32_t XREC_SCRATCH_RANGES = 10;
constexpr uint32_t XREC_BY_REFERENCE = 0x80000000;

// Published in the image-information record: the highest kind accepted, and
// that records by reference are accepted.
constexpr uint32_t setup_data_max_kind = XREC_SCRATCH_RANGES;

// A walk gives up after this many records. Real chains hold a handful; a
// longer one is taken to be a cycle.
constexpr uint32_t setup_data_max_records = 4096;

// ---------------------------------------------------------------------------
// Payload layouts.

// XREC_PCI_ROM: the whole record, a 64-byte head and then the ROM image;
// `len` = ROM size + 48.
struct VELTO_PACKED pci_setup_rom {
    setup_data data;
    uint16_t vendor;
    uint16_t devid;
    uint32_t reserved;
    uint64_t pcilen;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    // The ROM image (pcilen bytes) follows.
};

constexpr uint32_t pci_setup_rom_head_size = 64;
static_assert(sizeof(pci_setup_rom) == pci_setup_rom_head_size);
VELTO_PIN_FIELD(pci_setup_rom, data, 0x00, 16);
VELTO_PIN_FIELD(pci_setup_rom, vendor, 0x10, 2);
VELTO_PIN_FIELD(pci_setup_rom, devid, 0x12, 2);
VELTO_PIN_FIELD(pci_setup_rom, reserved, 0x14, 4);
VELTO_PIN_FIELD(pci_setup_rom, pcilen, 0x18, 8);
VELTO_PIN_FIELD(pci_setup_rom, segment, 0x20, 8);
VELTO_PIN_FIELD(pci_setup_rom, bus, 0x28, 8);
VELTO_PIN_FIELD(pci_setup_rom, device, 0x30, 8);
VELTO_PIN_FIELD(pci_setup_rom, function, 0x38, 8);

// XREC_FW_TABLES payload: what a previous kernel knew of the firmware.
struct VELTO_PACKED efi_setup_data {
    uint64_t fw_vendor;
    uint64_t __unused;
    uint64_t tables;  // configuration-table array; 0 = use the system table's
    uint64_t smbios;
    uint64_t reserved[8];
};

static_assert(sizeof(efi_setup_data) == 96);
VELTO_PIN_FIELD(efi_setup_data, fw_vendor, 0x00, 8);
VELTO_PIN_FIELD(efi_setup_data, __unused, 0x08, 8);
VELTO_PIN_FIELD(efi_setup_data, tables, 0x10, 8);
VELTO_PIN_FIELD(efi_setup_data, smbios, 0x18, 8);
VELTO_PIN_FIELD(efi_setup_data, reserved, 0x20, 64);

// XREC_SEV_BLOB_PTR: the whole record.
struct VELTO_PACKED cc_setup_data {
    setup_data header;
    uint32_t cc_blob_address;  // a cc_blob_sev_info; 0 = none
    uint32_t reserved;
};

static_assert(sizeof(cc_setup_data) == 24);
VELTO_PIN_FIELD(cc_setup_data, header, 0x00, 16);
VELTO_PIN_FIELD(cc_setup_data, cc_blob_address, 0x10, 4);
VELTO_PIN_FIELD(cc_setup_data, reserved, 0x14, 4);

// XREC_SCRATCH_RANGES payload.
struct VELTO_PACKED kho_data {
    uint64_t fdt_addr;
    uint64_t fdt_size;
    uint64_t scratch_addr;  // array of kho_scratch
    uint64_t scratch_size;  // bytes; entries = scratch_size / 16
};

static_assert(sizeof(kho_data) == 32);
VELTO_PIN_FIELD(kho_data, fdt_addr, 0x00, 8);
VELTO_PIN_FIELD(kho_data, fdt_size, 0x08, 8);
VELTO_PIN_FIELD(kho_data, scratch_addr, 0x10, 8);
VELTO_PIN_FIELD(kho_data, scratch_size, 0x18, 8);

// One range the kernel core may be placed in.
struct VELTO_PACKED kho_scratch {
    uint64_t addr;
    uint64_t size;
};

static_assert(sizeof(kho_scratch) == 16);
VELTO_PIN_FIELD(kho_scratch, addr, 0x00, 8);
VELTO_PIN_FIELD(kho_scratch, size, 0x08, 8);

// XREC_BY_REFERENCE payload: the data of kind `type` lies in
// [addr, addr + len).
struct VELTO_PACKED setup_indirect {
    uint32_t type;
    uint32_t reserved;
    uint64_t len;
    uint64_t addr;
};

static_assert(sizeof(setup_indirect) == 24);
VELTO_PIN_FIELD(setup_indirect, type, 0x00, 4);
VELTO_PIN_FIELD(setup_indirect, reserved, 0x04, 4);
VELTO_PIN_FIELD(setup_indirect, len, 0x08, 8);
VELTO_PIN_FIELD(setup_indirect, addr, 0x10, 8);

// Payload length of an XREC_E820_MORE record for `total_entries` map
// entries, of which the first 128 stay in the page.
constexpr uint32_t e820_more_len(uint32_t total_entries) {
    return total_entries > e820_table_capacity ? (total_entries - e820_table_capacity) *
                                                     static_cast<uint32_t>(sizeof(boot_e820_entry))
                                               : 0;
}

// `len` of a pci_setup_rom record carrying a ROM of `rom_size` bytes.
constexpr uint64_t pci_setup_rom_len(uint64_t rom_size) {
    return rom_size + pci_setup_rom_head_size - setup_data_header_size;
}

// ---------------------------------------------------------------------------
// Firmware configuration tables.

// A GUID in the byte order UEFI stores it [UEFI 2.10 appendix A]: the first
// three groups of the text form little-endian, the last two as bytes.
struct VELTO_PACKED efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

static_assert(sizeof(efi_guid) == 16);
VELTO_PIN_FIELD(efi_guid, data1, 0x0, 4);
VELTO_PIN_FIELD(efi_guid, data2, 0x4, 2);
VELTO_PIN_FIELD(efi_guid, data3, 0x6, 2);
VELTO_PIN_FIELD(efi_guid, data4, 0x8, 8);

// d5d1de3c-105c-44f9-9ea9-bcef98120031
inline constexpr efi_guid unaccepted_memory_table_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};
// 5568e427-68fc-4f3d-ac74-ca555231cc68; also the vendor GUID of the RAM
// disk's device path.
inline constexpr efi_guid initrd_table_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
inline constexpr efi_guid random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// b7799cb0-eca2-4943-9667-1fae07b747fa
inline constexpr efi_guid tpm_eventlog_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
// 800f683f-d08b-423a-a293-965c3c6fe2b4
inline constexpr efi_guid memory_map_table_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
// 067b1f5f-cf26-44c5-8554-93d777912d42
inline constexpr efi_guid cc_blob_table_guid = {
    0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};
// ACPI 2.0: 8868e871-e4f1-11d3-bc22-0080c73c8881 [UEFI 2.10 §4.6.1]
inline constexpr efi_guid acpi_20_table_guid = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
// ACPI 1.0: eb9d2d30-2d88-11d3-9a16-0090273fc14d [UEFI 2.10 §4.6.1]
inline constexpr efi_guid acpi_10_table_guid = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// The unaccepted-memory table: bit i of `bitmap` (bit i % 64 of u64 word
// i / 64) set means [phys_base + i * unit_size, + unit_size) is not yet
// accepted.
struct VELTO_PACKED efi_unaccepted_memory {
    uint32_t version;    // 1
    uint32_t unit_size;  // bytes per bit
    uint64_t phys_base;  // address described by bit 0
    uint64_t size;       // bitmap bytes
    // The bitmap follows.
};

static_assert(sizeof(efi_unaccepted_memory) == 24);
VELTO_PIN_FIELD(efi_unaccepted_memory, version, 0x00, 4);
VELTO_PIN_FIELD(efi_unaccepted_memory, unit_size, 0x04, 4);
VELTO_PIN_FIELD(efi_unaccepted_memory, phys_base, 0x08, 8);
VELTO_PIN_FIELD(efi_unaccepted_memory, size, 0x10, 8);

constexpr uint32_t unaccepted_memory_version = 1;
constexpr uint32_t unaccepted_memory_stub_unit = 0x200000;

// The initial RAM disk the stub loaded.
struct VELTO_PACKED velto_efi_initrd {
    uint64_t base;
    uint64_t size;
};

static_assert(sizeof(velto_efi_initrd) == 16);
VELTO_PIN_FIELD(velto_efi_initrd, base, 0x00, 8);
VELTO_PIN_FIELD(velto_efi_initrd, size, 0x08, 8);

// Random seed for the kernel core: `size` bytes of `bits` follow.
struct VELTO_PACKED velto_efi_random_seed {
    uint32_t size;
};

static_assert(sizeof(velto_efi_random_seed) == 4);
VELTO_PIN_FIELD(velto_efi_random_seed, size, 0x00, 4);

// The measurement event log: the log bytes follow from offset 9; the
// allocation holding it is `size` + 12 bytes.
struct VELTO_PACKED velto_efi_tpm_eventlog {
    uint32_t size;
    uint32_t final_events_preboot_size;
    uint8_t version;  // tpm_eventlog_* values
};

static_assert(sizeof(velto_efi_tpm_eventlog) == 9);
VELTO_PIN_FIELD(velto_efi_tpm_eventlog, size, 0x00, 4);
VELTO_PIN_FIELD(velto_efi_tpm_eventlog, final_events_preboot_size, 0x04, 4);
VELTO_PIN_FIELD(velto_efi_tpm_eventlog, version, 0x08, 1);

constexpr uint8_t tpm_eventlog_tcg_1_2 = 1;
constexpr uint8_t tpm_eventlog_tcg_2 = 2;
constexpr uint32_t tpm_eventlog_allocation_extra = 12;

// The SEV-SNP confidential-computing blob the firmware publishes.
struct VELTO_PACKED cc_blob_sev_info {
    uint32_t magic;  // cc_blob_sev_magic
    uint16_t version;
    uint16_t reserved;
    uint64_t secrets_phys;
    uint32_t secrets_len;
    uint32_t rsvd1;
    uint64_t cpuid_phys;
    uint32_t cpuid_len;
    uint32_t rsvd2;
};

static_assert(sizeof(cc_blob_sev_info) == 40);
VELTO_PIN_FIELD(cc_blob_sev_info, magic, 0x00, 4);
VELTO_PIN_FIELD(cc_blob_sev_info, version, 0x04, 2);
VELTO_PIN_FIELD(cc_blob_sev_info, reserved, 0x06, 2);
VELTO_PIN_FIELD(cc_blob_sev_info, secrets_phys, 0x08, 8);
VELTO_PIN_FIELD(cc_blob_sev_info, secrets_len, 0x10, 4);
VELTO_PIN_FIELD(cc_blob_sev_info, rsvd1, 0x14, 4);
VELTO_PIN_FIELD(cc_blob_sev_info, cpuid_phys, 0x18, 8);
VELTO_PIN_FIELD(cc_blob_sev_info, cpuid_len, 0x20, 4);
VELTO_PIN_FIELD(cc_blob_sev_info, rsvd2, 0x24, 4);

constexpr uint32_t cc_blob_sev_magic = 0x45444d41;  // "AMDE"

// ---------------------------------------------------------------------------
// Walking, finding and appending (64-bit loader and host builds).

enum class setup_walk_state : uint8_t {
    running,    // more records may follow
    finished,   // a `next` of 0 ended the chain
    malformed,  // too many records, or a record whose end wraps
};

// A walk along a chain. Start it with setup_data_walk_start and call
// setup_data_walk_next until it returns 0; `state` then tells a clean end
// from a malformed chain.
struct setup_data_walk {
    uint64_t next;     // address of the record to visit next
    uint32_t visited;  // records handed out so far
    setup_walk_state state;
};

// End of the record at `record` with `len` payload bytes, record + 16 + len,
// stored in `end`; false, with `end` untouched, when that sum wraps past the
// top of the address space. Whoever maps or avoids a record computes its end
// through this.
[[nodiscard]] bool setup_data_span(uint64_t record, uint32_t len, uint64_t *end);

[[nodiscard]] setup_data_walk setup_data_walk_start(uint64_t head);

// Address of the next record, or 0 at the end of the chain. A record is
// handed out only when its header and its whole payload, 16 + len bytes,
// fit below the top of the address space.
[[nodiscard]] uint64_t setup_data_walk_next(setup_data_walk &walk);

// The first record of `kind` in the page's chain, or 0 when there is none
// before the chain ends or turns out malformed.
[[nodiscard]] uint64_t setup_data_find(const boot_params *page, uint32_t kind);

// Payload of the record at `record`, or null when its `len` is smaller than
// `min_len`: a reader never takes payload fields beyond what the record
// declares.
[[nodiscard]] void *setup_data_payload(uint64_t record, uint32_t min_len);

// Links the record at `record` (its type, len and payload already filled) at
// the tail of the page's chain, with `next` 0. Returns 0, or -22 when the
// existing chain is malformed and has no tail to link from; the record is
// then not linked.
[[nodiscard]] int32_t setup_data_append(boot_params *page, uint64_t record);
