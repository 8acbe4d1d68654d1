// A fake UEFI firmware for host tests of the stub.
//
// It builds a system table with boot services, runtime services, a text
// console and a configuration table, in the x64 layout (functions the stub
// calls directly with the UEFI x64 convention) or in the IA-32 layout
// (32-bit tables whose function addresses the stub hands with 32-bit
// argument slots to the mixed-mode thunk, call_32bit_firmware, whose double
// the fake plays).
// Its memory map is backed by real host memory: pages and pool blocks it
// hands out can be written. In the IA-32 layout everything the fake owns
// lies below 2 GiB, so 32-bit values really are the addresses; a test that
// drives the stub on the IA-32 side runs it through fake_fw_run_low() so
// that the stub's stack lies there as well (the test binary is linked
// without PIE so its globals do).
//
// Every service call is recorded. A test can make any service answer a
// chosen status (once or more, optionally changing the memory map first),
// and sees calls that arrive after ExitBootServices was first called as
// violations.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boot/efistub/efi_types.h"

enum class fake_fw_width : uint8_t { x64, ia32 };

// The services the fake answers; every call is recorded under one of these.
enum class fake_fw_service : uint8_t {
    allocate_pages,
    free_pages,
    get_memory_map,
    allocate_pool,
    free_pool,
    handle_protocol,
    locate_protocol,
    locate_handle_buffer,
    install_configuration_table,
    exit,
    exit_boot_services,
    stall,
    get_variable,
    set_variable,
    output_string,
    memattr_get,
    memattr_set,
    memattr_clear,
    dxe_get_memory_space_descriptor,
    dxe_set_memory_space_attributes,
    rng_get_info,
    rng_get_rng,
    locate_device_path,
    unsupported,  // any other member of the tables
    count,
};

const char *fake_fw_service_name(fake_fw_service service);

// One recorded call: its arguments as the firmware received them (IA-32
// slots already joined into 64-bit values where the member takes a 64-bit
// value) and the status it answered (widened for IA-32).
struct fake_fw_call {
    fake_fw_service service;
    std::vector<uint64_t> args;
    efi_status status;
};

// An injected answer: the call does nothing but run `before` (which may
// change the fake's state, for instance the memory map) and answer `status`.
struct fake_fw_fault {
    efi_status status;
    std::function<void()> before;
};

// Thrown by Exit, which never returns to the caller on real firmware.
struct fake_exit {
    uint64_t status;  // as the firmware received it (narrowed on IA-32)
};

struct fake_fw_pool_block {
    uint64_t size;
    uint32_t memory_type;
};

struct fake_fw_page_call {
    uint32_t allocate_type;
    uint32_t memory_type;
    uint64_t pages;
    uint64_t max_or_address;  // the in-value of the address argument
    uint64_t result;          // the address handed out, 0 on failure
};

struct fake_fw_variable {
    uint32_t attributes;
    std::vector<uint8_t> data;
};

struct fake_fw_memattr_call {
    bool set;  // SetMemoryAttributes, else ClearMemoryAttributes
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
};

struct fake_fw_state {
    fake_fw_width width = fake_fw_width::x64;

    // Addresses of the fake's objects, in its own memory.
    uint64_t system_table = 0;
    uint64_t boot_services = 0;
    uint64_t runtime_services = 0;
    uint64_t con_out = 0;
    uint64_t image_handle = 0;
    uint64_t loaded_image = 0;  // the image handle's EFI_LOADED_IMAGE_PROTOCOL

    // The memory map, in address order of insertion. Allocations split
    // conventional descriptors; FreePages turns pages back into
    // conventional memory. Every change advances map_key.
    std::vector<efi_memory_descriptor> memory_map;
    uint64_t descriptor_size = 48;  // the stride GetMemoryMap reports
    uint32_t descriptor_version = efi_memory_descriptor_version;
    uint64_t map_key = 1;
    // Descriptors each AllocatePool adds to the map (pages taken from the
    // top of the highest conventional range), as firmware whose pool grows
    // does; 0 keeps the map as it is.
    uint32_t pool_map_growth = 0;

    // Injected answers, taken in order, one per call of the service.
    std::map<fake_fw_service, std::deque<fake_fw_fault>> faults;

    std::vector<fake_fw_call> calls;
    // Calls made after the first ExitBootServices call to services other
    // than the memory-allocation services, which the firmware may already
    // have shut down [UEFI 2.10 §7.4.6]; also other misuse the fake notices
    // (a pool block freed twice, pages freed that were not allocated).
    std::vector<std::string> violations;

    bool exit_boot_services_called = false;
    bool boot_services_exited = false;    // ExitBootServices succeeded
    std::optional<uint64_t> exit_status;  // set by Exit

    // Everything OutputString received, and each call's text.
    std::u16string conout;
    std::vector<std::u16string> conout_chunks;

    std::map<uint64_t, fake_fw_pool_block> pool;             // live pool blocks
    std::vector<uint64_t> freed_pool;                        // addresses, in order
    std::vector<fake_fw_page_call> page_calls;               // every AllocatePages
    std::vector<std::pair<uint64_t, uint64_t>> freed_pages;  // (address, pages)

    // Configuration tables, in the order installed.
    std::vector<std::pair<efi_guid, uint64_t>> config_tables;

    // Handles and their protocols.
    std::map<uint64_t, std::vector<std::pair<efi_guid, uint64_t>>> handles;

    std::map<std::pair<std::u16string, std::string>, fake_fw_variable> variables;

