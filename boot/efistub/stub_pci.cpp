/*
 * Serves two separate jobs over the firmware's PCI I/O handles: copying option ROMs into
 * setup_data records, and detaching drivers before clearing the bus-master bit on bridges. Both
 * entry points take a handle buffer from pci_io_handles, own it, and resolve each handle to an
 * interface address. Firmware objects stay plain uint64_t addresses read through field
 * descriptors, so one body of code serves 32-bit and 64-bit firmware. A device that fails a step
 * is skipped and the loop goes on to the next.
 */
#include "boot/efistub/stub_pci.h"

#include "boot/base/phys.h"
#include "boot/common/memory.h"
#include "boot/common/setup_data.h"
#include "boot/efistub/fw_call.h"
#include "boot/efistub/stub_console.h"

namespace {

// The interface address is used twice: to fetch the function member and as the call's own first
// argument. A count of 1 at 16-bit width moves a single register, so value needs room for two
// bytes only.
efi_status config_read16(uint64_t pci, uint32_t offset, uint16_t *value) {
    const fw_arg args[] = {fw_word(pci), fw_word(efi_pci_io_width_uint16), fw_word(offset),
                           fw_word(1), fw_ptr(value)};
    return fw_invoke(fw_read_field(pci, efi_pci_io_pci_read), args, 5);
}

efi_status config_write16(uint64_t pci, uint32_t offset, const uint16_t *value) {
    const fw_arg args[] = {fw_word(pci), fw_word(efi_pci_io_width_uint16), fw_word(offset),
                           fw_word(1), fw_ptr(value)};
    return fw_invoke(fw_read_field(pci, efi_pci_io_pci_write), args, 5);
}

struct pci_location {
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
};

efi_status get_location(uint64_t pci, pci_location *at) {
    // GetLocation writes firmware-sized words, so the outputs go through fw_out_word and not
    // fw_ptr.
    const fw_arg args[] = {fw_word(pci), fw_out_word(&at->segment), fw_out_word(&at->bus),
                           fw_out_word(&at->device), fw_out_word(&at->function)};
    return fw_invoke(fw_read_field(pci, efi_pci_io_get_location), args, 5);
}

// Both outputs are zeroed before the call, so that after a failure the callers can tell from a
// nonzero handles that there is a buffer to free.
efi_status pci_io_handles(uint64_t *count, uint64_t *handles) {
    *count = 0;
    *handles = 0;
    return fw_locate_handle_buffer(EFI_LOCATE_BY_PROTOCOL, &pci_io_protocol_guid, 0, count,
                                   handles);
}

uint64_t handle_at(uint64_t handles, uint64_t i) {
    // The buffer is an array of firmware words: handle 3 lies at byte 24 with 8-byte words and at
    // byte 12 with 4-byte ones.
    return fw_read_word(handles + i * fw_word_bytes());
}

// The record of one device's ROM, filled and ready to link; 0 when the
// device has none or filling it failed (the record is freed then).
uint64_t rom_record(uint64_t pci) {
    const uint64_t image = fw_read_field(pci, efi_pci_io_rom_image);
    const uint64_t size = fw_read_field(pci, efi_pci_io_rom_size);
    // The upper limit also keeps the size sums below from overflowing and lets the record length
    // fit its 32-bit field.
    if (image == 0 || size == 0 || size > pci_rom_size_limit) {
        return 0;
    }
    uint64_t record = 0;
    if (fw_allocate_pool(EFI_LOADER_DATA, size + pci_setup_rom_head_size, &record) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to allocate memory for 'rom'\n");
        return 0;
    }
    pci_setup_rom *rom = phys_as<pci_setup_rom>(record);
    uint8_t *head = reinterpret_cast<uint8_t *>(rom);
    // Pool memory arrives with undefined contents, so the head is cleared to leave no stale bytes
    // in fields that are not set below.
    for (uint32_t i = 0; i < pci_setup_rom_head_size; i++) {
        head[i] = 0;
    }
    rom->data.type = XREC_PCI_ROM;
    // The length leaves out the setup_data header but counts the rest of the head: a 65,536-byte
    // ROM gives 65,536 + 64 - 16 = 65,584.
    rom->data.len = static_cast<uint32_t>(size + pci_setup_rom_head_size - setup_data_header_size);
    rom->data.next = 0;
    rom->pcilen = size;

    uint16_t vendor = 0;
    uint16_t device = 0;
    pci_location at = {};
    bool filled = false;
    if (config_read16(pci, pci_vendor_id, &vendor) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to read rom->vendor\n");
    } else if (config_read16(pci, pci_device_id, &device) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to read rom->devid\n");
    } else {
        // A failed location query drops the record without a message, unlike the two register
        // reads.
        filled = get_location(pci, &at) == EFI_SUCCESS;
    }
    if (!filled) {
        (void)fw_free_pool(record);
        return 0;
    }
    rom->vendor = vendor;
    rom->devid = device;
    rom->segment = at.segment;
    rom->bus = at.bus;
    rom->device = at.device;
    rom->function = at.function;
    // The image is copied last, so a device that fails a read never costs a copy of up to 16 MiB.
    loader_memcpy(head + pci_setup_rom_head_size, phys_to_ptr(image), size);
    return record;
}

}  // namespace

