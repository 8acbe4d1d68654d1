// SEV-SNP page-state changes and validation, by PVALIDATE at VMPL 0 and
// through the SVSM below it, against the simulated hypervisor.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "tests/support/machine_test_support.h"
#include "tests/support/sev_test_support.h"

namespace {

constexpr uint64_t page = 0x12345000;
constexpr uint64_t ghcb_page_value = 0xabc000;  // what the GHCB MSR held before

// SEV status 0x7 has bits 0 to 2 set, for SEV, SEV-ES and SEV-SNP, so a test here starts as an SNP
// guest and has to change the status itself to be anything less. The recognizable GHCB MSR value
// lets a test see whether a request put the register back.
struct PageState : ::testing::Test {
    simulated_hypervisor hv;
    void SetUp() override {
        reset_sev_state(hv);
        guest_encryption_status = 0x7;
        fake_cpu().msr[msr_ghcb] = ghcb_page_value;
    }
    // The GHCB MSR values written, in order.
    std::vector<uint64_t> ghcb_writes() const {
        std::vector<uint64_t> values;
        for (auto [msr, value] : fake_cpu().msr_writes) {
            if (msr == msr_ghcb)
                values.push_back(value);
        }
        return values;
    }
};

// A page-aligned calling area for the SVSM.
struct calling_area {
    // The address goes into svsm_area_address, which must be page-aligned, hence aligned_alloc and
    // not new. The memory is then released with free.
    svsm_ca *area = static_cast<svsm_ca *>(aligned_alloc(4096, sizeof(svsm_ca)));
    // A zeroed area starts with call_pending clear, so a flag found set later was set by a call.
    calling_area() { memset(area, 0, sizeof(svsm_ca)); }
    ~calling_area() { free(area); }
    // A copy would free the same area twice.
    calling_area(const calling_area &) = delete;
    calling_area &operator=(const calling_area &) = delete;
    uint64_t address() const { return reinterpret_cast<uint64_t>(area); }
};

TEST_F(PageState, NothingWithoutSnp) {
    // 0x3 keeps the SEV and SEV-ES bits and drops only bit 2, so SEV-SNP alone decides whether
    // anything happens.
    guest_encryption_status = 0x3;
    page_state_to_private(page);
    page_state_to_shared(page);
    EXPECT_EQ(fake_cpu().vmgexits, 0);
    EXPECT_TRUE(hv.events.empty());
    // Not even a save and restore of the GHCB MSR may show up, so the status has to be tested
    // before the register is borrowed.
    EXPECT_TRUE(fake_cpu().msr_writes.empty());
}

TEST_F(PageState, SharedRescindsFirstAndPrivateValidatesLast) {
    // PVALIDATE acts on a page the guest still owns, so validation is rescinded before the
    // hypervisor makes the page shared. In the other direction the page must first be assigned to
    // the guest, and only then can it be validated.
    page_state_to_shared(page);
    EXPECT_EQ(hv.events,
              (std::vector<std::string>{"pvalidate 0x12345000 0", "psc 0x12345000 shared"}));
    // The request holds the operation from bit 52 up, the page address in the middle and the
    // request code 0x014 in the low 12 bits. Here (2 << 52) | 0x12345000 | 0x014 asks for shared;
    // the private request below has 1 in place of 2.
    EXPECT_EQ(hv.requests, std::vector<uint64_t>{0x0020000012345014});
    EXPECT_EQ(fake_cpu().msr[msr_ghcb], ghcb_page_value);

    hv.events.clear();
    hv.requests.clear();
    page_state_to_private(page);
    EXPECT_EQ(hv.events,
              (std::vector<std::string>{"psc 0x12345000 private", "pvalidate 0x12345000 1"}));
    EXPECT_EQ(hv.requests, std::vector<uint64_t>{0x0010000012345014});
    EXPECT_EQ(hv.page_state[page], "private");
    EXPECT_TRUE(hv.validated[page]);
    // The MSR log was not cleared between the halves, so it shows both calls: each request is
    // followed by a write that restores the old value.
    EXPECT_EQ(ghcb_writes(), (std::vector<uint64_t>{0x0020000012345014, ghcb_page_value,
                                                    0x0010000012345014, ghcb_page_value}));
}

TEST_F(PageState, AcceptingARangeMakesEveryPagePrivate) {
    // The end is exclusive: 0x100000 to 0x103000 gives the pages 0x100000, 0x101000 and 0x102000,
    // one request each.
    accept_range_private(0x100000, 0x103000);
    EXPECT_EQ(hv.requests,
              (std::vector<uint64_t>{0x0010000000100014, 0x0010000000101014, 0x0010000000102014}));
    for (uint64_t p : {0x100000ull, 0x101000ull, 0x102000ull})
        EXPECT_TRUE(hv.validated[p]);
    hv.requests.clear();
    // An empty range and one whose end lies below its start both send nothing. A loop that only
    // tested for inequality would run away on the second.
    accept_range_private(0x103000, 0x103000);
    accept_range_private(0x104000, 0x103000);
    EXPECT_TRUE(hv.requests.empty());
}

TEST_F(PageState, RefusedChangesAndValidationsTerminate) {
    struct Case {
        const char *what;
        std::function<void(simulated_hypervisor &)> arrange;
        uint32_t code;  // of set 1
    };
    // Code 1 stands for a failed page-state change and code 2 for a failed validation. The raw
    // answer 0x13 carries no error in its upper bits, but its code does not answer a page-state
    // request, so it is refused too.
    const Case cases[] = {
        {"change answered with error 1", [](simulated_hypervisor &h) { h.page_state_error = 1; },
         1},
        {"change answered with another code",
         [](simulated_hypervisor &h) { h.raw_answers = {0x0000000000000013}; }, 1},
        {"PVALIDATE sets the carry flag", [](simulated_hypervisor &h) { h.pvalidate_carry = true; },
         2},
        {"PVALIDATE returns non-zero", [](simulated_hypervisor &h) { h.pvalidate_result = 6; }, 2},
    };
    for (const Case &c : cases) {
        // Assigning a new hypervisor drops the fault the previous case arranged. The status and
        // the GHCB MSR are then set again, as in SetUp, before the new fault goes in.
        reset_sev_state(hv = simulated_hypervisor{});
        guest_encryption_status = 0x7;
        fake_cpu().msr[msr_ghcb] = ghcb_page_value;
        c.arrange(hv);
        guest_end end = run_guest([] { page_state_to_private(page); });
        EXPECT_TRUE(terminated_with(end, 1, c.code)) << c.what;
        // Termination is itself a request through the GHCB MSR from which the guest does not come
        // back, so the old value is not restored.
        EXPECT_NE(fake_cpu().msr[msr_ghcb], ghcb_page_value) << c.what;
    }
}

TEST_F(PageState, TouchingFollowsValidationOnly) {
    // A page the host cannot read: a touch would fault.
    void *sealed = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(sealed, MAP_FAILED);
    const uint64_t unreadable = reinterpret_cast<uint64_t>(sealed);
    touch_after_validate = 1;
    // Rescinding must not touch the page even with touching switched on; with PROT_NONE a single
    // read would crash the test. At VMPL 0 no calling area is needed, so the last two arguments
    // are zero.
    page_validity_set(unreadable, unreadable, false, 0, 0);
    EXPECT_EQ(hv.events.size(), 1u);
    EXPECT_FALSE(hv.validated[unreadable]);
    // Validation reads the first and the last byte of the page.
    mprotect(sealed, 4096, PROT_READ);
    page_validity_set(unreadable, unreadable, true, 0, 0);
    EXPECT_TRUE(hv.validated[unreadable]);
    munmap(sealed, 4096);
}

TEST_F(PageState, BelowVmplZeroTheSvsmValidates) {
    calling_area ca;
    // Any level but 0 sends validation to the SVSM; the page-state change still goes to the
    // hypervisor.
    guest_privilege_level = 2;
    svsm_area_address = ca.address();
    fake_cpu().interrupts_enabled = true;

    page_state_to_private(page);
    // The SVSM entry is the page address with bit 2 set to validate, 0x12345000 | 4 = 0x12345004.
    // Rescinding leaves the bit clear, as the second half shows.
    EXPECT_EQ(hv.events,
              (std::vector<std::string>{"psc 0x12345000 private", "svsm pvalidate 0x12345004"}));
    ASSERT_EQ(hv.svsm_calls.size(), 1u);
    EXPECT_EQ(hv.svsm_calls[0].rax, 1u);
    // The list of pages is built inside the calling area itself, behind its first 8 bytes, which
    // include call_pending.
    EXPECT_EQ(hv.svsm_calls[0].rcx, ca.address() + 8);
    // Interrupts stay off during the call, since a handler making its own call would overwrite the
    // shared calling area.
    EXPECT_FALSE(hv.svsm_calls[0].interrupts_enabled);
    EXPECT_TRUE(fake_cpu().interrupts_enabled);
    EXPECT_EQ(ca.area->call_pending, 0);
    // Each request saved the GHCB MSR and put it back.
    EXPECT_EQ(ghcb_writes(),
              (std::vector<uint64_t>{0x0010000012345014, ghcb_page_value, 0x016, ghcb_page_value}));
    EXPECT_TRUE(hv.validated[page]);

    hv.events.clear();
    // A caller that already had interrupts off must get them back off: the earlier state is
    // restored, not simply switched on.
    fake_cpu().interrupts_enabled = false;
    page_state_to_shared(page);
    EXPECT_EQ(hv.events,
              (std::vector<std::string>{"svsm pvalidate 0x12345000", "psc 0x12345000 shared"}));
    EXPECT_FALSE(fake_cpu().interrupts_enabled);
}

TEST_F(PageState, SvsmAnswersBusyOrIncompleteAreRetried) {
    calling_area ca;
    guest_privilege_level = 2;
    svsm_area_address = ca.address();
    // The three retry answers and the final 0 make four calls. An answer list without a final
    // success would not show that the loop ends.
    hv.svsm_results = {svsm_result_busy, svsm_result_incomplete, svsm_result_busy, 0};
    page_validity_set(page, page, true, ca.address(), ca.address());
    EXPECT_EQ(hv.svsm_calls.size(), 4u);
    EXPECT_TRUE(hv.validated[page]);
    EXPECT_EQ(fake_cpu().msr[msr_ghcb], ghcb_page_value);
}

TEST_F(PageState, SvsmFailuresTerminate) {
    struct Case {
        const char *what;
        std::function<void(simulated_hypervisor &)> arrange;
        int direct;  // svsm_request_via_msr's own result
    };
    // Each fault is tried twice: the direct call reports -22 to its caller, while
    // page_validity_set turns the same failure into termination with set 1, code 2.
    const Case cases[] = {
        {"SVSM error", [](simulated_hypervisor &h) { h.svsm_results = {0x80000001}; }, -22},
        {"call still pending", [](simulated_hypervisor &h) { h.svsm_leaves_pending = true; }, -22},
        {"another answer code", [](simulated_hypervisor &h) { h.svsm_answer_code = 0x015; }, -22},
        {"answer with an error", [](simulated_hypervisor &h) { h.svsm_answer_error = 1; }, -22},
    };
    calling_area ca;
    for (const Case &c : cases) {
        reset_sev_state(hv = simulated_hypervisor{});
        fake_cpu().msr[msr_ghcb] = ghcb_page_value;
        c.arrange(hv);
        svsm_call call = {};
        call.caa = ca.address();
        call.rax = 1;
        EXPECT_EQ(svsm_request_via_msr(&call), c.direct) << c.what;
        // The flag is zero even where the simulated SVSM left it set, so the request code clears
        // it itself and the next call starts afresh.
        EXPECT_EQ(ca.area->call_pending, 0) << c.what;
        EXPECT_EQ(fake_cpu().msr[msr_ghcb], ghcb_page_value) << c.what;

        // The direct call may have used up the queued answers, so the hypervisor is renewed and
        // the fault arranged again.
        reset_sev_state(hv = simulated_hypervisor{});
        c.arrange(hv);
        guest_privilege_level = 2;
        guest_end end =
            run_guest([&] { page_validity_set(page, page, true, ca.address(), ca.address()); });
        EXPECT_TRUE(terminated_with(end, 1, 2)) << c.what;
    }
}

TEST_F(PageState, EncryptionBitChangesOverRealTables) {
    // The loader's tables for a 4 MiB buffer, built by the page-table code.
    five_level_active = 0;
    // Shift 39 with five-level paging off makes this a four-level walk, whose top table is indexed
    // from address bit 39.
    top_level_shift = 39;
    fourth_level_entries = 1;
    entry_address_mask = 0x000fffffffffffffull;
    use_encryption_bit(1ull << 51);
    page_change_fixture f;
    f.map();
    const uint64_t target = f.buffer.address() + 0x5000;
    // The walk must take bit 51 out of the address field, or an encrypted entry would lead it to a
    // wrong physical address.
    const uint64_t bits = 0x000ffffffffff000ull & ~encryption_bit_mask;
    auto encrypted = [&] {
        return (walk_tables(f.top.address(), target, false, bits).leaf_entry &
                encryption_bit_mask) != 0;
    };
    // The hypervisor notes the entry's encryption bit at each request.
    std::vector<bool> encrypted_at_request;
    // The simulated hypervisor's own handler is kept and called after the note is taken, so the
    // recorded bit is the one in force when the request was made.
    auto hypervisor = fake_cpu().on_vmgexit;
    fake_cpu().on_vmgexit = [&] {
        encrypted_at_request.push_back(encrypted());
        hypervisor();
    };

    ASSERT_EQ(page_cbit_clear(target), 0);
    EXPECT_FALSE(encrypted());
    ASSERT_EQ(page_cbit_set(target), 0);
    EXPECT_TRUE(encrypted());
    // Shared while still encrypted in the tables; private once encrypted.
    EXPECT_EQ(encrypted_at_request, (std::vector<bool>{true, true}));
    EXPECT_EQ(hv.requests, (std::vector<uint64_t>{(2ull << 52) | target | 0x014,
                                                  (1ull << 52) | target | 0x014}));
    EXPECT_EQ(hv.page_state[target], "private");
    EXPECT_TRUE(hv.validated[target]);
    // These globals outlive the test and refer to tables that go away with f, so they are reset
    // for the tests that follow.
    encryption_bit_mask = 0;
    entry_address_mask = 0x000fffffffffffffull;
    flat_map_info = {};
    table_page_pool = {};
    top_table_address = 0;
}

}  // namespace
