// The UEFI interface as the stub sees it: status values, memory types and
// attributes, GUIDs, the system table, boot and runtime services, the
// configuration-table entries and the protocol interfaces the stub calls.
//
// Every table exists twice, in its x64 layout (`_64`: pointers and UINTN are
// 8 bytes) and in its IA-32 layout (`_32`: pointers and UINTN are 4 bytes,
// UINT64 fields stay 8 bytes and naturally aligned) [UEFI 2.10 §2.3.2,
// §2.3.4]. The stub never reads a firmware table through a C++ pointer of
// one of these types: it reads members through fw_call.h, which picks the
// offset of the running firmware's width from an `efi_field`. The records
// here exist to pin those offsets.
//
// Function members are kept as plain integers (u64 or u32) so that nothing
// in these records is a pointer of the image's own width.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/common/firmware_info.h"
#include "boot/common/setup_data.h"

// ---------------------------------------------------------------------------
// Status values [UEFI 2.10 appendix D]. The stub keeps statuses 64 bits wide
// with bit 63 as the error bit; a 32-bit firmware's statuses are widened on
// the way in and narrowed on the way out (fw_call.h).

using efi_status = uint64_t;

// A 32-bit firmware marks errors in bit 31 instead. Its raw 0x80000005 tested against this mask
// would pass as success, so a status has to be widened before it meets the constants below.
constexpr efi_status efi_error_bit = 0x8000000000000000ull;
// The code is ORed in, so it must leave bit 63 clear: efi_error(5) gives 0x8000000000000005. Being
// constexpr, the result can be checked in a static_assert.
constexpr efi_status efi_error(uint64_t code) {
    return efi_error_bit | code;
}
// Looks at the top bit alone. UEFI warnings are small positive numbers, so they count as "not an
// error" here; a caller that must rule them out has to compare with EFI_SUCCESS.
[[nodiscard]] constexpr bool efi_is_error(efi_status status) {
    return (status & efi_error_bit) != 0;
}

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error(4);
// Often an answer rather than a failure: GetMemoryMap and GetVariable return it together with the
// size they need, and the caller is expected to allocate that much and ask again.
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr efi_status EFI_NOT_READY = efi_error(6);
constexpr efi_status EFI_DEVICE_ERROR = efi_error(7);
constexpr efi_status EFI_WRITE_PROTECTED = efi_error(8);
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr efi_status EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr efi_status EFI_VOLUME_FULL = efi_error(11);
constexpr efi_status EFI_NO_MEDIA = efi_error(12);
constexpr efi_status EFI_MEDIA_CHANGED = efi_error(13);
constexpr efi_status EFI_NOT_FOUND = efi_error(14);
constexpr efi_status EFI_ACCESS_DENIED = efi_error(15);
constexpr efi_status EFI_NO_RESPONSE = efi_error(16);
constexpr efi_status EFI_NO_MAPPING = efi_error(17);
constexpr efi_status EFI_TIMEOUT = efi_error(18);
constexpr efi_status EFI_NOT_STARTED = efi_error(19);
constexpr efi_status EFI_ALREADY_STARTED = efi_error(20);
constexpr efi_status EFI_ABORTED = efi_error(21);
// The codes jump from 21 to 26 and then to 31. They are fixed by the standard, so a status added
// between them takes its own published number, not the next free one.
constexpr efi_status EFI_SECURITY_VIOLATION = efi_error(26);
constexpr efi_status EFI_END_OF_FILE = efi_error(31);

// Checks the helper as well as the table: moving the error bit or changing how the code is merged
// stops the build here.
static_assert(EFI_INVALID_PARAMETER == 0x8000000000000002ull);
static_assert(EFI_OUT_OF_RESOURCES == 0x8000000000000009ull);

// ---------------------------------------------------------------------------
// Memory types [UEFI 2.10 §7.2.1].

constexpr uint32_t EFI_RESERVED_MEMORY_TYPE = 0;
// The two loader types are for the running image and its allocations. The firmware does not use
// such memory after ExitBootServices, so the kernel may take it back once nothing in it is needed.
constexpr uint32_t EFI_LOADER_CODE = 1;
constexpr uint32_t EFI_LOADER_DATA = 2;
// Boot services memory belongs to the firmware until ExitBootServices succeeds and becomes
// ordinary free memory afterwards. Writing to it earlier corrupts live firmware state.
constexpr uint32_t EFI_BOOT_SERVICES_CODE = 3;
constexpr uint32_t EFI_BOOT_SERVICES_DATA = 4;
// Runtime services code and data stay in use for as long as the system runs. They must never be
// handed out as free memory, even after ExitBootServices.
constexpr uint32_t EFI_RUNTIME_SERVICES_CODE = 5;
constexpr uint32_t EFI_RUNTIME_SERVICES_DATA = 6;
constexpr uint32_t EFI_CONVENTIONAL_MEMORY = 7;
constexpr uint32_t EFI_UNUSABLE_MEMORY = 8;
// Reclaimable memory holds ACPI tables and may be reused once they have been read. The NVS type
// below must be preserved for good.
constexpr uint32_t EFI_ACPI_RECLAIM_MEMORY = 9;
constexpr uint32_t EFI_ACPI_MEMORY_NVS = 10;
constexpr uint32_t EFI_MEMORY_MAPPED_IO = 11;
constexpr uint32_t EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12;
constexpr uint32_t EFI_PAL_CODE = 13;
constexpr uint32_t EFI_PERSISTENT_MEMORY = 14;
// Memory of this type exists but has to be accepted by the guest before its first access, so it
// must not be treated like EFI_CONVENTIONAL_MEMORY.
constexpr uint32_t EFI_UNACCEPTED_MEMORY_TYPE = 15;

// AllocatePages search kinds [UEFI 2.10 §7.2.1].
constexpr uint32_t EFI_ALLOCATE_ANY_PAGES = 0;
// The address argument of AllocatePages works in both directions here: it carries the highest
// acceptable address in and the chosen start out.
constexpr uint32_t EFI_ALLOCATE_MAX_ADDRESS = 1;
// Asks for exactly the given address, so the call fails if any page of the range is taken. Callers
// need a fallback.
constexpr uint32_t EFI_ALLOCATE_ADDRESS = 2;

