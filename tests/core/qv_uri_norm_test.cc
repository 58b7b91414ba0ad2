// The request path's normal form: every spelling of a climb out of a directory either
// resolves inside the path it names or is refused.
#include "core/qv_uri_norm.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table of path spellings through qv_uri_normalize and checks the result code, the text,
// its length and the closing NUL. Rows with decode set give the raw path, whose escapes are
// decoded once; the others give a path that was decoded before. Each accepted result is then fed
// to qv_uri_is_normal, which has to agree with the normalizer.
struct Case {
    const char *in;
    bool decode;
    int result;
    const char *out;  // when accepted
};

// Parameters are dropped only from dot segments: "..;jsessionid=1" climbs like "..", while "x;p=1"
// stays whole. An empty segment counts as one, so in "/app//../x" the climb removes the empty
// segment and leaves "/app/x", not "/x". "%252f" is refused because one decoding leaves "%2f".
const Case kCases[] = {
    {"/app/x", true, QV_URI_NORM_OK, "/app/x"},
    {"/", true, QV_URI_NORM_OK, "/"},
    {"/app/../admin/secret.html", true, QV_URI_NORM_OK, "/admin/secret.html"},
    {"/app/%2e%2e/admin", true, QV_URI_NORM_OK, "/admin"},
    {"/app/%2E%2e/admin", true, QV_URI_NORM_OK, "/admin"},
    {"/app/.%2e/admin", true, QV_URI_NORM_OK, "/admin"},
    {"/app/x/../../admin", true, QV_URI_NORM_OK, "/admin"},
    {"/app/..;/admin", true, QV_URI_NORM_OK, "/admin"},
    {"/app/..;jsessionid=1/admin", true, QV_URI_NORM_OK, "/admin"},
    {"/app/.;x/y", true, QV_URI_NORM_OK, "/app/y"},
    {"/app/./x/.", true, QV_URI_NORM_OK, "/app/x/"},
    {"/app/x/..", true, QV_URI_NORM_OK, "/app/"},
    {"/app/..", true, QV_URI_NORM_OK, "/"},
    {"/app//../x", true, QV_URI_NORM_OK, "/app/x"},
    {"/app/...", true, QV_URI_NORM_OK, "/app/..."},
    {"/app/..x/.x/x..", true, QV_URI_NORM_OK, "/app/..x/.x/x.."},
    {"/app/x;p=1/y", true, QV_URI_NORM_OK, "/app/x;p=1/y"},
    {"/app/a%20b", true, QV_URI_NORM_OK, "/app/a b"},
    {"/app/%zz%4", true, QV_URI_NORM_OK, "/app/%zz%4"},
    // Decoded once only: a doubly encoded dot is a name, not a segment to resolve.
    {"/app/%252e%252e/admin", true, QV_URI_NORM_OK, "/app/%2e%2e/admin"},
    {"*", true, QV_URI_NORM_OK, "*"},
    {"/..", true, QV_URI_NORM_ABOVE_ROOT, nullptr},
    {"/app/../../admin", true, QV_URI_NORM_ABOVE_ROOT, nullptr},
    {"/app/..;/..;/admin", true, QV_URI_NORM_ABOVE_ROOT, nullptr},
    {"/app/%2e%2e/%2e%2e/x", true, QV_URI_NORM_ABOVE_ROOT, nullptr},
    {"/app/..%2fadmin", true, QV_URI_NORM_ENCODED_SLASH, nullptr},
    {"/app/..%2Fadmin", true, QV_URI_NORM_ENCODED_SLASH, nullptr},
    {"/app/..%5cadmin", true, QV_URI_NORM_ENCODED_SLASH, nullptr},
    {"/app/..%252fadmin", true, QV_URI_NORM_ENCODED_SLASH, nullptr},
    {"/app/..%255Cadmin", true, QV_URI_NORM_ENCODED_SLASH, nullptr},
    {"/app/..\\admin", true, QV_URI_NORM_BACKSLASH, nullptr},
    {"/app/%00.html", true, QV_URI_NORM_NUL, nullptr},
    {"/app/%2500.html", true, QV_URI_NORM_NUL, nullptr},
    {"/app/%c0%ae%c0%ae/admin", true, QV_URI_NORM_OVERLONG_UTF8, nullptr},
    {"/app/%C0%AF/admin", true, QV_URI_NORM_OVERLONG_UTF8, nullptr},
    {"/app/%e0%80%ae/admin", true, QV_URI_NORM_OVERLONG_UTF8, nullptr},
    {"/app/%f0%80%80%ae/admin", true, QV_URI_NORM_OVERLONG_UTF8, nullptr},
    {"/app/%c3%a9t%c3%a9", true, QV_URI_NORM_OK, "/app/\xc3\xa9t\xc3\xa9"},
    // As a web server hands the path over: decoded already, escapes left are literal text.
    {"/app/../admin", false, QV_URI_NORM_OK, "/admin"},
    {"/app/%2e%2e/admin", false, QV_URI_NORM_OK, "/app/%2e%2e/admin"},
    {"/app/%2f", false, QV_URI_NORM_ENCODED_SLASH, nullptr},
    {"/app/\xc0\xae", false, QV_URI_NORM_OVERLONG_UTF8, nullptr},
    {"/app/../..", false, QV_URI_NORM_ABOVE_ROOT, nullptr},
};

TEST(UriNorm, SpellingsResolveOrAreRefused) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.in) + (c.decode ? " (decoded here)" : " (decoded before)"));
        std::string in = c.in;
        // The result is never longer than the input, so one extra byte for the NUL is enough. The
        // 'x' filling makes a missing NUL show.
        std::string out(in.size() + 1, 'x');
        size_t n = 12345;
        int r = qv_uri_normalize(in.data(), in.size(), c.decode, out.data(), &n);
        EXPECT_EQ(r, c.result) << qv_uri_norm_reason(r);
        // Refused rows have a null out, and the text is compared only when the call really
        // accepted the path.
        if (c.result == QV_URI_NORM_OK && r == QV_URI_NORM_OK) {
            EXPECT_EQ(std::string(out.data(), n), c.out);
            EXPECT_EQ(out[n], '\0');
            // The result is its own normal form.
            EXPECT_TRUE(qv_uri_is_normal(out.c_str()));
        }
        if (!c.decode) {
            // Normal means accepted and unchanged: "/app/../admin" is accepted but becomes
            // "/admin", so it is not normal, while "/app/%2e%2e/admin" comes back as it was. The
            // && keeps a refused row's null out from being compared.
            EXPECT_EQ(qv_uri_is_normal(c.in), r == QV_URI_NORM_OK && in == c.out);
        }
    }
}

TEST(UriNorm, NulByteInTheInputIsRefused) {
    // This cannot be a row of kCases, where a C string would end at the NUL. Here sizeof in - 1
    // passes all 8 bytes, with the NUL at index 6.
    const char in[] = "/app/a\0b";
    char out[sizeof in];
    size_t n = 0;
    EXPECT_EQ(qv_uri_normalize(in, sizeof in - 1, 0, out, &n), QV_URI_NORM_NUL);
}

}  // namespace
