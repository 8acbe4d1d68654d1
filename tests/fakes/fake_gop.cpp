/*
 * Builds graphics output instances and a console input inside the fake firmware, laid out for its
 * current width, so the firmware must be set up before either is offered. Each offer allocates the
 * records, fills their fields and registers lambdas that play the firmware calls. Those lambdas
 * work on the same object the offer returns, so a test can change its failure switches or key
 * queue between calls and read the recorded calls afterwards. Graphics instances pile up in one
 * deque, while the console is a single object that each offer starts afresh.
 */
#include "tests/fakes/fake_gop.h"

#include <string.h>

#include <deque>
#include <memory>

#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_fw_extra.h"

namespace {

// Instances stay put for the test binary's life: the extra functions of a
// firmware point at them.
std::deque<fake_gop> gops;
fake_conin conin;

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

// Points the mode record at the prebuilt information record of `mode`. The index is not checked
// here, so callers must pass one below the number of infos.
void make_current(fake_gop &g, uint32_t mode) {
    fake_fw_put_field(g.mode_record, efi_gop_mode_mode, mode);
    fake_fw_put_field(g.mode_record, efi_gop_mode_info_address, g.infos[mode]);
    fake_fw_put_field(g.mode_record, efi_gop_mode_frame_buffer_base, g.frame_buffer_base);
}

}  // namespace

fake_gop &fake_gop_offer(const std::vector<fake_gop_mode> &modes, uint32_t current,
                         uint64_t frame_buffer_base, bool console_out) {
    // A deque keeps references to its elements valid when it grows at the end, so the reference
    // returned here and the `self` captured below outlive later offers.
    gops.emplace_back();
    fake_gop &g = gops.back();
    g.modes = modes;
    g.frame_buffer_base = frame_buffer_base;
    const bool ia32 = fake_fw_is_ia32();
    g.interface = fake_fw_alloc(ia32 ? sizeof(efi_gop_32) : sizeof(efi_gop_64));
    g.mode_record = fake_fw_alloc(ia32 ? sizeof(efi_gop_mode_32) : sizeof(efi_gop_mode_64));
    // One record per mode, in the same order, since make_current indexes infos with the mode
    // number. SetMode checks that number against modes, so the two vectors must keep equal
    // lengths.
    for (const fake_gop_mode &m : modes) {
        const uint64_t info = fake_fw_alloc(sizeof(efi_gop_mode_information));
        *at<efi_gop_mode_information>(info) = info_of(m);
        g.infos.push_back(info);
    }
    fake_fw_put_field(g.mode_record, efi_gop_mode_max_mode, modes.size());
    fake_fw_put_field(g.interface, efi_gop_mode, g.mode_record);
    // With no modes there is no information record to point at, so the current mode stays unset.
    // Otherwise `current` must be below modes.size().
    if (!modes.empty()) {
        make_current(g, current);
    }
    fake_gop *self = &g;
    fake_fw_put_field(
        g.interface, efi_gop_query_mode,
        fake_fw_extra_function("QueryMode", "wwww", true, [self](const uint64_t *a) {
            const uint32_t mode = static_cast<uint32_t>(a[1]);
            // Recorded before any check, so refused and failing queries appear in the list too.
            self->query_calls.push_back(mode);
            if (a[0] != self->interface || a[2] == 0 || a[3] == 0 || mode >= self->modes.size()) {
                return EFI_INVALID_PARAMETER;
            }
            if (self->query_fails.count(mode) != 0) {
                return EFI_DEVICE_ERROR;
            }
            // Each query gets a block of its own, filled from modes at that moment, apart from the
            // records in infos that the mode record points at.
            const uint64_t info = fake_fw_extra_pool(sizeof(efi_gop_mode_information));
            *at<efi_gop_mode_information>(info) = info_of(self->modes[mode]);
            fake_fw_put_word(a[2], sizeof(efi_gop_mode_information));
            fake_fw_put_word(a[3], info);
            return EFI_SUCCESS;
        }));
    fake_fw_put_field(g.interface, efi_gop_set_mode,
                      fake_fw_extra_function("SetMode", "ww", true, [self](const uint64_t *a) {
                          const uint32_t mode = static_cast<uint32_t>(a[1]);
                          // As with queries, the attempt is noted even when it is refused.
                          self->set_mode_calls.push_back(mode);
                          if (a[0] != self->interface || mode >= self->modes.size()) {
                              return EFI_UNSUPPORTED;
                          }
                          if (self->set_mode_fails) {
                              return EFI_DEVICE_ERROR;
                          }
                          // Reached only on success, so a failed SetMode leaves the mode record
                          // describing the previous mode.
                          make_current(*self, mode);
                          return EFI_SUCCESS;
                      }));
    g.handle = fake_fw_new_handle();
    fake_fw_install_protocol(g.handle, graphics_output_protocol_guid, g.interface);
    if (console_out) {
        // The marker has no interface behind it, hence 0; what counts is that the GUID is present
        // on the handle.
        fake_fw_install_protocol(g.handle, console_out_device_guid, 0);
    }
    return g;
}

