// Forward-request marshalling (byte fixtures, round trip through the peer's parser) and
// reply decoding per message type with the service record's callbacks.
#include "orx/qv_orx_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_pool.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx13.h"
#include "testing/fake_client.h"
#include "testing/orx13_wire.h"
#include "tests/support/capturing_logger.h"

namespace {

using tarnel::peer::ForwardRequest;
using tarnel::peer::HeaderList;
using tarnel::peer::Text;

using tarnel::testlog::CapturingLogger;

// A message buffer over its own storage.
struct Buffer {
    // The constructor hands this vector's memory to msg, and payload() reads it back from here, so
    // the vector must not be resized once the buffer is built.
    std::vector<unsigned char> store;
    qv_msg_buf_t msg{};
    explicit Buffer(size_t size = 8192) : store(size) {
        qv_b_set_buffer(&msg, store.data(), static_cast<int>(size));
        qv_b_reset(&msg);
    }
    // The built payload, behind the 4 header bytes.
    std::string payload() const {
        // msg.length counts the 4 header bytes too, so both the start and the size skip them. The
        // length must be at least 4, because the unsigned subtraction would wrap; at exactly 4 the
        // payload is the empty string.
        return std::string(reinterpret_cast<const char *>(store.data()) + 4,
                           static_cast<size_t>(msg.length) - 4);
    }
    // Puts a payload where the receive path leaves it: at index 0, read position 0.
    void received(const std::string &payload) {
        std::fill(store.begin(), store.end(), 0xEE);  // stale bytes must never be read
        std::memcpy(store.data(), payload.data(), payload.size());
        // A received message has no header bytes in its length, unlike a built one. A type byte, a
        // two-byte size and 9 data bytes therefore give a length of 12.
        msg.length = static_cast<int32_t>(payload.size());
        msg.read_pos = 0;
    }
};

std::string bytes(std::initializer_list<int> list) {
    // A std::string can hold zero bytes, so these fixtures can contain terminators and null
    // markers and must be joined and compared as strings, not as C text.
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

std::string wire_string(const std::string &t) {
    // Two length bytes, high byte first, then the text and a zero byte that the length does not
    // count: "h" becomes 0, 1, 'h', 0.
    return bytes({static_cast<int>(t.size() >> 8), static_cast<int>(t.size() & 0xFF)}) + t +
           std::string(1, '\0');
}

// ---------------------------------------------------------------- code tables

TEST(OrxCodes, MethodCodesAreExactAndCaseSensitive) {
    // The known names run from 1 to 27 in table order. The last five rows are near misses: wrong
    // case, an unlisted method, one letter too many, one too few, and the empty name, which must
    // not match by prefix.
    struct {
        const char *method;
        int code;
    } cases[] = {{"OPTIONS", 1},
                 {"GET", 2},
                 {"HEAD", 3},
                 {"POST", 4},
                 {"PUT", 5},
                 {"DELETE", 6},
                 {"TRACE", 7},
                 {"PROPFIND", 8},
                 {"PROPPATCH", 9},
                 {"MKCOL", 10},
                 {"COPY", 11},
                 {"MOVE", 12},
                 {"LOCK", 13},
                 {"UNLOCK", 14},
                 {"ACL", 15},
                 {"REPORT", 16},
                 {"VERSION-CONTROL", 17},
                 {"CHECKIN", 18},
                 {"CHECKOUT", 19},
                 {"UNCHECKOUT", 20},
                 {"SEARCH", 21},
                 {"MKWORKSPACE", 22},
                 {"UPDATE", 23},
                 {"LABEL", 24},
                 {"MERGE", 25},
                 {"BASELINE-CONTROL", 26},
                 {"MKACTIVITY", 27},
                 {"get", -1},
                 {"PATCH", -1},
                 {"GETS", -1},
                 {"GE", -1},
                 {"", -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.code, sc_for_req_method(c.method, std::strlen(c.method))) << c.method;
    }
    // Only the given length counts, not what follows it.
    EXPECT_EQ(2, sc_for_req_method("GETX", 3));
    // A null name is accepted as long as its length is 0, and it reads as unknown.
    EXPECT_EQ(-1, sc_for_req_method(nullptr, 0));
}

TEST(OrxCodes, RequestHeaderCodesIgnoreCaseAndLength) {
    struct {
        const char *name;
        int code;
    } cases[] = {{"accept", 0xA001},
                 {"Accept-Charset", 0xA002},
                 {"ACCEPT-ENCODING", 0xA003},
                 {"Accept-Language", 0xA004},
                 {"Authorization", 0xA005},
                 {"Connection", 0xA006},
                 {"Content-Type", 0xA007},
                 {"Content-Length", 0xA008},
                 {"Cookie", 0xA009},
                 {"cookie2", 0xA00A},
                 {"Host", 0xA00B},
                 {"Pragma", 0xA00C},
                 {"Referer", 0xA00D},
                 {"User-Agent", 0xA00E},
                 {"USER-AGENT", 0xA00E},
                 {"hOST", 0xA00B},
                 {"Xonnection", -1},
                 {"@ccept", -1},
                 {"TE", -1},
                 {"X-Forwarded-For", -1},
                 {"Accept-Languages", -1},
                 {"Hos", -1},
                 {"Content-Lengthx", -1},
                 {"", -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.code, sc_for_req_header(c.name)) << c.name;
    }
    EXPECT_EQ(-1, sc_for_req_header(nullptr));
}

TEST(OrxCodes, ResponseHeaderNamesByLowByte) {
    // Replies have their own numbering, so the same code means different names in the two
    // directions: 0xA001 is Content-Type here but Accept in a request.
    EXPECT_STREQ("Content-Type", long_res_header_for_sc(0xA001));
    EXPECT_STREQ("Set-Cookie", long_res_header_for_sc(0xA007));
    EXPECT_STREQ("WWW-Authenticate", long_res_header_for_sc(0xA00B));
    // The two values just outside the table, low bytes 0 and 12, must give null and not read past
    // either end.
    EXPECT_EQ(nullptr, long_res_header_for_sc(0xA000));
    EXPECT_EQ(nullptr, long_res_header_for_sc(0xA00C));
}

// ---------------------------------------------------------------- marshalling

using Request = tarnel::peer::FakeClient;

TEST(OrxMarshal, GetRequestBytes) {
    CapturingLogger log(QV_LOG_DEBUG_LEVEL);
    Request r;
    r.s()->method = "GET";
    r.s()->protocol = "HTTP/1.1";
    r.s()->request_uri = "/a";
    r.s()->remote_addr = "1.2.3.4";
    r.s()->server_name = "h";
    r.s()->server_port = 8080;
    r.set_headers({{"Host", "h"}, {"X-A", "b"}});
    r.s()->secret = "s";
    Buffer b;
    ASSERT_EQ(QV_TRUE, orx_marshal_into_msgb(&b.msg, r.s(), log.get()));

    // The second 2 is the code of GET. The unset remote host goes out as 0xFF 0xFF, the mark of a
    // null string, and port 8080 is 0x1F90, high byte first. The 0 after it is the SSL flag, and
    // 0, 2 is the header count. Host shrinks to its code 0xA00B, while X-A has none and is written
    // out as a string.
    std::string want = bytes({2, 2}) + wire_string("HTTP/1.1") + wire_string("/a") +
                       wire_string("1.2.3.4") + bytes({0xFF, 0xFF}) + wire_string("h") +
                       bytes({0x1F, 0x90, 0, 0, 2}) + bytes({0xA0, 0x0B}) + wire_string("h") +
                       wire_string("X-A") + wire_string("b") +
                       // no remote user, query string or SSL data: only the secret, then 255
                       bytes({12}) + wire_string("s") + bytes({0xFF});
    EXPECT_EQ(want, b.payload());
    EXPECT_TRUE(log.contains("orx marshaling done"));
}

TEST(OrxMarshal, RequestIdTravelsAsOneHeader) {
    // The id is appended after the client's headers unless one of that name is already there in
    // whatever case, so the last row must not end up with two. The peer gives names sent as codes
    // in lower case, hence "host", while names sent as text keep their spelling.
    struct Case {
        const char *name;
        HeaderList headers;
        const char *id;
        HeaderList expected;  // names as the peer reads them
    } cases[] = {
        {"no id", {{"Host", "h"}}, nullptr, {{"host", "h"}}},
        {"added", {{"Host", "h"}}, "r-1", {{"host", "h"}, {"X-Request-Id", "r-1"}}},
        {"no headers", {}, "r-2", {{"X-Request-Id", "r-2"}}},
        {"the client's",
         {{"x-request-ID", "r-3"}, {"Host", "h"}},
         "r-3",
         {{"x-request-ID", "r-3"}, {"host", "h"}}},
    };
    for (const auto &c : cases) {
        // A fresh record for each row keeps an id or header list from leaking into the next one.
        Request r;
        r.s()->method = "GET";
        r.set_headers(c.headers);
        r.s()->request_id = c.id;
        Buffer b;
        ASSERT_EQ(QV_TRUE, orx_marshal_into_msgb(&b.msg, r.s(), nullptr)) << c.name;
        ForwardRequest fr;
        std::string err;
        ASSERT_TRUE(tarnel::peer::parse_forward_request(b.payload(), &fr, &err)) << err;
        HeaderList got;
        // The placeholder text keeps a null string apart from an empty one, which would otherwise
        // compare equal.
        for (const auto &h : fr.headers)
            got.emplace_back(h.name.value_or("<null>"), h.value.value_or("<null>"));
        EXPECT_EQ(c.expected, got) << c.name;
    }
}

TEST(OrxMarshal, ShutdownPacket) {
    Buffer b;
    b.msg.length = 40;  // whatever was built before is dropped
    ASSERT_EQ(QV_TRUE, orx13_marshal_shutdown_into_msgb(&b.msg, nullptr));
    // Marshalling leaves the 4 header bytes to be filled in, and this step writes them: the magic
    // 0x12 0x34 and the payload length 0, 1. The check below therefore reads the storage from its
    // start instead of using payload(), which skips the header.
    qv_b_end(&b.msg, ORX13_MAGIC_OUT);
    EXPECT_EQ(bytes({0x12, 0x34, 0, 1, 7}), std::string(reinterpret_cast<char *>(b.store.data()),
                                                        static_cast<size_t>(b.msg.length)));
}

TEST(OrxMarshal, StoredMethodTravelsAsAttribute13) {
    // A method missing from the table is sent with code 255, and its name follows as an attribute.
    // The lookup minds case, so "get" takes this route although "GET" has code 2.
    struct {
        const char *method;
        int code;
        bool stored;
    } cases[] = {{"GET", 2, false}, {"get", 255, true}, {"PATCH", 255, true}};
    for (const auto &c : cases) {
        CapturingLogger log(QV_LOG_DEBUG_LEVEL);
        Request r;
        r.s()->method = c.method;
        Buffer b;
        ASSERT_EQ(QV_TRUE, orx_marshal_into_msgb(&b.msg, r.s(), log.get()));
        ForwardRequest fr;
        std::string err;
        ASSERT_TRUE(tarnel::peer::parse_forward_request(b.payload(), &fr, &err)) << err;
        EXPECT_EQ(c.code, fr.method_code) << c.method;
        EXPECT_EQ(c.method, fr.method);
        EXPECT_EQ(c.stored, fr.stored_method.has_value()) << c.method;
        // The debug line must appear exactly when the name is stored, so a known method must not
        // log it either.
        EXPECT_EQ(c.stored, log.contains(std::string("unknown method ") + c.method)) << c.method;
    }
}

TEST(OrxMarshal, AttributesInOrderAndKeySizeRule) {
    Request r;
    r.s()->method = "FETCH";
    r.s()->secret = "sec";
    r.s()->remote_user = "u";
    r.s()->auth_type = "Basic";
    r.s()->query_string = "a=1";
    r.s()->route = "r1";
    r.s()->ssl_cert = "-----CERT-----";
    r.s()->ssl_cert_len = 14;
    r.s()->ssl_cipher = "AES";
    r.s()->ssl_session = "sess";
    // Zero is a real key size and has to be sent; only a negative value stands for unknown, as the
    // second half of the test shows.
    r.s()->ssl_key_bits = 0;
    r.set_attributes({{"n1", "v1"}, {"n2", "v2"}});
    Buffer b;
    ASSERT_EQ(QV_TRUE, orx_marshal_into_msgb(&b.msg, r.s(), nullptr));
    ForwardRequest fr;
    std::string err;
    ASSERT_TRUE(tarnel::peer::parse_forward_request(b.payload(), &fr, &err)) << err;
    // Attributes go out in a fixed order that is not numeric: the secret, 12, comes first, and the
    // stored method, 13, comes before the named attributes. FETCH is not in the method table,
    // which is why 13 is present. Code 10 appears once for each named attribute, and 255 closes
    // the list.
    EXPECT_EQ((std::vector<int>{12, 3, 4, 5, 6, 7, 8, 9, 11, 13, 10, 10, 255}), fr.attribute_codes);
    EXPECT_EQ(0, fr.ssl_key_bits.value_or(-1));
    EXPECT_EQ("-----CERT-----", fr.ssl_cert.value_or(""));

    // Unknown key size and an empty certificate length send neither attribute.
    r.s()->ssl_key_bits = -1;
    r.s()->ssl_cert_len = 0;
    Buffer b2;
    ASSERT_EQ(QV_TRUE, orx_marshal_into_msgb(&b2.msg, r.s(), nullptr));
    // fr still holds the first result here, so the comparison below also depends on the parser
    // replacing the old codes and not adding to them.
    ASSERT_TRUE(tarnel::peer::parse_forward_request(b2.payload(), &fr, &err)) << err;
    // Against the first list, exactly 7 and 11 are gone: the certificate and the key size. The
    // certificate pointer is still set, so it is the zero length that leaves it out.
    EXPECT_EQ((std::vector<int>{12, 3, 4, 5, 6, 8, 9, 13, 10, 10, 255}), fr.attribute_codes);
}

TEST(OrxMarshal, FailsWhenThePacketIsFull) {
    // Each row runs out of room at another step: 16 bytes cannot hold the fixed fields at the
    // start, while the two 9000-byte texts outgrow a packet of 8192 in the value or in the name.
    // The message tells which append failed.
    struct {
        size_t capacity;
        HeaderList headers;
        const char *error;
    } cases[] = {
        {16, {}, "failed appending the message begining"},
        {8192, {{"X-Big", std::string(9000, 'x')}}, "failed appending the header value"},
        {8192, {{std::string(9000, 'n'), "v"}}, "failed appending the header name"},
    };
    for (const auto &c : cases) {
        CapturingLogger log{QV_LOG_TRACE_LEVEL};
        Request r;
        r.s()->method = "GET";
        r.s()->request_uri = "/";
        r.set_headers(c.headers);
        Buffer b(c.capacity);
        EXPECT_EQ(QV_FALSE, orx_marshal_into_msgb(&b.msg, r.s(), log.get())) << c.error;
        // The result is the same for every row, so the log text is what proves that the intended
        // step failed.
        EXPECT_TRUE(log.contains(c.error)) << c.error;
    }
    // The end byte itself can be the one that does not fit.
    Request r;
    r.s()->method = "GET";
    Buffer probe;
    // A first run into a roomy buffer measures the finished packet, header bytes included.
    ASSERT_EQ(QV_TRUE, orx_marshal_into_msgb(&probe.msg, r.s(), nullptr));
    CapturingLogger log{QV_LOG_TRACE_LEVEL};
    // With one byte less, everything fits except the closing 255, so this reaches the last append
    // without fixing the packet size in the test.
    Buffer tight(static_cast<size_t>(probe.msg.length) - 1);
    EXPECT_EQ(QV_FALSE, orx_marshal_into_msgb(&tight.msg, r.s(), log.get()));
    EXPECT_TRUE(log.contains("failed appending the message end"));
}

// Records that cannot be encoded faithfully are refused, not sent garbled.
TEST(OrxMarshal, RefusesRecordsItCannotEncode) {
    // The first two rows claim entries while the arrays are left unset. The third has valid
    // arrays, but its count of 65536 does not fit the two-byte field and would be sent as 0.
    struct {
        uint32_t header_count;
        bool header_arrays;
        uint32_t attribute_count;
        const char *error;
    } cases[] = {
        {2, false, 0, "NULL parameters"},
        {0, false, 1, "NULL parameters"},
        {0x10000, true, 0, "failed appending the message begining"},  // the count would wrap
    };
    for (const auto &c : cases) {
        CapturingLogger log{QV_LOG_TRACE_LEVEL};
        Request r;
        r.s()->method = "GET";
        // Filling the arrays with real strings makes sure that the third row is refused for its
        // count and not for a null entry.
        std::vector<char *> many(c.header_count, const_cast<char *>("x"));
        if (c.header_arrays) {
            r.s()->header_names = many.data();
            r.s()->header_values = many.data();
        }
        // The counts are set by hand because they have to disagree with the arrays or exceed the
        // field, which a matching header list would not give.
        r.s()->header_count = c.header_count;
        r.s()->attribute_count = c.attribute_count;
        Buffer b(65536);
        EXPECT_EQ(QV_FALSE, orx_marshal_into_msgb(&b.msg, r.s(), log.get())) << c.error;
        // 65536 headers of 8 bytes each would overflow this buffer as well, but that would be
        // logged as a failed header name. The expected text shows that the count is refused before
        // a header is written.
        EXPECT_TRUE(log.contains(c.error)) << c.error;
    }
}

// Random service records survive marshalling and the peer's parsing unchanged.
TEST(OrxMarshal, RoundTripThroughThePeerParser) {
    // The seed is fixed, so a failing iteration comes up again on the next run.
    std::mt19937 rng(20261220);
    // Gives 0 to n - 1. A plain remainder is used because the generator's sequence is laid down by
    // the standard, while the results of the library's distributions may differ between
    // implementations.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&](int max) {
        std::string t;
        // The length runs from 0 to max, so empty strings come up too and must stay distinct from
        // null ones.
        int n = pick(max + 1);
        for (int i = 0; i < n; i++) {
            t.push_back(static_cast<char>(1 + pick(255)));  // any byte but NUL
        }
        return t;
    };
    // Five of these have a code and are spelled in mixed case; TE and X-Forwarded-For have none
    // and must travel as text.
    const char *known[] = {"Accept",     "content-type", "COOKIE",         "Host",
                           "User-Agent", "TE",           "X-Forwarded-For"};
    for (int iter = 0; iter < 400; iter++) {
        Request r;
        auto maybe = [&](int max) -> const char * {
            // About one field in three is null. The others are handed to the record to keep, since
            // it holds bare pointers and the generated string is a temporary.
            return pick(3) == 0 ? nullptr : r.keep(text(max));
        };
        std::string method = text(10);
        method.insert(0, 1, 'X');  // never one of the table's names
        if (pick(2)) {
            // Entry 0 of the table is skipped, because method codes start at 1.
            method = orx_request_methods[1 + pick(ORX_METHOD_COUNT)];
        }
        // The record points into the local string, so method must stay alive and unchanged until
        // the comparisons are done.
        r.s()->method = method.c_str();
        r.s()->protocol = maybe(10);
        r.s()->request_uri = maybe(100);
        r.s()->remote_addr = maybe(15);
        r.s()->remote_host = maybe(30);
        r.s()->server_name = maybe(30);
        r.s()->server_port = static_cast<uint32_t>(pick(65536));
        r.s()->is_ssl = pick(2);
        r.s()->remote_user = maybe(20);
        r.s()->auth_type = maybe(10);
        r.s()->query_string = maybe(100);
        r.s()->route = maybe(10);
        r.s()->secret = maybe(10);
        r.s()->ssl_cipher = maybe(20);
        r.s()->ssl_session = maybe(40);
        // Half of the records have no key size. As -1 is also the fallback when the result is
        // read, a missing attribute compares equal to it below.
        r.s()->ssl_key_bits = pick(2) ? -1 : pick(65536);
        const char *cert = maybe(200);
        r.s()->ssl_cert = cert;
        // An empty certificate gets length 0, the same as none at all, so it is not sent. The
        // comparison further down expects null in both cases.
        r.s()->ssl_cert_len = cert ? static_cast<uint32_t>(std::strlen(cert)) : 0;
        HeaderList headers, attrs;
        for (int i = pick(12); i > 0; i--) {
            // A generated name starts with "X-", so it cannot collide with a coded header; the
            // other half of the names come from the list above.
            headers.emplace_back(pick(2) ? known[pick(7)] : "X-" + text(20), text(50));
        }
        for (int i = pick(4); i > 0; i--) {
            attrs.emplace_back(text(10), text(20));
        }
        r.set_headers(headers);
        r.set_attributes(attrs);

        Buffer b(65536);
        ASSERT_EQ(QV_TRUE, orx_marshal_into_msgb(&b.msg, r.s(), nullptr));
        ForwardRequest fr;
        std::string err;
        ASSERT_TRUE(tarnel::peer::parse_forward_request(b.payload(), &fr, &err)) << err;

        auto same = [](const char *want, const Text &got) {
            // A null field must arrive as absent and an empty one as present but empty, so the two
            // cases are checked separately.
            return want ? got && *got == want : !got;
        };
        EXPECT_EQ(method, fr.method);
        EXPECT_TRUE(same(r.s()->protocol, fr.protocol));
        EXPECT_TRUE(same(r.s()->request_uri, fr.request_uri));
        EXPECT_TRUE(same(r.s()->remote_addr, fr.remote_addr));
        EXPECT_TRUE(same(r.s()->remote_host, fr.remote_host));
        EXPECT_TRUE(same(r.s()->server_name, fr.server_name));
        EXPECT_EQ(r.s()->server_port, fr.server_port);
        EXPECT_EQ(r.s()->is_ssl, fr.is_ssl);
        EXPECT_TRUE(same(r.s()->remote_user, fr.remote_user));
        EXPECT_TRUE(same(r.s()->auth_type, fr.auth_type));
        EXPECT_TRUE(same(r.s()->query_string, fr.query_string));
        EXPECT_TRUE(same(r.s()->route, fr.route));
        EXPECT_TRUE(same(r.s()->secret, fr.secret));
        EXPECT_TRUE(same(r.s()->ssl_cipher, fr.ssl_cipher));
        EXPECT_TRUE(same(r.s()->ssl_session, fr.ssl_session));
        EXPECT_TRUE(same(r.s()->ssl_cert_len ? r.s()->ssl_cert : nullptr, fr.ssl_cert));
        EXPECT_EQ(r.s()->ssl_key_bits, fr.ssl_key_bits.value_or(-1));
        ASSERT_EQ(headers.size(), fr.headers.size());
        for (size_t i = 0; i < headers.size(); i++) {
            // The expected code is worked out from the original name, and it decides which
            // spelling must come back.
            int code = sc_for_req_header(headers[i].first.c_str());
            EXPECT_EQ(code, fr.headers[i].code);
            if (code < 0) {
                EXPECT_EQ(headers[i].first, fr.headers[i].name.value_or(""));
            } else {
                // A coded header loses the client's spelling, so the name is compared with the
                // table entry chosen by the low byte: 0xA00B gives entry 11.
                EXPECT_EQ(orx_request_headers[code & 0xFF], fr.headers[i].name.value_or(""));
            }
            EXPECT_EQ(headers[i].second, fr.headers[i].value.value_or("<null>"));
        }
        ASSERT_EQ(attrs.size(), fr.attributes.size());
        for (size_t i = 0; i < attrs.size(); i++) {
            EXPECT_EQ(attrs[i].first, fr.attributes[i].first.value_or("<null>"));
            EXPECT_EQ(attrs[i].second, fr.attributes[i].second.value_or("<null>"));
        }
        // EXPECT failures do not end a test, so without this stop one fault could be reported
        // again in hundreds of later iterations.
        if (testing::Test::HasFailure()) {
            break;
        }
    }
}

// ---------------------------------------------------------------- reply decoding

class OrxCallback : public testing::Test {
  protected:
    void SetUp() override {
        std::strcpy(worker.name, "w1");
        ep.owner = &worker;
        qv_open_pool(&ep.pool, ep.pool_buf, sizeof ep.pool_buf);
        ep.last_message = orx_msg_t::request;  // what the reply loop holds after sending
    }
    void TearDown() override { qv_close_pool(&ep.pool); }

