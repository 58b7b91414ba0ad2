// Request pool: granularity, overflow blocks, slot growth, reset and close.
#include "core/qv_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Checks the pool by allocating from a small buffer and reading the pool's fields after each step.
// Requests are served from that first block by advancing pos; one that does not fit gets a block
// of its own, recorded in dyn_blocks until a reset or close. The fixture opens the pool before a
// test and closes it afterwards, so a test that closes it early relies on a second close being
// allowed.
class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override { qv_open_pool(&p_, buf_, sizeof(buf_)); }
    void TearDown() override { qv_close_pool(&p_); }
    bool in_first_block(const void *ptr) const {
        auto c = static_cast<const char *>(ptr);
        return c >= buf_ && c < buf_ + sizeof(buf_);
    }

    // Offsets are rounded to 8, which gives aligned addresses only if the buffer itself starts on
    // such a boundary.
    alignas(8) char buf_[256];
    qv_pool_t p_;
};

TEST_F(PoolTest, SizesAreRoundedToEightBytes) {
    // pos is a running total: 1 takes 8 bytes, 8 takes 8, 9 takes 16, 0 takes none but still
    // returns a pointer, and 15 takes 16.
    struct {
        size_t size, pos_after;
    } steps[] = {{1, 8}, {8, 16}, {9, 32}, {0, 32}, {15, 48}};
    for (const auto &s : steps) {
        void *ptr = qv_pool_alloc(&p_, s.size);
        ASSERT_NE(ptr, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ptr) % 8, 0u);
        EXPECT_EQ(p_.pos, s.pos_after) << "after " << s.size;
    }
}

TEST_F(PoolTest, OverflowBlocksAndSlotGrowth) {
    // Leaves 56 of the 256 bytes, so the request for 100 overflows and the later one for 56 fits
    // exactly.
    void *first = qv_pool_alloc(&p_, 200);
    EXPECT_EQ(first, buf_);
    // Larger than the rest: goes to an overflow block, the first block stays as it is.
    void *big = qv_pool_alloc(&p_, 100);
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(in_first_block(big));
    EXPECT_EQ(p_.pos, 200u);
    EXPECT_EQ(p_.dyn_count, 1u);
    EXPECT_EQ(p_.dyn_capacity, 10u);
    // A small request that still fits goes to the first block.
    void *small = qv_pool_alloc(&p_, 56);
    EXPECT_TRUE(in_first_block(small));
    EXPECT_EQ(p_.pos, 256u);

    // The first block is now full, so these requests all overflow. With big they use up the ten
    // slots.
    for (int i = 0; i < 9; i++) {
        ASSERT_NE(qv_pool_alloc(&p_, 64), nullptr);
    }
    EXPECT_EQ(p_.dyn_count, 10u);
    EXPECT_EQ(p_.dyn_capacity, 10u);
    void **old_slots = p_.dyn_blocks;
    ASSERT_NE(qv_pool_alloc(&p_, 64), nullptr);  // the eleventh
    EXPECT_EQ(p_.dyn_count, 11u);
    EXPECT_EQ(p_.dyn_capacity, 30u);
    // Growing the slot array must carry over the blocks already recorded, or they could not be
    // freed later.
    EXPECT_EQ(p_.dyn_blocks[0], big);
    (void)old_slots;
    // 11 + 20 = 31 blocks, one more than the 30 slots hold, which forces the next growth to 70.
    for (int i = 0; i < 20; i++) {
        ASSERT_NE(qv_pool_alloc(&p_, 8), nullptr);
    }
    EXPECT_EQ(p_.dyn_capacity, 70u);
}

TEST_F(PoolTest, ResetReusesFirstBlockAndKeepsSlots) {
    qv_pool_alloc(&p_, 100);
    qv_pool_alloc(&p_, 1000);
    qv_pool_alloc(&p_, 1000);
    ASSERT_EQ(p_.dyn_count, 2u);
    qv_reset_pool(&p_);
    EXPECT_EQ(p_.pos, 0u);
    EXPECT_EQ(p_.dyn_count, 0u);
    EXPECT_EQ(p_.dyn_capacity, 10u);
    // The slot array outlives a reset, so the next overflow finds its ten slots ready.
    EXPECT_NE(p_.dyn_blocks, nullptr);
    EXPECT_EQ(qv_pool_alloc(&p_, 1), buf_);
    // Still usable for overflow after a reset.
    EXPECT_NE(qv_pool_alloc(&p_, 4096), nullptr);
    EXPECT_EQ(p_.dyn_count, 1u);
}

TEST_F(PoolTest, CloseFreesSlotArrayAndPoolCanBeReopened) {
    qv_pool_alloc(&p_, 4096);
    qv_close_pool(&p_);
    EXPECT_EQ(p_.dyn_blocks, nullptr);
    EXPECT_EQ(p_.dyn_count, 0u);
    EXPECT_EQ(p_.dyn_capacity, 0u);
    qv_close_pool(&p_);  // closing twice is harmless
    qv_open_pool(&p_, buf_, sizeof(buf_));
    EXPECT_EQ(qv_pool_alloc(&p_, 8), buf_);
}

TEST_F(PoolTest, Strdup) {
    char *e = qv_pool_strdup(&p_, "");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    EXPECT_EQ(p_.pos, 0u);
    EXPECT_EQ(qv_pool_strdup(&p_, ""), e);  // one shared empty string
    EXPECT_EQ(qv_pool_strdup(&p_, nullptr), nullptr);
    EXPECT_EQ(qv_pool_strdup(nullptr, "x"), nullptr);
    char *s = qv_pool_strdup(&p_, "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    EXPECT_TRUE(in_first_block(s));
    EXPECT_EQ(p_.pos, 8u);
    std::string big(1000, 'z');
    char *b = qv_pool_strdup(&p_, big.c_str());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(big, b);
    EXPECT_FALSE(in_first_block(b));
}

TEST_F(PoolTest, Realloc) {
    char *a = static_cast<char *>(qv_pool_alloc(&p_, 8));
    memcpy(a, "abcdefg", 8);
    char *b = static_cast<char *>(qv_pool_realloc(&p_, 64, a, 8));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(b, "abcdefg");
    EXPECT_STREQ(a, "abcdefg");  // the old block stays until reset
    EXPECT_EQ(qv_pool_realloc(nullptr, 8, a, 8), nullptr);
    // With no old block there is nothing to copy four bytes from, so the call is refused. An old
    // size of 0 makes it a plain allocation.
    EXPECT_EQ(qv_pool_realloc(&p_, 8, nullptr, 4), nullptr);
    EXPECT_NE(qv_pool_realloc(&p_, 8, nullptr, 0), nullptr);
    // Shrinking copies only what the new block holds.
    char *c = static_cast<char *>(qv_pool_realloc(&p_, 4, b, 64));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memcmp(c, "abcd", 4), 0);
}

TEST(Pool, NullPoolAndHugeSizes) {
    EXPECT_EQ(qv_pool_alloc(nullptr, 8), nullptr);
    qv_reset_pool(nullptr);
    qv_close_pool(nullptr);
    alignas(8) char buf[64];
    qv_pool_t p;
    qv_open_pool(&p, buf, sizeof(buf));
    // Rounding either size up to a multiple of 8 would wrap around to 0 and look like a request
    // for nothing. pos must not move.
    EXPECT_EQ(qv_pool_alloc(&p, SIZE_MAX), nullptr);
    EXPECT_EQ(qv_pool_alloc(&p, SIZE_MAX - 3), nullptr);
    EXPECT_EQ(p.pos, 0u);
    qv_close_pool(&p);
}

}  // namespace
