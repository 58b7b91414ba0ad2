// Connections of an orx endpoint: probes and stale packets, logon hook, packet checks,
// handing a pooled connection over and the shared connection count.

#include "common/qv_orx_conn.h"

#include "common/qv_connect.h"
#include "common/qv_msg_buff.h"
#include "common/qv_orx_common.h"
#include "tests/common/orx_engine_fixture.h"

using namespace orxtest;

namespace {

// Fixture for tests that need one connected endpoint. connected_endpoint() remembers it in ae_ and
// TearDown gives it back; tests that call get_endpoint themselves leave ae_ null and must call
// done on their own.
class OrxConnTest : public OrxEngineTest {
  protected:
    // An endpoint of a fresh worker, taken out of its slot and connected.
    orx_endpoint_t *connected_endpoint(const Props &props = {}) {
        aw_ = make_worker(props);
        qv_endpoint_t *e = nullptr;
        // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used
        // in a function that returns a pointer.
        EXPECT_TRUE(aw_->base.get_endpoint(&aw_->base, &e, log_.get()));
        ae_ = static_cast<orx_endpoint_t *>(e->private_data);
        EXPECT_TRUE(orx_connect_to_endpoint(ae_, log_.get()));
        return ae_;
    }
    // The endpoint goes back before the base class tears down its part. done takes the address of
    // a pointer, hence the local e.
    void TearDown() override {
        if (ae_) {
            qv_endpoint_t *e = &ae_->base;
            e->done(&e, log_.get());
        }
        OrxEngineTest::TearDown();
    }

    orx_worker_t *aw_ = nullptr;
    orx_endpoint_t *ae_ = nullptr;
};

// Whether a stray packet is tolerated depends on last_message. After a body chunk the old reply
// was unfinished, so one leftover end packet is skipped and the pong behind it counts; after
// ORX_MSG_END the same answer closes the connection. A second stray packet fails as well, and so
// does one that is too large: 40 data bytes make a message of 43, over the 16 shown in the
// expected log line.
TEST_F(OrxConnTest, ProbeSkipsOneStalePacketOfAnUnfinishedReply) {
    struct Case {
        const char *name;
        // Put into the endpoint before the probe, as if the previous exchange had stopped at that
        // message.
        int last_message;
        Script answer;
        // Decides not only the return value but also the expected socket, last_message and
        // connection count.
        bool ok;
        // A part of the expected log text, or nullptr when the log is not checked.
        const char *line;
    } cases[] = {
        {"pong", ORX_MSG_END, {Action::pong()}, true, nullptr},
        {"stale end then pong",
         ORX_MSG_BODY_CHUNK,
         {Action::end(), Action::pong()},
         true,
         "awaited reply cpong, received 5 instead. Retrying next packet"},
        {"clean connection",
         ORX_MSG_END,
         {Action::end(), Action::pong()},
         false,
         "awaited reply cpong, received 5 instead. Closing connection"},
        {"two stale packets",
         ORX_MSG_HEADERS,
         {Action::end(), Action::end(), Action::pong()},
         false,
         "Closing connection"},
        {"stale packet too large",
         ORX_MSG_HEADERS,
         {Action::chunk(std::string(40, 'x')), Action::pong()},
         false,
         "wrong message size 43 16 from 127.0.0.1:"},
        {"no answer", ORX_MSG_END, {}, false, "timeout in reply cpong"},
    };
    // Each case gets its own peer and worker, so unread packets and the connection count of one
    // case cannot affect the next.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        aw_ = make_worker({}, peer.port(), k.name);
        qv_endpoint_t *e = nullptr;
        ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &e, log_.get()));
        auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
        ASSERT_TRUE(orx_connect_to_endpoint(ae, log_.get()));
        // Scripted after connecting, which sends no probe with these settings, so the answer is
        // used by the explicit probe below.
        peer.add_ping_reply(k.answer);
        ae->last_message = k.last_message;
        log_.clear();
        EXPECT_EQ(orx_handle_cping_cpong(ae, 300, log_.get()), k.ok ? QV_TRUE : QV_FALSE);
        if (k.ok) {
            EXPECT_EQ(ae->last_message, ORX_MSG_PONG);
            EXPECT_GT(ae->socket, 0);
        } else {
            // A failed probe closes the socket and also resets last_message, so the next
            // connection does not inherit the tolerance for a stale packet.
            EXPECT_EQ(ae->socket, -1);
            EXPECT_EQ(ae->last_message, ORX_MSG_END);
        }
        if (k.line) {
            EXPECT_TRUE(log_.contains(k.line)) << log_.text();
        }
        EXPECT_EQ(aw_->shared->connected, k.ok ? 1 : 0);
        // ae_ is not set here, so TearDown would not return this endpoint.
        e->done(&e, log_.get());
        peer.stop();
    }
}

// Follows the shared count through connect, abort and a failed probe. Without connect_timeout no
// ping reaches the peer; with it, a connection whose probe goes unanswered is closed and counted
// out again.
TEST_F(OrxConnTest, ConnectProbesOnlyWhenConfigured) {
    orx_endpoint_t *ae = connected_endpoint();
    EXPECT_EQ(peer_.pings_received(), 0);
    EXPECT_EQ(aw_->shared->connected, 1);
    orx_abort_endpoint(ae, 1, log_.get());
    EXPECT_EQ(aw_->shared->connected, 0);
    // The second abort finds the socket already closed and must not lower the count below 0.
    orx_abort_endpoint(ae, 1, log_.get());  // nothing left to count
    EXPECT_EQ(aw_->shared->connected, 0);

    aw_->connect_timeout = 300;
    // An empty script leaves just the next ping unanswered. The later connect succeeds without
    // another script, which makes two pings in all: one failed, one answered.
    peer_.add_ping_reply({});
    EXPECT_FALSE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_TRUE(log_.contains("(w) cping/cpong after connecting to the backend server failed"));
    EXPECT_EQ(ae->socket, -1);
    EXPECT_EQ(aw_->shared->connected, 0);
    EXPECT_TRUE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_EQ(peer_.pings_received(), 2);
}

