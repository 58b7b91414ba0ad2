// The scriptable orx13 peer, driven by a raw socket client that speaks the web server's
// side with the real marshalling code.
#include "testing/orx13_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/qv_service.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_common.h"

namespace {

using namespace tarnel::peer;

// The web server's end of one connection.
struct Client {
    // Stays -1 when no connection was made, which the destructor tests before closing.
    int fd = -1;

    // A failed connect is not reported here. It shows up in the test as the first send or read
    // that fails.
    explicit Client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Packets are small and some are sent back to back, so they must not wait in the socket
        // for an acknowledgement of the one before.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    bool send_payload(const std::string &payload) {
        return write_all(fd, frame(kRequestMagic, payload));
    }
    // Encodes the service with the real marshalling code into a local 8192-byte buffer and writes
    // the finished packet. A request that cannot be marshalled gives false and nothing is sent.
    bool send_request(qv_ws_service_t *s) {
        std::vector<unsigned char> store(8192);
        qv_msg_buf_t msg{};
        qv_b_set_buffer(&msg, store.data(), static_cast<int>(store.size()));
        qv_b_reset(&msg);
        if (orx_marshal_into_msgb(&msg, s, nullptr) != QV_TRUE) {
            return false;
        }
        // The message is ended with the magic number before it goes out, since the peer closes a
        // connection on a wrong one.
        qv_b_end(&msg, ORX13_MAGIC_OUT);
        return write_all(fd, std::string(reinterpret_cast<char *>(store.data()),
                                         static_cast<size_t>(msg.length)));
    }
    // Sends a 16-bit length followed by the data, so data must not exceed 65535 bytes. An empty
    // string becomes a packet with no payload, not a zero length, and that is how the end of the
    // body is told.
    bool send_body(const std::string &data) {
        std::string p;
        if (!data.empty()) {
            put_int(&p, static_cast<uint16_t>(data.size()));
            p += data;
        }
        return send_payload(p);
    }
    ReadStatus read(std::string *payload) {
        return read_packet(fd, kReplyMagic, kMaxPayload, payload);
    }
    // Reads packets up to and including the end message; their type bytes in order.
    std::vector<int> read_reply(std::string *body = nullptr) {
        std::vector<int> types;
        std::string p;
        // Also stops on a failed read or an empty payload, so a peer that closes early yields a
        // shorter list that the comparison in the test then catches.
        while (read(&p) == ReadStatus::kOk && !p.empty()) {
            types.push_back(static_cast<uint8_t>(p[0]));
            // The data begins after three bytes, the type byte being the first of them.
            if (body && p[0] == ORX_MSG_BODY_CHUNK) {
                *body += p.substr(3);
            }
            if (p[0] == ORX_MSG_END) {
                break;
            }
        }
        return types;
    }
};

// Holds a service together with the strings and pointer arrays it refers to. s points into this
// object's own members, so a Get must not be copied or moved while s is in use, and uri must
// outlive it.
struct Get {
    qv_ws_service_t s{};
    std::vector<char *> names, values;
    std::string n1 = "Content-Length", v1;
    explicit Get(const char *uri, size_t body = 0) {
        qv_init_ws_service(&s);
        s.method = body ? "POST" : "GET";
        s.protocol = "HTTP/1.1";
        s.request_uri = uri;
        if (body) {
            // v1 gets its final value before its data pointer is taken, because a later assignment
            // could move the characters.
            v1 = std::to_string(body);
            names.push_back(n1.data());
            values.push_back(v1.data());
            s.header_names = names.data();
            s.header_values = values.data();
            s.header_count = 1;
        }
    }
};

TEST(Orx13Peer, DefaultReplyAndRecordedRequest) {
    // Nothing is scripted, so both requests get the default reply of headers and end.
    Orx13Peer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_GT(peer.port(), 0);
    Client c(peer.port());
    Get g("/hello");
    g.s.query_string = "a=1";
    ASSERT_TRUE(c.send_request(&g.s));
    EXPECT_EQ((std::vector<int>{ORX_MSG_HEADERS, ORX_MSG_END}), c.read_reply());
    // The connection stays open for the next request.
    ASSERT_TRUE(c.send_request(&g.s));
    EXPECT_EQ((std::vector<int>{ORX_MSG_HEADERS, ORX_MSG_END}), c.read_reply());
    ASSERT_TRUE(peer.wait_for_requests(2));
    auto reqs = peer.requests();
    EXPECT_EQ("/hello", reqs[0].request.request_uri.value_or(""));
    EXPECT_EQ("a=1", reqs[0].request.query_string.value_or(""));
    EXPECT_EQ("GET", reqs[0].request.method);
    // Connections are numbered from 1 and sequences from 0, so the second request on the first
    // connection reads 1 and 1.
    EXPECT_EQ(1, reqs[1].connection);
    EXPECT_EQ(1, reqs[1].sequence);
    EXPECT_EQ(1, peer.connections_accepted());
}

