// The peer's parsers refuse malformed packets with a reason instead of guessing.
#include "testing/orx13_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tarnel::peer;

// Encodes a request from its type byte through an empty header list: five null strings, port 80, a
// zero byte and a header count of 0. It leaves out the 0xff that ends the attributes, so each case
// decides what follows.
std::string head(int method = 2) {
    std::string p;
    put_byte(&p, 2);
    put_byte(&p, static_cast<uint8_t>(method));
    for (int i = 0; i < 5; i++) {
        put_string(&p, std::nullopt);
    }
    put_int(&p, 80);
    put_byte(&p, 0);
    put_int(&p, 0);  // no headers
    return p;
}

TEST(Orx13Wire, ForwardRequestRejections) {
    // reason need only occur within the error text. In the string cases, a length of 2 with just
    // "q" behind it is truncated, while length 1 with "qX" has X where the terminating zero
    // belongs.
    struct {
        std::string payload;
        const char *reason;
    } cases[] = {
        {"", "truncated byte"},
        {std::string(1, '\x04'), "is not a forward request"},
        {head(99) + "\xff", "unknown method code 99"},
        {head(255) + "\xff", "without a stored method"},
        {head(), "attributes not ended"},
        {head() + "\xff\x01", "bytes after the end"},
        {head() + "\x0e", "unknown attribute code 14"},
        {head() + "\x05" + std::string("\x00\x02q", 3), "truncated string"},
        {head() + "\x05" + std::string("\x00\x01qX", 4), "without terminator"},
        {head() + "\x0b\x01", "truncated int"},
    };
    for (const auto &c : cases) {
        ForwardRequest r;
        std::string error;
        EXPECT_FALSE(parse_forward_request(c.payload, &r, &error)) << c.reason;
        EXPECT_NE(std::string::npos, error.find(c.reason)) << c.reason << ": " << error;
    }
    ForwardRequest r;
    std::string error;
    // Method code 255 says that the name comes in attribute 0x0d. The explicit size of 8 covers
    // two length bytes, five letters and the zero, which a plain C string would lose.
    std::string ok = head(255) + "\x0d" + std::string("\x00\x05PATCH\x00", 8) + "\xff";
    ASSERT_TRUE(parse_forward_request(ok, &r, &error)) << error;
    EXPECT_EQ("PATCH", r.method);
}

TEST(Orx13Wire, BodyPackets) {
    BodyPacket b;
    std::string error;
    EXPECT_TRUE(parse_body_packet("", &b, &error));
    // payload_length separates an empty packet (0) from one that carries a zero length (2), though
    // data is empty for both.
    EXPECT_EQ(0u, b.payload_length);
    EXPECT_TRUE(parse_body_packet(std::string("\x00\x00", 2), &b, &error));
    EXPECT_EQ(2u, b.payload_length);
    EXPECT_EQ("", b.data);
    // The literal is split because a, b and c are hex digits and would be read as part of the \x03
    // escape.
    EXPECT_TRUE(parse_body_packet(std::string("\x00\x03"
                                              "abc",
                                              5),
                                  &b, &error));
    EXPECT_EQ("abc", b.data);
    // Four bytes are declared but three follow; the last case is too short even for the length.
    EXPECT_FALSE(parse_body_packet(std::string("\x00\x04"
                                               "abc",
                                               5),
                                   &b, &error));
    EXPECT_FALSE(parse_body_packet("\x01", &b, &error));
}

}  // namespace
