/*
 * Answers the TCG2 and confidential-computing measurement protocols from one shared state that the
 * test fills in and inspects. Offering a protocol allocates its interface, points the members at
 * the handlers here and installs it on a new handle; the handlers then read their answers from the
 * state and append what they were asked. The two protocols share their log and extend logic and
 * differ in which logs they use and in the cc mark on each record. The builders at the end produce
 * raw event bytes, which fake_measure_place copies to an address a log entry can name.
 */
#include <string.h>

#include "boot/common/tcg_event_log.h"
#include "boot/efistub/efi_tcg_types.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_fw_measure.h"

namespace {

fake_measure_state measure;

// Argument 1 is the log format, 2 and 3 receive the first and last event addresses, and 4 is an
// optional truncation flag. The outputs are written only on success, so after a failure the
// caller's variables keep their old values. The addresses are 8 bytes wide on ia32 too.
efi_status get_event_log(const std::map<uint32_t, fake_measure_log> &logs, const uint64_t *a) {
    auto it = logs.find(static_cast<uint32_t>(a[1]));
    if (it == logs.end()) {
        return EFI_INVALID_PARAMETER;
    }
    if (it->second.status == EFI_SUCCESS) {
        memcpy(reinterpret_cast<void *>(a[2]), &it->second.first, 8);
        memcpy(reinterpret_cast<void *>(a[3]), &it->second.last, 8);
        if (a[4] != 0) {
            *reinterpret_cast<uint8_t *>(a[4]) = 0;
        }
    }
    return it->second.status;
}

efi_status hash_log_extend_event(bool cc, const uint64_t *a) {
    // The record's first four bytes hold its total size, which decides how much is copied. A null
    // record leaves the size at 0 and is logged as empty bytes.
    uint32_t size = 0;
    if (a[4] != 0) {
        memcpy(&size, reinterpret_cast<const void *>(a[4]), 4);
    }
    const uint8_t *record = reinterpret_cast<const uint8_t *>(a[4]);
    // Logged whatever hash_status says, so a test can see the attempt behind a failed extend.
    measure.extends.push_back(
        {cc, a[1], a[2], a[3], std::vector<uint8_t>(record, record + (record ? size : 0))});
    return measure.hash_status;
}

efi_status tcg2_get_event_log(const uint64_t *a) {
    return get_event_log(measure.tcg2_logs, a);
}
efi_status tcg2_hash(const uint64_t *a) {
    return hash_log_extend_event(false, a);
}
efi_status cc_get_event_log(const uint64_t *a) {
    return get_event_log(measure.cc_logs, a);
}
efi_status cc_hash(const uint64_t *a) {
    return hash_log_extend_event(true, a);
}
efi_status cc_map(const uint64_t *a) {
    // The PCR is noted even when the mapping is set to fail; the index is written only on success.
    measure.mapped.push_back(static_cast<uint32_t>(a[1]));
    if (measure.map_status == EFI_SUCCESS) {
        memcpy(reinterpret_cast<void *>(a[2]), &measure.mr_index, 4);
    }
    return measure.map_status;
}

void put_u32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; i++) {
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    }
}
void put_u16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

}  // namespace

fake_measure_state &fake_measure() {
    return measure;
}

// Also clears tcg2 and cc, so both protocols count as not offered until the test offers them
// again.
void fake_measure_reset() {
    measure = fake_measure_state{};
}

void fake_measure_offer_tcg2() {
    // The 64-bit layout sizes the block on both widths, while fake_fw_put_field picks the offsets
    // that match the firmware.
    measure.tcg2 = fake_fw_alloc(sizeof(efi_tcg2_64));
    fake_fw_put_field(
        measure.tcg2, efi_tcg2_get_event_log,
        fake_fw_extra_function("TCG2 GetEventLog", "wwwww", true, tcg2_get_event_log));
    // The capital kinds are the flags, data address and data size, which the protocol declares 64
    // bits wide even on 32-bit firmware.
    fake_fw_put_field(measure.tcg2, efi_tcg2_hash_log_extend_event,
                      fake_fw_extra_function("TCG2 HashLogExtendEvent", "wWWWw", true, tcg2_hash));
    fake_fw_install_protocol(fake_fw_new_handle(), tcg2_protocol_guid, measure.tcg2);
}

