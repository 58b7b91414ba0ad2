// Matching of configured patterns.
#include "core/qv_match.h"

#include <gtest/gtest.h>

namespace {
TEST(Wildchar, Match) {
    struct {
        const char *text, *pattern;
        int icase, expected;
    } cases[] = {
        {"/ab/c.jsp", "/ab/*.jsp", 0, 0},
        {"/ab", "/ab/*", 0, -1},
        {"/xy", "/ab*", 0, 1},
        {"/a", "/?", 0, 0},
        {"/AB/x", "/ab/*", 0, 1},
        {"/AB/x", "/ab/*", 1, 0},
        {"", "*", 0, 0},
        {"", "", 0, 0},
        {"a", "", 0, 1},
        {"abc", "a**c", 0, 0},
        {"abc", "a*d", 0, -1},
        {"/a/b/c", "/*/c", 0, 0},
        {"ab", "abc", 0, -1},
        {"abc", "ab", 0, 1},
        {"x", "?*", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(qv_wildchar_match(c.text, c.pattern, c.icase), c.expected)
            << c.text << " ~ " << c.pattern;
    }
    // Many stars over a long text stay fast: a text that ran out ends the search.
    std::string text(5000, 'a');
    EXPECT_EQ(qv_wildchar_match(text.c_str(), "*a*a*a*a*a*a*a*a*b", 0), -1);
}

}  // namespace
