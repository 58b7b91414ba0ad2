/*
 * Checks the MD5 code against known digests and against itself. The one-call form, which takes one
 * or two C strings and writes upper-case hex, is compared with the published suite and with split
 * inputs. The incremental form is checked by feeding the same data whole and in slices, where both
 * runs must give the same 16 raw bytes.
 */
#include "orx14/qv_md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// The buffer holds 32 hex digits and the terminator. The call must also return the buffer it was
// given, so that it can be used inside an expression.
std::string md5_hex(const std::string &a, const char *b = nullptr) {
    char out[33];
    EXPECT_EQ(qv_md5(a.c_str(), b, out), out);
    return out;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The test suite of RFC 1321, appendix A.5.
struct RfcCase {
    const char *text;
    const char *digest;
};
const RfcCase kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(QvMd5, RfcTestSuiteInUpperCaseHex) {
    for (const auto &c : kRfcSuite) {
        EXPECT_EQ(md5_hex(c.text), upper(c.digest)) << "text: \"" << c.text << "\"";
    }
}

TEST(QvMd5, SecondTextIsDigestedAfterTheFirst) {
    // Split every suite string at every position: the two-text digest must equal the
    // digest of the whole (this is how the seed and the secret key are combined).
    for (const auto &c : kRfcSuite) {
        std::string whole = c.text;
        // The cut runs from 0 up to and including the size, so either text may be empty: "abc" is
        // tried as ""+"abc", "a"+"bc", "ab"+"c" and "abc"+"".
        for (size_t cut = 0; cut <= whole.size(); cut++) {
            std::string tail = whole.substr(cut);
            ASSERT_EQ(md5_hex(whole.substr(0, cut), tail.c_str()), upper(c.digest))
                << "cut at " << cut << " of \"" << whole << "\"";
        }
    }
    EXPECT_EQ(md5_hex("abc", nullptr), upper("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(QvMd5, IncrementalUpdatesAcrossBlockBoundaries) {
    // Lengths around the 55/56/64-byte padding edges, fed in uneven slices.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        // Padding adds at least 9 bytes: 55 + 9 fills one 64-byte block, while 56 spills into a
        // second; 119 and 120 are the same edge one block later.
        std::string data;
        for (size_t i = 0; i < len; i++)
            data.push_back(static_cast<char>('!' + (i * 7) % 90));
        unsigned char one[16], many[16];
        qv_md5_ctx_t ctx;
        qv_MD5Init(&ctx);
        qv_MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data()), data.size());
        qv_MD5Final(one, &ctx);

        // The context is reused after a Final, so it has to be initialised again.
        qv_MD5Init(&ctx);
        size_t pos = 0, step = 1;
        while (pos < data.size()) {
            size_t n = std::min(step, data.size() - pos);
            qv_MD5Update(&ctx, reinterpret_cast<const unsigned char *>(data.data() + pos), n);
            pos += n;
            // Gives slices of 1, 4, 13, 40, 50, 9 and so on, between 1 and 71 bytes. The fifth one
            // takes the position from 58 to 108, across the first block edge.
            step = step * 3 % 71 + 1;
        }
        qv_MD5Final(many, &ctx);
        ASSERT_EQ(std::string(reinterpret_cast<char *>(one), 16),
                  std::string(reinterpret_cast<char *>(many), 16))
            << "length " << len;
    }
}

TEST(QvMd5, MillionAs) {
    // A million bytes are exactly 15625 blocks, so the padding takes a block of its own.
    std::string a(1000000, 'a');
    EXPECT_EQ(md5_hex(a), "7707D6AE4E027C70EEA2A935C2296F21");
}

}  // namespace