void fake_measure_offer_cc() {
    measure.cc = fake_fw_alloc(sizeof(efi_cc_measurement_64));
    fake_fw_put_field(measure.cc, efi_cc_get_event_log,
                      fake_fw_extra_function("CC GetEventLog", "wwwww", true, cc_get_event_log));
    fake_fw_put_field(measure.cc, efi_cc_hash_log_extend_event,
                      fake_fw_extra_function("CC HashLogExtendEvent", "wWWWw", true, cc_hash));
    fake_fw_put_field(measure.cc, efi_cc_map_pcr_to_mr_index,
                      fake_fw_extra_function("CC MapPcrToMrIndex", "www", true, cc_map));
    fake_fw_install_protocol(fake_fw_new_handle(), cc_measurement_protocol_guid, measure.cc);
}

uint64_t fake_measure_place(const std::vector<uint8_t> &bytes) {
    const uint64_t a = fake_fw_alloc(bytes.size());
    // An empty vector still yields an address, but data() may be null then, so the copy is
    // skipped.
    if (!bytes.empty()) {
        memcpy(reinterpret_cast<void *>(a), bytes.data(), bytes.size());
    }
    return a;
}

std::vector<uint8_t> fake_tcg_spec_id_event(const std::vector<fake_tcg_alg> &algs,
                                            uint32_t claimed_algs) {
    std::vector<uint8_t> data;
    data.insert(data.end(), tcg_log_header_signature, tcg_log_header_signature + 16);
    put_u32(data, 0);  // platform class
    data.push_back(0);
    data.push_back(2);
    data.push_back(0);
    data.push_back(2);  // UINTN size: 8 bytes
    // A claimed count lets the header disagree with the entries: two algorithms with claimed_algs
    // 5 write the number 5 followed by two entries. A false count of 0 cannot be asked for, since
    // 0 means the real one.
    put_u32(data, claimed_algs != 0 ? claimed_algs : static_cast<uint32_t>(algs.size()));
    for (const auto &alg : algs) {
        put_u16(data, alg.id);
        put_u16(data, alg.digest_size);
    }
    data.push_back(0);  // vendor info size
    // This event has the TCG 1.2 layout although the events after it use the TCG 2 one, so a
    // parser can read it before it knows the digest sizes.
    return fake_tcg1_event(0, 3, data);
}

std::vector<uint8_t> fake_tcg2_event(uint32_t pcr, uint32_t type,
                                     const std::vector<fake_tcg_alg> &algs,
                                     const std::vector<uint8_t> &data, uint8_t fill) {
    std::vector<uint8_t> e;
    put_u32(e, pcr);
    put_u32(e, type);
    put_u32(e, static_cast<uint32_t>(algs.size()));
    for (const auto &alg : algs) {
        put_u16(e, alg.id);
        // Digests have no length of their own; a reader must take it from the spec ID event. One
        // 32-byte digest and 5 data bytes make 4+4+4+2+32+4+5 = 55 bytes.
        e.insert(e.end(), alg.digest_size, fill);
    }
    put_u32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

std::vector<uint8_t> fake_tcg1_event(uint32_t pcr, uint32_t type,
                                     const std::vector<uint8_t> &data) {
    std::vector<uint8_t> e;
    put_u32(e, pcr);
    put_u32(e, type);
    // The single SHA-1 digest, left zero. With 5 data bytes the event takes 4+4+20+4+5 = 37 bytes.
    e.insert(e.end(), 20, 0);
    put_u32(e, static_cast<uint32_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}
