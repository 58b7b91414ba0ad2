// Connections of an orx endpoint: probes and stale packets, logon hook, packet checks,
// handing a pooled connection over and the shared connection count.

#include "orx/qv_orx_conn.h"

#include <chrono>

#include "net/qv_connect.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_common.h"
#include "testing/orx13_wire.h"
#include "tests/support/orx_engine_fixture.h"

using namespace orxtest;

namespace {

// Drives the endpoint code against a scripted peer and checks three things after each step: the
// endpoint's socket, the worker's shared connected count and the log. The fixture holds at most
// one endpoint. A test that uses connected_endpoint() leaves the cleanup to TearDown, while a test
// that calls get_endpoint itself leaves ae_ null and must call done on what it took. Log checks
// search for substrings, so a test with several cases clears the log before the step it examines.
class OrxConnTest : public OrxEngineTest {
  protected:
    // An endpoint of a fresh worker, taken out of its slot and connected.
    orx_endpoint_t *connected_endpoint(const Props &props = {}) {
        // EXPECT is used here because the ASSERT macros return without a value and so can't stand
        // in a function that returns a pointer.
        aw_ = make_worker(props);
        qv_endpoint_t *e = nullptr;
        EXPECT_TRUE(aw_->base.get_endpoint(&aw_->base, &e, log_.get()));
        ae_ = static_cast<orx_endpoint_t *>(e->private_data);
        EXPECT_TRUE(orx_connect_to_endpoint(ae_, log_.get()));
        return ae_;
    }
    // The endpoint goes back to its worker before the base class tears down. done takes the
    // address of a pointer, so it gets a local one and not ae_.
    void TearDown() override {
        if (ae_) {
            qv_endpoint_t *e = &ae_->base;
            e->done(&e, log_.get());
        }
        OrxEngineTest::TearDown();
    }

    orx_worker_t *aw_ = nullptr;
    // Non-null only after connected_endpoint(); this is what tells TearDown that there is an
    // endpoint to give back.
    orx_endpoint_t *ae_ = nullptr;
};

// The probe may drop one leftover packet, and only if last_message says that the previous reply
// was never finished. With body_chunk, an end packet is skipped and the pong behind it accepted;
// with end, the same two packets close the connection. A second stale packet, an oversized one or
// silence also fails the probe, and a failed probe leaves socket at -1 and last_message back at
// end.
TEST_F(OrxConnTest, ProbeSkipsOneStalePacketOfAnUnfinishedReply) {
    struct Case {
        const char *name;
        orx_msg_t last_message;
        Script answer;
        bool ok;
        const char *line;
    } cases[] = {
        {"pong", orx_msg_t::end, {Action::pong()}, true, nullptr},
        {"stale end then pong",
         orx_msg_t::body_chunk,
         {Action::end(), Action::pong()},
         true,
         "awaited reply cpong, received 5 instead. Retrying next packet"},
        {"clean connection",
         orx_msg_t::end,
         {Action::end(), Action::pong()},
         false,
         "awaited reply cpong, received 5 instead. Closing connection"},
        {"two stale packets",
         orx_msg_t::headers,
         {Action::end(), Action::end(), Action::pong()},
         false,
         "Closing connection"},
        {"stale packet too large",
         orx_msg_t::headers,
         {Action::chunk(std::string(40, 'x')), Action::pong()},
         false,
         "wrong message size 43 16 from 127.0.0.1:"},
        {"no answer", orx_msg_t::end, {}, false, "timeout in reply cpong"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        // Each case has its own peer and a worker named after the case, so no socket, queued
        // answer or count carries over from the case before.
        aw_ = make_worker({}, peer.port(), k.name);
        qv_endpoint_t *e = nullptr;
        ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &e, log_.get()));
        auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
        ASSERT_TRUE(orx_connect_to_endpoint(ae, log_.get()));
        peer.add_ping_reply(k.answer);
        // Set by hand after connecting to imitate a connection whose last reply stopped at this
        // packet; the probe decides by this field whether a stale packet may be skipped.
        ae->last_message = k.last_message;
        log_.clear();
        EXPECT_EQ(orx_handle_cping_cpong(ae, 300, log_.get()), k.ok ? QV_TRUE : QV_FALSE);
        if (k.ok) {
            EXPECT_EQ(ae->last_message, orx_msg_t::pong);
            EXPECT_GT(ae->socket, 0);
        } else {
            EXPECT_EQ(ae->socket, -1);
            EXPECT_EQ(ae->last_message, orx_msg_t::end);
        }
        if (k.line) {
            EXPECT_TRUE(log_.contains(k.line)) << log_.text();
        }
        // Read before done, while the endpoint still holds its connection: a failed probe must
        // already have taken itself off the count.
        EXPECT_EQ(aw_->shared->connected, k.ok ? 1 : 0);
        e->done(&e, log_.get());
        peer.stop();
    }
}

