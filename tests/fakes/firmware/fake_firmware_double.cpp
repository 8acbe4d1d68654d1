// The fake firmware's core: its state, its memory, the word-width helpers,
// the table of services with the dispatch every call goes through, the
// tables it builds and the set-up a test drives. The services themselves are
// in fake_boot_services_double.cpp, fake_runtime_services_double.cpp and
// fake_protocols_double.cpp; the IA-32 side in fake_ia32_double.cpp.
#include <link.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "boot/efistub/fw_call.h"
#include "tests/fakes/firmware/fake_firmware_internal.h"

namespace fake_fw_internal {

// The one instance behind fake_fw(). A reset assigns to it in place, so a reference a test took
// earlier stays valid and shows the new firmware.
fake_fw_state state;

// ---------------------------------------------------------------------------
// Host memory standing for physical memory. The low arena lies below 2 GiB
// (MAP_32BIT; AddressSanitizer keeps 2-4 GiB for itself), the high arena
// wherever the host puts it, which is above 4 GiB.

arena low_arena;
arena high_arena;

// Maps the arena on the first call and keeps it for the life of the process; later calls return at
// once, whatever size they pass.
void arena_open(arena &a, uint64_t size, bool low) {
    if (a.base != nullptr) {
        return;
    }
    // MAP_NORESERVE sets no swap space aside, so a large arena costs little until its pages are
    // touched.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    if (low) {
        flags |= MAP_32BIT;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("fake firmware: no host memory");
    }
    // Checks the end of the mapping, not just its start: the last byte has to stay at least 64 KiB
    // below 2 GiB, or the arena is refused before a.base is set.
    if (low && reinterpret_cast<uintptr_t>(p) + size > 0x7fff0000u) {
        throw std::runtime_error("fake firmware: low arena not below 2 GiB");
    }
    a.base = static_cast<uint8_t *>(p);
    a.size = size;
}

// Empties the arena but keeps the mapping, so the next firmware gets the same addresses again. An
// address kept from before a reset therefore points into the new firmware's memory.
void arena_clear(arena &a) {
    if (a.base != nullptr && a.used != 0) {
        // Private anonymous pages read back as zeros once dropped.
        madvise(a.base, a.used, MADV_DONTNEED);
    }
    a.used = 0;
}

// Hands out memory by moving `used` forward; single pieces are never given back. `align` must be a
// power of two for the mask to work: with 0x201000 used and 2 MiB alignment, the piece starts at
// offset 0x400000 and the gap is lost until the next clear.
uint64_t arena_take(arena &a, uint64_t bytes, uint64_t align) {
    const uint64_t start = (a.used + align - 1) & ~(align - 1);
    if (start + bytes > a.size) {
        throw std::runtime_error("fake firmware: arena exhausted");
    }
    a.used = start + bytes;
    return reinterpret_cast<uintptr_t>(a.base) + start;
}

// The fake's own area: tables, handles, strings, pool blocks.
uint64_t own_base = 0;
// Bytes of the own area handed out so far, alignment gaps included. It only grows between resets.
uint64_t own_used = 0;

// The same scheme as arena_take inside the own area, but a full area gives 0 instead of an
// exception, which leaves the reaction to the caller; fake_fw_alloc turns it into a throw.
uint64_t own_take(uint64_t bytes, uint64_t align) {
    const uint64_t start = (own_used + align - 1) & ~(align - 1);
    if (start + bytes > own_area_size) {
        return 0;
    }
    own_used = start + bytes;
    return own_base + start;
}

// Reads the width from `state`, so every helper below that depends on the layout is right only
// once fake_fw_reset has set it.
bool is_ia32() {
    return state.width == fake_fw_width::ia32;
}

uint32_t word_bytes() {
    return is_ia32() ? 4 : 8;
}

// Stores a value of the firmware's native width. On IA-32 just the low 32 bits are written, so the
// four bytes after them stay as they were; writing eight would overrun a 32-bit variable of the
// caller.
void put_word(uint64_t address, uint64_t value) {
    void *p = fw_pointer(address, word_bytes());
    if (is_ia32()) {
        const uint32_t v = static_cast<uint32_t>(value);
        memcpy(p, &v, 4);
    } else {
        memcpy(p, &value, 8);
    }
}