    // Hands one payload to the callback as the reply loop does, and keeps its result.
    orx_cb_t feed(const std::string &payload) {
        reply.received(payload);
        orx_cb_t rc = orx_process_callback(&reply.msg, &post.msg, &ep, &s, log.get());
        ep.last_message = orx_message_after(rc);
        return rc;
    }
    orx_cb_t headers(int status, const HeaderList &h = {}, const Text &reason = std::string("OK")) {
        return feed(tarnel::peer::headers_payload(status, reason, h));
    }
    // The request-body packet the callback built, payload only.
    std::string post_payload() const { return post.payload(); }

    CapturingLogger log{QV_LOG_TRACE_LEVEL};
    orx_worker_t worker{};
    orx_endpoint_t ep{};
    tarnel::peer::FakeClient client;
    // Bound to the record inside client, so client has to be declared before it: members are
    // initialised in the order of declaration.
    qv_ws_service_t &s = *client.s();
    Buffer reply;
    Buffer post;
};

// What a connection carried after each kind of packet result: only an end (or a pong) leaves
// it clean, an ignored flush keeps it waiting for the reply, and a failure leaves it out of step.
TEST(OrxCallbackResult, ConnectionStateAfterEachResult) {
    const struct {
        orx_cb_t cb;
        orx_msg_t after;
    } cases[] = {
        {orx_cb_t::body_written, orx_msg_t::body_chunk},
        {orx_cb_t::request_flush, orx_msg_t::request},
        {orx_cb_t::headers, orx_msg_t::headers},
        {orx_cb_t::end, orx_msg_t::end},
        {orx_cb_t::send_body, orx_msg_t::get_body},
        {orx_cb_t::error, orx_msg_t::broken},
        {orx_cb_t::chunk_too_long, orx_msg_t::broken},
        {orx_cb_t::status_fatal, orx_msg_t::broken},
        {orx_cb_t::status_soft, orx_msg_t::broken},
        {orx_cb_t::client_write, orx_msg_t::broken},
        {orx_cb_t::client_read, orx_msg_t::broken},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(orx_message_after(c.cb), c.after) << static_cast<int>(c.cb);
    }
}

TEST_F(OrxCallback, HeadersReachStartResponseWithCodedNames) {
    orx_cb_t rc = headers(201, {{"Set-Cookie", "a=b"}, {"X-Own", "1"}, {"content-type", "text/x"}},
                          std::string("Created"));
    EXPECT_EQ(orx_cb_t::headers, rc);
    EXPECT_EQ(201, s.reply_status);
    EXPECT_EQ(1, client.start_calls);
    EXPECT_EQ("Created", client.reason);
    EXPECT_EQ((HeaderList{{"Set-Cookie", "a=b"}, {"X-Own", "1"}, {"Content-Type", "text/x"}}),
              client.reply_headers);
    // A credential header shows its name only.
    EXPECT_TRUE(log.contains("Header[0] [Set-Cookie] = [(masked)]"));
}

TEST_F(OrxCallback, NullReasonAndNoHeaders) {
    EXPECT_EQ(orx_cb_t::headers, headers(204, {}, std::nullopt));
    EXPECT_TRUE(client.reason_null);
    EXPECT_TRUE(client.reply_headers.empty());
}

TEST_F(OrxCallback, MalformedHeadersMessages) {
    auto head = [](int status, int count) {
        std::string p =
            bytes({4, status >> 8, status & 0xFF, 0, 2, 'O', 'K', 0, count >> 8, count & 0xFF});
        return p;
    };
    struct {
        std::string payload;
        const char *error;
    } cases[] = {
        {bytes({4, 0, 0}) + wire_string("OK") + bytes({0, 0}), "NULL status"},
        {bytes({4}), "NULL status"},
        {head(200, 1) + bytes({0xA0, 0x0C}) + wire_string("v"), "No such sc (12)"},
        {head(200, 1) + bytes({0xA0, 0x00}) + wire_string("v"), "No such sc (0)"},
        {head(200, 1) + bytes({0xFF, 0xFF}) + wire_string("v"), "NULL header name"},
        {head(200, 1) + wire_string("X") + bytes({0xFF, 0xFF}), "NULL header value"},
        // Texts that run past the packet or lack their terminator.
        {head(200, 1) + bytes({0, 9, 'X', 0}), "NULL header name"},
        {head(200, 1) + wire_string("X") + bytes({0, 1, 'v', 'w'}), "NULL header value"},
        {head(200, 1) + wire_string("X") + bytes({0, 1, 'v'}), "NULL header value"},
        {bytes({4, 0, 200, 0, 5, 'a'}), "malformed reason"},
        {bytes({4, 0, 200, 0xFF, 0xFF}), "missing header count"},
        // A count no payload of this size can hold.
        {head(200, 0xFFFF) + wire_string("X") + wire_string("v"), "header count 65535"},
    };
    for (const auto &c : cases) {
        log.clear();
        client.start_calls = 0;
        ep.last_message = orx_msg_t::request;
        EXPECT_EQ(orx_cb_t::error, feed(c.payload)) << c.error;
        EXPECT_TRUE(log.contains(c.error)) << c.error;
        EXPECT_TRUE(log.contains("orx_unmarshal_response failed")) << c.error;
        EXPECT_EQ(0, client.start_calls) << c.error;
    }
}

TEST_F(OrxCallback, UnmarshalOnItsOwn) {
    reply.received(tarnel::peer::headers_payload(200, std::string("OK"), {{"A", "1"}}));
    // The callback normally consumes the type byte first; called directly, the decoder expects to
    // start at the status.
    reply.msg.read_pos = 1;  // behind the type byte
    orx_reply_head_t d{};
    ASSERT_EQ(QV_TRUE, orx_unmarshal_response(&reply.msg, &d, &ep, log.get()));
    EXPECT_EQ(200, d.status);
    EXPECT_STREQ("OK", d.reason);
    ASSERT_EQ(1u, d.header_count);
    EXPECT_STREQ("A", d.header_names[0]);
    EXPECT_STREQ("1", d.header_values[0]);
    EXPECT_EQ(QV_FALSE, orx_unmarshal_response(nullptr, &d, &ep, log.get()));
    EXPECT_TRUE(log.contains("NULL parameters"));
}

TEST_F(OrxCallback, SecondHeadersMessageIsAnError) {
    ASSERT_EQ(orx_cb_t::headers, headers(200));
    EXPECT_EQ(orx_cb_t::error, headers(200));
    EXPECT_TRUE(log.contains("Already received ORX13_SEND HEADERS"));
    EXPECT_EQ(1, client.start_calls);
}

TEST_F(OrxCallback, FailOnStatusLists) {
    struct {
        std::vector<int> worker_list;
        std::vector<int> request_list;
        int status;
        orx_cb_t result;
    } cases[] = {
        {{503}, {}, 503, orx_cb_t::status_fatal},
        {{-503}, {}, 503, orx_cb_t::status_soft},
        {{500, -503}, {}, 500, orx_cb_t::status_fatal},
        {{500, -503}, {}, 503, orx_cb_t::status_soft},
        {{503}, {}, 502, orx_cb_t::headers},
        // The request's own list replaces the worker's.
        {{503}, {404}, 503, orx_cb_t::headers},
        {{503}, {404}, 404, orx_cb_t::status_fatal},
        {{}, {-404}, 404, orx_cb_t::status_soft},
        {{}, {}, 503, orx_cb_t::headers},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        client.reset_reply();
        ep.last_message = orx_msg_t::request;
        worker.fail_on_status_count = static_cast<int>(c.worker_list.size());
        std::copy(c.worker_list.begin(), c.worker_list.end(), worker.fail_on_status);
        std::vector<int> req = c.request_list;
        s.extension.fail_on_status_count = static_cast<int>(req.size());
        s.extension.fail_on_status = req.empty() ? nullptr : req.data();
        EXPECT_EQ(c.result, headers(c.status));
        EXPECT_EQ(c.status, s.reply_status);
        // A failing status never reaches the client.
        EXPECT_EQ(c.result == orx_cb_t::headers ? 1 : 0, client.start_calls);
    }
}

TEST_F(OrxCallback, UseServerErrorsSuppressesTheWholeReply) {
    s.extension.use_server_errors = 400;
    client.use_done(true);
    client.use_flush(true);
    s.flush_after_headers = 1;
    EXPECT_EQ(orx_cb_t::headers, headers(404));
    EXPECT_EQ(1, s.reply_suppressed);
    EXPECT_EQ(orx_cb_t::body_written, feed(tarnel::peer::chunk_payload("not found page")));
    EXPECT_EQ(orx_cb_t::body_written, feed(tarnel::peer::chunk_payload("")));
    EXPECT_EQ(orx_cb_t::end, feed(tarnel::peer::end_payload(true)));
    EXPECT_EQ(0, client.start_calls);
    EXPECT_EQ(0, client.writes);
    EXPECT_EQ(0, client.flush_calls);
    EXPECT_EQ(0, client.done_calls);
    EXPECT_EQ(404, s.reply_status);
    EXPECT_EQ(QV_TRUE, ep.reusable);
}

TEST_F(OrxCallback, UseServerErrorsBelowThresholdRelays) {
    s.extension.use_server_errors = 400;
    EXPECT_EQ(orx_cb_t::headers, headers(399));
    EXPECT_EQ(0, s.reply_suppressed);
    EXPECT_EQ(1, client.start_calls);
}

TEST_F(OrxCallback, BodyChunksAndFlushRules) {
    struct {
        bool flush_cb, done_cb, each_chunk, after_headers;
        int flushes_after_headers, flushes_after_chunks, flushes_after_end, done_calls;
    } cases[] = {
        // flush callback, done callback, flush_each_chunk, flush_after_headers
        {false, false, true, true, 0, 0, 0, 0},
        {true, false, false, false, 0, 1, 2, 0},  // one explicit flush packet, then end
        {true, false, true, false, 0, 3, 3, 0},   // each chunk, the flush packet, none at end
        {true, false, false, true, 1, 2, 3, 0},
        {true, true, false, false, 0, 1, 1, 1},  // done replaces the final flush
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.flush_cb << c.done_cb << c.each_chunk << c.after_headers);
        client.reset_reply();
        ep.last_message = orx_msg_t::request;
        client.use_flush(c.flush_cb);
        client.use_done(c.done_cb);
        s.flush_each_chunk = c.each_chunk;
        s.flush_after_headers = c.after_headers;
        ASSERT_EQ(orx_cb_t::headers, headers(200));
        EXPECT_EQ(c.flushes_after_headers, client.flush_calls);
        ASSERT_EQ(orx_cb_t::body_written, feed(tarnel::peer::chunk_payload("hello ")));
        ASSERT_EQ(orx_cb_t::body_written, feed(tarnel::peer::chunk_payload("")));
        ASSERT_EQ(orx_cb_t::body_written, feed(tarnel::peer::chunk_payload("world")));
        EXPECT_EQ(c.flushes_after_chunks, client.flush_calls);
        ASSERT_EQ(orx_cb_t::end, feed(tarnel::peer::end_payload(true)));
        EXPECT_EQ(c.flushes_after_end, client.flush_calls);
        EXPECT_EQ(c.done_calls, client.done_calls);
        EXPECT_EQ("hello world", client.reply_body);
    }
}