// Without connect_timeout a connect sends no ping. With it, the ping is part of connecting, so an
// unanswered one makes the whole connect fail and leaves no socket and nothing counted.
TEST_F(OrxConnTest, ConnectProbesOnlyWhenConfigured) {
    orx_endpoint_t *ae = connected_endpoint();
    EXPECT_EQ(peer_.pings_received(), 0);
    EXPECT_EQ(aw_->shared->connected, 1);
    orx_abort_endpoint(ae, 1, log_.get());
    EXPECT_EQ(aw_->shared->connected, 0);
    orx_abort_endpoint(ae, 1, log_.get());  // nothing left to count
    EXPECT_EQ(aw_->shared->connected, 0);

    aw_->settings.connect_timeout = 300;
    // An empty script means that this one ping gets no answer. The next connect finds the peer
    // answering again, which makes two pings in all: one lost, one answered.
    peer_.add_ping_reply({});
    EXPECT_FALSE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_TRUE(log_.contains("(w) cping/cpong after connecting to the backend server failed"));
    EXPECT_EQ(ae->socket, -1);
    EXPECT_EQ(aw_->shared->connected, 0);
    EXPECT_TRUE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_EQ(peer_.pings_received(), 2);
}

TEST_F(OrxConnTest, FailingLogonClosesTheConnection) {
    orx_endpoint_t *ae = connected_endpoint();
    orx_abort_endpoint(ae, 1, log_.get());
    // Static, so that the lambda below can count its calls without a capture.
    static int logons = 0;
    aw_->logon_op = [](orx_endpoint_t *, qv_logger_t *) {
        logons++;
        return QV_FALSE;
    };
    aw_->settings.connect_timeout = 300;  // the logon replaces the probe
    EXPECT_FALSE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_EQ(logons, 1);
    EXPECT_TRUE(log_.contains("(w) orx14 worker logon to the backend server failed"));
    EXPECT_EQ(ae->socket, -1);
    EXPECT_EQ(aw_->shared->connected, 0);
    // connect_timeout is set, yet no ping arrived: with a logon hook in place the probe is not
    // sent, neither before the logon nor after it fails.
    EXPECT_EQ(peer_.pings_received(), 0);
    aw_->logon_op = nullptr;
}

// The version selects the packet format, so a value other than 13 or 14 can't be sent at all. The
// result is QV_ERR_FATAL, and the socket is closed as well.
TEST_F(OrxConnTest, SendWithAnUnknownVersionIsFatal) {
    orx_endpoint_t *ae = connected_endpoint();
    unsigned char data[16];
    qv_msg_buf_t msg{};
    // The message writes into the caller's array, which therefore has to outlive it.
    qv_b_set_buffer(&msg, data, sizeof data);
    qv_b_reset(&msg);
    qv_b_append_byte(&msg, ORX_MSG_PING);
    ae->version = 12;
    EXPECT_EQ(orx_connection_tcp_send_message(ae, &msg, log_.get()), QV_ERR_FATAL);
    EXPECT_TRUE(log_.contains("(w) unknown protocol 12, supported are ORX13/ORX14"));
    EXPECT_EQ(ae->socket, -1);
    // Back to a known version before TearDown returns the endpoint to its worker.
    ae->version = 13;
}

TEST_F(OrxConnTest, Orx14EndpointRejectsAnOrx13Reply) {
    tarnel::peer::PeerOptions opts;
    opts.request_magic = 0x1235;  // takes orx14 packets, answers with the orx13 magic
    Orx13Peer peer(opts);
    aw_ = make_worker({}, peer.port(), "v14");
    qv_endpoint_t *e = nullptr;
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &e, log_.get()));
    auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
    // Must be set before the probe, since the ping is framed and the answer checked by this
    // version.
    ae->version = 14;
    ASSERT_TRUE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_FALSE(orx_handle_cping_cpong(ae, 300, log_.get()));
    // The ping did reach the peer, so the failure comes from checking the reply and not from
    // sending.
    EXPECT_EQ(peer.pings_received(), 1);
    EXPECT_TRUE(log_.contains("received ORX13 reply on an ORX14 connection from 127.0.0.1:"));
    EXPECT_EQ(ae->socket, -1);
    // The endpoint returns to its worker's slot, so the changed version must not stay in it.
    ae->version = 13;
    e->done(&e, log_.get());
    peer.stop();
}