void put_u64(uint64_t address, uint64_t value) {
    memcpy(fw_pointer(address, 8), &value, 8);
}
void put_u32(uint64_t address, uint32_t value) {
    memcpy(fw_pointer(address, 4), &value, 4);
}

// The counterpart of put_word; an IA-32 value comes back zero-extended to 64 bits.
uint64_t get_word(uint64_t address) {
    const void *p = fw_pointer(address, word_bytes());
    if (is_ia32()) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

efi_guid get_guid(uint64_t address) {
    efi_guid g;
    memcpy(&g, fw_pointer(address, sizeof(g)), sizeof(g));
    return g;
}

// Turns the 16 raw bytes into a string because efi_guid is used here as part of a map key, which
// needs an ordering. The explicit length keeps zero bytes inside the GUID from cutting the key
// short.
std::string guid_key(const efi_guid &g) {
    return std::string(reinterpret_cast<const char *>(&g), sizeof(g));
}

std::u16string get_ucs2(uint64_t address) {
    std::u16string s;
    // Goes unit by unit because the length is unknown: nothing past the terminating zero is read,
    // and each unit passes through fw_pointer by itself.
    for (uint64_t p = address;; p += 2) {
        uint16_t unit;
        memcpy(&unit, fw_pointer(p, 2), 2);
        if (unit == 0) {
            return s;
        }
        s.push_back(static_cast<char16_t>(unit));
    }
}

uint64_t put_ucs2_copy(const std::u16string &text) {
    // The extra unit is the terminating NUL that c_str() supplies: 19 characters take 40 bytes.
    // The copy is not freed singly; its space returns with the next reset.
    const uint64_t a = own_take((text.size() + 1) * 2, 8);
    memcpy(reinterpret_cast<void *>(a), text.c_str(), (text.size() + 1) * 2);
    return a;
}

// Writes a width-dependent record member.
void put_field(uint64_t record, efi_field field, uint64_t value) {
    // Offset and size both come from the field's description, as a member can sit elsewhere and be
    // narrower on IA-32. memcpy then takes the low `size` bytes of `value`, which relies on a
    // little-endian host.
    const uint64_t at = record + (is_ia32() ? field.offset_32 : field.offset_64);
    const uint32_t size = is_ia32() ? field.size_32 : field.size_64;
    memcpy(reinterpret_cast<void *>(at), &value, size);
}

// Stands behind each table member that has no implementation, so a stray call is recorded and
// answered instead of jumping through a null pointer.
efi_status svc_unsupported(const uint64_t *) {
    return EFI_UNSUPPORTED;
}

using service_impl = efi_status (*)(const uint64_t *a);

// Argument kinds per service, for joining IA-32 slots: 'w' one slot, 'W' two.
struct service_desc {
    // Repeats the row's position in the table, so that dispatch can notice a row in the wrong
    // place.
    fake_fw_service id;
    const char *name;
    // The number of letters is also the number of arguments dispatch records.
    const char *kinds;
    service_impl impl;
    // False for the two variable services, which belong to the runtime services and stay usable
    // after ExitBootServices. The console and protocol services count as boot services.
    bool boot_service;
    bool memory_service;  // still allowed after the first ExitBootServices
};

// Indexed directly by the enum value, so the rows must keep the order of fake_fw_service. A new
// service needs its row at the same position as its enumerator.
const service_desc services[] = {
    {fake_fw_service::allocate_pages, "AllocatePages", "wwww", svc_allocate_pages, true, true},
    {fake_fw_service::free_pages, "FreePages", "Ww", svc_free_pages, true, true},
    {fake_fw_service::get_memory_map, "GetMemoryMap", "wwwww", svc_get_memory_map, true, true},
    {fake_fw_service::allocate_pool, "AllocatePool", "www", svc_allocate_pool, true, true},
    {fake_fw_service::free_pool, "FreePool", "w", svc_free_pool, true, true},
    {fake_fw_service::handle_protocol, "HandleProtocol", "www", svc_handle_protocol, true, false},
    {fake_fw_service::locate_protocol, "LocateProtocol", "www", svc_locate_protocol, true, false},
    {fake_fw_service::locate_handle_buffer, "LocateHandleBuffer", "wwwww", svc_locate_handle_buffer,
     true, false},
    {fake_fw_service::install_configuration_table, "InstallConfigurationTable", "ww",
     svc_install_configuration_table, true, false},
    {fake_fw_service::exit, "Exit", "wwww", svc_exit, true, false},
    {fake_fw_service::exit_boot_services, "ExitBootServices", "ww", svc_exit_boot_services, true,
     true},
    {fake_fw_service::stall, "Stall", "w", svc_stall, true, false},
    {fake_fw_service::get_variable, "GetVariable", "wwwww", svc_get_variable, false, false},
    {fake_fw_service::set_variable, "SetVariable", "wwwww", svc_set_variable, false, false},
    {fake_fw_service::output_string, "OutputString", "ww", svc_output_string, true, false},
    {fake_fw_service::memattr_get, "GetMemoryAttributes", "wWWw", svc_memattr_get, true, false},
    {fake_fw_service::memattr_set, "SetMemoryAttributes", "wWWW", svc_memattr_set, true, false},
    {fake_fw_service::memattr_clear, "ClearMemoryAttributes", "wWWW", svc_memattr_clear, true,
     false},
    {fake_fw_service::dxe_get_memory_space_descriptor, "GetMemorySpaceDescriptor", "Ww",
     svc_dxe_get, true, false},
    {fake_fw_service::dxe_set_memory_space_attributes, "SetMemorySpaceAttributes", "WWW",
     svc_dxe_set, true, false},
    {fake_fw_service::rng_get_info, "GetInfo", "www", svc_rng_get_info, true, false},
    {fake_fw_service::rng_get_rng, "GetRNG", "wwww", svc_rng_get_rng, true, false},
    {fake_fw_service::locate_device_path, "LocateDevicePath", "www", svc_locate_device_path, true,
     false},
    {fake_fw_service::unsupported, "(unsupported member)", "", svc_unsupported, true, false},
};
// Catches a missing or surplus row at compile time. Two swapped rows keep the count right and are
// found by the check of `id` in dispatch.
static_assert(sizeof(services) / sizeof(services[0]) ==
              static_cast<size_t>(fake_fw_service::count));

const service_desc &desc_of(fake_fw_service s) {
    return services[static_cast<size_t>(s)];
}

const char *service_kinds(fake_fw_service s) {
    return desc_of(s).kinds;
}

// The way through for a service call: record the arguments, note a violation, then give an
// injected answer or run the implementation. `a` must hold at least as many values as the service
// has kinds. A violation is only noted; the call still goes on and the test judges it afterwards.
efi_status dispatch(fake_fw_service s, const uint64_t *a) {
    const service_desc &d = desc_of(s);
    if (d.id != s) {
        throw std::logic_error("fake firmware: service table out of order");
    }
    const uint32_t n = static_cast<uint32_t>(strlen(d.kinds));
    // Copies just the declared arguments; entry64 passes eight values, and those beyond the
    // service's own are leftovers. EFI_SUCCESS is a placeholder until the real status is known.
    fake_fw_call call = {s, std::vector<uint64_t>(a, a + n), EFI_SUCCESS};
    // Two stages. Once ExitBootServices has succeeded, any boot service is a violation. After a
    // first call that failed, memory services and ExitBootServices itself remain allowed, since
    // the caller must fetch a new map and try again: GetMemoryMap passes there, while
    // HandleProtocol is noted.
    if (d.boot_service && state.boot_services_exited) {
        state.violations.push_back(std::string(d.name) + " after ExitBootServices succeeded");
    } else if (d.boot_service && state.exit_boot_services_called && !d.memory_service) {
        state.violations.push_back(std::string(d.name) + " after ExitBootServices was called");
    }
    auto f = state.faults.find(s);
    if (f != state.faults.end() && !f->second.empty()) {
        // The fault is copied and removed before `before` runs, because that function may queue
        // further faults for this service or call it again; a reference into the deque could then
        // be stale, or the same fault be taken twice.
        fake_fw_fault fault = f->second.front();
        f->second.pop_front();
        if (fault.before) {
            fault.before();
        }
        // The implementation is skipped on an injected answer, so the attempt has to be marked
        // here. Without it, forbidden calls after an injected failure would go unnoticed.
        if (s == fake_fw_service::exit_boot_services) {
            state.exit_boot_services_called = true;
        }
        call.status = fault.status;
        state.calls.push_back(call);
        return fault.status;
    }
    // Record first: Exit does not come back.
    state.calls.push_back(call);
    // An index stays right if more calls are recorded while the implementation runs, whereas a
    // reference could be left dangling when the vector grows. When Exit throws, the entry keeps
    // its placeholder status.
    const size_t at = state.calls.size() - 1;
    const efi_status status = d.impl(a);
    state.calls[at].status = status;
    return status;
}

// x64 entries: one per service, called by the stub with the UEFI x64
// convention.
template <fake_fw_service S>
__attribute__((ms_abi)) uint64_t entry64(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                         uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7) {
    // All entries share one eight-argument signature, so a single function type fits the table.
    // The first four arrive in registers and the rest on the stack; for a service with fewer, the
    // surplus values mean nothing and dispatch ignores them.
    const uint64_t a[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    return dispatch(S, a);
}

template <size_t... I>
constexpr auto make_entry64_table(std::index_sequence<I...>) {
    using fn = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t, uint64_t);
    // Expands to one entry64 instance per index, so the position in the array equals the enum
    // value, as in `services`.
    return std::array<fn, sizeof...(I)>{&entry64<static_cast<fake_fw_service>(I)>...};
}

const auto entry64_table =
    make_entry64_table(std::make_index_sequence<static_cast<size_t>(fake_fw_service::count)>());

// IA-32 entries: a 16-byte "code" slot per service in the fake's 32-bit
// memory; the stub hands the slot's address to fw_call_path.call_32.
uint64_t code32_base = 0;

// Gives the value to store in a table for this service. On x64 it is a real function the stub can
// call. On IA-32 it is a slot address that fits 32 bits and from which the service can be worked
// out: stall has the value 11, so its slot is code32_base + 176.
uint64_t function_address(fake_fw_service s) {
    if (is_ia32()) {
        return code32_base + 16 * static_cast<uint64_t>(s);
    }
    return reinterpret_cast<uintptr_t>(entry64_table[static_cast<size_t>(s)]);
}

// Builds a service table: a header, then `members` function addresses, all
// "unsupported" until set.
uint64_t build_table(uint64_t signature, uint32_t members) {
    // The header has the same size in both layouts, only the members differ: after the 24-byte
    // header, the third member lies at offset 40 on x64 and at 32 on IA-32.
    const uint64_t bytes = sizeof(efi_table_header) + members * word_bytes();
    const uint64_t t = own_take(bytes, 8);
    efi_table_header h = {};
    h.signature = signature;
    // Major version in the upper 16 bits, minor in the lower: 2 and 70 give 0x00020046, revision
    // 2.70.
    h.revision = (2u << 16) | 70;
    h.header_size = static_cast<uint32_t>(bytes);
    memcpy(reinterpret_cast<void *>(t), &h, sizeof(h));
    for (uint32_t i = 0; i < members; i++) {
        const uint64_t at = t + sizeof(efi_table_header) + i * word_bytes();
        const uint64_t f = function_address(fake_fw_service::unsupported);
        memcpy(reinterpret_cast<void *>(at), &f, word_bytes());
    }
    return t;
}

// A protocol interface of `members` function addresses (no header).
uint64_t build_interface(uint32_t members) {
    // At least one word is taken even for no members; a request for zero bytes would give an
    // address that the next piece shares.
    const uint64_t t = own_take(std::max<uint32_t>(1, members) * word_bytes(), 8);
    for (uint32_t i = 0; i < members; i++) {
        const uint64_t f = function_address(fake_fw_service::unsupported);
        memcpy(reinterpret_cast<void *>(t + i * word_bytes()), &f, word_bytes());
    }
    return t;
}

// Replaces the "unsupported" address that build_table or build_interface put there, so it has to
// run after them.
void set_member(uint64_t record, efi_field field, fake_fw_service s) {
    put_field(record, field, function_address(s));
}

// Address of the latest copy of the load options, 0 when there are none.
uint64_t load_options_copy = 0;

}  // namespace fake_fw_internal

