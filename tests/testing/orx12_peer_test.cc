// The orx12 peer's request parser: whole requests, every cut of one, and bad marks.

#include "testing/orx12_peer.h"

#include <gtest/gtest.h>

using tarnel::peer::orx12_parse_request;
using tarnel::peer::orx12_put_string;
using tarnel::peer::Orx12Parse;
using tarnel::peer::Orx12Request;
using tarnel::peer::Orx12Text;

namespace {

// Builds a request as mark 1, the fixed run of strings, an attribute pair after mark 5, a header
// pair after mark 3, and mark 4 at the end. The end mark must stay the last byte: the second test
// overwrites it by position.
std::string sample_request() {
    std::string b(1, '\x01');
    for (int i = 0; i < tarnel::peer::kOrx12Strings; i++)
        orx12_put_string(&b, i == 0 ? Orx12Text("GET") : Orx12Text());
    b.push_back('\x05');
    orx12_put_string(&b, std::string("attr"));
    orx12_put_string(&b, std::string("v"));
    b.push_back('\x03');
    orx12_put_string(&b, std::string("Content-Length"));
    orx12_put_string(&b, std::string("4"));
    b.push_back('\x04');
    return b;
}

TEST(Orx12PeerParser, WholeRequestAndEveryCutOfIt) {
    const std::string b = sample_request();
    Orx12Request rq;
    size_t consumed = 0;
    std::string error;
    // The four extra bytes must stay unread, so consumed and raw stop at the end mark.
    ASSERT_EQ(orx12_parse_request(b + "body", &rq, &consumed, &error), Orx12Parse::kOk) << error;
    EXPECT_EQ(consumed, b.size());
    EXPECT_EQ(rq.raw, b);
    ASSERT_EQ(rq.strings.size(), 25u);
    EXPECT_EQ(rq.strings[0], "GET");
    EXPECT_EQ(rq.strings[1], std::nullopt);
    ASSERT_EQ(rq.attributes.size(), 1u);
    EXPECT_EQ(rq.attributes[0].first, "attr");
    EXPECT_EQ(rq.content_length(), 4u);
    // Cuts run from the empty string to one byte short of the whole. Each must come back
    // incomplete, not bad, so that a reader can add bytes and try again.
    for (size_t cut = 0; cut < b.size(); cut++)
        EXPECT_EQ(orx12_parse_request(b.substr(0, cut), &rq, &consumed, &error),
                  Orx12Parse::kIncomplete)
            << cut;
}

TEST(Orx12PeerParser, BadMarksAreRejected) {
    std::string error;
    Orx12Request rq;
    size_t consumed = 0;
    EXPECT_EQ(orx12_parse_request(std::string("\x02", 1), &rq, &consumed, &error),
              Orx12Parse::kBad);
    std::string b = sample_request();
    // Mark 7 stands where mark 4 ended the request, and the error gives it in decimal.
    b[b.size() - 1] = '\x07';
    EXPECT_EQ(orx12_parse_request(b, &rq, &consumed, &error), Orx12Parse::kBad);
    EXPECT_NE(error.find("unknown mark 7"), std::string::npos) << error;
}

}  // namespace
