/*
 * Publishes fake Apple and SMBIOS protocols in the fake firmware, for tests of the code that looks
 * them up. Each offer function allocates an interface, fills its slots with handlers registered as
 * extra firmware functions, and installs it on a new handle. The handlers work on records kept in
 * file-level containers, so what a test changes through a returned reference applies to later
 * calls. Word size and layout are read from the fake firmware at the time of the offer, so its
 * 32-bit or 64-bit mode must be settled before.
 */
#include "tests/fakes/fake_apple.h"

#include <string.h>

#include "boot/efistub/stub_apple.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"

namespace {

// Protocols stay put for the test binary's life: the extra functions of a
// firmware point at them.
std::deque<fake_apple_properties> properties;
// Appending to a deque leaves earlier elements where they are, so the pointers captured by older
// handlers stay valid. A vector would move them as it grows.
std::deque<fake_apple_set_os> set_os;
std::deque<std::vector<uint64_t>> smbios_tables;  // structure addresses

template <typename T>
T *at(uint64_t address) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

}  // namespace

fake_apple_properties &fake_apple_offer_properties(uint64_t version,
                                                   const std::vector<uint8_t> &data) {
    properties.emplace_back();
    fake_apple_properties &p = properties.back();
    p.data = data;
    const uint32_t word = fake_fw_is_ia32() ? 4 : 8;
    // Five words in the firmware's own width, with the version in the first: 20 bytes on ia32, 40
    // otherwise.
    p.interface = fake_fw_alloc(5 * word);
    fake_fw_put_word(p.interface, version);
    fake_apple_properties *self = &p;
    const uint64_t get_all =
        fake_fw_extra_function("GetAllProperties", "www", true, [self](const uint64_t *a) {
            if (a[0] != self->interface || a[2] == 0) {
                return EFI_INVALID_PARAMETER;
            }
            uint32_t *size = at<uint32_t>(a[2]);
            self->sizes_asked.push_back(*size);
            const uint32_t have = static_cast<uint32_t>(self->data.size());
            // A null buffer counts as a size query whatever size is passed.
            if (a[1] == 0 || *size < have) {
                *size = have;
                // The growth comes after the old size was reported. With 100 bytes of data and a
                // growth of 20, the first query answers 100, a call with a 100-byte buffer is told
                // 120, and the next one with 120 succeeds.
                if (!self->growth.empty()) {
                    self->data.resize(self->data.size() + self->growth.front(), 0x47);
                    self->growth.pop_front();
                }
                return EFI_BUFFER_TOO_SMALL;
            }
            // A queued answer uses up one call and copies nothing; the caller's size stays as it
            // was.
            if (!self->copy_answers.empty()) {
                const efi_status status = self->copy_answers.front();
                self->copy_answers.pop_front();
                return status;
            }
            memcpy(at<void>(a[1]), self->data.data(), have);
            *size = have;
            return EFI_SUCCESS;
        });
    fake_fw_put_word(p.interface + apple_properties_get_all_slot * word, get_all);
    fake_fw_install_protocol(fake_fw_new_handle(), apple_properties_protocol_guid, p.interface);
    return p;
}

fake_apple_set_os &fake_apple_offer_set_os(uint64_t version) {
    set_os.emplace_back();
    fake_apple_set_os &s = set_os.back();
    const bool ia32 = fake_fw_is_ia32();
    s.interface = fake_fw_alloc(ia32 ? sizeof(apple_set_os_32) : sizeof(apple_set_os_64));
    fake_fw_put_field(s.interface, apple_set_os_version_field, version);
    fake_apple_set_os *self = &s;
    fake_fw_put_field(s.interface, apple_set_os_set_version,
                      fake_fw_extra_function("SetOsVersion", "w", true, [self](const uint64_t *a) {
                          // This function gets no interface pointer, so a[0] is already the text.
                          // The call is logged before the result is chosen, so failed calls show
                          // up in the order too.
                          self->calls.push_back("version:" + std::string(at<const char>(a[0])));
                          return self->version_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
                      }));
    fake_fw_put_field(s.interface, apple_set_os_set_vendor,
                      fake_fw_extra_function("SetOsVendor", "w", true, [self](const uint64_t *a) {
                          self->calls.push_back("vendor:" + std::string(at<const char>(a[0])));
                          return self->vendor_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
                      }));
    fake_fw_install_protocol(fake_fw_new_handle(), apple_set_os_protocol_guid, s.interface);
    return s;
}

void fake_smbios_offer(const std::vector<fake_smbios_structure> &structures) {
    smbios_tables.emplace_back();
    std::vector<uint64_t> *table = &smbios_tables.back();
    for (const fake_smbios_structure &st : structures) {
        std::vector<uint8_t> bytes = st.formatted;
        for (const std::string &text : st.strings) {
            bytes.insert(bytes.end(), text.begin(), text.end());
            bytes.push_back(0);
        }
        bytes.push_back(0);
        // A string set ends in an empty string, and a set without strings still takes two zero
        // bytes: one string "A" gives 'A', 0, 0, and none gives 0, 0.
        if (st.strings.empty()) {
            bytes.push_back(0);
        }
        const uint64_t address = fake_fw_alloc(bytes.size());
        memcpy(at<void>(address), bytes.data(), bytes.size());
        table->push_back(address);
    }
    const bool ia32 = fake_fw_is_ia32();
    const uint64_t interface = fake_fw_alloc(ia32 ? sizeof(efi_smbios_32) : sizeof(efi_smbios_64));
    // GetNext: the structure after the handle's (0xfffe: from the start)
    // whose type matches the filter; handles are 1-based positions here.
    fake_fw_put_field(
        interface, efi_smbios_get_next,
        fake_fw_extra_function("SmbiosGetNext", "wwwww", true, [table](const uint64_t *a) {
            if (a[1] == 0 || a[3] == 0) {
                return EFI_INVALID_PARAMETER;
            }
            uint16_t *handle = at<uint16_t>(a[1]);
            // The 1-based handle of the last structure returned equals the 0-based index of the
            // next, so handle 1 continues at the second entry. A handle past the end skips the
            // loop and yields not found.
            size_t i = *handle == smbios_handle_start ? 0 : *handle;
            for (; i < table->size(); i++) {
                const uint8_t type = at<uint8_t>((*table)[i])[0];
                // A null type pointer matches every structure.
                if (a[2] == 0 || type == *at<uint8_t>(a[2])) {
                    *handle = static_cast<uint16_t>(i + 1);
                    // The result is stored at firmware word width, since the caller's variable is
                    // only 4 bytes wide on ia32.
                    fake_fw_put_word(a[3], (*table)[i]);
                    return EFI_SUCCESS;
                }
            }
            *handle = smbios_handle_start;
            return EFI_NOT_FOUND;
        }));
    fake_fw_install_protocol(fake_fw_new_handle(), smbios_protocol_guid, interface);
}

fake_smbios_structure fake_smbios_system(const std::vector<std::string> &strings,
                                         uint8_t product_number) {
    fake_smbios_structure st;
    // Type 1, length 0x1b: manufacturer 1, product name, version, serial.
    st.formatted.assign(0x1b, 0);
    st.formatted[0] = smbios_type_system_information;
    st.formatted[1] = 0x1b;
    st.formatted[4] = 1;
    // The number is not checked against strings, so a test can name a string that does not exist.
    // String numbers count from 1, and 0 means none.
    st.formatted[5] = product_number;
    st.strings = strings;
    return st;
}