// Follows the shared count while a connection changes hands. b's socket goes to the pool still
// connected, and a's own makes the count 2. Moving on closes a's socket and takes b's, leaving 1.
// Moving on again finds the pool empty, so the last socket is closed, the count is 0 and the call
// fails.
TEST_F(OrxConnTest, NextConnectionTakesAPooledSocket) {
    aw_ = make_worker({{"connection_pool_size", "3"}});
    qv_endpoint_t *a = nullptr, *b = nullptr;
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &a, log_.get()));
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &b, log_.get()));
    auto *ea = static_cast<orx_endpoint_t *>(a->private_data);
    auto *eb = static_cast<orx_endpoint_t *>(b->private_data);
    ASSERT_TRUE(orx_connect_to_endpoint(eb, log_.get()));
    // Marks the connection as fit for another request, so that done keeps the socket open in the
    // pool.
    eb->reusable = 1;
    // Noted before done, because the endpoint is no longer this test's to read afterwards.
    int sd = eb->socket;
    b->done(&b, log_.get());
    EXPECT_EQ(open_sockets(aw_), 1u);

    ASSERT_TRUE(orx_connect_to_endpoint(ea, log_.get()));
    EXPECT_EQ(aw_->shared->connected, 2);
    EXPECT_TRUE(orx_next_connection(ea, log_.get()));  // its own is closed, the pooled taken
    EXPECT_EQ(ea->socket, sd);
    // The socket was moved and not copied: the pool slot it came from no longer holds one.
    EXPECT_EQ(open_sockets(aw_), 0u);
    EXPECT_EQ(aw_->shared->connected, 1);
    EXPECT_TRUE(log_.contains("Will try pooled connection socket"));
    EXPECT_FALSE(orx_next_connection(ea, log_.get()));
    EXPECT_EQ(ea->socket, -1);
    EXPECT_EQ(aw_->shared->connected, 0);
    a->done(&a, log_.get());
}

// Replies reach the read-ahead buffer however TCP cuts them: packets are served from it
// whole, the reply time-out counts only while nothing is buffered, and a connection with
// bytes left after the end of a reply is not reused.
TEST_F(OrxConnTest, BufferedRepliesAreServedHoweverTheBytesArrive) {
    namespace wire = tarnel::peer;
    auto framed = [](const std::string &payload) {
        return wire::frame(wire::kReplyMagic, payload);
    };
    const std::string reply = framed(wire::headers_payload(200, std::string("OK"), {})) +
                              framed(wire::chunk_payload("hello")) +
                              framed(wire::end_payload(true));
    Script split;  // a few bytes per segment, cutting headers and payloads
    // substr stops at the end of the string, so the last piece may be shorter than 7 bytes. The
    // pause after each piece helps them arrive as separate segments.
    for (size_t at = 0; at < reply.size(); at += 7) {
        split.push_back(Action::raw(reply.substr(at, 7)));
        split.push_back(Action::delay(2));
    }
    struct Case {
        const char *name;
        Script script;
        bool reused;
        const char *line;
    } cases[] = {
        {"whole reply in one segment", {Action::raw(reply)}, true, nullptr},
        {"reply split over many segments", split, true, nullptr},
        {"bytes after the end",
         {Action::raw(reply + framed(wire::pong_payload()))},
         false,
         ") bytes left after the end of the reply on socket"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        // Buffered packets must not wait for the socket: a long time-out would show.
        orx_worker_t *aw = make_worker({{"reply_timeout", "20000"}}, peer.port(), k.name);
        peer.add_reply(k.script);
        log_.clear();
        FakeClient c;
        int status = 0;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(serve(aw, &c, &status), QV_TRUE) << log_.text();
        // The bound lies well below the 20 second reply time-out: waiting on the socket while
        // packets are already buffered would overrun it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(c.reply_body, "hello");
        EXPECT_EQ(aw->shared->connected, k.reused ? 1 : 0);
        if (k.line) {
            EXPECT_TRUE(log_.contains(k.line)) << log_.text();
        }
        // A second request shows from the peer's side whether the connection was kept: one
        // accepted connection if it was, two if it was closed.
        FakeClient c2;
        EXPECT_EQ(serve(aw, &c2, &status), QV_TRUE) << log_.text();
        EXPECT_EQ(peer.connections_accepted(), k.reused ? 1 : 2);
        peer.stop();
    }
}

// The two buffered packets are still served, so the client has "part" before the 100 ms limit ends
// the wait for a third. A reply cut off this way also costs the connection.
TEST_F(OrxConnTest, ReplyTimesOutOnceTheBufferIsEmpty) {
    namespace wire = tarnel::peer;
    orx_worker_t *aw = make_worker({{"reply_timeout", "100"}, {"retries", "1"}});
    // Headers and a chunk in one segment, then silence.
    peer_.add_reply({Action::raw(wire::frame(wire::kReplyMagic,
                                             wire::headers_payload(200, std::string("OK"), {})) +
                                 wire::frame(wire::kReplyMagic, wire::chunk_payload("part"))),
                     Action::hold()});
    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_ERR_REPLY_TIMEOUT);
    EXPECT_EQ(c.reply_body, "part");
    EXPECT_TRUE(log_.contains("(w) Timeout with waiting reply from skelda.")) << log_.text();
    EXPECT_EQ(aw->shared->connected, 0);
}

