/*
 * Runs sev_bringup as a whole on guest memory laid out by the test, with a simulated hypervisor
 * and processor answering it. A test fills the pages, sets the SEV status and then calls bring-up,
 * which finds the blob, copies the CPUID table, works out its VMPL and negotiates with the
 * hypervisor. Results are read back from global variables, from the boot_params page and from the
 * hypervisor's event log. Since globals and guest pages outlast one run, a test that runs several
 * guests has to renew the machine, and where needed the pages, in between. Runs that may end in
 * termination or a halt go through run_guest, which reports how the guest ended.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <string>

#include "boot/common/console.h"
#include "boot/common/firmware_info.h"
#include "boot/common/port_access.h"
#include "boot/common/setup_data.h"
#include "boot/machine/sev.h"
#include "tests/support/sev_test_support.h"

namespace {

// The status values build on each other: bit 0 is SEV, bit 1 SEV-ES and bit 2 SEV-SNP, so 0x3 is
// SEV-ES with SEV and 0x7 is all of them.
constexpr uint32_t status_sev = 0x1;
constexpr uint32_t status_es = 0x3;
constexpr uint64_t status_snp = 0x7;
// The bit position that CPUID leaf 0x8000001F reports in the low bits of EBX; the mask expected
// from it is 1 << 51.
constexpr uint32_t cbit = 51;

// Guest memory for one bring-up: the boot_params page, the CC blob with the
// records naming it, the firmware's CPUID page, the secrets page, the SVSM
// calling area and a 64-bit system table with its configuration tables. It
// lies below 4 GiB, as the 32-bit addresses of the records demand.
struct guest_pages {
    // Page 0 is boot_params, 1 the blob with its records from offset 0x100, 2 the CPUID table, 3
    // the secrets, 4 the calling area and 5 the system table with its array at 0x100.
    static constexpr uint64_t pages = 6;
    // MAP_32BIT keeps the mapping in the low 2 GiB, so the casts to uint32_t below lose nothing.
    uint8_t *memory = static_cast<uint8_t *>(mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // mapping aborts.
    guest_pages() {
        if (memory == MAP_FAILED)
            abort();
        memset(memory, 0, pages * 4096);
    }
    ~guest_pages() { munmap(memory, pages * 4096); }
    guest_pages(const guest_pages &) = delete;
    guest_pages &operator=(const guest_pages &) = delete;

    // Host addresses serve as guest physical addresses. For example, at(5, 0x100) is 0x5100 bytes
    // into the mapping.
    uint64_t at(uint64_t page, uint64_t offset = 0) const {
        return reinterpret_cast<uint64_t>(memory) + page * 4096 + offset;
    }
    boot_params *bp() const { return reinterpret_cast<boot_params *>(at(0)); }
    uint64_t blob_address() const { return at(1); }
    cc_blob_sev_info *blob() const { return reinterpret_cast<cc_blob_sev_info *>(at(1)); }
    snp_cpuid_table *table() const { return reinterpret_cast<snp_cpuid_table *>(at(2)); }
    uint64_t secrets() const { return at(3); }
    uint64_t calling_area() const { return at(4); }

    // A blob that names the CPUID page and the secrets page.
    void fill_blob() {
        blob()->magic = cc_blob_sev_magic;
        blob()->cpuid_phys = at(2);
        // The smallest length accepted: RefusedGuests shows 0xfff being turned down.
        blob()->cpuid_len = 4096;
        blob()->secrets_phys = secrets();
        blob()->secrets_len = 4096;
        table()->count = 3;
        // A row holds the leaf, the subleaf, two further inputs, then EAX, EBX, ECX, EDX and a
        // reserved word. The first two rows give the highest standard and extended leaf. There is
        // no row for the hypervisor range, so its limit stays 0.
        table()->fn[0] = {0, 0, 0, 0, 0xd, 0, 0, 0, 0};
        table()->fn[1] = {0x80000000, 0, 0, 0, 0x8000001f, 0, 0, 0, 0};
        table()->fn[2] = {0x8000001f, 0, 0, 0, 0x2, cbit, 0, 0, 0};
    }
    // An SVSM the secrets page announces, at VMPL `vmpl`.
    void fill_secrets(uint8_t vmpl, uint64_t area) {
        *reinterpret_cast<uint64_t *>(secrets() + 0x148) = 0x4000;
        *reinterpret_cast<uint64_t *>(secrets() + 0x150) = area;
        *reinterpret_cast<uint8_t *>(secrets() + 0x15c) = vmpl;
    }
    // The blob named by a firmware configuration table.
    void blob_in_firmware_tables(uint64_t blob) {
        const uint64_t systab = at(5);
        const uint64_t array = at(5, 0x100);
        // The signature marks the system table as 64-bit, which selects the field offsets and the
        // entry type used below.
        bp()->efi_info.efi_loader_signature = efi_signature_el64;
        bp()->efi_info.efi_systab = static_cast<uint32_t>(systab);
        bp()->efi_info.efi_systab_hi = static_cast<uint32_t>(systab >> 32);
        *reinterpret_cast<uint64_t *>(systab + efi_systab64_tables_offset) = array;
        *reinterpret_cast<uint32_t *>(systab + efi_systab64_table_count_offset) = 2;
        auto *tables = reinterpret_cast<efi_config_table_64 *>(array);
        // An unrelated table comes first, so the search has to go past entry 0 to find the blob.
        tables[0] = {acpi_20_table_guid, 0x12345};
        tables[1] = {cc_blob_table_guid, blob};
    }
    // XREC_SEV_BLOB_PTR records at page 1 offset 0x100 on, one per address.
    void blob_records(std::initializer_list<uint32_t> addresses) {
        uint64_t record = at(1, 0x100);
        cc_setup_data *previous = nullptr;
        for (uint32_t a : addresses) {
            auto *r = reinterpret_cast<cc_setup_data *>(record);
            // A zero next ends the list. It is overwritten only when another record follows.
            r->header = {0, XREC_SEV_BLOB_PTR, 8};
            r->cc_blob_address = a;
            if (previous == nullptr) {
                // The first record hangs off the boot_params header and each later one off its
                // predecessor. An empty list leaves setup_data as it was.
                bp()->hdr.setup_data = record;
            } else {
                previous->header.next = record;
            }
            previous = r;
            record += 0x40;
        }
    }
};

// Tests inside this fixture share one set of guest pages per test; fresh_guest renews the
// hypervisor and processor but leaves those pages as they are.
struct SevBringup : ::testing::Test {
    simulated_hypervisor hv;
    guest_pages g;
    void SetUp() override { fresh_guest(); }
    // A new hypervisor and processor; the processor offers SEV with the
    // encryption bit at 51.
    void fresh_guest() {
        reset_sev_state(hv = simulated_hypervisor{});
        install_default_port_access();
        // Console output goes to this port, where serial() picks it up. TearDown sets the global
        // back to 0 so that later tests do not print.
        uart_base_port = 0x3f8;
        fake_cpu_set_cpuid(0x80000000, cpuid_regs{0x8000001f, 0, 0, 0});
        fake_cpu_set_cpuid(0x8000001f, cpuid_regs{0x2, cbit, 0, 0});
    }
    void TearDown() override { uart_base_port = 0; }
    void status(uint64_t value) { fake_cpu().msr[msr_sev_status] = value; }
    std::string serial() const {
        std::string text;
        // Only byte writes to the base port are text; writes to the other UART registers go to
        // higher ports and are left out.
        for (const fake_port_write &w : fake_cpu().port_writes) {
            if (w.port == 0x3f8 && w.width == 1)
                text.push_back(static_cast<char>(w.value));
        }
        return text;
    }
};

TEST_F(SevBringup, OutsideAnSevGuestOnlyTheBlobAddressIsCleared) {
    struct Case {
        const char *what;
        uint32_t max_extended;
        uint32_t encryption_eax;
        uint64_t status;
    };
    // The first two cases set the SNP status on purpose: without CPUID's word for it, the status
    // register must not make this an SEV guest.
    const Case cases[] = {
        {"no encryption leaf", 0x8000001e, 0x2, status_snp},
        {"SEV not offered", 0x8000001f, 0x0, status_snp},
        {"SEV offered, not active", 0x8000001f, 0x2, 0},
    };
    for (const Case &c : cases) {
        reset_sev_state(hv = simulated_hypervisor{});
        fake_cpu_set_cpuid(0x80000000, cpuid_regs{c.max_extended, 0, 0, 0});
        fake_cpu_set_cpuid(0x8000001f, cpuid_regs{c.encryption_eax, cbit, 0, 0});
        status(c.status);
        // A stale address, as a boot loader might leave it. Later code takes a non-zero field as a
        // blob, so it has to be cleared even outside SEV.
        g.bp()->cc_blob_address = 0xdead000;
        sev_bringup(g.at(0));
        EXPECT_EQ(g.bp()->cc_blob_address, 0u) << c.what;
        EXPECT_EQ(encryption_bit_mask, 0u) << c.what;
        EXPECT_EQ(fake_cpu().vmgexits, 0) << c.what;
        EXPECT_EQ(ghcb_protocol_level, 0) << c.what;
    }
    // Without a page nothing is written at all.
    sev_bringup(0);
    EXPECT_EQ(encryption_bit_mask, 0u);
}

TEST_F(SevBringup, SevAndSevEsSetTheMaskAndTheProtocolLevel) {
    // Plain SEV has no GHCB protocol, so the mask is set without a single request to the
    // hypervisor.
    status(status_sev);
    sev_bringup(g.at(0));
    EXPECT_EQ(encryption_bit_mask, 1ull << cbit);
    EXPECT_EQ(guest_encryption_status, status_sev);
    EXPECT_TRUE(hv.requests.empty());

    fresh_guest();
    status(status_es);
    // The hypervisor offers versions up to 5 and the guest speaks at most 2, so level 2 is settled
    // on.
    hv.version_highest = 5;
    sev_bringup(g.at(0));
    EXPECT_EQ(ghcb_protocol_level, 2);
    EXPECT_EQ(hv.events, std::vector<std::string>{"sev info"});
    EXPECT_EQ(encryption_bit_mask, 1ull << cbit);
    // The coherent-validation bit decides whether validated pages are touched.
    EXPECT_EQ(touch_after_validate, 1);
    // Bit 31 of EBX is that bit. It was clear in the first run, hence the 1 above.
    fake_cpu_set_cpuid(0x8000001f, cpuid_regs{0x2, cbit | 0x80000000u, 0, 0});
    sev_bringup(g.at(0));
    EXPECT_EQ(touch_after_validate, 0);
}

TEST_F(SevBringup, TheFirmwareTableNamesTheBlobBeforeTheRecords) {
    g.fill_blob();
    g.blob_in_firmware_tables(g.blob_address());
    g.blob_records({0x7000});  // a record naming something else
    // The table names leaf 0x80000000 twice: the later entry's EAX counts.
    g.table()->count = 4;
    // This row has subleaf 5 where the first has 0, yet it still sets the limit: the scan for
    // limits goes by leaf alone, and 0x80000021 replaces 0x8000001f.
    g.table()->fn[3] = {0x80000000, 0, 0, 0, 0x80000021, 0, 0, 0, 0};
    g.table()->fn[3].ecx_in = 5;
    status(status_snp);

    sev_bringup(g.at(0));
    EXPECT_EQ(g.bp()->cc_blob_address, static_cast<uint32_t>(g.blob_address()));
    // At VMPL 0 the copy stays byte for byte what the firmware supplied; only below it are entries
    // altered.
    EXPECT_EQ(memcmp(&snp_cpuid_mirror, g.table(), sizeof(snp_cpuid_mirror)), 0);
    EXPECT_EQ(cpuid_limit_std, 0xdu);
    EXPECT_EQ(cpuid_limit_ext, 0x80000021u);
    EXPECT_EQ(cpuid_limit_hv, 0u);
    // RMPADJUST succeeded, which only VMPL 0 can do on VMPL 1's behalf here, so the level is 0 and
    // the secrets page is not needed.
    EXPECT_EQ(guest_privilege_level, 0);
    EXPECT_EQ(encryption_bit_mask, 1ull << cbit);
    // The VMPL test asked to lower VMPL 1's rights on the GHCB page.
    ASSERT_EQ(hv.events.size(), 3u);
    // rfind with position 0 is a prefix test; the rest of the event holds an address that changes
    // from run to run.
    EXPECT_EQ(hv.events[0].rfind("rmpadjust ", 0), 0u);
    EXPECT_NE(hv.events[0].find(" 0x1"), std::string::npos);
    EXPECT_EQ(hv.events[1], "sev info");
    EXPECT_EQ(hv.events[2], "features");
}

TEST_F(SevBringup, OnlyTheFirstBlobRecordDecides) {
    g.fill_blob();
    status(status_snp);
    // No firmware tables; the first record names no blob, the second does.
    g.blob_records({0, static_cast<uint32_t>(g.blob_address())});
    // The zero address in the first record ends the search, so bring-up carries on without a blob
    // and returns, and the CPUID copy stays empty.
    ASSERT_TRUE(run_guest([&] { sev_bringup(g.at(0)); }).returned);
    EXPECT_EQ(g.bp()->cc_blob_address, 0u);
    EXPECT_EQ(snp_cpuid_mirror.count, 0u);

    // A single record naming the blob is taken.
    fresh_guest();
    status(status_snp);
    // The list is written anew with next 0 in the first record, so the second record, still in
    // memory, is no longer reached.
    g.blob_records({static_cast<uint32_t>(g.blob_address())});
    ASSERT_TRUE(run_guest([&] { sev_bringup(g.at(0)); }).returned);
    EXPECT_EQ(g.bp()->cc_blob_address, static_cast<uint32_t>(g.blob_address()));
    EXPECT_EQ(snp_cpuid_mirror.count, 3u);
}

TEST_F(SevBringup, BelowVmplZeroTheSecretsPageNamesTheSvsm) {
    g.fill_blob();
    // The secrets page gives a non-zero SVSM size, the calling area's address and the guest's
    // VMPL; bring-up takes both the level and the area from there.
    g.fill_secrets(2, g.calling_area());
    g.blob_in_firmware_tables(g.blob_address());
    g.table()->count = 4;
    // A second row for the same leaf, with subleaf 1, shows that the update does not stop at the
    // first match.
    g.table()->fn[3] = {0x8000001f, 1, 0, 0, 0x3, cbit, 0, 0, 0};
    hv.rmpadjust_result = 6;  // not at VMPL 0
    status(status_snp);

    sev_bringup(g.at(0));
    EXPECT_EQ(guest_privilege_level, 2);
    EXPECT_EQ(svsm_area_address, g.calling_area());
    // Every 0x8000001F entry now reports the SVSM; others are untouched.
    EXPECT_EQ(snp_cpuid_mirror.fn[2].eax, 0x2u | (1u << 28));
    EXPECT_EQ(snp_cpuid_mirror.fn[3].eax, 0x3u | (1u << 28));
    // This row's EAX happens to be 0x8000001f, but its leaf is 0x80000000, so it must not gain bit
    // 28.
    EXPECT_EQ(snp_cpuid_mirror.fn[1].eax, 0x8000001fu);
    // The bit is set in the copy only; the firmware's page keeps 0x2.
    EXPECT_EQ(g.table()->fn[2].eax, 0x2u);
}

// Every way bring-up gives up, with the reason the hypervisor is told or the
// message printed.
TEST_F(SevBringup, RefusedGuests) {
    struct Case {
        const char *what;
        std::function<void(SevBringup &)> arrange;
        uint32_t set, code;  // the termination; set 0xff: the halt message
        const char *message;
    };
    // The two helpers build a guest that would come up properly, at VMPL 0 or below it. Each case
    // then spoils one thing, so the reason reported can only come from that.
    const auto snp_with_blob = [](SevBringup &t) {
        t.g.fill_blob();
        t.g.blob_in_firmware_tables(t.g.blob_address());
        t.status(status_snp);
    };
    const auto below_vmpl0 = [snp_with_blob](SevBringup &t) {
        snp_with_blob(t);
        t.g.fill_secrets(2, t.g.calling_area());
        t.hv.rmpadjust_result = 6;
    };
    const Case cases[] = {
        {"blob magic wrong",
         [&](SevBringup &t) {
             snp_with_blob(t);
             t.g.blob()->magic = 0x45444d42;
         },
         0, 2, nullptr},
        {"no CPUID page",
         [&](SevBringup &t) {
             snp_with_blob(t);
             t.g.blob()->cpuid_phys = 0;
         },
         1, 4, nullptr},
        {"CPUID page 0xfff bytes",
         [&](SevBringup &t) {
             snp_with_blob(t);
             // One byte short of a page. The row counts 0 and 65 and the secrets length 4097 probe
             // the limits in the same way.
             t.g.blob()->cpuid_len = 0xfff;
         },
         1, 4, nullptr},
        {"table count 0",
         [&](SevBringup &t) {
             snp_with_blob(t);
             t.g.table()->count = 0;
         },
         1, 4, nullptr},
        {"table count 65",
         [&](SevBringup &t) {
             snp_with_blob(t);
             t.g.table()->count = 65;
         },
         1, 4, nullptr},
        {"below VMPL 0 without a secrets page",
         [&](SevBringup &t) {
             below_vmpl0(t);
             t.g.blob()->secrets_phys = 0;
         },
         1, 6, nullptr},
        {"secrets page of 4097 bytes",
         [&](SevBringup &t) {
             below_vmpl0(t);
             t.g.blob()->secrets_len = 4097;
         },
         1, 6, nullptr},
        {"secrets page without an SVSM",
         [&](SevBringup &t) {
             below_vmpl0(t);
             *reinterpret_cast<uint64_t *>(t.g.secrets() + 0x148) = 0;
         },
         1, 7, nullptr},
        {"SVSM with guest VMPL 0",
         [&](SevBringup &t) {
             below_vmpl0(t);
             t.g.fill_secrets(0, t.g.calling_area());
         },
         1, 8, nullptr},
        {"misaligned calling area",
         [&](SevBringup &t) {
             below_vmpl0(t);
             // Eight bytes in, the address is no longer page-aligned.
             t.g.fill_secrets(2, t.g.calling_area() + 8);
         },
         1, 9, nullptr},
        {"SEV-ES with versions 3 to 5",
         [](SevBringup &t) {
             t.status(status_es);
             // The guest speaks versions 1 and 2, so a range starting at 3 has nothing in common
             // with it.
             t.hv.version_lowest = 3;
             t.hv.version_highest = 5;
         },
         0, 1, nullptr},
        {"SEV-SNP with versions 1 to 1",
         [&](SevBringup &t) {
             snp_with_blob(t);
             // Version 1 would do for SEV-ES, but SEV-SNP needs version 2, so the reason differs
             // from the case above.
             t.hv.version_highest = 1;
         },
         0, 2, nullptr},
        {"no SEV-SNP hypervisor feature",
         [&](SevBringup &t) {
             snp_with_blob(t);
             // In the feature word bit 0 is SEV-SNP and bit 5 multi-VMPL support. 0x20 therefore
             // lacks SEV-SNP itself, while the 0x1 used further down lacks only multi-VMPL.
             t.hv.features = 0x20;
         },
         0, 2, nullptr},
        {"features answered with another code",
         [&](SevBringup &t) {
             snp_with_blob(t);
             // The first answer is a good one to the SEV information request: highest version 2,
             // lowest 1, code 0x001. The second has 0x082 in its low 12 bits, where a feature
             // answer has 0x081.
             t.hv.raw_answers = {0x0002000100000001, 0x21082};
         },
         0, 2, nullptr},
        {"below VMPL 0 without multi-VMPL support",
         [&](SevBringup &t) {
             below_vmpl0(t);
             t.hv.features = 0x1;
         },
         1, 3, nullptr},
        {"blob but the status has no SEV-SNP",
         [&](SevBringup &t) {
             snp_with_blob(t);
             t.status(status_es);
         },
         0xff, 0, "SEV-SNP supported indicated by CC blob, but not SEV status MSR."},
        {"blob but CPUID from the table denies SEV",
         [&](SevBringup &t) {
             snp_with_blob(t);
             // The second look at CPUID is answered from the copied table.
             t.hv.rmpadjust_result = 0;
             // RMPADJUST falls between the two looks at CPUID, so the hook can withdraw SEV after
             // the first has passed. Returning 0 keeps the guest at VMPL 0.
             fake_cpu().on_rmpadjust = [](uint64_t, uint32_t, uint64_t) {
                 fake_cpu_set_cpuid(0x8000001f, cpuid_regs{0x0, cbit, 0, 0});
                 return 0u;
             };
         },
         0xff, 0, "SEV-SNP support indicated by CC blob, but not CPUID."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_guest();
        // fresh_guest does not clear the guest pages, and what the previous case wrote there would
        // otherwise spoil this one.
        memset(g.memory, 0, guest_pages::pages * 4096);
        c.arrange(*this);
        guest_end end = run_guest([&] { sev_bringup(g.at(0)); });
        // The cases with a message end in a halt with text on the console; the others tell the
        // hypervisor a reason set and code, and 99 is printed where no termination came.
        if (c.message != nullptr) {
            EXPECT_TRUE(end.halted);
            EXPECT_FALSE(end.terminated);
            EXPECT_NE(serial().find(c.message), std::string::npos) << serial();
        } else {
            EXPECT_TRUE(terminated_with(end, c.set, c.code))
                << (end.terminated ? end.terminated->set : 99) << ","
                << (end.terminated ? end.terminated->code : 99);
        }
        // However bring-up fails, the mask is still 0, so it is set only after the checks have
        // passed.
        EXPECT_EQ(encryption_bit_mask, 0u);
    }
}

TEST_F(SevBringup, VersionOneStopsSnpBeforeAnyFeatureRequest) {
    g.fill_blob();
    g.blob_in_firmware_tables(g.blob_address());
    status(status_snp);
    hv.version_highest = 1;
    guest_end end = run_guest([&] { sev_bringup(g.at(0)); });
    EXPECT_TRUE(terminated_with(end, 0, 2));
    // The version has to be settled first, since the feature request belongs to protocol version
    // 2.
    for (const std::string &e : hv.events)
        EXPECT_NE(e, "features");
}

}  // namespace