// ---------------------------------------------------------------------------
// Console input and events.

namespace {

constexpr uint64_t key_event = 0x4b45;  // the console's WaitForKey event

}  // namespace

fake_conin &fake_conin_offer(const std::vector<efi_input_key> &keys) {
    // Assigning to the one object drops keys, events and counts of an earlier offer, and
    // references handed out before see the new contents.
    conin = fake_conin{};
    conin.keys.assign(keys.begin(), keys.end());
    const bool ia32 = fake_fw_is_ia32();
    const uint64_t con_in =
        fake_fw_alloc(ia32 ? sizeof(efi_text_input_32) : sizeof(efi_text_input_64));
    fake_fw_put_field(con_in, efi_conin_wait_for_key, key_event);
    fake_fw_put_field(con_in, efi_conin_read_key_stroke,
                      fake_fw_extra_function("ReadKeyStroke", "ww", true, [](const uint64_t *a) {
                          if (a[1] == 0) {
                              return EFI_INVALID_PARAMETER;
                          }
                          // An empty queue is an ordinary answer, not a failure: the caller is
                          // expected to wait and read again.
                          if (conin.keys.empty()) {
                              return EFI_NOT_READY;
                          }
                          memcpy(at<void>(a[1]), &conin.keys.front(), sizeof(efi_input_key));
                          conin.keys.pop_front();
                          return EFI_SUCCESS;
                      }));
    fake_fw_put_field(fake_fw().system_table, efi_systab_con_in, con_in);

    fake_fw_extra_boot_service(efi_bs_create_event, "CreateEvent", "wwwww", [](const uint64_t *a) {
        if (a[4] == 0) {
            return EFI_INVALID_PARAMETER;
        }
        // Static, so numbering goes on across offers and an event from an earlier offer is not
        // mistaken for a new one.
        static uint64_t next_event = 0x1000;
        const uint64_t event = next_event++;
        conin.open_events.insert(event);
        fake_fw_put_word(a[4], event);
        return EFI_SUCCESS;
    });
    fake_fw_extra_boot_service(efi_bs_set_timer, "SetTimer", "wwW", [](const uint64_t *a) {
        if (conin.open_events.count(a[0]) == 0) {
            return EFI_INVALID_PARAMETER;
        }
        // Only the trigger value is kept; no time passes in the fake, and WaitForEvent decides
        // when the timer fires.
        conin.timer_triggers.push_back(a[2]);
        return EFI_SUCCESS;
    });
    fake_fw_extra_boot_service(efi_bs_wait_for_event, "WaitForEvent", "www", [](const uint64_t *a) {
        conin.waits++;
        if (a[0] == 0 || a[1] == 0 || a[2] == 0) {
            return EFI_INVALID_PARAMETER;
        }
        // The event array holds native words, so entries are 4 bytes apart on IA-32 and 8 on
        // 64-bit firmware.
        const uint32_t step = fake_fw_is_ia32() ? 4 : 8;
        for (uint64_t i = 0; i < a[0]; i++) {
            const uint64_t event = fake_fw_get_word(a[1] + i * step);
            const bool key = event == key_event && !conin.keys.empty();
            const bool timer = conin.open_events.count(event) != 0;
            // Queued keys hold the timer back. For the list {timer, key_event}, a queued key gives
            // index 1; once the queue is empty the same list gives index 0.
            if (key || (timer && conin.keys.empty())) {
                fake_fw_put_word(a[2], i);
                return EFI_SUCCESS;
            }
        }
        // Nothing in the list can fire. A real wait would block; an error lets the test go on.
        return EFI_INVALID_PARAMETER;
    });
    fake_fw_extra_boot_service(efi_bs_close_event, "CloseEvent", "w", [](const uint64_t *a) {
        // Closing removes the event, so a second close of the same one is refused.
        return conin.open_events.erase(a[0]) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    });
    return conin;
}

void fake_conin_remove() {
    // Only the pointer is cleared; the event services and any queued keys stay as they were.
    fake_fw_put_field(fake_fw().system_table, efi_systab_con_in, 0);
}
