/*
 * Runs the measurement and event-log code against a fake firmware and checks what that firmware
 * received or had installed. Each scenario resets the fakes, offers one of the two protocols or
 * neither, arranges logs, tables or failures, and then calls the function under test. The
 * measuring tests decode the raw record byte by byte, while the log tests share a helper that
 * places a log, runs the copy and compares the published table. Pool contents are checked as well,
 * so a leaked record or copy fails a test.
 */
#include "boot/efistub/stub_measure.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/common/setup_data.h"
#include "boot/efistub/efi_tcg_types.h"
#include "tests/fakes/firmware/fake_firmware.h"
#include "tests/fakes/firmware/fake_fw_extra.h"
#include "tests/fakes/firmware/fake_fw_measure.h"
#include "tests/fakes/firmware/fake_fw_tables.h"
#include "tests/support/stub_test_support.h"

namespace {

// Algorithm id and digest size pairs. The spec-ID events and the well-formed TCG 2 events below
// share this list, so that their digests agree with the log header.
const std::vector<fake_tcg_alg> sha1_sha256 = {{0x0004, 20}, {0x000b, 32}};

// Must come before any offer, placed log or arranged failure, since it wipes the fakes; a scenario
// that skipped it would inherit the previous one's state.
void fresh(fake_fw_width width = fake_fw_width::x64) {
    fake_fw_reset(width);
    fake_measure_reset();
    reset_stub_switches();
}

// Goes through memcpy because the record's fields sit at offsets such as 10 and 14, which are not
// aligned for a direct 32-bit load.
uint32_t u32_at(const std::vector<uint8_t> &v, size_t at) {
    uint32_t x;
    memcpy(&x, v.data() + at, 4);
    return x;
}

// The event record each protocol gets: the tagged event of the event
// number, in PCR 9 or in the register PCR 9 maps to; the data buffer is what
// is hashed. The record is freed again.
TEST(stub_measure, tagged_event_record) {
    // register_index is what the record must carry: 9 itself under TCG2, but 2 under CC, the
    // register the fake maps PCR 9 to.
    struct Case {
        const char *what;
        fake_fw_width width;
        bool cc;
        uint32_t event;
        uint32_t id;
        std::string text;
        uint32_t register_index;
    };
    const Case cases[] = {
        {"TCG2, RAM disk", fake_fw_width::x64, false, measured_event_initrd, 0x8F3B22EC,
         "Velto initrd", 9},
        {"TCG2, load options", fake_fw_width::x64, false, measured_event_load_options, 0x8F3B22ED,
         "LOADED_IMAGE::LoadOptions", 9},
        {"CC only", fake_fw_width::x64, true, measured_event_initrd, 0x8F3B22EC, "Velto initrd", 2},
        {"TCG2 on IA-32 firmware", fake_fw_width::ia32, false, measured_event_load_options,
         0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.width);
        if (c.cc) {
            fake_measure_offer_cc();
        } else {
            fake_measure_offer_tcg2();
        }
        const uint64_t data = fake_fw_alloc(300);
        // Starts as a failure, so the check below cannot pass unless the call really ran and
        // stored its result.
        efi_status status = EFI_LOAD_ERROR;
        fake_fw_run_low([&] { status = pcr_extend_tagged(data, 300, c.event); });
        EXPECT_EQ(status, EFI_SUCCESS);
        ASSERT_EQ(fake_measure().extends.size(), 1u);
        const auto &x = fake_measure().extends[0];
        EXPECT_EQ(x.cc, c.cc);
        EXPECT_EQ(x.flags, 0u);
        EXPECT_EQ(x.data, data);
        EXPECT_EQ(x.size, 300u);
        // The std::string does not count the terminating NUL, but the record does.
        const uint32_t text_length = static_cast<uint32_t>(c.text.size() + 1);
        // 26 is the fixed part: 4 bytes of total size, a 14-byte header, then 4 bytes each of
        // event id and data size. The initrd record comes to 39.
        ASSERT_EQ(x.record.size(), 26u + text_length);
        // The header size covers the header alone, from offset 4 up to the event id at 18: 4 + 2 +
        // 4 + 4 = 14.
        EXPECT_EQ(u32_at(x.record, 4), 14u);
        // The version is a 16-bit little-endian field, put together from its two bytes.
        EXPECT_EQ(x.record[8] | x.record[9] << 8, 1);
        EXPECT_EQ(u32_at(x.record, 10), c.register_index);
        EXPECT_EQ(u32_at(x.record, 14), 6u);
        EXPECT_EQ(u32_at(x.record, 18), c.id);
        EXPECT_EQ(u32_at(x.record, 22), text_length);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(x.record.data() + 26), text_length),
                  c.text + std::string(1, '\0'));
        // PCR 9 is mapped exactly once on the CC path, and the mapping is not called at all under
        // TCG2.
        EXPECT_EQ(fake_measure().mapped, c.cc ? std::vector<uint32_t>{9} : std::vector<uint32_t>{});
        EXPECT_TRUE(fake_fw().pool.empty());
        EXPECT_TRUE(fake_fw().violations.empty());
    }
}