using namespace fake_fw_internal;

// ---------------------------------------------------------------------------

fake_fw_state &fake_fw() {
    return state;
}

const char *fake_fw_service_name(fake_fw_service service) {
    return desc_of(service).name;
}

// The order matters: memory is emptied first, then the width is set, then the tables are built
// from the bottom up, because each record stores the addresses of those made before it. Every
// address from an earlier firmware is void afterwards.
void fake_fw_reset(fake_fw_width width) {
    arena_open(low_arena, low_arena_size, true);
    arena_open(high_arena, high_arena_size, false);
    arena_clear(low_arena);
    arena_clear(high_arena);
    // Asked once per process, as the main program does not move while it runs.
    if (binary_ranges.empty()) {
        dl_iterate_phdr(collect_main_program, nullptr);
    }
    // Kept outside `state`, so the assignment below would not empty it.
    page_allocations.clear();
    // Drops recorded calls, unused faults, variables and handles at once. The width must follow
    // directly, since is_ia32() would otherwise report x64 to the helpers.
    state = fake_fw_state{};
    state.width = width;
    const bool ia32 = width == fake_fw_width::ia32;

    arena &own_arena = ia32 ? low_arena : high_arena;
    own_base = arena_take(own_arena, own_area_size, two_mib);
    own_used = 0;
    // Taken before any table is built, because on IA-32 function_address computes from this base.
    // The 24 services take 384 bytes; the slots are set aside on x64 too, where they go unused.
    code32_base = own_take(16 * static_cast<uint64_t>(fake_fw_service::count), 16);

    // Service tables.
    const uint32_t bs_members =
        static_cast<uint32_t>((sizeof(efi_boot_services_64) - sizeof(efi_table_header)) / 8);
    const uint32_t rt_members =
        static_cast<uint32_t>((sizeof(efi_runtime_services_64) - sizeof(efi_table_header)) / 8);
    // Both member counts come from the x64 records, where each member after the header takes 8
    // bytes. The IA-32 tables have the same members, so the counts hold for both and build_table
    // applies the word size.
    state.boot_services = build_table(EFI_BOOT_SERVICES_SIGNATURE, bs_members);
    state.runtime_services = build_table(EFI_RUNTIME_SERVICES_SIGNATURE, rt_members);
    const uint64_t bs = state.boot_services;
    set_member(bs, efi_bs_allocate_pages, fake_fw_service::allocate_pages);
    set_member(bs, efi_bs_free_pages, fake_fw_service::free_pages);
    set_member(bs, efi_bs_get_memory_map, fake_fw_service::get_memory_map);
    set_member(bs, efi_bs_allocate_pool, fake_fw_service::allocate_pool);
    set_member(bs, efi_bs_free_pool, fake_fw_service::free_pool);
    set_member(bs, efi_bs_handle_protocol, fake_fw_service::handle_protocol);
    set_member(bs, efi_bs_locate_protocol, fake_fw_service::locate_protocol);
    set_member(bs, efi_bs_locate_handle_buffer, fake_fw_service::locate_handle_buffer);
    set_member(bs, efi_bs_install_configuration_table,
               fake_fw_service::install_configuration_table);
    set_member(bs, efi_bs_exit, fake_fw_service::exit);
    set_member(bs, efi_bs_exit_boot_services, fake_fw_service::exit_boot_services);
    set_member(bs, efi_bs_stall, fake_fw_service::stall);
    set_member(bs, efi_bs_locate_device_path, fake_fw_service::locate_device_path);
    set_member(state.runtime_services, efi_rt_get_variable, fake_fw_service::get_variable);
    set_member(state.runtime_services, efi_rt_set_variable, fake_fw_service::set_variable);

    // Consoles.
    state.con_out = build_interface(10);
    set_member(state.con_out, efi_conout_output_string, fake_fw_service::output_string);
    // All its members stay "unsupported", so reading a key fails until fake_conin_offer puts
    // another interface in its place.
    const uint64_t con_in = build_interface(3);

    // The system table.
    const uint64_t st_bytes = ia32 ? sizeof(efi_system_table_32) : sizeof(efi_system_table_64);
    // Not cleared by hand: the arena's pages were dropped above, so fields that are not set below
    // read as zero.
    state.system_table = own_take(st_bytes, 8);
    efi_table_header h = {};
    h.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    h.revision = (2u << 16) | 70;
    h.header_size = static_cast<uint32_t>(st_bytes);
    memcpy(reinterpret_cast<void *>(state.system_table), &h, sizeof(h));
    put_field(state.system_table, efi_systab_firmware_vendor,
              put_ucs2_copy(u"Velto fake firmware"));
    put_field(state.system_table, efi_systab_con_in, con_in);
    put_field(state.system_table, efi_systab_con_out, state.con_out);
    put_field(state.system_table, efi_systab_boot_services, state.boot_services);
    put_field(state.system_table, efi_systab_runtime_services, state.runtime_services);
    rebuild_config_array();

    // The image and its loaded-image protocol.
    state.image_handle = fake_fw_new_handle();
    state.loaded_image =
        own_take(ia32 ? sizeof(efi_loaded_image_32) : sizeof(efi_loaded_image_64), 8);
    memset(reinterpret_cast<void *>(state.loaded_image), 0,
           ia32 ? sizeof(efi_loaded_image_32) : sizeof(efi_loaded_image_64));
    put_u32(state.loaded_image, 0x1000);
    put_field(state.loaded_image, VELTO_EFI_FIELD(efi_loaded_image, system_table),
              state.system_table);
    fake_fw_install_protocol(state.image_handle, loaded_image_protocol_guid, state.loaded_image);

    // The memory map.
    state.memory_map.push_back(
        make_desc(EFI_BOOT_SERVICES_DATA, own_base, own_area_size / efi_page_size, EFI_MEMORY_WB));
    // The own area was entered above as one descriptor of full size, so later pieces taken from it
    // leave the map alone. This range is low on both widths; the larger one after it is low only
    // on IA-32.
    fake_fw_add_memory(EFI_CONVENTIONAL_MEMORY, 8ull << 20, EFI_MEMORY_WB, true);
    fake_fw_add_memory(EFI_CONVENTIONAL_MEMORY, 256ull << 20, EFI_MEMORY_WB, ia32);
    // Adding the ranges advanced the key, so it is put back and each fresh firmware starts from
    // the same value.
    state.map_key = 1;

    // These are the stub's globals, not part of `state`, so they would otherwise keep the previous
    // width and the address of an old system table.
    fw_wordsize_64 = ia32 ? 0 : 1;
    saved_systab = state.system_table;
    // The stub's own call path: on IA-32 its slots reach the fake through
    // the thunk's double (fake_ia32_double.cpp).
    fw_call_path = fw_call_ops{};
    fw_call_path_init();
    // Extra services do not outlive a reset; a test that needs them has to offer them again
    // afterwards.
    extra_services_32 = nullptr;
}

