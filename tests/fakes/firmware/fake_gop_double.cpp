/*
 * Builds fake graphics output devices whose mode list, faults and call records live in a fake_gop
 * that the test keeps a reference to. Offering one lays out the interface, a mode record and one
 * information record per mode in the firmware's memory, then registers QueryMode and SetMode as
 * functions bound to that instance. They read the instance at call time, so a test can switch
 * faults on after offering it. SetMode updates the mode record in place, and that is where a
 * caller finds the current mode.
 */
#include <string.h>

#include <deque>

#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_gop.h"

namespace {

// Instances stay put for the test binary's life: the extra functions of a
// firmware point at them.
std::deque<fake_gop> gops;

template <typename T>
T *at(uint64_t address) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

efi_gop_mode_information info_of(const fake_gop_mode &m) {
    efi_gop_mode_information info = {};
    info.horizontal_resolution = m.width;
    info.vertical_resolution = m.height;
    info.pixel_format = m.format;
    info.pixel_information = m.masks;
    info.pixels_per_scan_line = m.pixels_per_scan_line;
    return info;
}

// Expects mode to be below the number of infos; SetMode checks that first, while fake_gop_offer
// relies on its caller. The frame buffer base is the same for each mode.
void make_current(fake_gop &g, uint32_t mode) {
    fake_fw_put_field(g.mode_record, efi_gop_mode_mode, mode);
    fake_fw_put_field(g.mode_record, efi_gop_mode_info_address, g.infos[mode]);
    fake_fw_put_field(g.mode_record, efi_gop_mode_frame_buffer_base, g.frame_buffer_base);
}

}  // namespace

fake_gop &fake_gop_offer(const std::vector<fake_gop_mode> &modes, uint32_t current,
                         uint64_t frame_buffer_base, bool console_out) {
    // Growing a deque at its end leaves references to its elements valid, so earlier references
    // and the self pointers below survive further offers.
    gops.emplace_back();
    fake_gop &g = gops.back();
    g.modes = modes;
    g.frame_buffer_base = frame_buffer_base;
    const bool ia32 = fake_fw_is_ia32();
    g.interface = fake_fw_alloc(ia32 ? sizeof(efi_gop_32) : sizeof(efi_gop_64));
    g.mode_record = fake_fw_alloc(ia32 ? sizeof(efi_gop_mode_32) : sizeof(efi_gop_mode_64));
    // Filled in mode order, so infos[i] describes modes[i], as make_current needs.
    for (const fake_gop_mode &m : modes) {
        const uint64_t info = fake_fw_alloc(sizeof(efi_gop_mode_information));
        *at<efi_gop_mode_information>(info) = info_of(m);
        g.infos.push_back(info);
    }
    // A count, not the highest number: three modes are numbered 0 to 2.
    fake_fw_put_field(g.mode_record, efi_gop_mode_max_mode, modes.size());
    fake_fw_put_field(g.interface, efi_gop_mode, g.mode_record);
    // Without modes there is no record to point at, so the current mode fields are left unwritten.
    if (!modes.empty()) {
        make_current(g, current);
    }
    fake_gop *self = &g;
    fake_fw_put_field(
        g.interface, efi_gop_query_mode,
        fake_fw_extra_function("QueryMode", "wwww", true, [self](const uint64_t *a) {
            const uint32_t mode = static_cast<uint32_t>(a[1]);
            // Noted before the checks, so rejected and failing queries are listed too.
            self->query_calls.push_back(mode);
            if (a[0] != self->interface || a[2] == 0 || a[3] == 0 || mode >= self->modes.size()) {
                return EFI_INVALID_PARAMETER;
            }
            if (self->query_fails.count(mode) != 0) {
                return EFI_DEVICE_ERROR;
            }
            // Each query hands out a new pool block, which the caller is to free. The records in
            // infos are separate, so freeing a result leaves the current mode's information
            // intact.
            const uint64_t info = fake_fw_extra_pool(sizeof(efi_gop_mode_information));
            *at<efi_gop_mode_information>(info) = info_of(self->modes[mode]);
            // The size and the pointer are native words, 4 bytes on ia32, hence the width-aware
            // store.
            fake_fw_put_word(a[2], sizeof(efi_gop_mode_information));
            fake_fw_put_word(a[3], info);
            return EFI_SUCCESS;
        }));
    fake_fw_put_field(g.interface, efi_gop_set_mode,
                      fake_fw_extra_function("SetMode", "ww", true, [self](const uint64_t *a) {
                          const uint32_t mode = static_cast<uint32_t>(a[1]);
                          self->set_mode_calls.push_back(mode);
                          if (a[0] != self->interface || mode >= self->modes.size()) {
                              return EFI_UNSUPPORTED;
                          }
                          // Fails before make_current, so the mode record still shows the previous
                          // mode.
                          if (self->set_mode_fails) {
                              return EFI_DEVICE_ERROR;
                          }
                          make_current(*self, mode);
                          return EFI_SUCCESS;
                      }));
    g.handle = fake_fw_new_handle();
    fake_fw_install_protocol(g.handle, graphics_output_protocol_guid, g.interface);
    if (console_out) {
        // The marker carries no interface; its presence on the handle is the whole message.
        fake_fw_install_protocol(g.handle, console_out_device_guid, 0);
    }
    return g;
}