void collect_pci_option_roms(boot_params *page) {
    uint64_t count = 0;
    uint64_t handles = 0;
    if (pci_io_handles(&count, &handles) != EFI_SUCCESS) {
        if (handles != 0) {
            (void)fw_free_pool(handles);
        }
        return;
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t pci = 0;
        if (fw_handle_protocol(handle_at(handles, i), &pci_io_protocol_guid, &pci) != EFI_SUCCESS ||
            pci == 0) {
            continue;
        }
        // The loop owns the record until setup_data_append returns 0; from then on the chain
        // points to it and it must stay allocated.
        const uint64_t record = rom_record(pci);
        if (record == 0) {
            continue;
        }
        // A chain that turns out malformed has no tail to link from.
        if (setup_data_append(page, record) != 0) {
            (void)fw_free_pool(record);
        }
    }
    (void)fw_free_pool(handles);
}

void stop_pci_bus_mastering() {
    uint64_t count = 0;
    uint64_t handles = 0;
    if (pci_io_handles(&count, &handles) != EFI_SUCCESS) {
        stub_log_message(STUB_ERROR "Failed to locate PCI I/O handles\n");
        if (handles != 0) {
            (void)fw_free_pool(handles);
        }
        return;
    }
    if (count == 0) {
        if (handles != 0) {
            (void)fw_free_pool(handles);
        }
        return;
    }
    // Every driver that should go goes before any bridge stops forwarding.
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t handle = handle_at(handles, i);
        uint64_t pci = 0;
        if (fw_handle_protocol(handle, &pci_io_protocol_guid, &pci) != EFI_SUCCESS || pci == 0) {
            continue;
        }
        pci_location at = {};
        // Devices on bus 0 keep their drivers, and so does a device whose location cannot be read.
        if (get_location(pci, &at) != EFI_SUCCESS || at.bus == 0) {
            continue;
        }
        uint16_t class_code = 0;
        if (config_read16(pci, pci_class_code, &class_code) != EFI_SUCCESS ||
            class_code == pci_class_vga_display) {
            continue;
        }
        // Zero for the driver and child handles asks DisconnectController to detach all drivers
        // from the controller. The status is ignored, so a driver that refuses does not stop the
        // pass.
        const fw_arg args[] = {fw_word(handle), fw_word(0), fw_word(0)};
        (void)fw_invoke(fw_boot_service(efi_bs_disconnect_controller), args, 3);
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t pci = 0;
        // The first pass kept no interface addresses, so each handle is resolved again, and one
        // that no longer answers is skipped.
        if (fw_handle_protocol(handle_at(handles, i), &pci_io_protocol_guid, &pci) != EFI_SUCCESS ||
            pci == 0) {
            continue;
        }
        uint16_t class_code = 0;
        // There is no bus test here: bridges on bus 0 are stopped as well.
        if (config_read16(pci, pci_class_code, &class_code) != EFI_SUCCESS ||
            class_code != pci_class_pci_bridge) {
            continue;
        }
        uint16_t command = 0;
        if (config_read16(pci, pci_command, &command) != EFI_SUCCESS ||
            (command & pci_command_bus_master) == 0) {
            continue;
        }
        // Only the one bit goes: 0x0007 becomes 0x0003, so I/O and memory decoding stay on. The
        // cast is needed because ~ widens the operand to int.
        command = static_cast<uint16_t>(command & ~pci_command_bus_master);
        if (config_write16(pci, pci_command, &command) != EFI_SUCCESS) {
            stub_log_message(STUB_ERROR "Failed to disable PCI busmastering\n");
        }
    }
    (void)fw_free_pool(handles);
}
