// efi_stub_entry: the one routine every UEFI road of the image runs through.
//
// Boot services are active from the start up to exit_boot; every firmware
// call and table read goes through the call rule of fw_call.h. A failure
// before exit_boot prints which step failed and returns to the firmware
// through Exit; once ExitBootServices has been called, the firmware's
// console and Exit may be gone, so a later failure halts silently.
#include "boot/efistub/stub_main.h"

#include "boot/base/cpu_ops.h"
#include "boot/base/phys.h"
#include "boot/common/boot_params.h"
#include "boot/common/cpu_features.h"
#include "boot/common/option_string.h"
#include "boot/common/setup_data.h"
#include "boot/common/unpack.h"
#include "boot/efistub/exit_boot.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_apple.h"
#include "boot/efistub/stub_console.h"
#include "boot/efistub/stub_core.h"
#include "boot/efistub/stub_graphics.h"
#include "boot/efistub/stub_initrd.h"
#include "boot/efistub/stub_measure.h"
#include "boot/efistub/stub_memory.h"
#include "boot/efistub/stub_options.h"
#include "boot/efistub/stub_paging.h"
#include "boot/efistub/stub_pci.h"
#include "boot/efistub/stub_protect.h"
#include "boot/efistub/stub_secure_boot.h"
#include "boot/efistub/stub_seed.h"
#include "boot/efistub/unaccepted_memory.h"
#include "boot/image/kernel_core.h"
#include "boot/machine/sev.h"

uint64_t loaded_image;
uint64_t dxe_services_table;
uint64_t memattr_protocol;
uint64_t memory_option_seen;

