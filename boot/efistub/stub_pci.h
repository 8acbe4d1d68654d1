// PCI devices before the hand-over: the option ROMs the firmware holds in
// memory, copied into XREC_PCI_ROM records, and the bus-master stop on
// bridges [UEFI 2.10 §14.4; PCI Local Bus 3.0 §6.2].
#pragma once

#include <stdint.h>

#include "boot/common/boot_params.h"
#include "boot/efistub/efi_types.h"

// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a [UEFI 2.10 §14.4]
inline constexpr efi_guid pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// EFI_PCI_IO_PROTOCOL: function members, then RomSize (UINT64 on both
// widths) and RomImage. Pci.Read and Pci.Write take (this, width, offset
// u32, count UINTN, buffer); GetLocation (this, segment*, bus*, device*,
// function*), each a UINTN.
#define VELTO_EFI_PCI_IO(word) \
    word poll_mem;             \
    word poll_io;              \
    word mem_read;             \
    word mem_write;            \
    word io_read;              \
    word io_write;             \
    word pci_read;             \
    word pci_write;            \
    word copy_mem;             \
    word map;                  \
    word unmap;                \
    word allocate_buffer;      \
    word free_buffer;          \
    word flush;                \
    word get_location;         \
    word attributes;           \
    word get_bar_attributes;   \
    word set_bar_attributes;   \
    uint64_t rom_size;         \
    word rom_image;

struct efi_pci_io_64 {
    VELTO_EFI_PCI_IO(uint64_t)
};
struct efi_pci_io_32 {
    VELTO_EFI_PCI_IO(uint32_t)
};
#undef VELTO_EFI_PCI_IO

static_assert(sizeof(efi_pci_io_64) == 0xa0);
static_assert(sizeof(efi_pci_io_32) == 0x58);
VELTO_PIN_FIELD(efi_pci_io_64, pci_read, 0x30, 8);
VELTO_PIN_FIELD(efi_pci_io_64, get_location, 0x70, 8);
VELTO_PIN_FIELD(efi_pci_io_64, rom_size, 0x90, 8);
VELTO_PIN_FIELD(efi_pci_io_64, rom_image, 0x98, 8);
VELTO_PIN_FIELD(efi_pci_io_32, pci_read, 0x18, 4);
VELTO_PIN_FIELD(efi_pci_io_32, get_location, 0x38, 4);
VELTO_PIN_FIELD(efi_pci_io_32, rom_size, 0x48, 8);
VELTO_PIN_FIELD(efi_pci_io_32, rom_image, 0x50, 4);

inline constexpr efi_field efi_pci_io_pci_read = VELTO_EFI_FIELD(efi_pci_io, pci_read);
inline constexpr efi_field efi_pci_io_pci_write = VELTO_EFI_FIELD(efi_pci_io, pci_write);
inline constexpr efi_field efi_pci_io_get_location = VELTO_EFI_FIELD(efi_pci_io, get_location);
inline constexpr efi_field efi_pci_io_rom_size = VELTO_EFI_FIELD(efi_pci_io, rom_size);
inline constexpr efi_field efi_pci_io_rom_image = VELTO_EFI_FIELD(efi_pci_io, rom_image);

constexpr uint32_t efi_pci_io_width_uint16 = 1;

// Configuration-space fields.
constexpr uint32_t pci_vendor_id = 0x00;
constexpr uint32_t pci_device_id = 0x02;
constexpr uint32_t pci_command = 0x04;
constexpr uint32_t pci_class_code = 0x0a;  // sub-class low, base class high
constexpr uint16_t pci_command_bus_master = 0x0004;
constexpr uint16_t pci_class_vga_display = 0x0300;
constexpr uint16_t pci_class_pci_bridge = 0x0604;

// ROM images larger than this are left where they are.
constexpr uint64_t pci_rom_size_limit = 0x1000000;

// Copies every option ROM the firmware holds into an XREC_PCI_ROM record at
// the end of the page's setup_data chain.
void collect_pci_option_roms(boot_params *page);

// Detaches the drivers of devices behind bridges (display controllers of
// VGA type keep theirs) and then stops bus mastering on PCI-to-PCI bridges.
void stop_pci_bus_mastering();