uint64_t fake_fw_add_memory(uint32_t type, uint64_t bytes, uint64_t attribute, bool low) {
    // Descriptors count whole pages, so the size is rounded up first: 5000 bytes become 8192, two
    // pages of 4096.
    bytes = (bytes + efi_page_size - 1) & ~(efi_page_size - 1);
    arena &a = (low || is_ia32()) ? low_arena : high_arena;
    // Throws when the arena is full, before the map is touched, so a failed call leaves no
    // descriptor behind.
    const uint64_t start = arena_take(a, bytes, two_mib);
    state.memory_map.push_back(make_desc(type, start, bytes / efi_page_size, attribute));
    map_sort();
    map_changed();
    return start;
}

// Takes no memory and does not compare the range with those already in the map; avoiding an
// overlap is up to the test.
void fake_fw_add_descriptor(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
    state.memory_map.push_back(make_desc(type, start, pages, attribute));
    map_sort();
    map_changed();
}

void fake_fw_set_memory_map(const std::vector<efi_memory_descriptor> &map) {
    // Taken over in the order given, without the sort the two functions above do, so a test can
    // present an unsorted map.
    state.memory_map = map;
    map_changed();
}

uint64_t fake_fw_alloc(uint64_t bytes) {
    // A request for zero bytes takes one, so that the address returned is not shared with the next
    // allocation.
    const uint64_t a = own_take(bytes == 0 ? 1 : bytes, 16);
    if (a == 0) {
        throw std::runtime_error("fake firmware: own area exhausted");
    }
    memset(reinterpret_cast<void *>(a), 0, bytes);
    return a;
}