namespace {

// Arrays of characters rather than pointers: the image carries no data
// relocations.
constexpr uint32_t memory_option_count = 3;
constexpr char memory_option_names[memory_option_count][12] = {"mem=", "memmap=", "hugepages="};

// Fields a page the stub allocates itself gets; every other byte stays 0.
constexpr uint16_t stub_root_flags = 1;
constexpr uint32_t stub_initrd_addr_max = 0x7fffffff;

constexpr efi_field systab_signature = VELTO_EFI_FIELD(efi_system_table, hdr.signature);

// "American Megatrends" as NUL-terminated UCS-2: 20 units, 40 bytes.
constexpr char16_t ami_vendor[] = u"American Megatrends";
static_assert(sizeof(ami_vendor) == 40);

[[noreturn]] void fail_with(uint64_t handle, efi_status status) {
    return_to_firmware(handle, status);
}

// The closing message of every failure from the paging set-up on.
[[noreturn]] void fail_entry(uint64_t handle, efi_status status) {
    stub_log_message(STUB_ERROR "efi_stub_entry() failed!\n");
    return_to_firmware(handle, status);
}

[[noreturn]] void fail_decompression(uint64_t handle, efi_status status) {
    stub_log_message(STUB_ERROR "Failed to decompress kernel\n");
    fail_entry(handle, status);
}

// Step 2: the page and the command line for the PE road.
uint64_t build_page(uint64_t handle) {
    efi_status status = fw_handle_protocol(handle, &loaded_image_protocol_guid, &loaded_image);
    if (efi_is_error(status)) {
        stub_log_message(STUB_ERROR "Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        fail_with(handle, status);
    }
    uint64_t page_address = 0;
    status = pages_below_limit(boot_params_page_size, &page_address, ~uint64_t{0});
    if (efi_is_error(status)) {
        fail_with(handle, status);
    }
    boot_params *page = phys_as<boot_params>(page_address);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(page);
    for (uint32_t i = 0; i < boot_params_page_size; i++) {
        bytes[i] = 0;
    }
    page->hdr.root_flags = stub_root_flags;
    page->hdr.vid_mode = vid_mode_normal;
    page->hdr.type_of_loader = type_of_loader_efi_stub;
    page->hdr.initrd_addr_max = stub_initrd_addr_max;

    uint64_t command_line = load_options_to_cmdline(loaded_image);
    if (command_line == 0) {
        free_pages_range(boot_params_page_size, page_address);
        fail_with(handle, EFI_OUT_OF_RESOURCES);
    }
    page->hdr.cmd_line_ptr = static_cast<uint32_t>(command_line);
    page->ext_cmd_line_ptr = static_cast<uint32_t>(command_line >> 32);
    return page_address;
}

// Step 4: the DXE services table, when its signature holds.
void find_dxe_services() {
    uint64_t table = systab_table_by_guid(dxe_services_table_guid);
    if (table != 0 && fw_read_field(table, VELTO_EFI_FIELD(dxe_services, hdr.signature)) !=
                          DXE_SERVICES_SIGNATURE) {
        stub_log_message(STUB_WARNING "Ignoring DXE services table: invalid signature\n");
        table = 0;
    }
    dxe_services_table = table;
}

struct placement {
    uint64_t virtual_address;
    uint32_t seed;
};

// Step 11: the virtual address and the seed of the physical allocation.
placement choose_placement(boot_params *page, uint64_t mem_size) {
    if (nokaslr_seen != 0) {
        return placement{kernel_lowest_address, 0};
    }
    uint64_t r = 0;
    if (efi_is_error(rng_protocol_read(sizeof r, &r))) {
        r = 0;
    }
    r ^= random_placement_value("EFI");
    placement chosen = {randomized_virtual_address(r, mem_size), static_cast<uint32_t>(r)};
    if (ami_firmware_too_old(static_cast<uint32_t>(fw_systab_read(efi_systab_revision)),
                             fw_systab_read(efi_systab_firmware_vendor))) {
        chosen.seed = 0;
        stub_log_message(STUB_DEBUG
                         "AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    } else if (memory_option_seen != 0) {
        chosen.seed = 0;
        stub_log_message(STUB_INFO
                         "%s detected on the kernel command line - disabling physical KASLR\n",
                         phys_as<const char>(memory_option_seen));
    }
    page->hdr.loadflags |= loadflag_kaslr;
    return chosen;
}

}  // namespace

uint64_t randomized_virtual_address(uint64_t r, uint64_t mem_size) {
    uint64_t address =
        kernel_lowest_address + (((r >> 32) * (kernel_virtual_span_end - mem_size)) >> 32);
    return address & ~(kernel_placement_alignment - 1);
}

const char *memory_option_find(const char *command_line) {
    if (command_line == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < memory_option_count; i++) {
        const char *at = text_find(command_line, memory_option_names[i]);
        if (at != nullptr && (at == command_line || is_option_space(at[-1]))) {
            return memory_option_names[i];
        }
    }
    return nullptr;
}

bool ami_firmware_too_old(uint32_t revision, uint64_t vendor) {
    if (revision > efi_revision_2_00) {
        return false;
    }
    const uint8_t *text = phys_as<const uint8_t>(vendor);
    const uint8_t *expected = reinterpret_cast<const uint8_t *>(ami_vendor);
    for (uint32_t i = 0; i < sizeof(ami_vendor); i++) {
        if (text[i] != expected[i]) {
            return false;
        }
    }
    return true;
}

void report_unpack_failure(const char *message) {
    stub_log_message(STUB_WARNING "Decompression failed: %s\n", message);
}

void return_to_firmware(uint64_t image_handle, efi_status status) {
    (void)fw_exit(image_handle, status);
    cpu_halt_forever();
}

extern "C" void efi_stub_entry(uint64_t handle, uint64_t system_table, uint64_t given_page) {
    // 1. The system table, checked before anything else is read from it.
    saved_systab = system_table;
    if (fw_systab_read(systab_signature) != EFI_SYSTEM_TABLE_SIGNATURE) {
        fail_with(handle, EFI_INVALID_PARAMETER);
    }

    // 2. The PE road builds its own page; the handover roads bring one.
    const uint64_t page_address = given_page != 0 ? given_page : build_page(handle);
    boot_params *page = phys_as<boot_params>(page_address);

    // 3. SEV-SNP features this system cannot serve.
    const uint64_t missing = sev_missing_features(encryption_status_read());
    if (missing != 0) {
        stub_log_message(STUB_ERROR "Unsupported SEV-SNP features detected: 0x%llx\n", missing);
        fail_with(handle, EFI_UNSUPPORTED);
    }

    // 4, 5. The two interfaces the memory protection uses.
    find_dxe_services();
    (void)fw_locate_protocol(&memory_attribute_protocol_guid, 0, &memattr_protocol);

    // 6. The paging trampoline, while memory can still be allocated.
    efi_status status = efi_setup_5level_paging();
    if (efi_is_error(status)) {
        stub_log_message(STUB_ERROR "efi_setup_5level_paging() failed!\n");
        fail_entry(handle, status);
    }

    // 7, 8. The command line: memory options, then the stub's switches.
    const uint64_t command_line = page_command_line_address(page);
    const char *memory_option =
        memory_option_find(command_line != 0 ? phys_as<const char>(command_line) : nullptr);
    memory_option_seen = reinterpret_cast<uintptr_t>(memory_option);
    status = read_stub_switches(command_line);
    if (efi_is_error(status)) {
        stub_log_message(STUB_ERROR "Failed to parse options\n");
        fail_entry(handle, status);
    }

    // 9.
    if (mem_encrypt_choice > 0) {
        page->hdr.xloadflags |= xloadflag_mem_encrypt;
    }
    active_boot_params = page_address;

    // 10-12. Where the kernel core goes.
    const kernel_core_payload core = kernel_core_payload_get();
    uint64_t size = core.unpacked_length > core.mem_size ? core.unpacked_length : core.mem_size;
    size = (size + kernel_placement_alignment - 1) & ~(kernel_placement_alignment - 1);
    const placement chosen = choose_placement(page, core.mem_size);
    uint64_t destination = 0;
    status = choose_random_aligned_block(size, kernel_placement_alignment, &destination,
                                         chosen.seed, EFI_LOADER_CODE, kernel_lowest_address,
                                         fw_wordsize_64 != 0 ? ~uint64_t{0} : 0xffffffffull);
    if (efi_is_error(status)) {
        fail_decompression(handle, status);
    }

    // 13. Unpack, place and relocate.
    const int64_t entry_offset = unpack_kernel_image(phys_as<uint8_t>(destination), size,
                                                     chosen.virtual_address, report_unpack_failure);
    if (entry_offset == -1) {
        free_pages_range(size, destination);
        fail_decompression(handle, EFI_LOAD_ERROR);
    }

    // 14. The kernel core's text and init text must be executable.
    status = make_range_readonly_exec(destination, core.text_size);
    if (!efi_is_error(status)) {
        status = make_range_readonly_exec(destination + core.inittext_offset, core.inittext_size);
    }
    if (efi_is_error(status)) {
        fail_decompression(handle, status);
    }

    // 15. The initial RAM disk.
    uint64_t initrd_table = 0;
    status = ramdisk_fetch(loaded_image, page->hdr.initrd_addr_max, ~uint64_t{0}, &initrd_table);
    if (efi_is_error(status)) {
        fail_entry(handle, status);
    }
    if (initrd_table != 0) {
        const velto_efi_initrd *initrd = phys_as<const velto_efi_initrd>(initrd_table);
        if (initrd->size != 0) {
            page->hdr.ramdisk_image = static_cast<uint32_t>(initrd->base);
            page->ext_ramdisk_image = static_cast<uint32_t>(initrd->base >> 32);
            page->hdr.ramdisk_size = static_cast<uint32_t>(initrd->size);
            page->ext_ramdisk_size = static_cast<uint32_t>(initrd->size >> 32);
        }
    }

    // 16. A loader's Secure Boot state is kept.
    if (page->secure_boot == secure_boot_unset) {
        page->secure_boot = secure_boot_mode_read();
    }

    // 17. What else the kernel core gets from the firmware; none of these
    // stops the boot.
    (void)seed_table_publish();
    event_log_preserve();
    screen_info_reset(page);
    collect_pci_option_roms(page);
    apply_apple_quirks(page);
    announce_unaccepted_support();

    // 18. Leave boot services.
    status = exit_boot(page, handle);
    if (efi_is_error(status)) {
        if (boot_services_exit_begun != 0) {
            // The firmware may already be gone: no console, no Exit.
            cpu_halt_forever();
        }
        stub_log_message(STUB_ERROR "exit_boot() failed!\n");
        fail_entry(handle, status);
    }

    // 19. Boot services are gone; nothing of the stub runs again.
    sev_bringup(page_address);
    switch_paging_levels();
    kernel_core_jump(destination + static_cast<uint64_t>(entry_offset), page_address);
}