TEST_F(OrxCallback, FlushPacketBeforeHeaders) {
    client.use_flush(true);
    // Still sending the request: an empty chunk is ignored, a real one is an error.
    EXPECT_EQ(orx_cb_t::request_flush, feed(tarnel::peer::chunk_payload("")));
    EXPECT_TRUE(log.contains("Ignoring flush message received while sending the request"));
    EXPECT_EQ(orx_cb_t::error, feed(tarnel::peer::chunk_payload("x")));
    EXPECT_TRUE(log.contains("Unexpected ORX13_SEND_BODY_CHUNK"));
    // After a body request, before headers: the flush is ignored.
    ep.last_message = orx_msg_t::get_body;
    EXPECT_EQ(orx_cb_t::body_written, feed(tarnel::peer::chunk_payload("")));
    EXPECT_TRUE(log.contains("Ignoring flush message received before headers"));
    EXPECT_EQ(0, client.flush_calls);
    EXPECT_EQ(0, client.writes);
}

TEST_F(OrxCallback, ChunkLongerThanItsPacket) {
    ASSERT_EQ(orx_cb_t::headers, headers(200));
    // Claims 10 bytes, holds 9.
    EXPECT_EQ(orx_cb_t::chunk_too_long, feed(bytes({3, 0, 10}) + std::string(9, 'a')));
    EXPECT_TRUE(
        log.contains("Chunk length too large. Length of ORX message is 12, chunk length is 10."));
    EXPECT_EQ(orx_cb_t::chunk_too_long, feed(bytes({3, 0})));
    // Exactly fitting is fine.
    EXPECT_EQ(orx_cb_t::body_written, feed(bytes({3, 0, 9}) + std::string(9, 'a')));
    EXPECT_EQ(std::string(9, 'a'), client.reply_body);
}