// A pooled connection's reads block under a receive time-out set for an earlier request:
// each request still gets its own deadline, shorter or longer than the one before.
TEST_F(OrxConnTest, EachRequestKeepsItsOwnReplyDeadlineOnAReusedConnection) {
    struct Case {
        const char *name;
        int first_timeout;   // per-request reply time-out of the first request
        int second_timeout;  // and of the second, whose reply comes after 300 ms
        int second_result;
    } cases[] = {
        {"shorter than the one before", -1, 100, QV_ERR_REPLY_TIMEOUT},
        {"longer than the one before", 100, -1, QV_TRUE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        ASSERT_TRUE(peer.ok());
        orx_worker_t *aw =
            make_worker({{"reply_timeout", "60000"}, {"retries", "1"}}, peer.port(), k.name);
        peer.add_reply(tarnel::peer::simple_reply(200, "first"));
        peer.add_reply({Action::delay(300), Action::headers(200), Action::end()});
        FakeClient first, second;
        first.reply_timeout = k.first_timeout;
        second.reply_timeout = k.second_timeout;
        int status = 0;
        ASSERT_EQ(serve(aw, &first, &status), QV_TRUE);
        EXPECT_EQ(serve(aw, &second, &status), k.second_result);
        // Proves that both requests shared one socket; on a new one, no earlier receive time-out
        // could interfere.
        EXPECT_EQ(peer.connections_accepted(), 1);
        peer.stop();
    }
}

// A back-end that dies with the request (its socket reset) is not a time-out: no 504, no
// reply time-out counted against the member, and the request may go to another one.
TEST_F(OrxConnTest, AResetConnectionIsAFailedReadNotATimeOut) {
    orx_worker_t *aw = make_worker({{"reply_timeout", "5000"}, {"retries", "1"}});
    peer_.add_reply({Action::reset()});
    FakeClient c;
    int status = 0;
    // Plain QV_FALSE, as opposed to the QV_ERR_REPLY_TIMEOUT that a silent peer produces.
    EXPECT_EQ(serve(aw, &c, &status), QV_FALSE);
    EXPECT_FALSE(log_.contains("Timeout with waiting reply")) << log_.text();
    EXPECT_TRUE(log_.contains("(w) Skelda is down or refused connection.")) << log_.text();
    EXPECT_EQ(aw->shared->reply_timeouts, 0u);
    EXPECT_EQ(aw->shared->connected, 0);
}

TEST_F(OrxConnTest, PooledSocketTakesItsBufferedBytesAlong) {
    aw_ = make_worker({{"connection_pool_size", "3"}});
    qv_endpoint_t *a = nullptr, *b = nullptr;
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &a, log_.get()));
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &b, log_.get()));
    auto *ea = static_cast<orx_endpoint_t *>(a->private_data);
    auto *eb = static_cast<orx_endpoint_t *>(b->private_data);
    ASSERT_TRUE(orx_connect_to_endpoint(eb, log_.get()));
    eb->reusable = 1;
    eb->rbuf[0] = 'x';
    eb->rbuf[1] = 'y';
    // Position 1 of length 2: 'x' counts as consumed, and 'y' is the one unread byte that must
    // travel with the socket.
    eb->rbuf_pos = 1;
    eb->rbuf_len = 2;
    b->done(&b, log_.get());
    ASSERT_TRUE(orx_next_connection(ea, log_.get()));
    EXPECT_TRUE(orx_has_buffered_input(ea));
    EXPECT_EQ(ea->rbuf_len - ea->rbuf_pos, 1);
    EXPECT_EQ(ea->rbuf[ea->rbuf_pos], 'y');
    // The peer was given nothing to send, so only the buffered byte can satisfy this wait.
    EXPECT_TRUE(orx_wait_for_input(ea, 10000, log_.get()));  // at once
    // Closing must empty the buffer too, or the old connection's bytes would be taken for input of
    // the next one.
    orx_abort_endpoint(ea, 1, log_.get());
    EXPECT_FALSE(orx_has_buffered_input(ea));
    EXPECT_EQ(ea->rbuf_len, 0);
    a->done(&a, log_.get());
}

}  // namespace
