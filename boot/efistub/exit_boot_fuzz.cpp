// Fuzzes the E820 conversion of a firmware memory map. The map and the
// extension record sit in exact-size host buffers, so a read past the map or
// a write past the extension's room is an AddressSanitizer report. The
// count pass must predict the write pass: the stub relies on it to fail
// before leaving boot services rather than after.
//
// Input: byte 0 the extension's room in entries (0: no extension), byte 1
// the descriptor stride (40 plus 8 times its low two bits: firmware keeps
// the descriptors' 64-bit fields aligned), byte 2 flags (bit 0
// "nosoftreserve", bit 1 a record already chained from the page), then the
// descriptors.
//
// The fake processor is no confidential-computing guest, so an unaccepted
// range that has to be accepted at once halts the conversion (as it halts
// the machine); such an input ends there.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/common/firmware_info.h"
#include "boot/common/setup_data.h"
#include "boot/efistub/exit_boot.h"
#include "tests/fakes/cpu/fake_cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint32_t room = data[0];
    const uint64_t stride = sizeof(efi_memory_descriptor) + 8 * (data[1] & 3);
    const uint8_t flags = data[2];
    const std::vector<uint8_t> map(data + 3, data + size);
    std::vector<uint8_t> extension(
        room == 0 ? 0 : setup_data_header_size + room * sizeof(boot_e820_entry));
    const uint64_t ext = extension.empty() ? 0 : reinterpret_cast<uintptr_t>(extension.data());
    nosoftreserve_seen = flags & 1;

    efi_status status[2] = {};
    const e820_pass passes[2] = {e820_pass::count, e820_pass::write};
    for (int p = 0; p < 2; p++) {
        alignas(8) setup_data earlier = {0, XREC_PCI_ROM, 0};
        auto *page = static_cast<boot_params *>(calloc(1, sizeof(boot_params)));
        if ((flags & 2) != 0) {
            page->hdr.setup_data = reinterpret_cast<uintptr_t>(&earlier);
        }
        try {
            status[p] = e820_from_memory_map(page, reinterpret_cast<uintptr_t>(map.data()),
                                             map.size(), stride, ext, extension.size(), passes[p]);
        } catch (const fake_halt &) {
            free(page);
            nosoftreserve_seen = 0;
            return 0;
        }
        if (status[p] == EFI_SUCCESS && passes[p] == e820_pass::write) {
            if (page->e820_entries > e820_table_capacity) {
                abort();
            }
            const uint64_t head = page->hdr.setup_data;
            const uint64_t linked = (flags & 2) != 0 ? uint64_t{earlier.next} : head;
            if (linked != 0) {
                // Only the extension is ever chained, full entries only,
                // within its room, and only behind a full page.
                const setup_data *record = reinterpret_cast<const setup_data *>(extension.data());
                if (linked != ext || record->type != XREC_E820_MORE || record->next != 0 ||
                    record->len % sizeof(boot_e820_entry) != 0 ||
                    record->len + setup_data_header_size > extension.size() ||
                    page->e820_entries != e820_table_capacity) {
                    abort();
                }
            }
        }
        if (passes[p] == e820_pass::count && page->e820_entries != 0) {
            abort();
        }
        free(page);
    }
    nosoftreserve_seen = 0;
    if (status[0] != status[1]) {
        abort();
    }
    return 0;
}
