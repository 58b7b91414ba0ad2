// nshost's own normal form of a request path, which its `path=` checks and the plug-ins see.
#include "host/nshost_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table of paths through normalize_path and compares the result, or the refusal, with the
// expected one. Escapes are decoded once, so %252e becomes %2e and stays text, while dot segments
// resolve after decoding, even with a ;parameter. Refused are paths that climb above the root, NUL
// bytes, overlong UTF-8 forms and .. followed by an encoded slash or a backslash.
TEST(NshostPath, SpellingsResolveOrAreRefused) {
    struct Case {
        std::string in;
        const char *out;  // null: refused
    } cases[] = {
        {"/app/x", "/app/x"},
        {"/", "/"},
        {"*", "*"},
        {"/app/%2e%2E/admin", "/admin"},
        {"/app/.%2e/admin", "/admin"},
        {"/app/x/../../admin", "/admin"},
        {"/app/..;/admin", "/admin"},
        {"/app/.;p/x/.", "/app/x/"},
        {"/app/x/..", "/app/"},
        {"/app//../x", "/app/x"},
        {"/app/x;p=1/y", "/app/x;p=1/y"},
        {"/app/%252e%252e/x", "/app/%2e%2e/x"},
        {"/app/%c3%a9", "/app/\xc3\xa9"},
        {"/app/%zz%4", "/app/%zz%4"},
        {"/..", nullptr},
        {"/app/../../x", nullptr},
        {"/app/..%2fx", nullptr},
        {"/app/..%2Fx", nullptr},
        {"/app/..%5cx", nullptr},
        {"/app/..%252fx", nullptr},
        {"/app/..\\x", nullptr},
        {"/app/%00", nullptr},
        {"/app/%2500", nullptr},
        {std::string("/app/\0", 6), nullptr},
        {"/app/%c0%ae%c0%ae/x", nullptr},
        {"/app/%e0%80%ae/x", nullptr},
        {"/app/%f0%80%80%ae/x", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // One byte more than the input leaves room for the final NUL when nothing gets shorter.
        // The 'x' filler makes the check of out[n] prove that the function wrote it.
        std::string out(c.in.size() + 1, 'x');
        size_t n = 0;
        bool ok = nshost::normalize_path(c.in.data(), c.in.size(), out.data(), &n);
        EXPECT_EQ(ok, c.out != nullptr);
        if (ok && c.out) {
            EXPECT_EQ(std::string(out.data(), n), c.out);
            EXPECT_EQ(out[n], '\0');
        }
    }
}

}  // namespace
