// The orx13 worker against hostile back-ends: stalls in the middle of a packet or of the
// request body, stale bytes on idle connections, malformed and unfit replies, requests that
// must not be sent twice. Each case is a fault a back-end can cause on its own.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orx/qv_msg_buff.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_common.h"
#include "orx/qv_orx_shared.h"
#include "orx/qv_orx_state.h"
#include "testing/orx13_wire.h"
#include "tests/support/orx_engine_fixture.h"

using namespace orxtest;
using tarnel::peer::simple_reply;

namespace {

class OrxFaultTest : public OrxEngineTest {
  protected:
    // After a failure the endpoint is free and its socket closed: the next request is served.
    void expect_recovered(orx_worker_t *aw, Orx13Peer *peer) {
        EXPECT_EQ(open_sockets(aw), 0u);
        EXPECT_EQ(qv_shm_load(aw->shared->connected), 0);
        EXPECT_EQ(qv_shm_load(aw->shared->busy), 0);
        peer->add_reply(ok_reply("after"));
        FakeClient next;
        int status = 0;
        EXPECT_EQ(serve(aw, &next, &status), QV_TRUE);
        EXPECT_EQ(next.reply_body, "after");
    }
};

std::string packet_of(uint16_t claimed, std::string_view payload) {
    std::string out = "AB";
    out.push_back(static_cast<char>(claimed >> 8));
    out.push_back(static_cast<char>(claimed & 0xFF));
    out.append(payload);
    return out;
}

// A back-end that stops in the middle of a packet or stops reading the body it asked for:
// the wait ends at the deadline, the socket is closed and the endpoint is free again.
TEST_F(OrxFaultTest, StalledBackendEndsAtTheDeadline) {
    std::string ask_body;
    for (int i = 0; i < 400; i++)
        ask_body += tarnel::peer::frame(tarnel::peer::kReplyMagic,
                                        tarnel::peer::get_body_payload(ORX_MAX_BODY_PIECE));
    struct Case {
        const char *name;
        Props props;
        Script script;
        bool post;
        int status;
        bool began;
    } cases[] = {
        {"two bytes of a header",
         {{"reply_timeout", "200"}},
         {Action::raw("AB"), Action::delay(60000)},
         false,
         504,
         false},
        {"short payload",
         {{"socket_timeout", "1"}},
         {Action::raw(packet_of(20, "\x04\x00")), Action::delay(60000)},
         false,
         504,
         false},
        {"cut body chunk after the head",
         {{"reply_timeout", "200"}},
         {Action::headers(200), Action::raw(packet_of(100, std::string("\x03\x00\x60xyz", 6))),
          Action::delay(60000)},
         false,
         502,
         true},
        {"asks for the body and stops reading it",
         {{"socket_timeout", "1"}, {"socket_buffer", "8192"}},
         {Action::raw(ask_body), Action::delay(60000)},
         true,
         504,
         false},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        peer.add_reply(k.script);
        Props props = k.props;
        props["retries"] = "1";
        orx_worker_t *aw = make_worker(props, peer.port(), ("stall" + std::to_string(n++)).c_str());
        FakeClient c;
        if (k.post) {
            c.method = "PUT";
            c.body.assign(400 * ORX_MAX_BODY_PIECE, 'b');
        }
        int status = 0;
        EXPECT_EQ(serve(aw, &c, &status), QV_ERR_REPLY_TIMEOUT);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(c.start_calls > 0, k.began);
        expect_recovered(aw, &peer);
        peer.stop();
    }
}

// A back-end that writes a second reply after the end of the first: the idle connection is
// not used again, and the next request gets its own reply.
TEST_F(OrxFaultTest, StaleReplyOnAnIdleConnectionIsNotServed) {
    orx_worker_t *aw = make_worker();
    // The stale reply follows only once the connection is idle in the pool: sent with the
    // first one, it would be read ahead with it and close the connection before it is idle.
    std::atomic<bool> idle{false};
    Script first = simple_reply(200, "one");
    first.push_back(Action::dynamic_reply([&idle](const auto &) {
        for (int i = 0; i < 10000 && !idle; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return simple_reply(200, "stale", {{"Set-Cookie", "JSESSIONID=other"}});
    }));
    peer_.add_reply(first);
    peer_.add_reply(ok_reply("two"));
    FakeClient c1, c2;
    int status = 0;
    ASSERT_EQ(serve(aw, &c1, &status), QV_TRUE);
    EXPECT_EQ(c1.reply_body, "one");
    idle = true;
    // Wait until the stale reply has arrived on the idle connection.
    ASSERT_EQ(open_sockets(aw), 1u);
    int sd = -1;
    for (unsigned i = 0; i < aw->pool_size; i++)
        if (aw->slots[i] && aw->slots[i]->socket > 0)
            sd = aw->slots[i]->socket;
    struct pollfd p = {sd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);

    ASSERT_EQ(serve(aw, &c2, &status), QV_TRUE);
    EXPECT_EQ(c2.reply_body, "two");
    for (auto &h : c2.reply_headers)
        EXPECT_NE(h.first, "Set-Cookie");
    EXPECT_EQ(peer_.connections_accepted(), 2);
    EXPECT_EQ(qv_shm_load(aw->shared->connected), 1);
}

// Replies that cannot be passed on are a bad gateway, and the log says what was wrong.
TEST_F(OrxFaultTest, UnfitRepliesAre502WithTheReason) {
    struct Case {
        const char *name;
        Script script;
        const char *line;
        bool began;
    } cases[] = {
        {"empty packet", {Action::raw(packet_of(0, ""))}, "empty reply packet from skelda", false},
        {"status 100", {Action::headers(100, std::string("Continue"))}, "an interim status", false},
        {"status 101",
         {Action::headers(101, std::string("Switching Protocols"))},
         "an interim status",
         false},
        {"negative length",
         {Action::headers(200, std::string("OK"), {{"Content-Length", "-1"}})},
         "a Content-Length that is not a non-negative integer within range",
         false},
        {"length beyond range",
         {Action::headers(200, std::string("OK"), {{"Content-Length", "18446744073709551615"}})},
         "a Content-Length that is not a non-negative integer within range",
         false},
        {"two different lengths",
         {Action::headers(200, std::string("OK"),
                          {{"Content-Length", "5"}, {"Content-Length", "6"}})},
         "Content-Length headers of different values",
         false},
        {"oversized packet after the head",
         {Action::headers(200), Action::header_claiming(10240, "\x03")},
         "wrong message size 10240 8192 from 127.0.0.1:",
         true},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        peer.add_reply(k.script);
        std::string name = "unfit" + std::to_string(n++);
        orx_worker_t *aw = make_worker({{"retries", "1"}}, peer.port(), name.c_str());
        log_.clear();
        FakeClient c;
        int status = 0;
        // A packet that breaks the framing is a protocol error; a well-framed reply that
        // makes no sense is the back-end's failure.
        EXPECT_EQ(serve(aw, &c, &status), k.began ? QV_ERR_PROTOCOL : QV_ERR_FATAL);
        EXPECT_EQ(status, 502);
        EXPECT_EQ(c.start_calls > 0, k.began);
        EXPECT_TRUE(log_.contains(k.line)) << log_.text();
        EXPECT_TRUE(log_.contains("(" + name + ")")) << log_.text();
        // Alerts match this line once the attempts are used up; a reply that has begun
        // stops before that.
        EXPECT_EQ(log_.contains("(" + name + ") connecting to skelda failed."), !k.began)
            << log_.text();
        EXPECT_FALSE(log_.contains("refused connection")) << log_.text();
        if (k.began) {
            EXPECT_TRUE(
                log_.contains("raise worker." + name + ".max_packet_size to at least 10244"))
                << log_.text();
        }
        peer.stop();
    }
}

// A request that reached the back-end is sent again after a failure only when its method is
// idempotent or the worker allows it.
TEST_F(OrxFaultTest, NonIdempotentRequestIsNotSentTwice) {
    struct Case {
        const char *method;
        const char *options;
        size_t requests;
        int status;
    } cases[] = {
        {"POST", "0", 1, 502}, {"PATCH", "0", 1, 502}, {"POST", "32", 2, 200},
        {"PUT", "0", 2, 200},  {"GET", "0", 2, 200},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.method) + " options " + k.options);
        Orx13Peer peer;
        peer.add_reply({Action::packet("\x05\x01", 0x1234)});  // wrong magic: a protocol error
        peer.add_reply(ok_reply("second"));
        std::string name = "idem" + std::to_string(n++);
        orx_worker_t *aw = make_worker({{"retries", "2"}, {"recovery_options", k.options}},
                                       peer.port(), name.c_str());
        log_.clear();
        FakeClient c;
        c.method = k.method;
        c.body = "qty=1&x=y";
        int status = 0, retryable = 1;
        serve(aw, &c, &status, &retryable);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(peer.request_count(), k.requests);
        if (k.requests == 1) {
            EXPECT_FALSE(retryable);
            EXPECT_TRUE(log_.contains("(" + name + ") " + k.method +
                                      " request reached skelda and failed; it is not idempotent"))
                << log_.text();
        }
        peer.stop();
    }
}