// Connects and aborts once without the hook, so that the later connect is the one that runs
// logon_op. A refused logon must leave the socket closed and the count at 0.
TEST_F(OrxConnTest, FailingLogonClosesTheConnection) {
    orx_endpoint_t *ae = connected_endpoint();
    orx_abort_endpoint(ae, 1, log_.get());
    // Static because logon_op takes a captureless lambda, which cannot reach an ordinary local.
    static int logons = 0;
    aw_->logon_op = [](orx_endpoint_t *, qv_logger_t *) {
        logons++;
        return QV_FALSE;
    };
    aw_->connect_timeout = 300;  // the logon replaces the probe
    EXPECT_FALSE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_EQ(logons, 1);
    EXPECT_TRUE(log_.contains("(w) orx14 worker logon to the backend server failed"));
    EXPECT_EQ(ae->socket, -1);
    EXPECT_EQ(aw_->shared->connected, 0);
    EXPECT_EQ(peer_.pings_received(), 0);
    aw_->logon_op = nullptr;
}

// A version other than 13 or 14 must yield QV_ERR_FATAL and close the socket.
TEST_F(OrxConnTest, SendWithAnUnknownVersionIsFatal) {
    orx_endpoint_t *ae = connected_endpoint();
    unsigned char data[16];
    qv_msg_buf_t msg{};
    qv_b_set_buffer(&msg, data, sizeof data);
    qv_b_reset(&msg);
    qv_b_append_byte(&msg, ORX_MSG_PING);
    ae->version = 12;
    EXPECT_EQ(orx_connection_tcp_send_message(ae, &msg, log_.get()), QV_ERR_FATAL);
    EXPECT_TRUE(log_.contains("(w) unknown protocol 12, supported are ORX13/ORX14"));
    EXPECT_EQ(ae->socket, -1);
    // Restored so that TearDown hands back an endpoint with a valid version.
    ae->version = 13;
}

// The peer accepts the request magic of orx14 but replies with that of orx13. The single ping
// received shows that the request got through, so the failure comes from checking the reply.
TEST_F(OrxConnTest, Orx14EndpointRejectsAnOrx13Reply) {
    tarnel::peer::PeerOptions opts;
    opts.request_magic = 0x1235;  // takes orx14 packets, answers with the orx13 magic
    Orx13Peer peer(opts);
    aw_ = make_worker({}, peer.port(), "v14");
    qv_endpoint_t *e = nullptr;
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &e, log_.get()));
    auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
    // Set before connecting, so the whole exchange runs as orx14.
    ae->version = 14;
    ASSERT_TRUE(orx_connect_to_endpoint(ae, log_.get()));
    EXPECT_FALSE(orx_handle_cping_cpong(ae, 300, log_.get()));
    EXPECT_EQ(peer.pings_received(), 1);
    EXPECT_TRUE(log_.contains("received ORX13 reply on an ORX14 connection from 127.0.0.1:"));
    EXPECT_EQ(ae->socket, -1);
    ae->version = 13;
    e->done(&e, log_.get());
    peer.stop();
}

// Two endpoints of one worker: b leaves its open socket in the pool, then a swaps its own
// connection for it. The shared count goes from 2 to 1 as a's first socket is closed, then to 0
// when the pool has nothing more to offer.
TEST_F(OrxConnTest, NextConnectionTakesAPooledSocket) {
    aw_ = make_worker({{"connection_pool_size", "3"}});
    qv_endpoint_t *a = nullptr, *b = nullptr;
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &a, log_.get()));
    ASSERT_TRUE(aw_->base.get_endpoint(&aw_->base, &b, log_.get()));
    auto *ea = static_cast<orx_endpoint_t *>(a->private_data);
    auto *eb = static_cast<orx_endpoint_t *>(b->private_data);
    ASSERT_TRUE(orx_connect_to_endpoint(eb, log_.get()));
    // Marks the connection as fit for reuse, so done keeps the socket open in the pool.
    eb->reusable = 1;
    // Noted before done, after which eb no longer belongs to the test.
    int sd = eb->socket;
    b->done(&b, log_.get());
    EXPECT_EQ(open_sockets(aw_), 1u);

    ASSERT_TRUE(orx_connect_to_endpoint(ea, log_.get()));
    EXPECT_EQ(aw_->shared->connected, 2);
    EXPECT_TRUE(orx_next_connection(ea, log_.get()));  // its own is closed, the pooled taken
    EXPECT_EQ(ea->socket, sd);
    // The socket has moved from the pooled endpoint to ea, so it must not be found in both places.
    EXPECT_EQ(open_sockets(aw_), 0u);
    EXPECT_EQ(aw_->shared->connected, 1);
    EXPECT_TRUE(log_.contains("Will try pooled connection socket"));
    // With the pool empty the call fails, yet it still closes the current connection first.
    EXPECT_FALSE(orx_next_connection(ea, log_.get()));
    EXPECT_EQ(ea->socket, -1);
    EXPECT_EQ(aw_->shared->connected, 0);
    a->done(&a, log_.get());
}

}  // namespace
