/*
 * Plays the key side of a UEFI console for tests of code that waits for a key press with a time
 * limit. Offering keys resets one shared state, builds an input interface in the fake firmware's
 * memory and hooks four event services into its boot services. Those services and the test then
 * work on the same state, so keys can still be queued through the returned reference. No time
 * passes: a wait answers at once. Since fake_fw_reset builds new tables, keys have to be offered
 * after it.
 */
#include <string.h>

#include "tests/fakes/firmware/fake_conin.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"

namespace {

fake_conin conin;

template <typename T>
T *at(uint64_t address) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

constexpr uint64_t key_event = 0x4b45;  // the console's WaitForKey event

}  // namespace

fake_conin &fake_conin_offer(const std::vector<efi_input_key> &keys) {
    conin = fake_conin{};
    conin.keys.assign(keys.begin(), keys.end());
    const bool ia32 = fake_fw_is_ia32();
    const uint64_t con_in =
        fake_fw_alloc(ia32 ? sizeof(efi_text_input_32) : sizeof(efi_text_input_64));
    fake_fw_put_field(con_in, efi_conin_wait_for_key, key_event);
    fake_fw_put_field(con_in, efi_conin_read_key_stroke,
                      fake_fw_extra_function("ReadKeyStroke", "ww", true, [](const uint64_t *a) {
                          // A null key pointer is refused before the queue is looked at, so that
                          // call uses up no key.
                          if (a[1] == 0) {
                              return EFI_INVALID_PARAMETER;
                          }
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
        static uint64_t next_event = 0x1000;
        const uint64_t event = next_event++;
        conin.open_events.insert(event);
        fake_fw_put_word(a[4], event);
        return EFI_SUCCESS;
    });
    // The capital W joins two IA-32 slots, so a[2] holds the full 64-bit time on both widths.
    fake_fw_extra_boot_service(efi_bs_set_timer, "SetTimer", "wwW", [](const uint64_t *a) {
        if (conin.open_events.count(a[0]) == 0) {
            return EFI_INVALID_PARAMETER;
        }
        conin.timer_triggers.push_back(a[2]);
        return EFI_SUCCESS;
    });
    fake_fw_extra_boot_service(efi_bs_wait_for_event, "WaitForEvent", "www", [](const uint64_t *a) {
        conin.waits++;
        if (a[0] == 0 || a[1] == 0 || a[2] == 0) {
            return EFI_INVALID_PARAMETER;
        }
        const uint32_t step = fake_fw_is_ia32() ? 4 : 8;
        for (uint64_t i = 0; i < a[0]; i++) {
            const uint64_t event = fake_fw_get_word(a[1] + i * step);
            const bool key = event == key_event && !conin.keys.empty();
            const bool timer = conin.open_events.count(event) != 0;
            // A timer counts only with no key queued, so array order does not matter: for {timer,
            // key} and one queued key, index 0 is passed over and 1 answered.
            if (key || (timer && conin.keys.empty())) {
                fake_fw_put_word(a[2], i);
                return EFI_SUCCESS;
            }
        }
        return EFI_INVALID_PARAMETER;
    });
    fake_fw_extra_boot_service(efi_bs_close_event, "CloseEvent", "w", [](const uint64_t *a) {
        return conin.open_events.erase(a[0]) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    });
    return conin;
}

void fake_conin_remove() {
    fake_fw_put_field(fake_fw().system_table, efi_systab_con_in, 0);
}
