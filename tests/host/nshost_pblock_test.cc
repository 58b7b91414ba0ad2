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

}  // namespace