// Without a protocol nothing is measured, silently; a refused mapping,
// allocation or hash warns with the event number and the status.
TEST(stub_measure, failures_warn_and_measure_nothing) {
    fresh();
    // The made-up address does no harm: with no protocol on offer, the call returns before it uses
    // the data.
    EXPECT_EQ(pcr_extend_tagged(0x1000, 1, measured_event_initrd), EFI_UNSUPPORTED);
    EXPECT_EQ(fake_fw_conout_utf8(), "");

    struct Case {
        const char *what;
        bool cc;
        void (*arrange)();
        efi_status status;
        size_t extends;
    };
    // Each row breaks a later step than the one before. The fake logs a hash call even when it
    // refuses it, so the last row expects one extend although the measurement failed.
    const Case cases[] = {
        {"mapping", true, [] { fake_measure().map_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
         0},
        {"pool", false, [] { fake_fw_fail(fake_fw_service::allocate_pool, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, 0},
        {"hash", false, [] { fake_measure().hash_status = EFI_VOLUME_FULL; }, EFI_VOLUME_FULL, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        if (c.cc) {
            fake_measure_offer_cc();
        } else {
            fake_measure_offer_tcg2();
        }
        // Has to follow fresh(), which would clear the arranged failure again.
        c.arrange();
        EXPECT_EQ(pcr_extend_tagged(fake_fw_alloc(8), 8, measured_event_load_options), c.status);
        EXPECT_EQ(fake_measure().extends.size(), c.extends);
        char expected[96];
        // The 1 is measured_event_load_options, the event measured in each of these cases.
        snprintf(expected, sizeof expected, "WARNING: Failed to measure data for event 1: 0x%llx",
                 static_cast<unsigned long long>(c.status));
        EXPECT_NE(fake_fw_conout_utf8().find(expected), std::string::npos) << fake_fw_conout_utf8();
        EXPECT_TRUE(fake_fw().pool.empty());
    }
}

// ---------------------------------------------------------------------------
// The event-log copy.

struct log_layout {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;  // offset of each event
};

// Joins the events without gaps and notes where each one starts, so that a test can point the
// firmware's last-entry address at any of them.
log_layout lay_out(const std::vector<std::vector<uint8_t>> &events) {
    log_layout l;
    for (const auto &e : events) {
        l.starts.push_back(l.bytes.size());
        l.bytes.insert(l.bytes.end(), e.begin(), e.end());
    }
    return l;
}

// Null when no table was installed, which the tests of the silent cases rely on.
const velto_efi_tpm_eventlog *installed_copy() {
    return reinterpret_cast<const velto_efi_tpm_eventlog *>(
        fake_fw_installed_table(tpm_eventlog_table_guid));
}

// Offers the log through TCG2 format 2 (or the CC protocol) with its last
// event at `last_index`, runs the copy and checks it holds the log's first
// `copied` bytes.
void expect_copy(const log_layout &log, size_t last_index, bool cc, uint32_t copied,
                 uint8_t version, uint32_t preboot) {
    const uint64_t at = fake_measure_place(log.bytes);
    // The second address is the start of the last event, not the end of the log, so the code under
    // test has to add that event's size itself.
    fake_measure_log answer = {EFI_SUCCESS, at, at + log.starts[last_index]};
    if (cc) {
        fake_measure_offer_cc();
        fake_measure().cc_logs[2] = answer;
    } else {
        fake_measure_offer_tcg2();
        // Here the version doubles as the log format number, so a version 1 caller must first make
        // format 2 fail.
        fake_measure().tcg2_logs[version] = answer;
    }
    event_log_preserve();
    const velto_efi_tpm_eventlog *copy = installed_copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, copied);
    EXPECT_EQ(copy->version, version);
    EXPECT_EQ(copy->final_events_preboot_size, preboot);
    // The log follows a packed 9-byte header: two 32-bit sizes and the version byte.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(copy) + 9;
    EXPECT_EQ(memcmp(bytes, log.bytes.data(), copied), 0);
    // 12 bytes more than the log: the 9-byte header and a 3-byte tail. Looking the copy up in the
    // pool also proves it has not been freed.
    EXPECT_EQ(fake_fw().pool.at(reinterpret_cast<uint64_t>(copy)).size, copied + 12u);
    EXPECT_EQ(fake_fw().pool.at(reinterpret_cast<uint64_t>(copy)).memory_type,
              EFI_ACPI_RECLAIM_MEMORY);
    EXPECT_EQ(bytes[copied] | bytes[copied + 1] | bytes[copied + 2], 0) << "the tail stays clear";
}

// TCG 2 logs: the last event counts by the algorithm table of the
// TCG_EfiSpecIDEvent event; a log whose header or last event is malformed is copied without
// that event.
TEST(stub_measure, version_2_log_copy) {
    const auto id_event = fake_tcg_spec_id_event(sha1_sha256);
    const auto e1 = fake_tcg2_event(9, 6, sha1_sha256, {1, 2, 3, 4, 5});
    // The 40 data bytes give claims_data a known distance from the end of the event to its size
    // field.
    const auto e2 = fake_tcg2_event(4, 0x80000003, sha1_sha256, std::vector<uint8_t>(40, 7));
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> events;
        bool cc;
        bool last_counts;
    };
    auto claims_data = [&](uint32_t size) {
        auto e = e2;
        // The 32-bit data size sits right before the 40 data bytes, so it starts 44 bytes from the
        // end.
        memcpy(e.data() + e.size() - 40 - 4, &size, 4);
        return e;
    };
    std::vector<uint8_t> not_id_event = id_event;
    // Byte 32 is the first after the fixed TCG 1.2 event header, where the signature begins;
    // changing it leaves the sizes intact but makes the header unrecognizable.
    not_id_event[32] = 'X';
    // Two digests, as many as the header lists, so the unlisted id is the only mismatch with it.
    std::vector<fake_tcg_alg> unknown = {{0x0004, 20}, {0x0012, 48}};
    const Case cases[] = {
        {"well formed", {id_event, e1, e2}, false, true},
        {"through the CC protocol", {id_event, e1, e2}, true, true},
        {"first event not the TCG_EfiSpecIDEvent", {not_id_event, e1, e2}, false, false},
        {"algorithm the header does not list",
         {id_event, e1, fake_tcg2_event(4, 1, unknown, {9})},
         false,
         false},
        {"digest count differs",
         {id_event, e1, fake_tcg2_event(4, 1, {{0x0004, 20}}, {9})},
         false,
         false},
        {"more algorithms than the header holds",
         {fake_tcg_spec_id_event(sha1_sha256, 1000), e1, e2},
         false,
         false},
        {"data size past the end", {id_event, e1, claims_data(0xfffffff0)}, false, false},
        {"type and data size both 0",
         {id_event, e1, fake_tcg2_event(0, 0, sha1_sha256, {})},
         false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const log_layout log = lay_out(c.events);
        const uint32_t last = static_cast<uint32_t>(c.events.back().size());
        // Each case has three events, so this is the size of the first two, which is what remains
        // when the last does not count.
        const uint32_t before = static_cast<uint32_t>(log.starts[2]);
        expect_copy(log, 2, c.cc, c.last_counts ? before + last : before, 2, 0);
    }
}

// A format-2 refusal falls back to a TCG 1.2 log (version 1, no final
// events), whose last event counts 32 bytes and its data; a last-entry
// address of 0 gives an empty copy.
TEST(stub_measure, version_1_log_and_empty_log) {
    fresh();
    const log_layout log = lay_out({fake_tcg1_event(0, 8, std::vector<uint8_t>(12, 1)),
                                    fake_tcg1_event(9, 6, std::vector<uint8_t>(10, 2))});
    fake_measure().tcg2_logs[2] = {EFI_UNSUPPORTED, 0, 0};
    // A final-events table is present on purpose: the expected preboot size of 0 shows that the
    // TCG 1.2 fallback does not look at it.
    const uint64_t f = fake_measure_place(fake_tcg2_event(9, 6, sha1_sha256, {1}));
    fake_fw_add_config_table(
        {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}}, f);
    // The last event takes 32 + 10 = 42 bytes, on top of the offset at which it starts.
    expect_copy(log, 1, false, static_cast<uint32_t>(log.starts[1]) + 42, 1, 0);

    fresh();
    const log_layout only = lay_out({fake_tcg_spec_id_event(sha1_sha256)});
    const uint64_t at = fake_measure_place(only.bytes);
    fake_measure_offer_tcg2();
    fake_measure().tcg2_logs[2] = {EFI_SUCCESS, at, 0};
    event_log_preserve();
    ASSERT_NE(installed_copy(), nullptr);
    EXPECT_EQ(installed_copy()->size, 0u);
    // Just the 12 extra bytes are allocated, since no log bytes follow the header.
    EXPECT_EQ(fake_fw().pool.at(reinterpret_cast<uint64_t>(installed_copy())).size, 12u);
}

// The final-events table counts its events up to the first that does not
// parse; with no count, or a negative one, it counts nothing.
TEST(stub_measure, final_events_preboot_size) {
    const auto id_event = fake_tcg_spec_id_event(sha1_sha256);
    const auto good = fake_tcg2_event(9, 6, sha1_sha256, {1, 2, 3});
    // Carries one digest where the log header lists two, so its size cannot be worked out and
    // counting stops in front of it.
    const auto bad = fake_tcg2_event(9, 6, {{0x0004, 20}}, {1});
    struct Case {
        const char *what;
        bool cc;
        uint64_t nr_events;
        std::vector<std::vector<uint8_t>> events;
        uint32_t preboot;
    };
    // The good event takes 75 bytes: 12 for PCR, type and digest count, 22 and 34 for the tagged
    // digests, 4 for the data size and 3 of data. Three of them make 225.
    const uint32_t g = static_cast<uint32_t>(good.size());
    const Case cases[] = {
        {"three good events", false, 3, {good, good, good}, 3 * g},
        {"second event does not parse", false, 3, {good, bad, good}, g},
        {"count above the events' own", false, 0x100000002ull, {good, good, good}, 2 * g},
        {"negative low half", false, 0xfffffffeull, {good, good}, 0},
        {"CC table", true, 1, {good}, g},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // The table starts with two 64-bit fields, version and event count; the count goes in at
        // offset 8 and the events follow at 16.
        std::vector<uint8_t> table(16);
        memcpy(table.data() + 8, &c.nr_events, 8);
        for (const auto &e : c.events) {
            table.insert(table.end(), e.begin(), e.end());
        }
        const efi_guid tcg2_final = {
            0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
        const efi_guid cc_final = {
            0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
        fake_fw_add_config_table(c.cc ? cc_final : tcg2_final, fake_measure_place(table));
        // The log itself is well formed in each case, as its first event supplies the digest sizes
        // for the final-events table too.
        const log_layout log = lay_out({id_event, good});
        expect_copy(log, 1, c.cc, static_cast<uint32_t>(log.bytes.size()), 2, c.preboot);
    }
}

// No protocol, a refused or empty log: no table, silently. An allocation
// failure says so; an installation failure frees the copy.
TEST(stub_measure, no_copy_cases) {
    fresh();
    event_log_preserve();
    EXPECT_EQ(installed_copy(), nullptr);

    fresh();
    fake_measure_offer_cc();
    fake_measure().cc_logs[2] = {EFI_DEVICE_ERROR, 0, 0};
    event_log_preserve();
    EXPECT_EQ(installed_copy(), nullptr);
    EXPECT_EQ(fake_fw_conout_utf8(), "");

    const log_layout log = lay_out({fake_tcg_spec_id_event(sha1_sha256)});
    for (const bool pool_fails : {true, false}) {
        SCOPED_TRACE(pool_fails ? "pool" : "installation");
        fresh();
        const uint64_t at = fake_measure_place(log.bytes);
        fake_measure_offer_tcg2();
        // First and last are the same address, which is how a log with a single event looks; the
        // copy must accept it and get as far as the failing call.
        fake_measure().tcg2_logs[2] = {EFI_SUCCESS, at, at};
        fake_fw_fail(pool_fails ? fake_fw_service::allocate_pool
                                : fake_fw_service::install_configuration_table,
                     EFI_OUT_OF_RESOURCES);
        event_log_preserve();
        EXPECT_EQ(installed_copy(), nullptr);
        EXPECT_TRUE(fake_fw().pool.empty());
        // The message belongs to the allocation failure alone; a failed installation frees the
        // copy without printing it.
        EXPECT_EQ(fake_fw_conout_utf8().find("ERROR: Unable to allocate memory for event log") !=
                      std::string::npos,
                  pool_fails);
    }
}

}  // namespace
