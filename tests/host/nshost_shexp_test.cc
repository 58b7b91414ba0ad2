// Shell expressions as the server's shexp_cmp and its directive "path" filters use them.
#include "host/nshost_shexp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nshost::shexp_compare;

// A result of 0 means the string matches and 1 means it does not. In a~b, the right side takes
// matches away from the left: "/a/b.gif" matches * but also *.gif, so the result is 1.
TEST(NshostShexp, MatchesTheTable) {
    struct {
        const char *str, *exp;
        int want;
    } cases[] = {
        {"/status", "/status*", 0},
        {"/status/x?y", "/status*", 0},
        {"/stat", "/status*", 1},
        {"/a/b.css", "*.css", 0},
        {"/a/b.cs", "*.css", 1},
        {"abc", "a?c", 0},
        {"ac", "a?c", 1},
        {"/x7", "/x[0-9]", 0},
        {"/xa", "/x[0-9]", 1},
        {"/xa", "/x[^0-9]", 0},
        {"/x5", "/x[!0-9]", 1},
        {"/x]", "/x[]]", 0},
        {"/x-", "/x[a\\-]", 0},
        {"/app/1", "/(app|web)/*", 0},
        {"/web/", "/(app|web)/*", 0},
        {"/api/1", "/(app|web)/*", 1},
        {"/ab/c", "/(a(b|c)|d)/c", 0},
        {"/d/c", "/(a(b|c)|d)/c", 0},
        {"/ad/c", "/(a(b|c)|d)/c", 1},
        {"/x.gif", "/(*.gif|*.png)", 0},
        {"/a/b.gif", "*~*.gif", 1},
        {"/a/b.png", "*~*.gif", 0},
        {"a*b", "a\\*b", 0},
        {"axb", "a\\*b", 1},
        {"", "*", 0},
        {"x", "", 1},
        {"/Status", "/status*", 1},  // case matters
    };
    for (const auto &tc : cases)
        EXPECT_EQ(shexp_compare(tc.str, tc.exp), tc.want) << tc.str << " ~ " << tc.exp;
}

// The -1 must win over a plain mismatch. "/x(" already fails against "a" at its first character,
// yet -1 is expected, so a bad expression may not pass as one that merely did not match.
TEST(NshostShexp, MalformedExpressionsAreRefused) {
    for (const char *bad : {"(a|b", "[abc", "a)b", "/x(", "*~(y"})
        EXPECT_EQ(shexp_compare("a", bad), -1) << bad;
    EXPECT_EQ(shexp_compare(nullptr, "*"), -1);
}

// Each star can end at any of 16000 positions, so trying the combinations of several stars would
// never finish. The missing final b forces the worst case.
TEST(NshostShexp, BacktrackingIsBounded) {
    // A long client URI against a pattern of many stars ends quickly either way.
    std::string uri(16000, 'a');
    EXPECT_EQ(shexp_compare(uri.c_str(), "*a*a*a*a*a*b"), 1);
    EXPECT_EQ(shexp_compare((uri + "b").c_str(), "*a*a*a*a*a*b"), 0);
}

}  // namespace