void fake_fw_set_load_options(const std::vector<uint8_t> &bytes) {
    // Set first, so that an empty vector writes address 0 together with size 0. An earlier copy is
    // left in the own area until the next reset.
    load_options_copy = 0;
    if (!bytes.empty()) {
        load_options_copy = fake_fw_alloc(bytes.size());
        memcpy(reinterpret_cast<void *>(load_options_copy), bytes.data(), bytes.size());
    }
    put_field(state.loaded_image, efi_loaded_image_load_options, load_options_copy);
    put_field(state.loaded_image, efi_loaded_image_load_options_size, bytes.size());
}

void fake_fw_set_load_options_text(const std::u16string &text, bool with_nul) {
    // The firmware counts load options in bytes, two per unit: "quiet" gives 12 bytes with its NUL
    // and 10 without. Reading one unit past size() is allowed because c_str() ends in a NUL.
    const size_t units = text.size() + (with_nul ? 1 : 0);
    std::vector<uint8_t> bytes(units * 2);
    memcpy(bytes.data(), text.c_str(), units * 2);
    fake_fw_set_load_options(bytes);
}

void fake_fw_set_revision(uint32_t revision) {
    put_u32(state.system_table + offsetof(efi_table_header, revision), revision);
}

void fake_fw_set_vendor(const std::u16string &vendor) {
    // Makes a new copy on each call and only moves the pointer; the earlier string stays readable
    // at its old address.
    put_field(state.system_table, efi_systab_firmware_vendor, put_ucs2_copy(vendor));
}