// A probe of an idle connection whose back-end sends half a pong and falls silent: it runs on
// a connection taken out of the cache, so requests are served while it waits, and it ends
// within ping_timeout.
TEST_F(OrxFaultTest, HangingProbeHoldsNoRequest) {
    orx_worker_t *aw = make_worker({{"connection_pool_size", "2"},
                                    {"ping_mode", "I"},
                                    {"ping_timeout", "60000"},
                                    {"connection_ping_interval", "10"},
                                    {"connection_acquire_timeout", "100"}});
    FakeClient first;
    int status = 0;
    ASSERT_EQ(serve(aw, &first, &status), QV_TRUE);
    peer_.add_ping_reply({Action::raw(std::string("AB\0", 3)), Action::delay(60000)});
    std::atomic<bool> done{false};
    std::thread maintenance([&] {
        orx_maintain(&aw->base, time(nullptr) + 20, log_.get());
        done = true;
    });
    ASSERT_TRUE(peer_.wait_for_pings(1));
    for (int i = 0; i < 3; i++) {
        peer_.add_reply(ok_reply("during"));
        FakeClient c;
        EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
        EXPECT_EQ(c.reply_body, "during");
    }
    EXPECT_FALSE(done.load());  // the probe is still waiting
    peer_.close_connections();
    maintenance.join();
    EXPECT_TRUE(log_.contains("keepalive cping/cpong failure"));

    // The same probe with a short ping_timeout ends by itself.
    orx_worker_t *bw = make_worker(
        {{"ping_mode", "I"}, {"ping_timeout", "200"}, {"connection_ping_interval", "10"}}, -1,
        "short");
    FakeClient c;
    ASSERT_EQ(serve(bw, &c, &status), QV_TRUE);
    ASSERT_EQ(qv_shm_load(bw->shared->connected), 1);
    peer_.add_ping_reply({Action::raw(std::string("AB\0", 3)), Action::delay(60000)});
    EXPECT_TRUE(orx_maintain(&bw->base, time(nullptr) + 20, log_.get()));
    EXPECT_EQ(qv_shm_load(bw->shared->connected), 0);
    EXPECT_EQ(open_sockets(bw), 0u);
}