// LocateHandleBuffer search kinds [UEFI 2.10 §7.3.15].
constexpr uint32_t EFI_LOCATE_ALL_HANDLES = 0;
// Value 1 is skipped: the standard gives it to searches by registration key, which have no
// constant here.
constexpr uint32_t EFI_LOCATE_BY_PROTOCOL = 2;

// UEFI counts pages of 4 KiB whatever page size the processor's tables use. Page counts passed to
// AllocatePages and found in memory descriptors are in this unit.
constexpr uint64_t efi_page_size = 0x1000;
// Must stay the base-2 logarithm of efi_page_size; no assertion ties the two together. Rounding
// 0x2345 bytes up to pages is (0x2345 + 0xfff) >> 12 = 3.
constexpr uint32_t efi_page_shift = 12;

// Memory attribute bits [UEFI 2.10 §7.2.3].
constexpr uint64_t EFI_MEMORY_UC = 0x1;
// In a memory-map descriptor, the cacheability bits tell what the region is able to support, not
// how it is mapped at present, so several can be set at once.
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
// Despite its name this is a cacheability bit (write-protected caching). Making pages read-only is
// the job of EFI_MEMORY_RO.
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
// Together with RP and RO this forms the access rights that the memory attribute protocol handles.
// The bits are restrictions: a page with none of the three is readable, writable and executable.
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Marks a region the runtime services need mapped after boot. It shares its bit with
// efi_error_bit, but attributes and statuses are separate kinds of value and must not be mixed.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// One memory-map descriptor [UEFI 2.10 §7.2.3]. The same on both widths
// (no pointer or UINTN inside). Firmware hands them out at its own stride,
// the DescriptorSize that GetMemoryMap reports, which may exceed 40.
struct efi_memory_descriptor {
    // One of the memory types above. Firmware may also report values beyond 15 from the OEM and OS
    // ranges, so code that switches on it needs a default case.
    uint32_t type;
    // Written out because the 32-bit x86 ABI aligns a uint64_t member to 4 bytes. Without it, a
    // 32-bit build would put physical_start at 0x04 instead of 0x08.
    uint32_t pad;
    uint64_t physical_start;
    // Meant for SetVirtualAddressMap: the caller fills it in for runtime regions. It is not a
    // usable address while the stub runs.
    uint64_t virtual_start;
    // In units of efi_page_size. A region at 0x100000 with 0x10 pages ends, exclusively, at
    // 0x100000 + 0x10 * 0x1000 = 0x110000.
    uint64_t number_of_pages;
    uint64_t attribute;
};

// The size of the known part, not the step from one descriptor to the next. With a firmware stride
// of 48 the third descriptor starts at byte 96, while array indexing on this type would read it
// from byte 80.
static_assert(sizeof(efi_memory_descriptor) == 40);
VELTO_PIN_FIELD(efi_memory_descriptor, type, 0x00, 4);
VELTO_PIN_FIELD(efi_memory_descriptor, physical_start, 0x08, 8);
VELTO_PIN_FIELD(efi_memory_descriptor, virtual_start, 0x10, 8);
VELTO_PIN_FIELD(efi_memory_descriptor, number_of_pages, 0x18, 8);
VELTO_PIN_FIELD(efi_memory_descriptor, attribute, 0x20, 8);

// The layout version that goes with this record. GetMemoryMap reports it and SetVirtualAddressMap
// wants it back.
constexpr uint32_t efi_memory_descriptor_version = 1;

// ---------------------------------------------------------------------------
// GUIDs of the protocols and tables the stub asks for. The byte order is the
// one of efi_guid (setup_data.h).

[[nodiscard]] constexpr bool efi_guid_equal(const efi_guid &a, const efi_guid &b) {
    // Comparing member by member makes the answer independent of how the record is laid out or
    // aligned, and most differing GUIDs are settled here without entering the loop.
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) {
        return false;
    }
    // A plain loop, unlike a memcmp call, can be evaluated at compile time, which the constexpr
    // function needs.
    for (uint32_t i = 0; i < 8; i++) {
        if (a.data4[i] != b.data4[i]) {
            return false;
        }
    }
    return true;
}

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b [UEFI 2.10 §9.1]
inline constexpr efi_guid loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 09576e91-6d3f-11d2-8e39-00a0c969723b [UEFI 2.10 §10.2]
inline constexpr efi_guid device_path_protocol_guid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 387477c2-69c7-11d2-8e39-00a0c969723b [UEFI 2.10 §12.4]
inline constexpr efi_guid simple_text_output_protocol_guid = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// f4560cf6-40ec-4b4a-a192-bf1d57d0b189 [UEFI 2.10 §37.7]
inline constexpr efi_guid memory_attribute_protocol_guid = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// 3152bca5-eade-433d-862e-c01cdc291f44 [UEFI 2.10 §37.5]
inline constexpr efi_guid rng_protocol_guid = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// e43176d7-b6e8-4827-b784-7ffdc4b68561: raw entropy [UEFI 2.10 §37.5.1]
inline constexpr efi_guid rng_algorithm_raw_guid = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
// 8be4df61-93ca-11d2-aa0d-00e098032b8c: the vendor of the global variables
// [UEFI 2.10 §3.3]
inline constexpr efi_guid global_variable_guid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// 05ad34ba-6f02-4214-952e-4da0398e2bb9: the DXE services table among the
// configuration tables [PI 1.7 vol2 §9.1]
inline constexpr efi_guid dxe_services_table_guid = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};

// ---------------------------------------------------------------------------
// Width-neutral member descriptions. An efi_field names one member of a
// firmware record by its offset and size in both layouts; fw_call.h reads
// it with the offset of the running firmware's width.

