// Fake PCI devices: each a handle with an EFI_PCI_IO_PROTOCOL whose
// configuration space, location and option ROM a test sets, and whose
// Pci.Read, Pci.Write and GetLocation it can make fail. Also plays
// DisconnectController.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "boot/efistub/stub_pci.h"

struct fake_pci_device {
    uint64_t handle = 0;
    uint64_t interface = 0;
    uint8_t config[256] = {};
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    std::set<uint32_t> read_fails;  // configuration offsets whose read fails
    bool write_fails = false;
    bool location_fails = false;
    std::vector<uint32_t> writes;  // offsets written
};

// A device with vendor/device id, class code (base class high byte) and
// command register at bus:device.function; `rom` is copied into fake memory
// and offered as RomImage/RomSize unless empty.
fake_pci_device &fake_pci_add(uint16_t vendor, uint16_t device, uint16_t class_code,
                              uint16_t command, uint64_t bus, uint64_t dev, uint64_t function,
                              const std::vector<uint8_t> &rom = {});
// Sets RomSize and RomImage as given (for sizes no test copies).
void fake_pci_set_rom(fake_pci_device &d, uint64_t image, uint64_t size);
[[nodiscard]] uint16_t fake_pci_config16(const fake_pci_device &d, uint32_t offset);

// Handles passed to DisconnectController, in order.
[[nodiscard]] const std::vector<uint64_t> &fake_pci_disconnected();