// Another process changes the settings and the address while requests run: the request
// threads pull them with atomic reads (the thread sanitizer suite checks that), and the new
// address is resolved outside the shared-memory lock.
TEST_F(OrxFaultTest, SettingsChangeUnderTraffic) {
    orx_worker_t *aw = make_worker({{"connection_pool_size", "4"},
                                    {"connection_acquire_timeout", "5000"},
                                    {"reply_timeout", "30000"}});
    peer_.set_default_reply(ok_reply("steady"));
    qv_orx_push(aw, QV_FALSE, log_.get());  // the shared record starts as this process's copy
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            while (!stop) {
                FakeClient c;
                int status = 0;
                if (serve(aw, &c, &status) == QV_TRUE && c.reply_body == "steady")
                    ok++;
                served++;
            }
        });
    qv_shm_orx_worker_t *sh = aw->shared;
    for (int round = 1; round <= 40; round++) {
        {
            qv_shm_guard g;
            qv_shm_store(sh->reply_timeout, 20000 + round);
            qv_shm_store(sh->retries, 1 + round % 3);
            qv_shm_store(sh->retry_interval, round % 5);
            qv_shm_store(sh->cache_timeout, round % 2);
            qv_shm_store(sh->recovery_options, static_cast<unsigned>(round % 2) * 32u);
            if (round % 10 == 0)
                qv_shm_add(sh->address_seq, 1u);  // the same host and port, looked up again
            qv_shm_add(sh->h.sequence, 1u);
        }
        int seen = served.load();
        while (served.load() < seen + 2)
            std::this_thread::yield();
        // A pull by a holder of the lock leaves the lookup to after it.
        {
            qv_shm_guard g;
            qv_orx_pull(aw, QV_TRUE, log_.get());
        }
        qv_orx_apply_address(aw, log_.get());
    }
    stop = true;
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), served.load());
    EXPECT_EQ(qv_shm_load(aw->settings.reply_timeout), 20040);
    EXPECT_EQ(qv_shm_load(aw->port), peer_.port());
    EXPECT_EQ(qv_shm_load(aw->address_pending), 0);
}

// Debug dumps of request and reply packets, and the header lines, show no credentials.
TEST_F(OrxFaultTest, DebugDumpsMaskCredentials) {
    orx_worker_t *aw = make_worker();
    const std::string secret(40, 'Q');  // 'Q' is 0x51
    peer_.add_reply(
        simple_reply(200, "ok", {{"Set-Cookie", "token=" + secret}, {"X-Shown", "visible-value"}}));
    FakeClient c;
    c.headers = {{"Cookie", "JSESSIONID=" + secret},
                 {"Authorization", "Basic " + secret},
                 {"Proxy-Authorization", "Basic " + secret},
                 {"Accept-Language", "de-visible"}};
    int status = 0;
    ASSERT_EQ(serve(aw, &c, &status), QV_TRUE);
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request.header("cookie").value_or(""), "JSESSIONID=" + secret);
    const std::string log = log_.text();
    EXPECT_NE(log.find("sending to orx13"), std::string::npos);
    EXPECT_NE(log.find("received from orx13"), std::string::npos);
    EXPECT_EQ(log.find("QQ"), std::string::npos);
    EXPECT_EQ(log.find("51 51"), std::string::npos);
    // Other headers are still shown: "de-visible" in the dump, the reply header in its line.
    EXPECT_NE(log.find("64 65 2D 76"), std::string::npos);
    EXPECT_NE(log.find("[X-Shown] = [visible-value]"), std::string::npos);
    EXPECT_NE(log.find("[Set-Cookie] = [(masked)]"), std::string::npos);
}

}  // namespace