TEST_F(OrxCallback, ClientWriteFailure) {
    ASSERT_EQ(orx_cb_t::headers, headers(200));
    client.fail_write = true;
    EXPECT_EQ(orx_cb_t::client_write, feed(tarnel::peer::chunk_payload("x")));
    EXPECT_TRUE(log.contains("Writing to client aborted or client network problems"));
}

TEST_F(OrxCallback, EndDecidesReuse) {
    struct {
        std::string payload;
        bool forbid;
        int reusable;
        const char *line;
    } cases[] = {
        {tarnel::peer::end_payload(true), false, QV_TRUE, "ORX13 protocol: Reuse is OK"},
        {bytes({5, 7}), false, QV_TRUE, "ORX13 protocol: Reuse is OK"},
        {tarnel::peer::end_payload(false), false, QV_FALSE,
         "ORX13 protocol: Reuse is set to false"},
        {tarnel::peer::end_payload(true), true, QV_FALSE, "ORX13 protocol: Reuse is disabled"},
        {bytes({5}), false, QV_FALSE, "end message without reuse flag"},
    };
    for (const auto &c : cases) {
        log.clear();
        ep.reusable = -1;
        s.no_connection_reuse = c.forbid;
        EXPECT_EQ(orx_cb_t::end, feed(c.payload)) << c.line;
        EXPECT_EQ(c.reusable, ep.reusable) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST_F(OrxCallback, BodyRequestsAreLimited) {
    struct {
        uint64_t remaining;
        int wanted;
        size_t expect;
    } cases[] = {
        {20000, 65535, 8186},  // never more than one packet holds
        {100, 65535, 100},     // never more than the body still expected
        {20000, 10, 10},
        {0, 500, 0},  // nothing left: an empty packet
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wanted);
        client.reset_reply();
        client.set_body(std::string(30000, 'b'));
        ep.body_remaining = c.remaining;
        ep.last_message = orx_msg_t::headers;
        EXPECT_EQ(orx_cb_t::send_body,
                  feed(tarnel::peer::get_body_payload(static_cast<uint16_t>(c.wanted))));
        EXPECT_EQ(c.expect, s.body_bytes_read);
        EXPECT_EQ(c.remaining - c.expect, ep.body_remaining);
        std::string want =
            c.expect ? bytes({static_cast<int>(c.expect >> 8), static_cast<int>(c.expect & 0xFF)}) +
                           std::string(c.expect, 'b')
                     : std::string();
        EXPECT_EQ(want, post_payload());
    }
}

TEST_F(OrxCallback, ChunkedBodyUntilExhausted) {
    client.set_body(std::string(10000, 'c'), true);
    ep.body_remaining = 0;  // not counted for a chunked body
    client.read_piece = 1000;
    ASSERT_EQ(orx_cb_t::send_body, feed(tarnel::peer::get_body_payload(65535)));
    // Filling stops once 8174 bytes are there; the last read may bring the piece to 8186.
    size_t first = s.body_bytes_read;
    EXPECT_GE(first, 8174u);
    EXPECT_LE(first, 8186u);
    ASSERT_EQ(orx_cb_t::send_body, feed(tarnel::peer::get_body_payload(65535)));
    EXPECT_EQ(10000u, s.body_bytes_read);
    EXPECT_EQ(1, s.body_exhausted);
    int reads = client.reads;
    ASSERT_EQ(orx_cb_t::send_body, feed(tarnel::peer::get_body_payload(65535)));
    EXPECT_EQ("", post_payload());
    EXPECT_EQ(reads, client.reads);  // exhausted: the client is not asked again
}

TEST_F(OrxCallback, ClientReadFailure) {
    ep.body_remaining = 10;
    client.fail_read = true;
    EXPECT_EQ(orx_cb_t::client_read, feed(tarnel::peer::get_body_payload(10)));
    EXPECT_TRUE(log.contains("receiving data from client failed"));
    EXPECT_TRUE(log.contains("Reading from client aborted or client network problems"));
}

TEST_F(OrxCallback, UnknownTypes) {
    struct {
        std::string payload;
        const char *line;
    } cases[] = {
        {bytes({11}), "Unknown ORX protocol code: 0B"},
        {bytes({9}), "Unknown ORX protocol code: 09"},
        {std::string(), "empty reply packet from skelda (no message type)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(orx_cb_t::error, feed(c.payload)) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_TRUE(log.contains("(w1)")) << c.line;
    }
}

}  // namespace