    // Optional interfaces (0 = not offered; install them with the helpers).
    uint64_t memattr = 0;
    std::vector<fake_fw_memattr_call> memattr_calls;
    uint64_t dxe_services = 0;
    std::vector<gcd_memory_space> gcd_map;
    // When set, answers GetMemorySpaceDescriptor instead of gcd_map (for
    // descriptors no sane map holds, such as one that ends before the
    // address asked for); false means EFI_NOT_FOUND.
    std::function<bool(uint64_t address, gcd_memory_space *descriptor)> gcd_answer;
    std::vector<std::vector<uint64_t>> dxe_set_calls;  // (base, length, attributes)
    uint64_t rng = 0;
    std::deque<uint8_t> rng_bytes;  // GetRNG answers EFI_NOT_READY when short

    uint64_t stall_total = 0;  // microseconds
};

// The one fake firmware of a test binary.
fake_fw_state &fake_fw();

// Builds a fresh firmware of the given width: system table (revision 2.70,
// vendor "Velto fake firmware"), boot and runtime services, ConOut, an image
// handle with a loaded-image protocol (no load options), an empty
// configuration table and this memory map, every range backed:
//   - the fake's own area (tables, handles, pool) as boot-services data,
//   - 8 MiB of conventional memory below 2 GiB (for allocations limited to
//     4 GiB),
//   - 256 MiB of conventional memory, above 4 GiB on x64 and below 2 GiB on
//     IA-32,
// and sets fw_wordsize_64, saved_systab and fw_call_path to match (the
// stub's own paths; 32-bit calls end in the thunk's double). fake_cpu() is
// left alone.
void fake_fw_reset(fake_fw_width width = fake_fw_width::x64);

// Adds a backed range of `bytes` (rounded up to pages) of the given type and
// attributes to the map and returns its start, 2 MiB aligned. `low` places
// it below 2 GiB (always so on IA-32).
uint64_t fake_fw_add_memory(uint32_t type, uint64_t bytes, uint64_t attribute = EFI_MEMORY_WB,
                            bool low = false);
// Adds a descriptor that no host memory backs, for tests of map arithmetic
// (the stub may allocate from it but must not touch it).
void fake_fw_add_descriptor(uint32_t type, uint64_t start, uint64_t pages,
                            uint64_t attribute = EFI_MEMORY_WB);
// Replaces the map with these descriptors (unbacked unless they lie in
// memory from fake_fw_add_memory or fake_fw_alloc).
void fake_fw_set_memory_map(const std::vector<efi_memory_descriptor> &map);

// Memory from the fake's own area (below 2 GiB on IA-32), zero-filled, for
// data a test hands the stub through firmware structures. Not in the map.
uint64_t fake_fw_alloc(uint64_t bytes);
template <typename T>
T *fake_fw_alloc_as(uint64_t count = 1) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(fake_fw_alloc(sizeof(T) * count)));
}

// Load options of the image's loaded-image protocol: the bytes are copied
// into fake memory; an empty vector sets size 0 and address 0.
void fake_fw_set_load_options(const std::vector<uint8_t> &bytes);
// The same for UTF-16 text (copied with its terminating NUL unit unless
// `with_nul` is false).
void fake_fw_set_load_options_text(const std::u16string &text, bool with_nul = true);

// Sets the system table's header revision and firmware vendor.
void fake_fw_set_revision(uint32_t revision);
void fake_fw_set_vendor(const std::u16string &vendor);
// Overwrites the system table's signature.
void fake_fw_set_signature(uint64_t signature);

// A new handle, and protocol installation on a handle.
uint64_t fake_fw_new_handle();
void fake_fw_install_protocol(uint64_t handle, const efi_guid &guid, uint64_t interface);
// A configuration table installed by the "firmware" itself.
void fake_fw_add_config_table(const efi_guid &guid, uint64_t table);

// A variable with its vendor GUID.
void fake_fw_put_variable(const std::u16string &name, const efi_guid &vendor, uint32_t attributes,
                          const std::vector<uint8_t> &data);
[[nodiscard]] const fake_fw_variable *fake_fw_find_variable(const std::u16string &name,
                                                            const efi_guid &vendor);

// Optional interfaces: an EFI_MEMORY_ATTRIBUTE_PROTOCOL on a new handle, a
// DXE services table among the configuration tables (with its GCD map, and
// the given signature), an EFI_RNG_PROTOCOL with bytes to hand out.
void fake_fw_offer_memattr();
void fake_fw_offer_dxe(const std::vector<gcd_memory_space> &gcd_map,
                       uint64_t signature = DXE_SERVICES_SIGNATURE);
void fake_fw_offer_rng(const std::vector<uint8_t> &bytes);

// Makes the next `times` calls of `service` answer `status` after running
// `before`.
void fake_fw_fail(fake_fw_service service, efi_status status, std::function<void()> before = {},
                  uint32_t times = 1);

// Everything ConOut received, as UTF-8 (CR LF kept).
[[nodiscard]] std::string fake_fw_conout_utf8();
// The services called, in order.
[[nodiscard]] std::vector<fake_fw_service> fake_fw_services_called();
[[nodiscard]] uint32_t fake_fw_count_calls(fake_fw_service service);

// Runs `body` on a stack below 2 GiB (a thread of its own) and rethrows what
// it throws (fake_exit, fake_halt, test assertions' exceptions).
void fake_fw_run_low(const std::function<void()> &body);
