/*
 * Builds fake PCI functions on top of the fake firmware: each added device gets an interface
 * record in fake memory whose read, write and location members are closures over its entry in a
 * file-wide deque. Calls through those members consult that entry's failure switches when they
 * run, so a test can change them after adding the device. The list of disconnected handles is
 * shared by the devices and restarts when fake_pci_add first sees a new generation of extra
 * functions.
 */
#include <string.h>

#include <deque>

#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_pci_io.h"

namespace {

// Devices stay put for the test binary's life: the extra functions of a
// firmware point at them.
std::deque<fake_pci_device> devices;
std::vector<uint64_t> disconnected;
uint64_t disconnect_generation = 0;

void *at(uint64_t address) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Pci.Read and Pci.Write: widths 0-2 (8, 16, 32 bits), `count` units.
efi_status config_access(fake_pci_device &d, const uint64_t *a, bool write) {
    // The arguments arrive as interface pointer, width, offset, count and buffer.
    const uint32_t width = static_cast<uint32_t>(a[1]);
    const uint32_t offset = static_cast<uint32_t>(a[2]);
    const uint64_t count = a[3];
    if (a[0] != d.interface || width > 2 || a[4] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // Width 1 with count 3 is 2 * 3 = 6 bytes; at offset 0xfc that would end at 258, past the
    // 256-byte space, and is refused.
    const uint64_t bytes = (1ull << width) * count;
    if (offset + bytes > sizeof(d.config)) {
        return EFI_UNSUPPORTED;
    }
    if (write) {
        if (d.write_fails) {
            return EFI_DEVICE_ERROR;
        }
        // Logged after the failure switch, so a failed write leaves no entry and no changed bytes.
        // One call makes one entry, whatever its count.
        d.writes.push_back(offset);
        memcpy(d.config + offset, at(a[4]), bytes);
    } else {
        // Only the start offset is matched: with 2 listed, a 4-byte read at 0 still succeeds
        // although it covers 2.
        if (d.read_fails.count(offset) != 0) {
            return EFI_DEVICE_ERROR;
        }
        memcpy(at(a[4]), d.config + offset, bytes);
    }
    return EFI_SUCCESS;
}

void put16(fake_pci_device &d, uint32_t offset, uint16_t value) {
    memcpy(d.config + offset, &value, 2);
}

}  // namespace

fake_pci_device &fake_pci_add(uint16_t vendor, uint16_t device, uint16_t class_code,
                              uint16_t command, uint64_t bus, uint64_t dev, uint64_t function,
                              const std::vector<uint8_t> &rom) {
    // A new generation needs DisconnectController registered again, and handles recorded under the
    // old one are dropped. Further devices of the same generation skip this and keep the list.
    if (disconnect_generation != fake_fw_extra_generation()) {
        disconnected.clear();
        disconnect_generation = fake_fw_extra_generation();
        fake_fw_extra_boot_service(efi_bs_disconnect_controller, "DisconnectController", "www",
                                   [](const uint64_t *a) {
                                       disconnected.push_back(a[0]);
                                       return EFI_SUCCESS;
                                   });
    }
    devices.emplace_back();
    fake_pci_device &d = devices.back();
    put16(d, pci_vendor_id, vendor);
    put16(d, pci_device_id, device);
    put16(d, pci_command, command);
    put16(d, pci_class_code, class_code);
    d.bus = bus;
    d.device = dev;
    d.function = function;
    // The record's layout follows the firmware's mode at this moment, so the mode must be chosen
    // before devices are added.
    const bool ia32 = fake_fw_is_ia32();
    d.interface = fake_fw_alloc(ia32 ? sizeof(efi_pci_io_32) : sizeof(efi_pci_io_64));
    // The closures keep this pointer after the call returns. Growing a deque at its end leaves its
    // elements in place; a vector would move them.
    fake_pci_device *self = &d;
    fake_fw_put_field(d.interface, efi_pci_io_pci_read,
                      fake_fw_extra_function("Pci.Read", "wwwww", true, [self](const uint64_t *a) {
                          return config_access(*self, a, false);
                      }));
    fake_fw_put_field(d.interface, efi_pci_io_pci_write,
                      fake_fw_extra_function("Pci.Write", "wwwww", true, [self](const uint64_t *a) {
                          return config_access(*self, a, true);
                      }));
    fake_fw_put_field(
        d.interface, efi_pci_io_get_location,
        fake_fw_extra_function("GetLocation", "wwwww", true, [self](const uint64_t *a) {
            if (self->location_fails) {
                return EFI_DEVICE_ERROR;
            }
            fake_fw_put_word(a[1], self->segment);
            fake_fw_put_word(a[2], self->bus);
            fake_fw_put_word(a[3], self->device);
            fake_fw_put_word(a[4], self->function);
            return EFI_SUCCESS;
        }));
    if (!rom.empty()) {
        const uint64_t image = fake_fw_alloc(rom.size());
        memcpy(at(image), rom.data(), rom.size());
        fake_pci_set_rom(d, image, rom.size());
    }
    d.handle = fake_fw_new_handle();
    fake_fw_install_protocol(d.handle, pci_io_protocol_guid, d.interface);
    return d;
}

// Stores the two fields and copies nothing, so the size may claim more than the image holds.
void fake_pci_set_rom(fake_pci_device &d, uint64_t image, uint64_t size) {
    fake_fw_put_field(d.interface, efi_pci_io_rom_image, image);
    fake_fw_put_field(d.interface, efi_pci_io_rom_size, size);
}

// Reads the array directly, so read_fails has no effect here.
uint16_t fake_pci_config16(const fake_pci_device &d, uint32_t offset) {
    uint16_t value;
    memcpy(&value, d.config + offset, 2);
    return value;
}

const std::vector<uint64_t> &fake_pci_disconnected() {
    return disconnected;
}
