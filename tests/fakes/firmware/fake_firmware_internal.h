// What the parts of the fake firmware share among themselves (not for
// tests: they use fake_firmware.h).
#pragma once

#include <link.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/firmware/fake_firmware.h"

namespace fake_fw_internal {

extern fake_fw_state state;

// ---------------------------------------------------------------------------
// Host memory standing for physical memory (fake_firmware_double.cpp).

struct arena {
    uint8_t *base = nullptr;
    uint64_t size = 0;
    uint64_t used = 0;
};

extern arena low_arena;
extern arena high_arena;

constexpr uint64_t low_arena_size = 640ull << 20;
constexpr uint64_t high_arena_size = 1ull << 30;
constexpr uint64_t own_area_size = 96ull << 20;
constexpr uint64_t two_mib = 0x200000;

void arena_open(arena &a, uint64_t size, bool low);
void arena_clear(arena &a);
uint64_t arena_take(arena &a, uint64_t bytes, uint64_t align);

// The fake's own area: tables, handles, strings, pool blocks.
extern uint64_t own_base;
extern uint64_t own_used;
uint64_t own_take(uint64_t bytes, uint64_t align = 16);

bool is_ia32();

// Width-dependent words and records (fake_firmware_double.cpp).
uint32_t word_bytes();
void put_word(uint64_t address, uint64_t value);
void put_u64(uint64_t address, uint64_t value);
void put_u32(uint64_t address, uint32_t value);
uint64_t get_word(uint64_t address);
efi_guid get_guid(uint64_t address);
std::string guid_key(const efi_guid &g);
std::u16string get_ucs2(uint64_t address);
uint64_t put_ucs2_copy(const std::u16string &text);
void put_field(uint64_t record, efi_field field, uint64_t value);

// Tables (fake_firmware_double.cpp).
efi_status dispatch(fake_fw_service s, const uint64_t *a);
// The function address a table holds for a service.
uint64_t function_address(fake_fw_service s);
uint64_t build_table(uint64_t signature, uint32_t members);
uint64_t build_interface(uint32_t members);
void set_member(uint64_t record, efi_field field, fake_fw_service s);
extern uint64_t code32_base;
extern uint64_t load_options_copy;
// The argument kinds of a service, for joining IA-32 slots: 'w' one slot,
// 'W' two.
const char *service_kinds(fake_fw_service s);

// ---------------------------------------------------------------------------
// The IA-32 side (fake_ia32_double.cpp).

// Ranges a 32-bit pointer from the stub may name: the low arena, the test
// binary's own segments (linked without PIE) and the low stack.
extern std::vector<std::pair<uint64_t, uint64_t>> binary_ranges;
extern uint64_t low_stack_base;
extern uint64_t low_stack_size;
int collect_main_program(struct dl_phdr_info *info, size_t, void *);
void *fw_pointer(uint64_t value, uint64_t bytes);
uint32_t fake_call_32(uint32_t function, const uint32_t *slots);
// The arguments of an IA-32 call from its slots, by argument kinds ('w' one
// slot, 'W' two, low half first).
void join_ia32_slots(const char *kinds, const uint32_t *slots, uint64_t *arguments);
// The extra functions' 32-bit side (fake_fw_extra_double.cpp): fake_call_32
// hands it every address that names none of the fake's own services. Set
// when the first extra function is made, cleared by fake_fw_reset.
extern uint32_t (*extra_services_32)(uint32_t function, const uint32_t *slots);

// ---------------------------------------------------------------------------
// Boot services (fake_boot_services_double.cpp).

uint64_t desc_end(const efi_memory_descriptor &d);
void map_sort();
void map_changed();
efi_memory_descriptor make_desc(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute);
void map_retype(size_t i, uint64_t start, uint64_t pages, uint32_t type);
int64_t map_find(uint64_t start, uint64_t bytes);
extern std::vector<std::pair<uint64_t, uint64_t>> page_allocations;  // (address, pages)
void rebuild_config_array();

efi_status svc_allocate_pages(const uint64_t *a);
efi_status svc_free_pages(const uint64_t *a);
efi_status svc_get_memory_map(const uint64_t *a);
efi_status svc_allocate_pool(const uint64_t *a);
efi_status svc_free_pool(const uint64_t *a);
efi_status svc_handle_protocol(const uint64_t *a);
efi_status svc_locate_protocol(const uint64_t *a);
efi_status svc_locate_handle_buffer(const uint64_t *a);
efi_status svc_install_configuration_table(const uint64_t *a);
efi_status svc_exit(const uint64_t *a);
efi_status svc_exit_boot_services(const uint64_t *a);
efi_status svc_stall(const uint64_t *a);

// Runtime services (fake_runtime_services_double.cpp).
efi_status svc_get_variable(const uint64_t *a);
efi_status svc_set_variable(const uint64_t *a);

// Protocols (fake_protocols_double.cpp).
efi_status svc_output_string(const uint64_t *a);
efi_status svc_memattr_get(const uint64_t *a);
efi_status svc_memattr_set(const uint64_t *a);
efi_status svc_memattr_clear(const uint64_t *a);
efi_status svc_dxe_get(const uint64_t *a);
efi_status svc_dxe_set(const uint64_t *a);
efi_status svc_rng_get_info(const uint64_t *a);
efi_status svc_rng_get_rng(const uint64_t *a);
efi_status svc_locate_device_path(const uint64_t *a);

}  // namespace fake_fw_internal
