// Protocols the fake firmware can offer: the text console, the memory
// attribute protocol, the DXE services table and the RNG protocol, with the
// set-up that offers them.
#include <string.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tests/fakes/firmware/fake_firmware_internal.h"

namespace fake_fw_internal {

// Keeps the text twice: joined in conout, and one chunk per call, so a test can check both what
// was printed and how it was split.
efi_status svc_output_string(const uint64_t *a) {
    if (a[0] != state.con_out) {
        return EFI_INVALID_PARAMETER;
    }
    const std::u16string text = get_ucs2(a[1]);
    state.conout += text;
    state.conout_chunks.push_back(text);
    return EFI_SUCCESS;
}

// Reports no attributes for whatever range is asked about; earlier set and clear calls do not
// change the answer.
efi_status svc_memattr_get(const uint64_t *a) {
    if (a[3] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    put_u64(a[3], 0);
    return EFI_SUCCESS;
}

// Records the range and attributes without applying them. The leading flag tells a set (true) from
// a clear (false), as both share one ordered list.
efi_status svc_memattr_set(const uint64_t *a) {
    state.memattr_calls.push_back({true, a[1], a[2], a[3]});
    return EFI_SUCCESS;
}

efi_status svc_memattr_clear(const uint64_t *a) {
    state.memattr_calls.push_back({false, a[1], a[2], a[3]});
    return EFI_SUCCESS;
}

// Describes the region that holds address a[0]. A gcd_answer hook, when set, replaces the map:
// what it fills in is returned without a range check, and its refusal ends in EFI_NOT_FOUND, with
// no fallback to gcd_map.
efi_status svc_dxe_get(const uint64_t *a) {
    if (a[1] == 0) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<gcd_memory_space> answer;
    if (state.gcd_answer) {
        gcd_memory_space g = {};
        if (state.gcd_answer(a[0], &g)) {
            answer.push_back(g);
        }
    }
    for (const auto &g : state.gcd_answer ? answer : state.gcd_map) {
        // Subtracting the base, rather than adding the length to it, cannot overflow for a region
        // at the top of the address space. With base 0x1000 and length 0x1000, address 0x1fff
        // matches (0xfff < 0x1000) and 0x2000 does not.
        if (state.gcd_answer || (a[0] >= g.base_address && a[0] - g.base_address < g.length)) {
            if (is_ia32()) {
                gcd_memory_space_descriptor_32 d = {};
                d.base_address = g.base_address;
                d.length = g.length;
                d.capabilities = g.capabilities;
                d.attributes = g.attributes;
                d.gcd_memory_type = g.gcd_memory_type;
                // The firmware writes the record's 44 meaningful bytes.
                memcpy(fw_pointer(a[1], 0x2c), &d, 0x2c);
            } else {
                gcd_memory_space_descriptor_64 d = {};
                d.base_address = g.base_address;
                d.length = g.length;
                d.capabilities = g.capabilities;
                d.attributes = g.attributes;
                d.gcd_memory_type = g.gcd_memory_type;
                memcpy(fw_pointer(a[1], sizeof(d)), &d, sizeof(d));
            }
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

// Logs the request only; gcd_map keeps its attributes, so a later descriptor query shows the old
// ones.
efi_status svc_dxe_set(const uint64_t *a) {
    state.dxe_set_calls.push_back({a[0], a[1], a[2]});
    return EFI_SUCCESS;
}

// Always refuses, so a caller has to manage without the list of algorithms.
efi_status svc_rng_get_info(const uint64_t *) {
    return EFI_UNSUPPORTED;
}

efi_status svc_rng_get_rng(const uint64_t *a) {
    const uint64_t length = a[2];
    if (a[3] == 0 || length == 0) {
        return EFI_INVALID_PARAMETER;
    }
    // All or nothing: with 16 bytes queued, a request for 32 consumes none of them, and a later
    // request for 16 still succeeds.
    if (state.rng_bytes.size() < length) {
        return EFI_NOT_READY;
    }
    uint8_t *out = static_cast<uint8_t *>(fw_pointer(a[3], length));
    // Bytes leave the queue as they are handed out, so successive calls continue through the
    // test's sequence instead of repeating it.
    for (uint64_t i = 0; i < length; i++) {
        out[i] = state.rng_bytes.front();
        state.rng_bytes.pop_front();
    }
    return EFI_SUCCESS;
}

}  // namespace fake_fw_internal

using namespace fake_fw_internal;

// The members are filled in before the protocol is installed on a fresh handle.
void fake_fw_offer_memattr() {
    state.memattr = build_interface(3);
    set_member(state.memattr, efi_memattr_get, fake_fw_service::memattr_get);
    set_member(state.memattr, efi_memattr_set, fake_fw_service::memattr_set);
    set_member(state.memattr, efi_memattr_clear, fake_fw_service::memattr_clear);
    fake_fw_install_protocol(fake_fw_new_handle(), memory_attribute_protocol_guid, state.memattr);
}

void fake_fw_offer_dxe(const std::vector<gcd_memory_space> &gcd_map, uint64_t signature) {
    // The count comes from the 64-bit layout, 8 bytes per member after the header, whichever mode
    // the firmware runs in.
    const uint32_t members =
        static_cast<uint32_t>((sizeof(dxe_services_64) - sizeof(efi_table_header)) / 8);
    state.dxe_services = build_table(signature, members);
    set_member(state.dxe_services, dxe_get_memory_space_descriptor,
               fake_fw_service::dxe_get_memory_space_descriptor);
    set_member(state.dxe_services, dxe_set_memory_space_attributes,
               fake_fw_service::dxe_set_memory_space_attributes);
    state.gcd_map = gcd_map;
    // The table is offered through the configuration tables, not as a protocol on a handle.
    fake_fw_add_config_table(dxe_services_table_guid, state.dxe_services);
}

void fake_fw_offer_rng(const std::vector<uint8_t> &bytes) {
    state.rng = build_interface(2);
    set_member(state.rng, efi_rng_get_info, fake_fw_service::rng_get_info);
    set_member(state.rng, efi_rng_get_rng, fake_fw_service::rng_get_rng);
    // Replaces the queue, so bytes left from an earlier offer are dropped.
    state.rng_bytes.assign(bytes.begin(), bytes.end());
    fake_fw_install_protocol(fake_fw_new_handle(), rng_protocol_guid, state.rng);
}

// Queues the same fault `times` times behind those already waiting for the service; zero adds
// none. Each entry holds its own copy of `before`.
void fake_fw_fail(fake_fw_service service, efi_status status, std::function<void()> before,
                  uint32_t times) {
    for (uint32_t i = 0; i < times; i++) {
        state.faults[service].push_back({status, before});
    }
}

std::string fake_fw_conout_utf8() {
    std::string out;
    const std::u16string &s = state.conout;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        // The size check comes before the look at the next unit, so a high surrogate at the very
        // end is not read past. A surrogate without its partner stays a single unit and takes the
        // three-byte form below.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
            s[i + 1] < 0xe000) {
            // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which the last
            // branch writes as f0 9f 98 80.
            c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            i++;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // For example, 0xe9 becomes c3 a9.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}
