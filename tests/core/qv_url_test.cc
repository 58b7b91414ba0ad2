// Canonical URL encoding.
#include "core/qv_url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string enc(const std::string &in, int len) {
    // The '#' fill makes a missing terminator visible: c_str() would then run on into the '#'
    // characters. The 8 spare bytes keep the buffer non-empty even for len 0.
    std::string out(static_cast<size_t>(len) + 8, '#');
    if (!qv_canonenc(in.c_str(), out.data(), len)) {
        return "<fail>";
    }
    return out.c_str();
}

TEST(Canonenc, EscapesOutsideTheKeptSet) {
    struct {
        std::string in, out;
    } cases[] = {
        {"/a b", "/a%20b"},
        {"/\xfc", "/%FC"},
        {"/AZaz09/~$-_.+!*'(),;:@&=", "/AZaz09/~$-_.+!*'(),;:@&="},
        {"/%2e?x#y\"<>\\", "/%252e%3Fx%23y%22%3C%3E%5C"},
        {"", ""},
        {"\x01\x7f", "%01%7F"},
    };
    for (const auto &c : cases) {
        // An escape turns one byte into three, so three times the input plus the NUL fits the
        // worst case: "/a b" gets 13 bytes and uses 7.
        EXPECT_EQ(enc(c.in, static_cast<int>(c.in.size() * 3 + 1)), c.out) << c.in;
    }
}

// Every byte on its own: letters, digits, '/' and the marks are kept, all others escaped.
TEST(Canonenc, EachByteIsKeptOrEscaped) {
    const std::string kept_marks = "/~$-_.+!*'(),;:@&=";
    for (int b = 1; b < 256; b++) {
        const char c = static_cast<char>(b);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || kept_marks.find(c) != std::string::npos;
        char hex[4];
        qv_c2hex(b, hex);
        EXPECT_EQ(enc(std::string(1, c), 4), kept ? std::string(1, c) : std::string(hex, 3)) << b;
    }
}

TEST(Canonenc, FailsWhenTheResultDoesNotFit) {
    EXPECT_EQ(enc("/abc", 4), "<fail>");  // no room for the NUL
    EXPECT_EQ(enc("/abc", 5), "/abc");
    EXPECT_EQ(enc("/ ", 3), "<fail>");  // the escape itself does not fit
    EXPECT_EQ(enc("/ ", 4), "<fail>");  // the escape fits, the NUL does not
    EXPECT_EQ(enc("/ ", 5), "/%20");
    EXPECT_EQ(enc("", 0), "<fail>");
    char out[4] = "zzz";
    EXPECT_FALSE(qv_canonenc(nullptr, out, 4));
    EXPECT_FALSE(qv_canonenc("a", nullptr, 4));
}

TEST(C2hex, ThreeCharacters) {
    // The 'x' must survive, which shows that qv_c2hex writes three characters and no NUL.
    char out[4] = {0, 0, 0, 'x'};
    qv_c2hex(0xab, out);
    EXPECT_EQ(std::string(out, 4), "%ABx");
    qv_c2hex(-4, out);  // a signed char's byte
    EXPECT_EQ(std::string(out, 3), "%FC");
}

}  // namespace