TEST(Orx13Peer, ScriptedRepliesInOrderWithBodyRequests) {
    Orx13Peer peer;
    // The script steps run in order, and a get_body step waits for the client's packet before the
    // next one runs. The client below therefore has to answer in exactly this rhythm.
    peer.add_reply({Action::headers(200, std::string("OK"), {{"Content-Type", "text/plain"}}),
                    Action::get_body(3), Action::get_body(100), Action::chunk("abc"),
                    Action::end(false)});
    Client c(peer.port());
    Get g("/post", 8);
    ASSERT_TRUE(c.send_request(&g.s));
    // The first piece goes out unasked, so get_body(3) fetches the second piece: 5 + 3 bytes make
    // up the announced 8.
    ASSERT_TRUE(c.send_body("12345"));  // first piece follows the request at once
    std::string p;
    ASSERT_EQ(ReadStatus::kOk, c.read(&p));
    EXPECT_EQ(ORX_MSG_HEADERS, p[0]);
    ASSERT_EQ(ReadStatus::kOk, c.read(&p));
    EXPECT_EQ(get_body_payload(3), p);
    ASSERT_TRUE(c.send_body("678"));
    ASSERT_EQ(ReadStatus::kOk, c.read(&p));
    EXPECT_EQ(get_body_payload(100), p);
    // The body is used up, so the request for 100 more bytes is answered with the empty packet.
    ASSERT_TRUE(c.send_body(""));
    std::string body;
    // The headers packet was already read by hand above, so the list starts with the chunk.
    EXPECT_EQ((std::vector<int>{ORX_MSG_BODY_CHUNK, ORX_MSG_END}), c.read_reply(&body));
    EXPECT_EQ("abc", body);
    // Reuse off: the peer closes.
    EXPECT_EQ(ReadStatus::kClosed, c.read(&p));
    auto reqs = peer.requests();
    ASSERT_EQ(1u, reqs.size());
    // The pieces of 5 and 3 bytes and the closing empty packet are recorded separately.
    ASSERT_EQ(3u, reqs[0].body_packets.size());
    EXPECT_EQ("12345678", reqs[0].body());
    EXPECT_EQ(0u, reqs[0].body_packets[2].payload_length);
    EXPECT_EQ(8u, reqs[0].request.content_length());
}

TEST(Orx13Peer, PingsAnsweredFromTheirOwnScript) {
    Orx13Peer peer;
    // Ping scripts form a queue apart from the request replies. This one serves the first ping,
    // and the second ping finds the queue empty and gets a plain pong.
    peer.add_ping_reply({Action::end(true), Action::pong()});  // a stale end first
    Client c(peer.port());
    std::string ping(1, static_cast<char>(ORX_MSG_PING)), p;
    ASSERT_TRUE(c.send_payload(ping));
    ASSERT_EQ(ReadStatus::kOk, c.read(&p));
    EXPECT_EQ(end_payload(true), p);
    ASSERT_EQ(ReadStatus::kOk, c.read(&p));
    EXPECT_EQ(pong_payload(), p);
    ASSERT_TRUE(c.send_payload(ping));
    ASSERT_EQ(ReadStatus::kOk, c.read(&p));
    EXPECT_EQ(pong_payload(), p);
    // The peer counts a shutdown message but keeps serving. The request after it on the same
    // connection is still answered, and its reply shows that the shutdown has been handled before
    // the counter is read.
    ASSERT_TRUE(c.send_payload(std::string(1, static_cast<char>(ORX_MSG_SHUTDOWN))));
    EXPECT_TRUE(peer.wait_for_pings(2));
    Get g("/");
    ASSERT_TRUE(c.send_request(&g.s));
    c.read_reply();
    EXPECT_EQ(1, peer.shutdowns_received());
    EXPECT_EQ(1u, peer.request_count());
    using K = PeerEvent::Kind;
    std::vector<K> kinds;
    for (const auto &e : peer.events()) {
        kinds.push_back(e.kind);
        EXPECT_EQ(1, e.connection);
    }
    EXPECT_EQ((std::vector<K>{K::kAccept, K::kPing, K::kPing, K::kShutdown, K::kRequest}), kinds);
}

