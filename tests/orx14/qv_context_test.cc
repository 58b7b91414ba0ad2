/*
 * Checks the context table, which keeps named contexts in the order they were added and a list of
 * URIs under each. The tests build a table through the add calls, then read its fields directly
 * and compare them with what the find and dump calls report. A table comes either from
 * context_alloc, paired with context_free, or as a local struct from context_open, paired with
 * context_close.
 */
#include "orx14/qv_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/qv_result.h"

namespace {

std::vector<std::string> uris_of(qv_context_item_t *ci) {
    std::vector<std::string> out;
    for (int i = 0; i < ci->size; i++)
        out.emplace_back(ci->uris[i]);
    return out;
}

TEST(QvContext, ContextsKeepOrderAndUrisAreStoredOnce) {
    qv_context_t *c = nullptr;
    ASSERT_EQ(context_alloc(&c, nullptr), QV_TRUE);
    EXPECT_EQ(c->virtual_host, nullptr);

    ASSERT_EQ(context_add_uri(c, "app", "/a"), QV_TRUE);
    ASSERT_EQ(context_add_uri(c, "app", "/b"), QV_TRUE);
    ASSERT_EQ(context_add_uri(c, "app", "/a"), QV_TRUE);  // already there: still true
    qv_context_item_t *other = context_add_base(c, "other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(context_add_base(c, "other"), other);  // found, not added twice
    // A null URI is refused although the context exists; the size of 0 checked below shows that
    // nothing was stored.
    EXPECT_EQ(context_add_uri(c, "other", nullptr), QV_FALSE);

    ASSERT_EQ(c->size, 2);
    EXPECT_STREQ(c->contexts[0]->context_name, "app");
    EXPECT_STREQ(c->contexts[1]->context_name, "other");
    EXPECT_EQ(c->contexts[0]->status, 0);
    EXPECT_EQ(uris_of(c->contexts[0]), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(other->size, 0);

    EXPECT_EQ(context_find_base(c, "app"), c->contexts[0]);
    // "ap" is a prefix of "app" and "app2" extends it, so a lookup that compared just the shorter
    // length would match one of them.
    EXPECT_EQ(context_find_base(c, "ap"), nullptr);
    EXPECT_EQ(context_find_base(c, "app2"), nullptr);
    EXPECT_STREQ(context_item_find_uri(c->contexts[0], "/b"), "/b");
    EXPECT_EQ(context_item_find_uri(c->contexts[0], "/c"), nullptr);

    ASSERT_EQ(context_free(&c), QV_TRUE);
    EXPECT_EQ(c, nullptr);
}

TEST(QvContext, GrowsPastItsFirstBlockWithoutMovingItems) {
    qv_context_t *c = nullptr;
    ASSERT_EQ(context_alloc(&c, "vhost.example"), QV_TRUE);
    std::vector<qv_context_item_t *> items;
    // Long names and many URIs overflow the 4096-byte first block many times.
    for (int i = 0; i < 60; i++) {
        std::string name = "context-" + std::to_string(i) + std::string(100, 'n');
        items.push_back(context_add_base(c, name.c_str()));
        ASSERT_NE(items.back(), nullptr);
        for (int u = 0; u < 25; u++) {
            // 25 URIs of 60 or 61 characters take about 1.5 KB per context, so the first block is
            // used up by the third context at the latest. Both strings die with their iteration;
            // the text checks below therefore read the table's own copies.
            std::string uri = "/servlet/" + std::to_string(u) + std::string(50, 'u');
            ASSERT_EQ(context_add_uri(c, name.c_str(), uri.c_str()), QV_TRUE);
        }
    }
    ASSERT_EQ(c->size, 60);
    EXPECT_STREQ(c->virtual_host, "vhost.example");
    for (int i = 0; i < 60; i++) {
        EXPECT_EQ(c->contexts[i], items[static_cast<size_t>(i)]);
        ASSERT_EQ(c->contexts[i]->size, 25);
        EXPECT_EQ(std::string(c->contexts[i]->uris[24]), "/servlet/24" + std::string(50, 'u'));
    }
    context_free(&c);
}

TEST(QvContext, VirtualHostIsCopiedAndNullLeavesItAlone) {
    qv_context_t c;
    char host[] = "one.example";
    ASSERT_EQ(context_open(&c, host), QV_TRUE);
    // Changing the caller's buffer afterwards tells a stored copy from a stored pointer.
    host[0] = 'X';
    EXPECT_STREQ(c.virtual_host, "one.example");
    ASSERT_EQ(context_set_virtual(&c, nullptr), QV_TRUE);
    EXPECT_STREQ(c.virtual_host, "one.example");
    ASSERT_EQ(context_set_virtual(&c, "two.example"), QV_TRUE);
    EXPECT_STREQ(c.virtual_host, "two.example");
    context_close(&c);
}

TEST(QvContext, DumpWritesOneLinePerUri) {
    qv_context_t *c = nullptr;
    ASSERT_EQ(context_alloc(&c, nullptr), QV_TRUE);
    context_add_uri(c, "app", "*.jsp");
    context_add_uri(c, "app", "/servlet/*");
    context_add_base(c, "empty");
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(context_dump_uris(c, "app", f), QV_TRUE);
    EXPECT_EQ(context_dump_uris(c, "empty", f), QV_TRUE);
    EXPECT_EQ(context_dump_uris(c, "missing", f), QV_FALSE);
    // A stream needs repositioning between writing and reading; this also goes back to the first
    // line.
    rewind(f);
    char text[256] = {};
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(text, n), "/app/*.jsp\n/app//servlet/*\n");
    context_free(&c);
}

}  // namespace
