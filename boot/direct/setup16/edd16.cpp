// Disk-extension probing: for each of the first sixteen hard-disk numbers,
// what the BIOS's enhanced disk-drive services report (into
// boot_params.eddbuf) and the disk signature of the drive's first sector
// (into boot_params.edd_mbr_sig_buffer), so that the kernel core can match
// the BIOS's drive numbers to its disks.
#include "boot/direct/setup16/machine16.h"
#include "boot/direct/setup16/setup16.h"

namespace {

constexpr uint8_t first_hard_disk = 0x80;
constexpr uint32_t hard_disk_count = 16;
static_assert(hard_disk_count == edd_mbr_sig_capacity);

constexpr uint16_t edd_check_magic = 0x55aa;   // BX in; comes back swapped
constexpr uint16_t edd_check_answer = 0xaa55;  // also the boot signature
constexpr uint16_t mbr_signature_offset = 0x1b8;
constexpr uint16_t boot_signature_offset = 0x1fe;

// The sector sizes whose buffers the program can place and read: a size
// below 512 would leave the signature words outside the sector, one above
// 4096 is no disk the BIOS services describe.
constexpr uint32_t smallest_sector = 512;
constexpr uint32_t largest_sector = 4096;

// The "edd" value is compared in at most this many characters.
constexpr int edd_option_size = 8;

// Extension check, drive parameters and legacy geometry of drive d into
// *record; false when the drive has no extensions.
bool drive_describe(uint8_t drive, edd_info *record) {
    int_register_frame regs;

    int_register_frame_reset(&regs);
    regs.eax = 0x4100;
    regs.ebx = edd_check_magic;
    regs.edx = drive;
    bios_call(0x13, &regs, &regs);
    if ((regs.eflags & eflags_carry) != 0 || low16(regs.ebx) != edd_check_answer) {
        return false;
    }
    record->device = drive;
    record->version = high8(regs.eax);
    record->interface_support = low16(regs.ecx);

    // What the BIOS writes into the parameter block is kept as it is.
    record->params.length = sizeof record->params;
    int_register_frame_reset(&regs);
    regs.eax = 0x4800;
    regs.edx = drive;
    regs.esi = data_offset(&record->params);
    bios_call(0x13, &regs, &regs);

    int_register_frame_reset(&regs);
    regs.eax = 0x0800;
    regs.edx = drive;
    regs.es = 0;  // ES:DI = 0000:0000 guards against BIOSes that write there
    regs.edi = 0;
    bios_call(0x13, &regs, &regs);
    if ((regs.eflags & eflags_carry) == 0) {
        const uint8_t cl = low8(regs.ecx);
        record->legacy_max_cylinder = static_cast<uint16_t>(high8(regs.ecx) + ((cl & 0xc0) << 2));
        record->legacy_max_head = high8(regs.edx);
        record->legacy_sectors_per_track = cl & 0x3f;
    }
    return true;
}

// Reads the first sector of the drive into the heap area above the program
// and records its signature in slot drive - 0x80.
void mbr_signature_read(uint8_t drive, const edd_info &record) {
    boot_params &page = setup_boot_params;
    uint32_t sector = record.params.bytes_per_sector;
    if (sector == 0) {
        sector = smallest_sector;
    }
    if (sector < smallest_sector || sector > largest_sector ||
        (page.hdr.loadflags & loadflag_can_use_heap) == 0) {
        return;
    }
    // A buffer aligned to the sector size in linear memory; the sums are
    // 32-bit, so a buffer that would run past the segment never wraps into
    // its start.
    const uint32_t base = uint32_t{current_ds()} * 16;
    const uint32_t linear = base + program_end_offset();
    const uint32_t buffer = (linear + sector - 1) / sector * sector - base;
    if (buffer + sector > page.hdr.heap_end_ptr) {
        return;
    }
    uint8_t *bytes = static_cast<uint8_t *>(segment_pointer(static_cast<uint16_t>(buffer)));
    __builtin_memset(bytes, 0, sector);

    int_register_frame regs;
    int_register_frame_reset(&regs);
    regs.eax = 0x0201;  // read one sector
    regs.ecx = 1;       // cylinder 0, sector 1
    regs.edx = drive;   // head 0
    regs.ebx = buffer;
    bios_call(0x13, &regs, &regs);
    if ((regs.eflags & eflags_carry) != 0) {
        return;
    }
    const uint32_t slot = drive - first_hard_disk;
    __builtin_memcpy(&page.edd_mbr_sig_buffer[slot], bytes + mbr_signature_offset, 4);
    const uint16_t boot_signature =
        static_cast<uint16_t>(bytes[boot_signature_offset] | bytes[boot_signature_offset + 1] << 8);
    if (boot_signature == edd_check_answer) {
        page.edd_mbr_sig_buf_entries = static_cast<uint8_t>(slot + 1);
    }
}

}  // namespace

extern "C" {

void edd_probe_drives() {
    boot_params &page = setup_boot_params;
    bool signatures = true;
    bool quiet = true;

    // Out of reach or missing, the command line holds no "edd" and counts as
    // quiet.
    const uint32_t command_line = page.hdr.cmd_line_ptr;
    if (command_line != 0 && command_line < 0x100000) {
        char value[edd_option_size];
        if (option_value_lookup("edd", value, sizeof value) >= 0) {
            if (__builtin_strcmp(value, "off") == 0) {
                return;
            }
            if (__builtin_strcmp(value, "skipmbr") == 0 || __builtin_strcmp(value, "skip") == 0) {
                signatures = false;
            }
        }
        quiet = option_flag_lookup("quiet") != 0;
    }

    if (!quiet) {
        setup_tty_string("Probing EDD (edd=off to disable)... ");
    }
    for (uint32_t i = 0; i < hard_disk_count; i++) {
        const uint8_t drive = static_cast<uint8_t>(first_hard_disk + i);
        edd_info record;
        __builtin_memset(&record, 0, sizeof record);
        if (drive_describe(drive, &record) && page.eddbuf_entries < eddbuf_capacity) {
            page.eddbuf[page.eddbuf_entries++] = record;
        }
        if (signatures) {
            mbr_signature_read(drive, record);
        }
    }
    if (!quiet) {
        setup_tty_string("ok\n");
    }
}

}  // extern "C"
