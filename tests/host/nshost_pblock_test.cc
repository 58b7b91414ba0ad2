// Parameter blocks keep each bucket in insertion order through inserts, removals and
// clears: reply headers and access-log items go out in that order.
#include "host/nshost_pblock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string names_of(const pblock *pb) {
    std::string out;
    nshost::pb_each(pb, [&](pb_param *p) { out += std::string(p->name) + ","; });
    return out;
}

TEST(NshostPblock, BucketsStayInInsertionOrder) {
    struct {
        int hsize;
        const char *ops;  // +x inserts x, -x removes x, ! clears
        const char *want;
    } cases[] = {
        // A removed tail is not appended to; a removal takes the first of two equal names.
        {1, "+a+b+c", "a,b,c,"}, {1, "+a+b+c-c+d", "a,b,d,"}, {1, "+a+b-a+c", "b,c,"},
        {1, "+a-a+b", "b,"},     {1, "+a+b!+c+d", "c,d,"},    {1, "+a+b+a-a+e", "b,a,e,"},
        {7, "+a-a+a", "a,"},
    };
    for (const auto &c : cases) {
        nshost::Arena arena;
        pblock *pb = nshost::pb_create(&arena, c.hsize);
        ASSERT_NE(pb, nullptr);
        for (const char *op = c.ops; *op; op++) {
            if (*op == '!') {
                nshost::pb_clear(pb);
                continue;
            }
            std::string name(1, op[1]);
            if (*op == '+') {
                ASSERT_NE(nshost::pb_insert(pb, name, "v"), nullptr);
            } else {
                EXPECT_NE(nshost::pb_remove(pb, name), nullptr) << c.ops;
            }
            op++;
        }
        EXPECT_EQ(names_of(pb), c.want) << c.ops;
    }
}

// A name is found in any block size, only as a whole (not as the start of a longer one, nor
// by a longer one); pb_insert copies both texts.
TEST(NshostPblock, FindsWholeNamesInEveryBlockSize) {
    const char *names[] = {"a",
                           "ab",
                           "abc",
                           "content-length",
                           "content-typ",
                           "QV_LB_FIRST_NAME",
                           "QV_LB_LAST_NAME",
                           "x-long-header-name-with-many-letters"};
    for (int hsize : {1, 3, 4, 5, 8, 11}) {
        nshost::Arena arena;
        pblock *pb = nshost::pb_create(&arena, hsize);
        ASSERT_NE(pb, nullptr);
        for (const char *n : names) {
            std::string name(n), value = std::string("v-") + n;
            ASSERT_NE(nshost::pb_insert(pb, name, value), nullptr);
            name.assign(name.size(), '#');  // the block holds its own copies
            value.assign(value.size(), '#');
        }
        for (const char *n : names) {
            const char *v = nshost::pb_findval(pb, n);
            ASSERT_NE(v, nullptr) << hsize << " " << n;
            EXPECT_EQ(std::string(v), std::string("v-") + n) << hsize;
        }
        for (const char *missing : {"", "abcd", "content-type", "content-lengt", "QV_LB_FIRST"}) {
            EXPECT_EQ(nshost::pb_find(pb, missing), nullptr) << hsize << " " << missing;
        }
        EXPECT_NE(nshost::pb_remove(pb, "ab"), nullptr);
        EXPECT_EQ(nshost::pb_find(pb, "ab"), nullptr) << hsize;
        EXPECT_NE(nshost::pb_find(pb, "a"), nullptr) << hsize;
        EXPECT_NE(nshost::pb_find(pb, "abc"), nullptr) << hsize;
    }
}

}  // namespace