struct efi_field {
    // The largest offset described in these tables is 0x170, so 16 bits are ample. The macro below
    // casts to this type, and a value beyond 0xffff would be cut off without a diagnostic.
    uint16_t offset_64;
    // The width to read, kept apart from the offset because it does not follow from the firmware's
    // width: pointers shrink to 4 bytes on IA-32, but UINT64 members do not.
    uint8_t size_64;
    uint16_t offset_32;
    uint8_t size_32;
};

// Pastes _64 and _32 onto the record name, so both layouts must exist and spell the member the
// same way; renaming it in one breaks the build. VELTO_EFI_FIELD(efi_system_table, con_out)
// becomes {0x40, 8, 0x2c, 4}.
#define VELTO_EFI_FIELD(record, member)                           \
    efi_field {                                                   \
        static_cast<uint16_t>(offsetof(record##_64, member)),     \
            static_cast<uint8_t>(sizeof(record##_64::member)),    \
            static_cast<uint16_t>(offsetof(record##_32, member)), \
            static_cast<uint8_t>(sizeof(record##_32::member))     \
    }

// ---------------------------------------------------------------------------
// The common table header [UEFI 2.10 §4.2].

struct efi_table_header {
    // Tells the tables apart: a reader compares it with one of the signature constants below
    // before relying on the rest of the table.
    uint64_t signature;
    uint32_t revision;
    // Covers the entire table, function members included, not just these 24 bytes.
    uint32_t header_size;
    // Computed over header_size bytes with this member taken as zero. Anyone who alters a table in
    // place has to recompute it the same way.
    uint32_t crc32;
    uint32_t reserved;
};

// With no pointer or UINTN inside, the header has one size on both widths. That is why the first
// member after it sits at 0x18 in either layout of every table that starts with it.
static_assert(sizeof(efi_table_header) == 24);
VELTO_PIN_FIELD(efi_table_header, signature, 0x00, 8);
VELTO_PIN_FIELD(efi_table_header, revision, 0x08, 4);
VELTO_PIN_FIELD(efi_table_header, header_size, 0x0c, 4);
VELTO_PIN_FIELD(efi_table_header, crc32, 0x10, 4);

// Signatures as little-endian u64 of their eight characters.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;      // "IBI SYST"
// The first character lands in the lowest byte: 0x42 is 'B' and comes first in memory, while the
// leading 0x56 is the final 'V'.
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;     // "BOOTSERV"
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"
constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;          // "DXE_SERV"

// Revision words: major in the high half, minor times 10 in the low half.
constexpr uint32_t efi_revision_2_00 = (2u << 16) | 0;
// Evaluates to 0x20064. Version 2.1 would be (2 << 16) | 10, so 2.10 ranks above it, and revision
// words can be compared as plain unsigned numbers.
constexpr uint32_t efi_revision_2_10 = (2u << 16) | 100;

// ---------------------------------------------------------------------------
// The system table [UEFI 2.10 §4.3].

struct efi_system_table_64 {
    // Its revision is the UEFI version the firmware claims to follow; firmware_revision further
    // down is the vendor's own number and says nothing about available services.
    efi_table_header hdr;
    uint64_t firmware_vendor;  // NUL-terminated UCS-2
    uint32_t firmware_revision;
    // firmware_revision ends at 0x24 and the next 8-byte member must start at a multiple of 8,
    // hence 0x28.
    uint32_t pad;
    uint64_t console_in_handle;
    uint64_t con_in;
    uint64_t console_out_handle;
    uint64_t con_out;
    uint64_t standard_error_handle;
    uint64_t std_err;
    uint64_t runtime_services;
    uint64_t boot_services;
    // A UINTN, so it is 8 bytes here and 4 in the 32-bit record. Reading 8 bytes from a 32-bit
    // table would pull the table address into the count.
    uint64_t number_of_table_entries;
    // The address of an array, not of a single table. It is walked with the entry size of the
    // firmware's width and bounded by number_of_table_entries, as no end marker is defined.
    uint64_t configuration_table;
};

// No padding is needed: all twelve members after the header are 4 bytes wide, so the size is 24 +
// 12 * 4 = 0x48.
struct efi_system_table_32 {
    efi_table_header hdr;
    uint32_t firmware_vendor;
    uint32_t firmware_revision;
    uint32_t console_in_handle;
    uint32_t con_in;
    uint32_t console_out_handle;
    uint32_t con_out;
    uint32_t standard_error_handle;
    uint32_t std_err;
    uint32_t runtime_services;
    uint32_t boot_services;
    uint32_t number_of_table_entries;
    uint32_t configuration_table;
};

// 24 for the header, 8 + 4 + 4 up to the padding and ten 8-byte members give 120 = 0x78.
static_assert(sizeof(efi_system_table_64) == 0x78);
VELTO_PIN_FIELD(efi_system_table_64, firmware_vendor, 0x18, 8);
VELTO_PIN_FIELD(efi_system_table_64, firmware_revision, 0x20, 4);
VELTO_PIN_FIELD(efi_system_table_64, console_in_handle, 0x28, 8);
VELTO_PIN_FIELD(efi_system_table_64, con_in, 0x30, 8);
VELTO_PIN_FIELD(efi_system_table_64, console_out_handle, 0x38, 8);
VELTO_PIN_FIELD(efi_system_table_64, con_out, 0x40, 8);
VELTO_PIN_FIELD(efi_system_table_64, std_err, 0x50, 8);
VELTO_PIN_FIELD(efi_system_table_64, runtime_services, 0x58, 8);
VELTO_PIN_FIELD(efi_system_table_64, boot_services, 0x60, 8);
VELTO_PIN_FIELD(efi_system_table_64, number_of_table_entries, 0x68, 8);
VELTO_PIN_FIELD(efi_system_table_64, configuration_table, 0x70, 8);

static_assert(sizeof(efi_system_table_32) == 0x48);
VELTO_PIN_FIELD(efi_system_table_32, firmware_vendor, 0x18, 4);
VELTO_PIN_FIELD(efi_system_table_32, firmware_revision, 0x1c, 4);
VELTO_PIN_FIELD(efi_system_table_32, console_in_handle, 0x20, 4);
VELTO_PIN_FIELD(efi_system_table_32, con_in, 0x24, 4);
VELTO_PIN_FIELD(efi_system_table_32, console_out_handle, 0x28, 4);
VELTO_PIN_FIELD(efi_system_table_32, con_out, 0x2c, 4);
VELTO_PIN_FIELD(efi_system_table_32, std_err, 0x34, 4);
VELTO_PIN_FIELD(efi_system_table_32, runtime_services, 0x38, 4);
VELTO_PIN_FIELD(efi_system_table_32, boot_services, 0x3c, 4);
VELTO_PIN_FIELD(efi_system_table_32, number_of_table_entries, 0x40, 4);
VELTO_PIN_FIELD(efi_system_table_32, configuration_table, 0x44, 4);

// The loader services' own offsets of the same members must agree.
static_assert(efi_systab64_table_count_offset ==
              offsetof(efi_system_table_64, number_of_table_entries));
static_assert(efi_systab64_tables_offset == offsetof(efi_system_table_64, configuration_table));
static_assert(efi_systab32_table_count_offset ==
              offsetof(efi_system_table_32, number_of_table_entries));
static_assert(efi_systab32_tables_offset == offsetof(efi_system_table_32, configuration_table));

// Reaches into the nested header, which both offsetof and sizeof accept. As the header does not
// vary with width, the result is {8, 4, 8, 4}.
inline constexpr efi_field efi_systab_revision = VELTO_EFI_FIELD(efi_system_table, hdr.revision);
inline constexpr efi_field efi_systab_firmware_vendor =
    VELTO_EFI_FIELD(efi_system_table, firmware_vendor);
inline constexpr efi_field efi_systab_con_in = VELTO_EFI_FIELD(efi_system_table, con_in);
inline constexpr efi_field efi_systab_con_out = VELTO_EFI_FIELD(efi_system_table, con_out);
inline constexpr efi_field efi_systab_runtime_services =
    VELTO_EFI_FIELD(efi_system_table, runtime_services);
inline constexpr efi_field efi_systab_boot_services =
    VELTO_EFI_FIELD(efi_system_table, boot_services);
inline constexpr efi_field efi_systab_table_count =
    VELTO_EFI_FIELD(efi_system_table, number_of_table_entries);
// Holds the array's address. The entry count comes from efi_systab_table_count, and both must be
// read from the same system table.
inline constexpr efi_field efi_systab_tables =
    VELTO_EFI_FIELD(efi_system_table, configuration_table);

// Configuration-table entries: efi_config_table_64 (24 bytes) and
// efi_config_table_32 (20 bytes) of firmware_info.h [UEFI 2.10 §4.6].
inline constexpr efi_field efi_config_entry_table = VELTO_EFI_FIELD(efi_config_table, table);
// The step between entries: a 16-byte GUID plus one pointer. The third entry therefore starts at
// byte 48 with 64-bit firmware and at byte 40 with 32-bit firmware; using the wrong step makes
// later GUIDs garbage.
constexpr uint32_t efi_config_entry_size_64 = sizeof(efi_config_table_64);
constexpr uint32_t efi_config_entry_size_32 = sizeof(efi_config_table_32);

// ---------------------------------------------------------------------------
// Boot services [UEFI 2.10 §4.4]: after the header, one function address
// per member, in this order.

#define VELTO_EFI_BOOT_SERVICES(word)            \
    efi_table_header hdr;                        \
    word raise_tpl;                              \
    word restore_tpl;                            \
    word allocate_pages;                         \
    word free_pages;                             \
    word get_memory_map;                         \
    word allocate_pool;                          \
    word free_pool;                              \
    word create_event;                           \
    word set_timer;                              \
    word wait_for_event;                         \
    word signal_event;                           \
    word close_event;                            \
    word check_event;                            \
    word install_protocol_interface;             \
    word reinstall_protocol_interface;           \
    word uninstall_protocol_interface;           \
    word handle_protocol;                        \
    word reserved;                               \
    word register_protocol_notify;               \
    word locate_handle;                          \
    word locate_device_path;                     \
    word install_configuration_table;            \
    word load_image;                             \
    word start_image;                            \
    word exit;                                   \
    word unload_image;                           \
    word exit_boot_services;                     \
    word get_next_monotonic_count;               \
    word stall;                                  \
    word set_watchdog_timer;                     \
    word connect_controller;                     \
    word disconnect_controller;                  \
    word open_protocol;                          \
    word close_protocol;                         \
    word open_protocol_information;              \
    word protocols_per_handle;                   \
    word locate_handle_buffer;                   \
    word locate_protocol;                        \
    word install_multiple_protocol_interfaces;   \
    word uninstall_multiple_protocol_interfaces; \
    word calculate_crc32;                        \
    word copy_mem;                               \
    word set_mem;                                \
    word create_event_ex;

// Both layouts expand one member list, so their order cannot drift apart. The reserved word in
// that list has to stay: without it, each service after handle_protocol would move up one slot and
// calls would land in the wrong function.
struct efi_boot_services_64 {
    VELTO_EFI_BOOT_SERVICES(uint64_t)
};
struct efi_boot_services_32 {
    VELTO_EFI_BOOT_SERVICES(uint32_t)
};
#undef VELTO_EFI_BOOT_SERVICES

// The list has 44 words after the header: 24 + 44 * 8 = 0x178, and 24 + 44 * 4 = 0xc8 for IA-32.
// This catches a member added or lost, but not two that are swapped; the pins below catch that for
// the members they name.
static_assert(sizeof(efi_boot_services_64) == 0x178);
static_assert(sizeof(efi_boot_services_32) == 0xc8);
VELTO_PIN_FIELD(efi_boot_services_64, allocate_pages, 0x28, 8);
VELTO_PIN_FIELD(efi_boot_services_64, free_pages, 0x30, 8);
VELTO_PIN_FIELD(efi_boot_services_64, get_memory_map, 0x38, 8);
VELTO_PIN_FIELD(efi_boot_services_64, allocate_pool, 0x40, 8);
VELTO_PIN_FIELD(efi_boot_services_64, free_pool, 0x48, 8);
VELTO_PIN_FIELD(efi_boot_services_64, create_event, 0x50, 8);
VELTO_PIN_FIELD(efi_boot_services_64, set_timer, 0x58, 8);
VELTO_PIN_FIELD(efi_boot_services_64, wait_for_event, 0x60, 8);
VELTO_PIN_FIELD(efi_boot_services_64, close_event, 0x70, 8);
VELTO_PIN_FIELD(efi_boot_services_64, handle_protocol, 0x98, 8);
VELTO_PIN_FIELD(efi_boot_services_64, locate_device_path, 0xb8, 8);
VELTO_PIN_FIELD(efi_boot_services_64, install_configuration_table, 0xc0, 8);
VELTO_PIN_FIELD(efi_boot_services_64, exit, 0xd8, 8);
// Slot 26 counted from zero: 0x18 + 26 * 8 = 0xe8, and 0x18 + 26 * 4 = 0x80 in the 32-bit table.
// It lies behind the reserved word, so it also guards that slot.
VELTO_PIN_FIELD(efi_boot_services_64, exit_boot_services, 0xe8, 8);
VELTO_PIN_FIELD(efi_boot_services_64, stall, 0xf8, 8);
VELTO_PIN_FIELD(efi_boot_services_64, disconnect_controller, 0x110, 8);
VELTO_PIN_FIELD(efi_boot_services_64, open_protocol, 0x118, 8);
VELTO_PIN_FIELD(efi_boot_services_64, locate_handle_buffer, 0x138, 8);
VELTO_PIN_FIELD(efi_boot_services_64, locate_protocol, 0x140, 8);
// The last slot, ending exactly at 0x178. CreateEventEx came with UEFI 2.0, so the table of an
// older firmware stops short of it; the header's revision has to be checked before this member is
// read.
VELTO_PIN_FIELD(efi_boot_services_64, create_event_ex, 0x170, 8);
VELTO_PIN_FIELD(efi_boot_services_32, allocate_pages, 0x20, 4);
VELTO_PIN_FIELD(efi_boot_services_32, free_pages, 0x24, 4);
VELTO_PIN_FIELD(efi_boot_services_32, get_memory_map, 0x28, 4);
VELTO_PIN_FIELD(efi_boot_services_32, allocate_pool, 0x2c, 4);
VELTO_PIN_FIELD(efi_boot_services_32, free_pool, 0x30, 4);
VELTO_PIN_FIELD(efi_boot_services_32, handle_protocol, 0x58, 4);
VELTO_PIN_FIELD(efi_boot_services_32, install_configuration_table, 0x6c, 4);
VELTO_PIN_FIELD(efi_boot_services_32, exit, 0x78, 4);
VELTO_PIN_FIELD(efi_boot_services_32, exit_boot_services, 0x80, 4);
VELTO_PIN_FIELD(efi_boot_services_32, stall, 0x88, 4);
VELTO_PIN_FIELD(efi_boot_services_32, locate_handle_buffer, 0xa8, 4);
VELTO_PIN_FIELD(efi_boot_services_32, locate_protocol, 0xac, 4);

// The argument serves both as the suffix of the constant and as the member name. VELTO_BS(exit)
// defines efi_bs_exit as {0xd8, 8, 0x78, 4}.
#define VELTO_BS(member) \
    inline constexpr efi_field efi_bs_##member = VELTO_EFI_FIELD(efi_boot_services, member)
VELTO_BS(allocate_pages);
VELTO_BS(free_pages);
// Besides the map, the call yields a key that names its current state. A later allocation or free
// can change the map and make that key stale.
VELTO_BS(get_memory_map);
VELTO_BS(allocate_pool);
VELTO_BS(free_pool);
VELTO_BS(create_event);
VELTO_BS(set_timer);
VELTO_BS(wait_for_event);
VELTO_BS(close_event);
VELTO_BS(handle_protocol);
// Moves the caller's path pointer forward to the part that was not matched, so a caller that still
// needs the start of the path has to keep its own copy of the pointer.
VELTO_BS(locate_device_path);
// The firmware records the address it is given and does not copy the table. The memory must
// therefore outlive the stub and be of a type the kernel will not reuse. A null address removes
// the entry.
VELTO_BS(install_configuration_table);
VELTO_BS(load_image);
VELTO_BS(start_image);
VELTO_BS(exit);
// Needs the key of the latest memory map and fails with EFI_INVALID_PARAMETER if the map has
// changed since. The caller then fetches the map again and retries. After success no boot service
// may be called, nor console output that relies on them.
VELTO_BS(exit_boot_services);
VELTO_BS(stall);
VELTO_BS(set_watchdog_timer);
VELTO_BS(connect_controller);
VELTO_BS(disconnect_controller);
VELTO_BS(open_protocol);
VELTO_BS(close_protocol);
// The handle array it returns is allocated by the firmware and owned by the caller, who releases
// it with free_pool.
VELTO_BS(locate_handle_buffer);
VELTO_BS(locate_protocol);
VELTO_BS(calculate_crc32);
VELTO_BS(create_event_ex);
#undef VELTO_BS

// ---------------------------------------------------------------------------
// Runtime services [UEFI 2.10 §4.5].

#define VELTO_EFI_RUNTIME_SERVICES(word) \
    efi_table_header hdr;                \
    word get_time;                       \
    word set_time;                       \
    word get_wakeup_time;                \
    word set_wakeup_time;                \
    word set_virtual_address_map;        \
    word convert_pointer;                \
    word get_variable;                   \
    word get_next_variable_name;         \
    word set_variable;                   \
    word get_next_high_monotonic_count;  \
    word reset_system;                   \
    word update_capsule;                 \
    word query_capsule_capabilities;     \
    word query_variable_info;

// Unlike the boot services, these stay callable after ExitBootServices. As above, one member list
// feeds both layouts.
struct efi_runtime_services_64 {
    VELTO_EFI_RUNTIME_SERVICES(uint64_t)
};
struct efi_runtime_services_32 {
    VELTO_EFI_RUNTIME_SERVICES(uint32_t)
};
#undef VELTO_EFI_RUNTIME_SERVICES

// Fourteen words follow the header: 24 + 14 * 8 = 0x88, and 24 + 14 * 4 = 0x50.
static_assert(sizeof(efi_runtime_services_64) == 0x88);
static_assert(sizeof(efi_runtime_services_32) == 0x50);
// Slot 6 from zero: 0x18 + 6 * 8 = 0x48, against 0x18 + 6 * 4 = 0x30 in the 32-bit table.
VELTO_PIN_FIELD(efi_runtime_services_64, get_variable, 0x48, 8);
VELTO_PIN_FIELD(efi_runtime_services_64, set_variable, 0x58, 8);
VELTO_PIN_FIELD(efi_runtime_services_32, get_variable, 0x30, 4);
VELTO_PIN_FIELD(efi_runtime_services_32, set_variable, 0x38, 4);

// The size argument of GetVariable is in/out: it holds the buffer's room on entry and the
// variable's size on return, also when the answer is EFI_BUFFER_TOO_SMALL.
inline constexpr efi_field efi_rt_get_variable =
    VELTO_EFI_FIELD(efi_runtime_services, get_variable);
inline constexpr efi_field efi_rt_set_variable =
    VELTO_EFI_FIELD(efi_runtime_services, set_variable);

// Variable attributes [UEFI 2.10 §8.2].
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Valid only together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a volatile variable the kernel can
// read needs 0x6, and one that also survives a reset needs 0x7.
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// ---------------------------------------------------------------------------
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL [UEFI 2.10 §12.4].

#define VELTO_EFI_TEXT_OUTPUT(word) \
    word reset;                     \
    word output_string;             \
    word test_string;               \
    word query_mode;                \
    word set_mode;                  \
    word set_attribute;             \
    word clear_screen;              \
    word set_cursor_position;       \
    word enable_cursor;             \
    word mode;

// Protocol records carry no table header, so the first member is at offset 0 and nothing in the
// record identifies it. The final member, mode, is the address of a data record, not of a
// function.
struct efi_text_output_64 {
    VELTO_EFI_TEXT_OUTPUT(uint64_t)
};
struct efi_text_output_32 {
    VELTO_EFI_TEXT_OUTPUT(uint32_t)
};
#undef VELTO_EFI_TEXT_OUTPUT

static_assert(sizeof(efi_text_output_64) == 0x50);
static_assert(sizeof(efi_text_output_32) == 0x28);
VELTO_PIN_FIELD(efi_text_output_64, output_string, 0x08, 8);
VELTO_PIN_FIELD(efi_text_output_32, output_string, 0x04, 4);

// The second slot: one word in, at 0x08 or 0x04. The function takes a NUL-terminated UCS-2 string,
// so char text has to be widened first, and a new line needs both CR and LF.
inline constexpr efi_field efi_conout_output_string =
    VELTO_EFI_FIELD(efi_text_output, output_string);

// EFI_SIMPLE_TEXT_INPUT_PROTOCOL [UEFI 2.10 §12.3].
struct efi_text_input_64 {
    uint64_t reset;
    // Does not wait: with no key pending it returns EFI_NOT_READY. To block, a caller first waits
    // on wait_for_key.
    uint64_t read_key_stroke;
    // The member's value is itself what WaitForEvent takes; it must not be called like its two
    // neighbours.
    uint64_t wait_for_key;  // an event
};
struct efi_text_input_32 {
    uint32_t reset;
    uint32_t read_key_stroke;
    uint32_t wait_for_key;
};

static_assert(sizeof(efi_text_input_64) == 0x18);
static_assert(sizeof(efi_text_input_32) == 0x0c);

inline constexpr efi_field efi_conin_read_key_stroke =
    VELTO_EFI_FIELD(efi_text_input, read_key_stroke);
inline constexpr efi_field efi_conin_wait_for_key = VELTO_EFI_FIELD(efi_text_input, wait_for_key);

// EFI_INPUT_KEY: the same on both widths.
struct efi_input_key {
    // Nonzero for keys without a character, such as the arrows, in which case unicode_char is 0.
    // Both need a look before a key is ignored.
    uint16_t scan_code;
    uint16_t unicode_char;
};

static_assert(sizeof(efi_input_key) == 4);

// ---------------------------------------------------------------------------
// EFI_LOADED_IMAGE_PROTOCOL [UEFI 2.10 §9.1].

struct efi_loaded_image_64 {
    uint32_t revision;
    // Fills 0x04 to 0x07 so that the first pointer falls on 0x08.
    uint32_t pad0;
    uint64_t parent_handle;
    uint64_t system_table;
    uint64_t device_handle;
    uint64_t file_path;
    uint64_t reserved;
    // In bytes, not characters: a ten-character UCS-2 command line without its terminator counts
    // 20. It is the bound for reading load_options, whose data need not end in a NUL.
    uint32_t load_options_size;
    // load_options_size ends at 0x34, while the pointer after it must start at 0x38.
    uint32_t pad1;
    uint64_t load_options;
    uint64_t image_base;
    uint64_t image_size;  // UINT64 on both widths
    uint32_t image_code_type;
    uint32_t image_data_type;
    uint64_t unload;
};

struct efi_loaded_image_32 {
    uint32_t revision;
    uint32_t parent_handle;
    uint32_t system_table;
    uint32_t device_handle;
    uint32_t file_path;
    uint32_t reserved;
    uint32_t load_options_size;
    uint32_t load_options;
    uint32_t image_base;
    // image_base ends at 0x24. The 32-bit x86 ABI would be content to place a uint64_t there, so
    // the gap up to 0x28 is spelled out to get one layout from either build.
    uint32_t pad0;  // image_size is naturally aligned
    uint64_t image_size;
    uint32_t image_code_type;
    uint32_t image_data_type;
    uint32_t unload;
    // Brings the record from 0x3c to 0x40, a multiple of 8. Without it the size would depend on
    // whether the build aligns uint64_t to 4 or 8 bytes, and the assertion below would fail in one
    // of them.
    uint32_t pad1;
};

static_assert(sizeof(efi_loaded_image_64) == 0x60);
VELTO_PIN_FIELD(efi_loaded_image_64, system_table, 0x10, 8);
VELTO_PIN_FIELD(efi_loaded_image_64, device_handle, 0x18, 8);
VELTO_PIN_FIELD(efi_loaded_image_64, file_path, 0x20, 8);
VELTO_PIN_FIELD(efi_loaded_image_64, load_options_size, 0x30, 4);
VELTO_PIN_FIELD(efi_loaded_image_64, load_options, 0x38, 8);
VELTO_PIN_FIELD(efi_loaded_image_64, image_base, 0x40, 8);
VELTO_PIN_FIELD(efi_loaded_image_64, image_size, 0x48, 8);
VELTO_PIN_FIELD(efi_loaded_image_64, image_code_type, 0x50, 4);
VELTO_PIN_FIELD(efi_loaded_image_64, unload, 0x58, 8);

static_assert(sizeof(efi_loaded_image_32) == 0x40);
VELTO_PIN_FIELD(efi_loaded_image_32, system_table, 0x08, 4);
VELTO_PIN_FIELD(efi_loaded_image_32, device_handle, 0x0c, 4);
VELTO_PIN_FIELD(efi_loaded_image_32, file_path, 0x10, 4);
VELTO_PIN_FIELD(efi_loaded_image_32, load_options_size, 0x18, 4);
VELTO_PIN_FIELD(efi_loaded_image_32, load_options, 0x1c, 4);
VELTO_PIN_FIELD(efi_loaded_image_32, image_base, 0x20, 4);
VELTO_PIN_FIELD(efi_loaded_image_32, image_size, 0x28, 8);
VELTO_PIN_FIELD(efi_loaded_image_32, image_code_type, 0x30, 4);
VELTO_PIN_FIELD(efi_loaded_image_32, unload, 0x38, 4);

// The handle of the device the image was loaded from, which is where to look for a file system
// holding files that lie next to it.
inline constexpr efi_field efi_loaded_image_device_handle =
    VELTO_EFI_FIELD(efi_loaded_image, device_handle);
inline constexpr efi_field efi_loaded_image_file_path =
    VELTO_EFI_FIELD(efi_loaded_image, file_path);
inline constexpr efi_field efi_loaded_image_load_options_size =
    VELTO_EFI_FIELD(efi_loaded_image, load_options_size);
inline constexpr efi_field efi_loaded_image_load_options =
    VELTO_EFI_FIELD(efi_loaded_image, load_options);
inline constexpr efi_field efi_loaded_image_image_base =
    VELTO_EFI_FIELD(efi_loaded_image, image_base);
// Becomes {0x48, 8, 0x28, 8}: a member that keeps 8 bytes on 32-bit firmware, where image_base has
// 4. Code that assumed a size from the firmware's width would drop the upper half.
inline constexpr efi_field efi_loaded_image_image_size =
    VELTO_EFI_FIELD(efi_loaded_image, image_size);

// ---------------------------------------------------------------------------
// EFI_MEMORY_ATTRIBUTE_PROTOCOL [UEFI 2.10 §37.7]: members take (this,
// base u64, length u64, attributes u64).

struct efi_memory_attribute_64 {
    uint64_t get_memory_attributes;
    // Adds the given bits and leaves the others as they are; clear_memory_attributes removes bits
    // in the same way. Turning a writable data range into code thus takes two calls: setting RO
    // before clearing XP avoids a moment when the range is both writable and executable.
    uint64_t set_memory_attributes;
    uint64_t clear_memory_attributes;
};
struct efi_memory_attribute_32 {
    uint32_t get_memory_attributes;
    uint32_t set_memory_attributes;
    uint32_t clear_memory_attributes;
};

static_assert(sizeof(efi_memory_attribute_64) == 0x18);
static_assert(sizeof(efi_memory_attribute_32) == 0x0c);

// The last argument is an address here, since the attributes come back through it. A range whose
// pages do not all agree gives EFI_NO_MAPPING, so a mixed range has to be queried in pieces.
inline constexpr efi_field efi_memattr_get =
    VELTO_EFI_FIELD(efi_memory_attribute, get_memory_attributes);
inline constexpr efi_field efi_memattr_set =
    VELTO_EFI_FIELD(efi_memory_attribute, set_memory_attributes);
inline constexpr efi_field efi_memattr_clear =
    VELTO_EFI_FIELD(efi_memory_attribute, clear_memory_attributes);

// ---------------------------------------------------------------------------
// EFI_RNG_PROTOCOL [UEFI 2.10 §37.5]: GetInfo(this, size*, list*),
// GetRNG(this, algorithm* or null, length, buffer*).

struct efi_rng_64 {
    // The size is in/out and counted in bytes, so the number of algorithms is that size divided by
    // the 16 bytes of a GUID.
    uint64_t get_info;
    uint64_t get_rng;
};
struct efi_rng_32 {
    uint32_t get_info;
    uint32_t get_rng;
};

static_assert(sizeof(efi_rng_64) == 0x10);
static_assert(sizeof(efi_rng_32) == 0x08);

inline constexpr efi_field efi_rng_get_info = VELTO_EFI_FIELD(efi_rng, get_info);
// A null algorithm lets the firmware use its default. Asking for a specific one, such as
// rng_algorithm_raw_guid, can fail with EFI_UNSUPPORTED, so callers should be ready to ask again
// with null.
inline constexpr efi_field efi_rng_get_rng = VELTO_EFI_FIELD(efi_rng, get_rng);

// ---------------------------------------------------------------------------
// The DXE services table [PI 1.7 vol2 §9.1]: a table header, then one
// function address per member.

#define VELTO_DXE_SERVICES(word)      \
    efi_table_header hdr;             \
    word add_memory_space;            \
    word allocate_memory_space;       \
    word free_memory_space;           \
    word remove_memory_space;         \
    word get_memory_space_descriptor; \
    word set_memory_space_attributes; \
    word get_memory_space_map;        \
    word add_io_space;                \
    word allocate_io_space;           \
    word free_io_space;               \
    word remove_io_space;             \
    word get_io_space_descriptor;     \
    word get_io_space_map;            \
    word dispatch;                    \
    word schedule;                    \
    word trust;                       \
    word process_firmware_volume;     \
    word set_memory_space_capabilities;

// These services work on the firmware's global map of address space rather than on the memory map.
// The table is found through its GUID among the configuration tables, and may be absent.
struct dxe_services_64 {
    VELTO_DXE_SERVICES(uint64_t)
};
struct dxe_services_32 {
    VELTO_DXE_SERVICES(uint32_t)
};
#undef VELTO_DXE_SERVICES

// Eighteen words follow the header: 24 + 18 * 8 = 0xa8, and 24 + 18 * 4 = 0x60.
static_assert(sizeof(dxe_services_64) == 0xa8);
static_assert(sizeof(dxe_services_32) == 0x60);
VELTO_PIN_FIELD(dxe_services_64, get_memory_space_descriptor, 0x38, 8);
VELTO_PIN_FIELD(dxe_services_64, set_memory_space_attributes, 0x40, 8);
VELTO_PIN_FIELD(dxe_services_32, get_memory_space_descriptor, 0x28, 4);
VELTO_PIN_FIELD(dxe_services_32, set_memory_space_attributes, 0x2c, 4);

// Given an address, the firmware fills in a descriptor of its own width, so the buffer must be
// read as the _64 or _32 record to match.
inline constexpr efi_field dxe_get_memory_space_descriptor =
    VELTO_EFI_FIELD(dxe_services, get_memory_space_descriptor);
// Sets the complete attribute word for the range instead of adding to it. To change one bit, start
// from the attributes the descriptor reports.
inline constexpr efi_field dxe_set_memory_space_attributes =
    VELTO_EFI_FIELD(dxe_services, set_memory_space_attributes);

// GCD memory types [PI 1.7 vol2 §7.2].
constexpr uint32_t EFI_GCD_MEMORY_TYPE_NON_EXISTENT = 0;
constexpr uint32_t EFI_GCD_MEMORY_TYPE_RESERVED = 1;
// Ordinary RAM. EFI_GCD_MEMORY_TYPE_MORE_RELIABLE is RAM too, so a test for this value alone
// leaves that memory out.
constexpr uint32_t EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;
constexpr uint32_t EFI_GCD_MEMORY_TYPE_MEMORY_MAPPED_IO = 3;
constexpr uint32_t EFI_GCD_MEMORY_TYPE_PERSISTENT = 4;
constexpr uint32_t EFI_GCD_MEMORY_TYPE_MORE_RELIABLE = 5;

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR [PI 1.7 vol2 §7.2.4]: the two handles at
// the end are pointers, so the record's tail differs by width.
struct gcd_memory_space_descriptor_64 {
    // From here through gcd_memory_type both layouts agree byte for byte, up to offset 0x24. They
    // part ways after that, where the handles begin.
    uint64_t base_address;
    uint64_t length;
    uint64_t capabilities;
    uint64_t attributes;
    uint32_t gcd_memory_type;
    // Moves the 8-byte image_handle from 0x24 to 0x28. The 32-bit record has no such gap, because
    // a 4-byte handle may start at 0x24.
    uint32_t pad;
    uint64_t image_handle;
    uint64_t device_handle;
};
struct gcd_memory_space_descriptor_32 {
    uint64_t base_address;
    uint64_t length;
    uint64_t capabilities;
    uint64_t attributes;
    uint32_t gcd_memory_type;
    uint32_t image_handle;
    uint32_t device_handle;
    // The members end at 0x2c; this rounds the record to 0x30 whichever way the build aligns
    // uint64_t.
    uint32_t pad;
};

// The two sizes matter for the output buffer: 64-bit firmware writes 0x38 bytes, which would run 8
// bytes past a buffer sized for the 32-bit record.
static_assert(sizeof(gcd_memory_space_descriptor_64) == 0x38);
static_assert(sizeof(gcd_memory_space_descriptor_32) == 0x30);
VELTO_PIN_FIELD(gcd_memory_space_descriptor_64, attributes, 0x18, 8);
VELTO_PIN_FIELD(gcd_memory_space_descriptor_64, gcd_memory_type, 0x20, 4);
VELTO_PIN_FIELD(gcd_memory_space_descriptor_64, image_handle, 0x28, 8);
VELTO_PIN_FIELD(gcd_memory_space_descriptor_32, attributes, 0x18, 8);
VELTO_PIN_FIELD(gcd_memory_space_descriptor_32, gcd_memory_type, 0x20, 4);
VELTO_PIN_FIELD(gcd_memory_space_descriptor_32, image_handle, 0x24, 4);

// What the stub keeps of a GCD descriptor, whatever the firmware's width.
struct gcd_memory_space {
    // The start of the whole region that contains the address asked for, so it can lie below that
    // address.
    uint64_t base_address;
    // In bytes, not pages. The region ends at base_address + length, exclusive, and may reach
    // beyond the range of interest, so a caller changing attributes has to clip to its own range.
    uint64_t length;
    // The attributes the region can be given, as opposed to the ones it has now, which are in
    // attributes.
    uint64_t capabilities;
    uint64_t attributes;
    // Decides whether the region is RAM at all; the EFI_GCD_MEMORY_TYPE values are a numbering of
    // their own and must not be compared with the memory-map types.
    uint32_t gcd_memory_type;
};