TEST(Orx13Peer, BrokenReplies) {
    // The expected status tells two endings apart: truncated means a packet had begun, closed
    // means the connection ended before one. The third case claims 65535 bytes and delivers one.
    struct {
        Script script;
        ReadStatus first;
    } cases[] = {
        {{Action::close_mid_packet(chunk_payload("abcdef"), 6)}, ReadStatus::kTruncated},
        {{Action::packet(end_payload(true), 0x1234)}, ReadStatus::kBadMagic},
        {{Action::header_claiming(0xFFFF, "x"), Action::close()}, ReadStatus::kTruncated},
        {{Action::close()}, ReadStatus::kClosed},
    };
    // Each case gets its own peer and connection, since a broken reply leaves the stream unusable.
    for (auto &cs : cases) {
        Orx13Peer peer;
        peer.add_reply(cs.script);
        Client c(peer.port());
        Get g("/");
        ASSERT_TRUE(c.send_request(&g.s));
        std::string p;
        EXPECT_EQ(cs.first, c.read(&p));
    }
}

TEST(Orx13Peer, AcceptScriptAndWrongMagicFromTheClient) {
    Orx13Peer peer;
    // An accept script runs as soon as a client connects, without waiting for a request. It is
    // used up by the first client, so the second one below gets a connection that stays open.
    peer.add_accept_script({Action::close()});
    {
        Client c(peer.port());
        std::string p;
        EXPECT_EQ(ReadStatus::kClosed, c.read(&p));
    }
    Client c(peer.port());
    // The payload is empty, so the magic number alone causes the refusal. The peer closes and
    // keeps the reason in errors().
    ASSERT_TRUE(write_all(c.fd, frame(0x4142, "")));
    std::string p;
    EXPECT_EQ(ReadStatus::kClosed, c.read(&p));
    auto errors = peer.errors();
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("wrong magic 0x4142")) << errors[0];
    EXPECT_EQ(2, peer.connections_accepted());
}

TEST(Orx13Peer, DynamicReplyEchoesTheBody) {
    Orx13Peer peer;
    // The callback runs after the body has been read to its empty packet, so r.body() is whole
    // when the reply is built.
    peer.set_default_reply({Action::read_whole_body(4), Action::dynamic_reply([](const auto &r) {
                                return simple_reply(200, r.body());
                            })});
    Client c(peer.port());
    Get g("/echo", 9);
    ASSERT_TRUE(c.send_request(&g.s));
    ASSERT_TRUE(c.send_body("abc"));
    std::string p, body;
    // The first three bytes went unasked. Each piece here answers one request for up to 4 bytes: 3
    // + 4 + 2 make 9, and the empty piece ends the loop in the peer.
    for (const char *piece : {"defg", "hi", ""}) {
        ASSERT_EQ(ReadStatus::kOk, c.read(&p));
        ASSERT_EQ(get_body_payload(4), p);
        ASSERT_TRUE(c.send_body(piece));
    }
    EXPECT_EQ((std::vector<int>{ORX_MSG_HEADERS, ORX_MSG_BODY_CHUNK, ORX_MSG_END}),
              c.read_reply(&body));
    EXPECT_EQ("abcdefghi", body);
}

TEST(Orx13Peer, StopEndsHeldAndDelayedConnectionsAtOnce) {
    auto started = std::chrono::steady_clock::now();
    {
        Orx13Peer peer;
        peer.add_reply({Action::hold()});
        peer.add_reply({Action::delay(60000)});
        Client a(peer.port()), b(peer.port());
        Get g("/");
        ASSERT_TRUE(a.send_request(&g.s));
        // Scripts are handed out in order of arrival. Waiting for the first request makes sure
        // that a gets the hold and b gets the delay.
        ASSERT_TRUE(peer.wait_for_requests(1));
        ASSERT_TRUE(b.send_request(&g.s));
        ASSERT_TRUE(peer.wait_for_requests(2));
        EXPECT_TRUE(peer.wait_for_connections_open(2));
    }
    // Far below the scripted delay: the destructor cut both short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(Orx13Peer, CloseConnectionsDropsIdleOnes) {
    Orx13Peer peer;
    Client c(peer.port());
    Get g("/");
    ASSERT_TRUE(c.send_request(&g.s));
    // The reply is read to its end so that the connection is idle when it is dropped.
    c.read_reply();
    ASSERT_TRUE(peer.wait_for_connections_open(1));
    peer.close_connections();
    std::string p;
    EXPECT_EQ(ReadStatus::kClosed, c.read(&p));
    // The client can see the close before the peer has lowered its count, so this waits instead of
    // reading the count at once.
    EXPECT_TRUE(peer.wait_for_connections_open(0));
}

}  // namespace
