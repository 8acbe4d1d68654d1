/*
 * Checks the loader heap's cursor arithmetic on invented address ranges and its static arena on
 * real memory. The table test replays sequences of allocations and releases and compares the whole
 * heap record after each step; its addresses are compared but not written to. The other tests
 * cover how bounds are chosen and how large a block the arena grants. They share the global
 * loader_heap, so the fixture clears it before and after each test.
 */
#include "boot/common/heap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

enum class heap_op { alloc, release };

// One call and the state it must leave behind. For a release, size and expect are not read and
// stand as 0.
struct heap_step {
    heap_op op;
    int32_t size;     // for alloc
    uint64_t expect;  // address handed out; 0 = null
    uint64_t next;    // loader_heap.next afterwards
    int32_t live;     // loader_heap.live afterwards
};

struct heap_case {
    const char *name;
    uint64_t start;
    uint64_t end;
    std::vector<heap_step> steps;
};

uint64_t address_of(void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

class Heap : public ::testing::Test {
protected:
    void SetUp() override { loader_heap = loader_heap_record{}; }
    void TearDown() override { loader_heap = loader_heap_record{}; }
};

TEST_F(Heap, BumpRewindAndExhaustion) {
    using enum heap_op;
    // In the first case 250 is 0xfa, so next becomes 0x10fa. The request for 1 byte rounds that up
    // to 0x1100 and moves next to 0x1101, past the end, hence null; the request for 0 bytes rounds
    // again to 0x1108 and fails too. Failed requests do not count as live, so a single release
    // rewinds.
    const heap_case cases[] = {
        {"exhausted heap fails until every block is released",
         0x1000,
         0x1100,
         {{alloc, 250, 0x1000, 0x10fa, 1},
          {alloc, 1, 0, 0x1101, 1},
          {alloc, 0, 0, 0x1108, 1},
          {release, 0, 0, 0x1000, 0},
          {alloc, 1, 0x1000, 0x1001, 1}}},
        {"blocks are rounded up to 8 bytes",
         0x1000,
         0x1100,
         {{alloc, 3, 0x1000, 0x1003, 1}, {alloc, 3, 0x1008, 0x100b, 2}}},
        {"a block ending exactly at the end fails", 0x1000, 0x1100, {{alloc, 256, 0, 0x1100, 0}}},
        {"a block ending one byte before the end fits",
         0x1000,
         0x1100,
         {{alloc, 255, 0x1000, 0x10ff, 1}}},
        {"a negative size changes nothing",
         0x1000,
         0x1100,
         {{alloc, -1, 0, 0, 0}, {alloc, 8, 0x1000, 0x1008, 1}, {alloc, -8, 0, 0x1008, 1}}},
        {"an unaligned start is rounded up", 0x1003, 0x1100, {{alloc, 1, 0x1008, 0x1009, 1}}},
        {"releasing one of two blocks keeps the heap",
         0x1000,
         0x1100,
         {{alloc, 16, 0x1000, 0x1010, 1},
          {alloc, 16, 0x1010, 0x1020, 2},
          {release, 0, 0, 0x1020, 1},
          {alloc, 8, 0x1020, 0x1028, 2},
          {release, 0, 0, 0x1028, 1},
          {release, 0, 0, 0x1000, 0}}},
        {"a release with nothing live rewinds nothing",
         0x1000,
         0x1100,
         {{release, 0, 0, 0, -1},
          {alloc, 8, 0x1000, 0x1008, 0},
          {alloc, 8, 0x1008, 0x1010, 1},
          {release, 0, 0, 0x1000, 0}}},
        {"an end of 0 sets no limit",
         0x1000,
         0,
         {{alloc, 0x7fffffff, 0x1000, 0x1000 + 0x7fffffffull, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Setting bounds leaves next and live alone, so without this the cursor of the previous
        // case would carry over.
        loader_heap = loader_heap_record{};
        loader_heap_set_bounds(c.start, c.end);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            const heap_step &s = c.steps[i];
            if (s.op == alloc) {
                EXPECT_EQ(address_of(loader_alloc(s.size)), s.expect);
            } else {
                // Null is enough, because a release only lowers the count and does not look at the
                // pointer.
                loader_free(nullptr);
            }
            // Checked after null results too: an oversized request moves next, a negative one does
            // not.
            EXPECT_EQ(loader_heap.next, s.next);
            EXPECT_EQ(loader_heap.live, s.live);
            EXPECT_EQ(loader_heap.start, c.start);
            EXPECT_EQ(loader_heap.end, c.end);
        }
    }
}

TEST_F(Heap, ArenaBoundsAreSetOnlyWhenUnset) {
    loader_heap_use_arena_if_unset();
    uint64_t arena = loader_heap_arena_start();
    EXPECT_NE(arena, 0u);
    // An aligned first byte means rounding skips nothing, so the first block starts exactly at the
    // arena's start.
    EXPECT_EQ(arena % 8, 0u);
    EXPECT_EQ(loader_heap.start, arena);
    EXPECT_EQ(loader_heap.end, arena + 0x30000);

    loader_heap_set_bounds(0x1000, 0x2000);
    loader_heap_use_arena_if_unset();
    EXPECT_EQ(loader_heap.start, 0x1000u);
    EXPECT_EQ(loader_heap.end, 0x2000u);

    // Unlike the conditional call above, this one replaces bounds that are already set.
    loader_heap_use_arena();
    EXPECT_EQ(loader_heap.start, arena);
    EXPECT_EQ(loader_heap.end, arena + 0x30000);
}

// The arena is real memory of the full size: the largest block it grants can
// be written end to end (AddressSanitizer reports a short arena), and one
// byte more is refused.
TEST_F(Heap, ArenaHoldsItsWholeSize) {
    loader_heap_use_arena();
    void *too_big = loader_alloc(0x30000);
    EXPECT_EQ(too_big, nullptr);
    // The failed request left the cursor at the end; start again.
    loader_heap = loader_heap_record{};
    // Clearing the record also zeroed the bounds, so they are set again.
    loader_heap_use_arena();

    void *block = loader_alloc(0x30000 - 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(address_of(block), loader_heap_arena_start());
    memset(block, 0xa5, 0x30000 - 1);
    loader_free(block);
    EXPECT_EQ(loader_heap.live, 0);
    // The only live block is gone, so next returns to the arena's start, not to 0.
    EXPECT_EQ(loader_heap.next, loader_heap_arena_start());
}

}  // namespace
