// Runtime services of the fake firmware: the variable store.
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tests/fakes/firmware/fake_firmware_internal.h"

namespace fake_fw_internal {

efi_status svc_get_variable(const uint64_t *a) {
    if (a[0] == 0 || a[1] == 0 || a[3] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // The key is name and GUID together, so the same name under two GUIDs is two variables.
    auto it = state.variables.find({get_ucs2(a[0]), guid_key(get_guid(a[1]))});
    if (it == state.variables.end()) {
        return EFI_NOT_FOUND;
    }
    const uint64_t have = get_word(a[3]);
    // The size is written back before the check, so a caller that passes 0 gets
    // EFI_BUFFER_TOO_SMALL along with the size to allocate for a second call. Data and attributes
    // stay untouched on that path.
    put_word(a[3], it->second.data.size());
    if (have < it->second.data.size()) {
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!it->second.data.empty()) {
        memcpy(fw_pointer(a[4], it->second.data.size()), it->second.data.data(),
               it->second.data.size());
    }
    if (a[2] != 0) {
        put_u32(a[2], it->second.attributes);
    }
    return EFI_SUCCESS;
}

efi_status svc_set_variable(const uint64_t *a) {
    if (a[0] == 0 || a[1] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    const auto key = std::make_pair(get_ucs2(a[0]), guid_key(get_guid(a[1])));
    const uint32_t attributes = static_cast<uint32_t>(a[2]);
    const uint64_t size = a[3];
    // Zero attributes or zero size deletes the variable, and deleting an absent one reports
    // EFI_NOT_FOUND.
    if (attributes == 0 || size == 0) {
        return state.variables.erase(key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    const uint8_t *data = static_cast<const uint8_t *>(fw_pointer(a[4], size));
    // Replaces attributes and data as a whole; the bytes are copied, so the caller may reuse its
    // buffer.
    state.variables[key] = {attributes, std::vector<uint8_t>(data, data + size)};
    return EFI_SUCCESS;
}

}  // namespace fake_fw_internal