void fake_fw_set_signature(uint64_t signature) {
    // The signature is the header's first member, so the table's own address is where it lies.
    put_u64(state.system_table, signature);
}

uint64_t fake_fw_new_handle() {
    // The piece of memory serves only to give the handle an address that no other object of the
    // fake has.
    const uint64_t h = own_take(16, 16);
    // Indexing creates an empty protocol list, which makes the handle known before anything is
    // installed on it.
    state.handles[h];
    return h;
}

void fake_fw_install_protocol(uint64_t handle, const efi_guid &guid, uint64_t interface) {
    // Appends without looking for the same GUID, so installing twice leaves two entries. A handle
    // value not seen before is added to the map.
    state.handles[handle].emplace_back(guid, interface);
}

void fake_fw_add_config_table(const efi_guid &guid, uint64_t table) {
    state.config_tables.emplace_back(guid, table);
    // config_tables is a host-side vector the stub cannot read, so the array has to be built again
    // after each change.
    rebuild_config_array();
}

void fake_fw_put_variable(const std::u16string &name, const efi_guid &vendor, uint32_t attributes,
                          const std::vector<uint8_t> &data) {
    // A variable of the same name and vendor is replaced, attributes included. The same name under
    // another vendor is a separate variable.
    state.variables[{name, guid_key(vendor)}] = {attributes, data};
}

const fake_fw_variable *fake_fw_find_variable(const std::u16string &name, const efi_guid &vendor) {
    auto it = state.variables.find({name, guid_key(vendor)});
    // The pointer leads into the map and stays valid while other variables come and go, but not
    // after this one is erased or the firmware is reset.
    return it == state.variables.end() ? nullptr : &it->second;
}

std::vector<fake_fw_service> fake_fw_services_called() {
    std::vector<fake_fw_service> out;
    for (const auto &c : state.calls) {
        out.push_back(c.service);
    }
    return out;
}

uint32_t fake_fw_count_calls(fake_fw_service service) {
    uint32_t n = 0;
    for (const auto &c : state.calls) {
        // Every recorded call counts, whatever status it had, so calls answered by an injected
        // fault are included.
        n += c.service == service ? 1 : 0;
    }
    return n;
}
