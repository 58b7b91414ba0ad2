// The orx13 worker end to end against the scriptable back-end: the request cycle, body
// streaming, connection reuse, probes, time-outs, retries, recovery, status rules, bad
// back-ends, the endpoint cache, maintenance, shared-state sync and the shared counters.

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "core/qv_registry.h"
#include "core/qv_worker.h"
#include "net/qv_connect.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_conn.h"
#include "orx/qv_orx_engine.h"
#include "orx/qv_orx_shared.h"
#include "orx/qv_orx_state.h"
#include "tests/support/orx_engine_fixture.h"

using namespace orxtest;
using tarnel::peer::simple_reply;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang announces its sanitizers through __has_feature. The inner test stands on its own line
// because a preprocessor without that macro could not parse it as part of the outer condition.
#define ORX_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros instead, so both ways of detection lead to the same switch.
#define ORX_TEST_SANITIZED 1
#endif

namespace {

// Allocations made by operator new on the counting thread.
thread_local bool count_allocations = false;
// Thread-local like the flag, so allocations made by other threads during the measurement are not
// counted and no locking is needed.
thread_local long allocations = 0;

}  // namespace

// The sanitizers bring their own operator new; the count is taken in plain builds only.
#ifndef ORX_TEST_SANITIZED
// The replacements pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t n) {
    // Replacing operator new affects the whole test program, so counting stays off except where
    // WarmRequestsAllocateNothingFromTheHeap switches it on for its own thread.
    if (count_allocations)
        allocations++;
    // malloc(0) may return null, which would look like exhausted memory here, so a request for
    // zero bytes is turned into one byte.
    void *p = malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void operator delete(void *p) noexcept {
    free(p);
}
// The compiler may choose the sized form, so it is replaced too; otherwise memory from malloc
// could end up in the library's own delete.
void operator delete(void *p, size_t) noexcept {
    free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Orx13WorkerTest : public OrxEngineTest {};

// The letters repeat every 23 bytes, which does not divide the 8186-byte body packets: 8186 % 23
// is 21, so the second packet starts with 'v' rather than 'a'. A lost or swapped packet therefore
// changes the text.
std::string repeat_pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

TEST_F(Orx13WorkerTest, GetIsForwardedAndTheReplyRelayed) {
    orx_worker_t *aw = make_worker();
    peer_.add_reply(ok_reply("hello world"));
    FakeClient c;
    c.headers = {{"Accept-Language", "de"}, {"X-Forwarded-For", "10.0.0.1"}};
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.reply_body, "hello world");
    EXPECT_EQ(c.done_calls, 1);

    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request.method, "GET");
    EXPECT_EQ(reqs[0].request.request_uri.value_or(""), "/app/index.jsp");
    EXPECT_EQ(reqs[0].request.header("accept-language").value_or(""), "de");
    // A GET without a body must not be followed by a body packet, not even an empty one.
    EXPECT_TRUE(reqs[0].body_packets.empty());

    // The counters are read after the request is over: busy is back to 0 while max_busy keeps its
    // peak, and connected stays at 1 because the connection remains in the pool.
    qv_shm_orx_worker_t *sh = aw->shared;
    EXPECT_EQ(sh->used, 1u);
    EXPECT_EQ(sh->busy, 0);
    EXPECT_EQ(sh->max_busy, 1);
    EXPECT_EQ(sh->state, ORX_STATE_OK);
    EXPECT_EQ(sh->errors, 0u);
    EXPECT_GT(sh->read, 0u);
    EXPECT_GT(sh->transferred, 0u);
    EXPECT_EQ(sh->connected, 1);
}

TEST_F(Orx13WorkerTest, PooledConnectionIsReusedUnlessTheBackendRefuses) {
    orx_worker_t *aw = make_worker();
    peer_.add_reply(ok_reply("one"));
    peer_.add_reply(simple_reply(200, "two"));
    FakeClient c1, c2, c3;
    int status = 0;
    ASSERT_EQ(serve(aw, &c1, &status), QV_TRUE);
    // The counter runs on across requests, so the first value serves as the yardstick. If the
    // second request added the connection's running total again, the sum would be about 1 + 2 = 3
    // times this value.
    uint64_t read_after_first = aw->shared->read;
    ASSERT_EQ(serve(aw, &c2, &status), QV_TRUE);
    EXPECT_EQ(peer_.connections_accepted(), 1);
    // Each request adds only its own bytes.
    EXPECT_LT(aw->shared->read, 3 * read_after_first);

    // The false in the end packet tells the worker not to reuse the connection, although the reply
    // itself is complete and the request succeeds.
    peer_.add_reply({Action::headers(200), Action::chunk("x"), Action::end(false)});
    FakeClient c4;
    ASSERT_EQ(serve(aw, &c4, &status), QV_TRUE);
    EXPECT_TRUE(log_.contains("ORX13 protocol: Reuse is set to false"));
    EXPECT_EQ(open_sockets(aw), 0u);
    EXPECT_EQ(aw->shared->connected, 0);
    // Finds no pooled connection, so it has to open the second one.
    ASSERT_EQ(serve(aw, &c3, &status), QV_TRUE);
    EXPECT_EQ(peer_.connections_accepted(), 2);
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The sequence counts requests within one connection from 0, and connections are counted from
    // 1. The second request was thus the second on connection 1, and the fourth came over
    // connection 2.
    EXPECT_EQ(reqs[1].sequence, 1);
    EXPECT_EQ(reqs[3].connection, 2);
}

TEST_F(Orx13WorkerTest, PostBodyIsStreamedOnTheBackendsDemand) {
    orx_worker_t *aw = make_worker();
    peer_.add_reply({Action::read_whole_body(65535), Action::headers(200), Action::end()});
    FakeClient c;
    c.method = "POST";
    // 20000 bytes split into 8186 + 8186 + 3628. The 8186 comes from an 8192-byte packet less 4
    // header bytes and a 2-byte length.
    c.body = repeat_pattern(20000);
    c.read_piece = 1500;  // the client delivers in small pieces
    int status = 0;
    ASSERT_EQ(serve(aw, &c, &status), QV_TRUE);
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto &packets = reqs[0].body_packets;
    // Checked with ASSERT because the lines below index into the vector. Reads of 1500 bytes must
    // be gathered until a packet is full: the first packet alone takes six of them.
    ASSERT_GE(packets.size(), 4u);
    EXPECT_EQ(packets[0].data.size(), 8186u);  // sent with the request
    EXPECT_EQ(packets[1].data.size(), 8186u);  // a request for 65535 gets at most 8186
    EXPECT_EQ(packets[2].data.size(), 20000u - 2 * 8186u);
    EXPECT_EQ(packets.back().payload_length, 0u);  // the end of the body
    EXPECT_EQ(reqs[0].body(), c.body);
}

TEST_F(Orx13WorkerTest, ChunkedBodyIsReadUntilTheClientHasNoMore) {
    orx_worker_t *aw = make_worker();
    peer_.add_reply(
        {Action::read_whole_body(), Action::get_body(100), Action::headers(200), Action::end()});
    FakeClient c;
    c.method = "PUT";
    // The length is not announced, so the worker learns where the body ends only when the client
    // delivers nothing more.
    c.chunked = true;
    // Two full packets of 8186 bytes and a rest of 628.
    c.body = repeat_pattern(17000);
    int status = 0;
    ASSERT_EQ(serve(aw, &c, &status), QV_TRUE);
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto &packets = reqs[0].body_packets;
    ASSERT_GE(packets.size(), 3u);
    for (const auto &p : packets)
        EXPECT_LE(p.data.size(), 8186u);
    EXPECT_EQ(reqs[0].body(), c.body);
    // After the end, a further request gets an empty packet again.
    EXPECT_EQ(packets.back().payload_length, 0u);
    // Two empty packets at the end: the first marks the end of the body, the second answers the
    // extra request for 100 bytes.
    EXPECT_EQ(packets[packets.size() - 2].payload_length, 0u);
}

TEST_F(Orx13WorkerTest, ProbeModes) {
    struct Case {
        const char *mode;
        // "C" probes once, after connecting, and "P" before each request. "CP" still gives 2, not
        // 3: the fresh connection is probed once for its first request, the pooled one once for
        // the second. "I" belongs to maintenance, which does not run here.
        int pings_after_two_requests;
    } cases[] = {{"C", 1}, {"P", 2}, {"CP", 2}, {"I", 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode);
        // A back-end per row, so that its counts of probes and connections start at zero.
        Orx13Peer peer;
        orx_worker_t *aw =
            make_worker({{"ping_mode", k.mode}, {"ping_timeout", "2000"}}, peer.port(), k.mode);
        FakeClient c1, c2;
        int status = 0;
        EXPECT_EQ(serve(aw, &c1, &status), QV_TRUE);
        EXPECT_EQ(serve(aw, &c2, &status), QV_TRUE);
        EXPECT_EQ(peer.pings_received(), k.pings_after_two_requests);
        EXPECT_EQ(peer.connections_accepted(), 1);
        peer.stop();
    }
}

TEST_F(Orx13WorkerTest, PingModeAllDerivesTheProbeSettings) {
    orx_worker_t *aw = make_worker({{"ping_mode", "A"}, {"ping_timeout", "5000"}});
    // Neither of these time-outs is set above; mode "A" takes both from ping_timeout.
    EXPECT_EQ(aw->settings.connect_timeout, 5000);
    EXPECT_EQ(aw->settings.prepost_timeout, 5000);
    EXPECT_EQ(aw->settings.connection_ping_interval, 50);
    EXPECT_EQ(aw->settings.retries, 2);
    // Derived as retries times the retry interval, in milliseconds, because no acquire time-out is
    // configured.
    EXPECT_EQ(aw->acquire_timeout, 2 * 10);
    EXPECT_EQ(aw->pool_size, 1u);
    EXPECT_EQ(aw->pool_min_size, 1u);
}

TEST_F(Orx13WorkerTest, ConnectionThatFailsItsPrepostProbeIsReplaced) {
    // Long enough for the answered probes on a loaded machine; the unanswered one waits it out.
    orx_worker_t *aw = make_worker({{"prepost_timeout", "1000"}});
    FakeClient c1, c2;
    int status = 0;
    // Opens the connection and leaves it in the pool; the second request then finds it there and
    // has to probe it.
    ASSERT_EQ(serve(aw, &c1, &status), QV_TRUE);
    peer_.add_ping_reply({});  // the pooled connection's probe stays unanswered
    ASSERT_EQ(serve(aw, &c2, &status), QV_TRUE);
    EXPECT_TRUE(log_.contains("timeout in reply cpong"));
    EXPECT_TRUE(log_.contains("prepost cping/cpong failure"));
    EXPECT_EQ(peer_.connections_accepted(), 2);
    // The failed connection was taken off the count before the new one was added. The error count
    // stays at 0 too, since the request recovered by itself.
    EXPECT_EQ(aw->shared->connected, 1);
    EXPECT_EQ(aw->shared->errors, 0u);
}

TEST_F(Orx13WorkerTest, ConnectionOfAnUnansweredProbeOrReplyIsClosedAtOnce) {
    // A graceful close would wait seconds more for the silent back-end on the request's
    // thread; after a time-out the socket is closed without draining it.
    struct Case {
        const char *name;
        Props props;
        bool hold_ping;
        // Two, one for each of the two attempts that the row's retries allow, so that the request
        // as a whole ends with the time-out.
        int replies_held;
        int want;
    };
    const Case cases[] = {
        {"probe", {{"prepost_timeout", "1000"}}, true, 0, QV_TRUE},
        {"reply", {{"reply_timeout", "150"}, {"retries", "2"}}, false, 2, QV_ERR_REPLY_TIMEOUT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        orx_worker_t *aw = make_worker(k.props, -1, k.name);
        FakeClient c1, c2;
        int status = 0;
        ASSERT_EQ(serve(aw, &c1, &status), QV_TRUE);
        if (k.hold_ping)
            peer_.add_ping_reply({});
        for (int i = 0; i < k.replies_held; i++)
            peer_.add_reply({Action::hold()});
        // The graceful close writes this log line. The count is taken after the first request so
        // that only the closes of the second one matter.
        int before = log_.count("About to shutdown socket");
        EXPECT_EQ(serve(aw, &c2, &status), k.want);
        EXPECT_EQ(log_.count("About to shutdown socket"), before);
        // Makes sure that the time-out really happened; otherwise an unchanged shutdown count
        // would prove nothing.
        EXPECT_GE(log_.count("timeout in reply cpong") + log_.count("Timeout with waiting reply"),
                  1);
    }
}

TEST_F(Orx13WorkerTest, PooledConnectionClosedByTheBackendIsDetectedBeforeSending) {
    orx_worker_t *aw = make_worker();
    FakeClient c1, c2;
    int status = 0;
    ASSERT_EQ(serve(aw, &c1, &status), QV_TRUE);
    peer_.close_connections();
    // Waits until the back-end's side is closed. The short sleep after it gives the close time to
    // arrive at the worker's socket, where the check before sending has to notice it.
    ASSERT_TRUE(peer_.wait_for_connections_open(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(serve(aw, &c2, &status), QV_TRUE);
    EXPECT_EQ(peer_.connections_accepted(), 2);
    EXPECT_EQ(peer_.request_count(), 2u);  // succeeded on the first attempt
    EXPECT_EQ(aw->shared->connected, 1);
}

TEST_F(Orx13WorkerTest, ReplyTimeoutIsRetriedThenReported) {
    orx_worker_t *aw = make_worker({{"reply_timeout", "150"}, {"retries", "2"}});
    peer_.add_reply({Action::hold()});
    peer_.add_reply({Action::hold()});
    FakeClient c;
    int status = 0, retryable = 0;
    EXPECT_EQ(serve(aw, &c, &status, &retryable), QV_ERR_REPLY_TIMEOUT);
    EXPECT_EQ(status, 504);
    EXPECT_TRUE(retryable);
    EXPECT_EQ(peer_.request_count(), 2u);
    // Time-outs are counted per attempt, errors per request: two silent attempts give 2 here and 1
    // below.
    EXPECT_EQ(aw->shared->reply_timeouts, 2u);
    EXPECT_EQ(aw->shared->errors, 1u);
    EXPECT_EQ(aw->shared->state, ORX_STATE_ERROR);
    EXPECT_NE(aw->shared->error_time, 0);
    EXPECT_TRUE(log_.contains("(w) connecting to skelda failed."));
    // Nothing of a reply has reached the client, which is why the request may still be offered to
    // another worker.
    EXPECT_EQ(c.start_calls, 0);
    EXPECT_EQ(aw->shared->connected, 0);
}

TEST_F(Orx13WorkerTest, RequestReplyTimeoutOverridesTheWorkers) {
    // One attempt, so the elapsed time comes from a single wait.
    orx_worker_t *aw = make_worker({{"reply_timeout", "60000"}, {"retries", "1"}});
    peer_.add_reply({Action::delay(1000)});
    FakeClient c;
    c.reply_timeout = 100;
    int status = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(serve(aw, &c, &status), QV_ERR_REPLY_TIMEOUT);
    // Far above the request's 100 ms, to allow for a slow machine, but below the worker's 60 s, so
    // the test fails if the worker's own value is used.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(Orx13WorkerTest, RetriesSleepTheRetryInterval) {
    orx_worker_t *aw = make_worker({{"retries", "3"}, {"retry_interval", "120"}});
    peer_.add_reply({Action::close()});
    peer_.add_reply({Action::close()});
    peer_.add_reply(ok_reply("third time"));
    FakeClient c;
    int status = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    // Three attempts have two pauses between them, 2 * 120 = 240 ms; there is none before the
    // first attempt.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(240));
    EXPECT_EQ(c.reply_body, "third time");
    EXPECT_EQ(peer_.request_count(), 3u);
    EXPECT_EQ(log_.count("sleeping for 120 ms before retrying"), 2);
    EXPECT_EQ(aw->shared->state, ORX_STATE_OK);
    // The two failed attempts leave no trace in the error count, because the request succeeded in
    // the end.
    EXPECT_EQ(aw->shared->errors, 0u);
}

// Recovery after a back-end that closes before any headers, by option bits and method.
TEST_F(Orx13WorkerTest, RecoveryOptionsBeforeHeaders) {
    struct Case {
        const char *options;
        const char *method;
        // The options are a sum of bits. With 1 alone a request that reached the back-end is not
        // repeated. 9 = 8 + 1 still repeats HEAD but not GET, 17 = 16 + 1 repeats GET but not
        // HEAD, and 25 leaves GET a single attempt. 0 and 2 allow the second attempt.
        size_t attempts;
    } cases[] = {
        {"0", "GET", 2},  {"1", "GET", 1},   {"1", "POST", 1}, {"9", "HEAD", 2}, {"9", "GET", 1},
        {"17", "GET", 2}, {"17", "HEAD", 1}, {"25", "GET", 1}, {"2", "GET", 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.options) + " " + k.method);
        Orx13Peer peer;
        // A default reply rather than a queued one, so that a second attempt meets the same close
        // as the first.
        peer.set_default_reply({Action::close()});
        std::string name = std::string("r") + k.options + k.method;
        orx_worker_t *aw = make_worker({{"recovery_options", k.options}, {"retries", "2"}},
                                       peer.port(), name.c_str());
        FakeClient c;
        c.method = k.method;
        int status = 0;
        EXPECT_EQ(serve(aw, &c, &status), QV_FALSE);
        EXPECT_EQ(status, 502);
        EXPECT_EQ(peer.request_count(), k.attempts);
        peer.stop();
    }
}

// The GET exemption lifts only the refusal of bit 1: a GET whose body the back-end has
// already taken in part cannot be sent again whole.
TEST_F(Orx13WorkerTest, StreamedBodyKeepsTheRequestUnrecoverable) {
    orx_worker_t *aw = make_worker({{"recovery_options", "17"}, {"retries", "2"}});
    // Asking for more body makes the worker read a second piece from the client. Just the first
    // packet is kept for a retry, so from then on the body cannot be sent again from its start.
    peer_.add_reply({Action::get_body(8186), Action::close()});
    FakeClient c;
    // 8186 bytes go with the request and the remaining 3814 follow on demand.
    c.body = repeat_pattern(12000);  // a GET with a body
    // Starts at 1, so the check below shows that the worker cleared it.
    int status = 0, retryable = 1;
    EXPECT_EQ(serve(aw, &c, &status, &retryable), QV_FALSE);
    EXPECT_FALSE(retryable);
    EXPECT_EQ(peer_.request_count(), 1u);
}

// Once status and headers have reached the client, the request is never sent again:
// a second reply would be appended to the first one's half.
TEST_F(Orx13WorkerTest, ReplyThatFailsAfterItsHeadersReachedTheClientIsNotRetried) {
    struct Case {
        const char *name;
        // The scripts send status, headers and one chunk before they fail in different ways.
        // "chunk too long" announces 0x1000 = 4096 data bytes and carries none; its explicit size
        // of 3 is needed because the literal contains a zero byte.
        Script script;
    } cases[] = {
        {"close", {Action::headers(200), Action::chunk("first half"), Action::close()}},
        {"timeout", {Action::headers(200), Action::chunk("first half"), Action::hold()}},
        {"chunk too long",
         {Action::headers(200), Action::chunk("first half"),
          Action::reply(std::string("\x03\x10\x00", 3))}},
        {"wrong magic",
         {Action::headers(200), Action::chunk("first half"), Action::packet("\x05\x01", 0x1234)}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        peer.add_reply(k.script);
        // Waits for an attempt that must not come. If the worker retried, the client would get
        // "first halfsecond reply".
        peer.add_reply(ok_reply("second reply"));
        std::string name = std::string("h_") + k.name;
        for (char &ch : name)
            if (ch == ' ')
                ch = '_';
        orx_worker_t *aw =
            make_worker({{"recovery_options", "0"}, {"retries", "3"}, {"reply_timeout", "1000"}},
                        peer.port(), name.c_str());
        FakeClient c;
        int status = 0, retryable = 1;
        int rc = serve(aw, &c, &status, &retryable);
        // The result code differs from row to row, but failures have values below QV_TRUE. The
        // settings allow three attempts and no recovery bit forbids them, so the single request
        // counted below is due to the relayed headers.
        EXPECT_LT(rc, QV_TRUE);
        EXPECT_FALSE(retryable);
        EXPECT_EQ(c.reply_body, "first half");
        EXPECT_EQ(c.start_calls, 1);
        EXPECT_EQ(peer.request_count(), 1u);
        peer.stop();
    }
}

// A suppressed reply has sent nothing: it may be tried again.
TEST_F(Orx13WorkerTest, SuppressedReplyMayStillBeRetried) {
    orx_worker_t *aw = make_worker({{"retries", "2"}});
    peer_.add_reply({Action::headers(500), Action::chunk("error page"), Action::close()});
    peer_.add_reply(ok_reply("fine"));
    FakeClient c;
    // Replies with a status from 400 up are left to the web server's own error pages instead of
    // being relayed. The 500 in the first script falls under this, the 200 in the second does not.
    c.use_server_errors = 400;
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.reply_body, "fine");
    EXPECT_EQ(peer_.request_count(), 2u);
}

TEST_F(Orx13WorkerTest, SuppressedReplyReachesNothingOfTheClient) {
    orx_worker_t *aw = make_worker();
    peer_.add_reply({Action::headers(404), Action::chunk("not here"), Action::end()});
    FakeClient c;
    c.use_server_errors = 400;
    int status = 0;
    // The exchange with the back-end was complete, so the request counts as served although
    // neither start, body nor end was passed to the client.
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(c.start_calls, 0);
    EXPECT_EQ(c.reply_body, "");
    EXPECT_EQ(c.done_calls, 0);
}

TEST_F(Orx13WorkerTest, FailOnStatus) {
    struct Case {
        const char *list;
        // The sign in the list decides about the result: a plain 503 is fatal, -503 is the milder
        // status error. In a list with several entries the one that matches counts, so "404,-503"
        // behaves like "-503".
        int rc;
    } cases[] = {
        {"503", QV_ERR_STATUS_FATAL}, {"-503", QV_ERR_STATUS}, {"404,-503", QV_ERR_STATUS}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.list);
        Orx13Peer peer;
        peer.set_default_reply(simple_reply(503, "busy"));
        std::string name = std::string("f") + (k.list[0] == '-' ? "m" : "p") + k.list[1];
        orx_worker_t *aw =
            make_worker({{"fail_on_status", k.list}, {"retries", "2"}}, peer.port(), name.c_str());
        FakeClient c;
        int status = 0;
        EXPECT_EQ(serve(aw, &c, &status), k.rc);
        EXPECT_EQ(status, 503);
        // The status is judged before anything is relayed, which is what makes the second attempt
        // counted below possible.
        EXPECT_EQ(c.start_calls, 0);
        EXPECT_EQ(peer.request_count(), 2u);
        EXPECT_EQ(aw->shared->state, ORX_STATE_ERROR);
        peer.stop();
    }
}

// Back-ends that break the protocol: the status reported and the line that names the fault.
TEST_F(Orx13WorkerTest, MalformedRepliesFailTheRequestAndTheWorker) {
    struct Case {
        const char *name;
        Script script;
        int rc;
        int status;
        // A fragment of the expected log line. It stops before the port, which differs from run to
        // run.
        const char *line;
    } cases[] = {
        {"closed in the header",
         {Action::raw(std::string("AB\0", 3)), Action::close()},
         QV_FALSE,
         502,
         "can't receive the response header message from skelda, skelda (127.0.0.1:"},
        {"closed in the payload",
         {Action::close_mid_packet(std::string("\x04\x00\xc8", 3), 6)},
         QV_ERR_PROTOCOL,
         502,
         "can't receive the response body message from skelda"},
        {"wrong magic",
         {Action::packet("\x05\x01", 0x1234)},
         QV_ERR_PROTOCOL,
         502,
         "wrong message format 0x1234 from 127.0.0.1:"},
        {"orx14 magic",
         {Action::packet("\x05\x01", 0x1235)},
         QV_ERR_PROTOCOL,
         502,
         "received ORX14 reply on an ORX13 connection from"},
        {"oversized",
         {Action::header_claiming(0xFFFF, "\x04")},
         QV_ERR_PROTOCOL,
         502,
         "wrong message size 65535 8192 from"},
        {"unknown type",
         {Action::reply("\x63")},
         QV_ERR_FATAL,
         502,
         "Unknown ORX protocol code: 63"},
        {"two headers",
         {Action::headers(200), Action::headers(200)},
         QV_ERR_FATAL,
         502,
         "Already received ORX13_SEND HEADERS"},
        {"headers again after a chunk",
         {Action::headers(200), Action::chunk("ab"), Action::headers(200)},
         QV_FALSE,
         502,
         "Skelda already send headers"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        peer.add_reply(k.script);
        std::string name = std::string("m_") + k.name;
        for (char &ch : name)
            if (ch == ' ')
                ch = '_';
        // A single attempt, so the scripted fault occurs once and the error count below is exactly
        // 1.
        orx_worker_t *aw = make_worker({{"retries", "1"}}, peer.port(), name.c_str());
        // Drops what setting up the worker and the earlier rows logged, so the line must come from
        // this request.
        log_.clear();
        FakeClient c;
        int status = 0;
        EXPECT_EQ(serve(aw, &c, &status), k.rc);
        EXPECT_EQ(status, k.status);
        EXPECT_TRUE(log_.contains(k.line)) << log_.text();
        // After a broken packet the worker no longer knows where the next one starts in the
        // stream, so the connection must not go back to the pool.
        EXPECT_EQ(open_sockets(aw), 0u);
        EXPECT_EQ(aw->shared->connected, 0);
        EXPECT_EQ(aw->shared->errors, 1u);
        peer.stop();
    }
}

TEST_F(Orx13WorkerTest, PayloadOfExactlyTheBufferCapacityIsAccepted) {
    orx_worker_t *aw = make_worker();
    // A chunk packet of 8192 payload bytes: type, length int, 8189 data bytes.
    std::string data(8189, 'z');
    // 0x1FFD is 8189, and with the type byte and the two length bytes the payload reaches 8192.
    // The test pins the limit as inclusive, while the oversized row above lies beyond it. No byte
    // follows the data.
    std::string payload = std::string("\x03", 1) + char(0x1f) + char(0xfd) + data;
    ASSERT_EQ(payload.size(), 8192u);
    peer_.add_reply({Action::headers(200), Action::reply(payload), Action::end()});
    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(c.reply_body, data);
}

TEST_F(Orx13WorkerTest, BackendThatIsNotListeningFailsWith503) {
    Orx13Peer gone;
    int port = gone.port();
    // The port was really assigned and is then given up, so a connection attempt to it should be
    // refused.
    gone.stop();
    orx_worker_t *aw = make_worker({{"retries", "2"}}, port);
    FakeClient c;
    int status = 0, retryable = 0;
    EXPECT_EQ(serve(aw, &c, &status, &retryable), QV_ERR_FATAL);
    // 503 rather than the 502 of a broken reply, because no connection came about. The request was
    // never sent, so it stays retryable.
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(retryable);
    EXPECT_EQ(log_.count("connecting to backend failed. Skelda is probably not started"), 2);
    EXPECT_EQ(aw->shared->connected, 0);
    EXPECT_EQ(aw->shared->state, ORX_STATE_ERROR);
}

TEST_F(Orx13WorkerTest, UnresolvableHostDisablesTheContactButValidates) {
    orx_worker_t *aw = make_worker({{"host", "bad..host"}});
    // Port 0 marks the worker as having no usable address. It is still created, and requests to it
    // fail without contacting a back-end.
    EXPECT_EQ(aw->port, 0);
    EXPECT_EQ(aw->shared->port, 0);
    EXPECT_TRUE(log_.contains("worker w can't resolve skelda address bad..host"));
    FakeClient c;
    int status = 0;
    EXPECT_LT(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(peer_.request_count(), 0u);
}

// The first body packet is kept: a retry sends it again without reading the client.
TEST_F(Orx13WorkerTest, RetryResendsTheFirstBodyPacket) {
    // A POST that reached the back-end is sent again only when the worker allows it.
    orx_worker_t *aw = make_worker({{"retries", "2"}, {"recovery_options", "32"}});
    // The back-end takes the request with its first body packet and then closes, which leads to a
    // second attempt.
    peer_.add_reply({Action::close()});
    peer_.add_reply({Action::headers(200), Action::end()});
    FakeClient c;
    c.method = "POST";
    c.body = repeat_pattern(100);
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    auto reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body(), c.body);
    EXPECT_EQ(reqs[1].body(), c.body);
    // 106 is the size of the whole packet: 100 body bytes, 2 for their length and 4 for the
    // header.
    EXPECT_TRUE(log_.contains("Resent the request body (106)"));
}

// The balancer arms a recovery buffer; the first body packet lands there, and a member
// tried next sends it from there.
TEST_F(Orx13WorkerTest, RecoveryBufferCarriesTheBodyToTheNextMember) {
    Orx13Peer second;
    // A POST that reached a back-end is sent again only when the member allows it.
    orx_worker_t *first = make_worker({{"retries", "1"}, {"recovery_options", "32"}}, -1, "m1");
    orx_worker_t *next = make_worker({{"retries", "1"}}, second.port(), "m2");
    peer_.add_reply({Action::close()});
    FakeClient c;
    c.method = "POST";
    c.body = repeat_pattern(300);
    qv_ws_service_t s;
    c.fill(&s);
    // Taken from the request's pool, not from an endpoint's, because the buffer has to outlive the
    // first member's endpoint.
    qv_msg_buf_t *rb = qv_b_new(s.pool);
    ASSERT_NE(rb, nullptr);
    ASSERT_EQ(qv_b_set_buffer_size(rb, 8192), 0);
    s.recovery_buf = rb;
    // 1 means armed but still empty. The member that reads the first body packet fills the buffer
    // and sets the state to 2, which is checked below.
    s.recovery_status = 1;

    qv_endpoint_t *e = nullptr;
    int status = 0;
    ASSERT_TRUE(first->base.get_endpoint(&first->base, &e, log_.get()));
    // Set by the caller beforehand, as the endpoint is driven directly here; the check after the
    // call shows that the failure left it set.
    e->retryable = 1;
    EXPECT_EQ(e->service(e, &s, log_.get(), &status), QV_FALSE);
    EXPECT_TRUE(e->retryable);
    e->done(&e, log_.get());
    EXPECT_EQ(s.recovery_status, 2);
    // The buffer holds a complete packet, header and length included, so the next member can send
    // it as it is.
    EXPECT_EQ(rb->length, 4 + 2 + 300);

    // From here on reading from the client fails, so the second member can succeed only with the
    // body from the buffer.
    s.read = [](qv_ws_service_t *, void *, unsigned, unsigned *) { return QV_FALSE; };
    ASSERT_TRUE(next->base.get_endpoint(&next->base, &e, log_.get()));
    EXPECT_EQ(e->service(e, &s, log_.get(), &status), QV_TRUE);
    e->done(&e, log_.get());
    // The request and its pool serve both members, so the client is closed after the second
    // endpoint has been given back.
    c.close();
    auto reqs = second.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body(), c.body);
    EXPECT_TRUE(log_.contains("Resent the request body (lb mode) (306)"));
    second.stop();
}

TEST_F(Orx13WorkerTest, ClientFailures) {
    struct Case {
        const char *name;
        bool post;
        bool fail_read;
        bool fail_write;
        int status;
    } cases[] = {
        {"write", false, false, true, 200},
        {"read first piece", true, true, false, 400},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Orx13Peer peer;
        peer.set_default_reply({Action::read_whole_body(), Action::headers(200),
                                Action::chunk("body"), Action::end()});
        std::string name = std::string("c_") + (k.post ? "p" : "g");
        orx_worker_t *aw = make_worker({{"retries", "3"}}, peer.port(), name.c_str());
        FakeClient c;
        if (k.post) {
            c.method = "POST";
            c.body = "some body";
        }
        c.fail_read = k.fail_read;
        c.fail_write = k.fail_write;
        int status = 0, retryable = 1;
        EXPECT_EQ(serve(aw, &c, &status, &retryable), QV_ERR_CLIENT);
        // With the failed write the status had already come from the back-end, hence 200; a client
        // that breaks off its own body gets 400.
        EXPECT_EQ(status, k.status);
        EXPECT_FALSE(retryable);
        // Three attempts were allowed, but a vanished client cannot be helped by another. The
        // count is 1 for the failed read too: the request packet had already gone out when the
        // body was read.
        EXPECT_EQ(peer.request_count(), 1u);
        EXPECT_EQ(aw->shared->client_errors, 1u);
        // The fault lies with the client, so it goes into client_errors and neither the worker's
        // state nor its error count changes.
        EXPECT_EQ(aw->shared->state, ORX_STATE_OK);
        EXPECT_EQ(aw->shared->errors, 0u);
        peer.stop();
    }
}

TEST_F(Orx13WorkerTest, ClientReadFailureWhileTheBackendAsksForMoreBody) {
    orx_worker_t *aw = make_worker({{"retries", "3"}});
    peer_.add_reply({Action::get_body(100), Action::headers(200), Action::end()});
    FakeClient c;
    c.method = "POST";
    // 8186 bytes fill the first packet, leaving 814 for the back-end to ask for.
    c.body = repeat_pattern(9000);
    c.read_piece = 8186;
    qv_ws_service_t s;
    c.fill(&s);
    // The first piece is read with the request; the next read fails.
    s.read = [](qv_ws_service_t *svc, void *buf, unsigned len, unsigned *got) {
        FakeClient *fc = FakeClient::of(svc);
        // The position moves once the first piece has been delivered, so exactly the read caused
        // by the back-end's request fails.
        if (fc->body_pos > 0)
            return QV_FALSE;
        return FakeClient::read(svc, buf, len, got);
    };
    qv_endpoint_t *e = nullptr;
    ASSERT_TRUE(aw->base.get_endpoint(&aw->base, &e, log_.get()));
    int status = 0;
    EXPECT_EQ(e->service(e, &s, log_.get(), &status), QV_ERR_CLIENT);
    EXPECT_EQ(status, 400);
    EXPECT_FALSE(e->retryable);
    e->done(&e, log_.get());
    c.close();
    EXPECT_EQ(peer_.request_count(), 1u);
}

TEST_F(Orx13WorkerTest, RequestTooLargeToMarshalIs413WithoutRetry) {
    orx_worker_t *aw = make_worker();
    FakeClient c;
    // The header alone is larger than the 8192-byte packet, so the request cannot be built.
    c.headers = {{"X-Big", std::string(9000, 'b')}};
    int status = 0, retryable = 1;
    EXPECT_EQ(serve(aw, &c, &status, &retryable), QV_ERR_CLIENT);
    EXPECT_EQ(status, 413);
    EXPECT_FALSE(retryable);
    EXPECT_EQ(aw->shared->client_errors, 1u);
    // The early exit must still undo the busy count; otherwise the worker would look occupied for
    // good.
    EXPECT_EQ(aw->shared->busy, 0);
    EXPECT_EQ(peer_.request_count(), 0u);
}

TEST_F(Orx13WorkerTest, AcquireWaitsForAFreeEndpointThenGivesUp) {
    struct Case {
        Props props;
        // Waiting goes in steps of 100 ms with one log line each: 300 ms gives 3, and 2 * 100 ms
        // gives 2.
        int waits;
    } cases[] = {
        {{{"connection_acquire_timeout", "300"}}, 3},
        {{{"retries", "2"}, {"retry_interval", "100"}}, 2},  // retries x retry_interval
    };
    int n = 0;
    for (const Case &k : cases) {
        std::string name = "a" + std::to_string(n++);
        SCOPED_TRACE(name);
        orx_worker_t *aw = make_worker(k.props, -1, name.c_str());
        qv_endpoint_t *held = nullptr, *e = nullptr;
        // Occupies the worker's single slot, so the next call has nothing to take and must wait.
        ASSERT_TRUE(aw->base.get_endpoint(&aw->base, &held, log_.get()));
        log_.clear();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(aw->base.get_endpoint(&aw->base, &e, log_.get()));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100 * k.waits));
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(log_.count("could not get free endpoint for worker " + name), k.waits);
        EXPECT_TRUE(
            log_.contains("Unable to get the free endpoint for worker " + name + " from 1 slots"));
        held->done(&held, log_.get());
    }

    // An endpoint given back during the wait is taken (the wait is long, so that a slow
    // start of the giving thread cannot outlast it; it ends as soon as the endpoint is back).
    orx_worker_t *aw = make_worker({{"connection_acquire_timeout", "30000"}});
    qv_endpoint_t *held = nullptr, *e = nullptr;
    ASSERT_TRUE(aw->base.get_endpoint(&aw->base, &held, log_.get()));
    std::thread giver([&] {
        // Gives the main thread time to find the slot occupied and begin its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        held->done(&held, log_.get());
    });
    EXPECT_TRUE(aw->base.get_endpoint(&aw->base, &e, log_.get()));
    // Joined before anything else, because the thread still uses held through its reference while
    // giving the endpoint back.
    giver.join();
    e->done(&e, log_.get());
}

TEST_F(Orx13WorkerTest, AcquireTimeoutOfZeroStillServesFromAFreeSlot) {
    orx_worker_t *aw = make_worker({{"retry_interval", "0"}});
    // Retries times an interval of 0. The time-out limits just the waiting, so a free slot must
    // still be found at the first look.
    EXPECT_EQ(aw->acquire_timeout, 0);
    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    qv_endpoint_t *held = nullptr, *e = nullptr;
    ASSERT_TRUE(aw->base.get_endpoint(&aw->base, &held, log_.get()));
    // The slot is taken and there is no time to wait, so the call gives up and leaves the held
    // endpoint alone.
    EXPECT_FALSE(aw->base.get_endpoint(&aw->base, &e, log_.get()));
    held->done(&held, log_.get());
}

// Opens `n` connections by serving one request on each of `n` endpoints held together.
void open_connections(orx_worker_t *aw, unsigned n, qv_logger_t *l) {
    // The endpoints are held together on purpose: if each were returned after its request, the
    // next one would reuse the same connection and the pool would not fill. A failed ASSERT in
    // here leaves this helper but not the calling test.
    std::vector<qv_endpoint_t *> eps(n);
    std::vector<FakeClient> clients(n);
    for (unsigned i = 0; i < n; i++)
        ASSERT_TRUE(aw->base.get_endpoint(&aw->base, &eps[i], l));
    for (unsigned i = 0; i < n; i++) {
        qv_ws_service_t s;
        clients[i].fill(&s);
        int status = 0;
        EXPECT_EQ(eps[i]->service(eps[i], &s, l, &status), QV_TRUE);
        clients[i].close();
    }
    // Given back after the last request, which leaves n open connections idle in the pool.
    for (unsigned i = 0; i < n; i++)
        eps[i]->done(&eps[i], l);
}

TEST_F(Orx13WorkerTest, MaintenanceClosesIdleConnectionsDownToTheMinimum) {
    orx_worker_t *aw = make_worker({{"connection_pool_size", "4"},
                                    {"connection_pool_minsize", "2"},
                                    {"connection_pool_timeout", "30"}});
    open_connections(aw, 4, log_.get());
    ASSERT_EQ(open_sockets(aw), 4u);
    EXPECT_EQ(aw->shared->connected, 4);

    // Not idle long enough: nothing closed.
    EXPECT_TRUE(orx_maintain(&aw->base, time(nullptr) + 5, log_.get()));
    // Maintenance takes the current time as an argument, so idleness is simulated without
    // sleeping: 5 seconds are below the limit of 30, the 60 used next are above it.
    EXPECT_EQ(open_sockets(aw), 4u);

    EXPECT_TRUE(orx_maintain(&aw->base, time(nullptr) + 60, log_.get()));
    EXPECT_EQ(open_sockets(aw), 2u);
    // The connections kept are those in the lowest slots; closing goes on until the minimum of 2
    // is reached, even though these two were idle just as long.
    EXPECT_GT(aw->slots[0]->socket, 0);
    EXPECT_GT(aw->slots[1]->socket, 0);
    EXPECT_EQ(aw->shared->connected, 2);
    EXPECT_TRUE(peer_.wait_for_connections_open(2));
    EXPECT_TRUE(log_.contains("reached pool min size 2 from 4 cache slots"));

    // The kept connections still serve.
    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    // Still the four from the start, so the last request went over a kept connection.
    EXPECT_EQ(peer_.connections_accepted(), 4);
}

TEST_F(Orx13WorkerTest, UnansweredPrepostProbeSkipsTheOtherPooledConnections) {
    // After one idle connection's probe went unanswered, the others are not probed in turn
    // (with a hung back-end each would wait out the time-out): a new connection is opened.
    orx_worker_t *aw = make_worker({{"connection_pool_size", "3"}, {"prepost_timeout", "1000"}});
    open_connections(aw, 3, log_.get());
    // The connections were probed while being opened, so the count is taken here and later
    // subtracted.
    int pings = peer_.pings_received();
    peer_.add_ping_reply({});
    FakeClient c;
    int status = 0;
    ASSERT_EQ(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(log_.count("prepost cping/cpong failure"), 1);
    EXPECT_EQ(peer_.connections_accepted(), 4);
    EXPECT_EQ(peer_.pings_received() - pings, 2);  // the unanswered one, the new one's
    // One connection was closed after its silent probe and a new one took its place, while the two
    // others stayed in the pool without being probed.
    EXPECT_EQ(open_sockets(aw), 3u);
    EXPECT_EQ(aw->shared->errors, 0u);
}

TEST_F(Orx13WorkerTest, MaintenanceProbesIdleConnections) {
    orx_worker_t *aw = make_worker({{"connection_pool_size", "2"},
                                    {"ping_mode", "I"},
                                    {"ping_timeout", "1000"},
                                    {"connection_ping_interval", "10"}});
    // Mode "I" sends no probes with requests, so the total of 2 below belongs to the maintenance
    // pass alone.
    open_connections(aw, 2, log_.get());
    peer_.add_ping_reply({Action::pong()});
    peer_.add_ping_reply({});  // the second probe stays unanswered
    // 20 seconds ahead exceeds the ping interval of 10, so both idle connections are due for a
    // probe.
    EXPECT_TRUE(orx_maintain(&aw->base, time(nullptr) + 20, log_.get()));
    EXPECT_EQ(peer_.pings_received(), 2);
    EXPECT_EQ(open_sockets(aw), 1u);
    EXPECT_EQ(aw->shared->connected, 1);
    EXPECT_TRUE(log_.contains("keepalive cping/cpong failure"));
}

TEST_F(Orx13WorkerTest, MaintenanceMarksAnUnusedWorkerIdle) {
    orx_worker_t *aw = make_worker();
    FakeClient c;
    int status = 0;
    ASSERT_EQ(serve(aw, &c, &status), QV_TRUE);
    // Set directly so that the passes below fall on known times: the one at t + 60 is due, t + 90
    // comes 30 seconds too early and t + 120 is due again.
    aw->maintain_interval = 60;
    time_t t = time(nullptr);
    EXPECT_TRUE(orx_maintain(&aw->base, t + 60, log_.get()));  // request since last pass
    EXPECT_EQ(aw->shared->state, ORX_STATE_OK);
    EXPECT_TRUE(orx_maintain(&aw->base, t + 90, log_.get()));  // not due yet
    EXPECT_EQ(aw->shared->state, ORX_STATE_OK);
    // The first due pass with no request since the previous one, which is what turns the state to
    // idle.
    EXPECT_TRUE(orx_maintain(&aw->base, t + 120, log_.get()));
    EXPECT_EQ(aw->shared->state, ORX_STATE_IDLE);
    EXPECT_STREQ(qv_orx_get_state(aw, log_.get()), "OK/IDLE");
}

TEST_F(Orx13WorkerTest, PulledSettingsApplyToTheNextRequest) {
    orx_worker_t *aw = make_worker({{"retries", "1"}});
    qv_shm_orx_worker_t *sh = aw->shared;
    // Another process edits the settings and pushes them.
    orx_worker_t other = *aw;  // the same worker as another process holds it
    // The copy shares its pointers with the real worker. Taking the slots away keeps the push from
    // working on connections that belong to the original, while the shared record stays common to
    // both.
    other.slots = nullptr;
    other.pool_size = 0;
    other.settings.reply_timeout = 1000;
    other.settings.retries = 2;
    // The raised sequence number is how other holders of the worker notice that the shared
    // settings are newer than theirs.
    other.config_seq = aw->config_seq + 1;
    qv_orx_push(&other, 0, log_.get());
    EXPECT_EQ(sh->h.sequence, aw->config_seq + 1);

    // Proves that the pull happened before sending: with the old single attempt this held reply
    // would fail the request, with the new settings it times out after a second and the next
    // attempt succeeds.
    peer_.add_reply({Action::hold()});
    peer_.add_reply(ok_reply("after the pull"));
    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(aw->settings.reply_timeout, 1000);
    EXPECT_EQ(aw->settings.retries, 2);
    EXPECT_EQ(aw->config_seq, sh->h.sequence);
    EXPECT_EQ(c.reply_body, "after the pull");
}

TEST_F(Orx13WorkerTest, AddressChangeRetiresTheOldConnections) {
    Orx13Peer second;
    orx_worker_t *aw = make_worker({{"connection_pool_size", "2"}});
    open_connections(aw, 2, log_.get());
    ASSERT_EQ(peer_.connections_accepted(), 2);

    // One endpoint is in use while the address changes.
    qv_endpoint_t *busy = nullptr;
    // Takes one of the two connections out of the pool, so the change meets one idle and one busy
    // connection.
    ASSERT_TRUE(aw->base.get_endpoint(&aw->base, &busy, log_.get()));

    orx_worker_t editor = *aw;
    editor.slots = nullptr;
    editor.pool_size = 0;
    editor.port = second.port();
    // The address has a sequence of its own, so a mere change of settings does not retire
    // connections; here both numbers go up.
    editor.address_seq = aw->address_seq + 1;
    editor.config_seq = aw->config_seq + 1;
    qv_orx_push(&editor, 0, log_.get());
    qv_orx_pull(aw, 0, log_.get());
    EXPECT_EQ(aw->port, second.port());
    EXPECT_TRUE(peer_.wait_for_connections_open(1));  // the idle one is closed at once
    // The busy connection still counts until its endpoint is returned.
    EXPECT_EQ(aw->shared->connected, 1);

    busy->done(&busy, log_.get());  // the busy one closes when it comes back
    EXPECT_TRUE(peer_.wait_for_connections_open(0));
    EXPECT_EQ(aw->shared->connected, 0);
    EXPECT_EQ(open_sockets(aw), 0u);

    FakeClient c;
    int status = 0;
    EXPECT_EQ(serve(aw, &c, &status), QV_TRUE);
    EXPECT_EQ(second.request_count(), 1u);
    // Both came from open_connections, so the old back-end received nothing after the change.
    EXPECT_EQ(peer_.request_count(), 2u);
    FakeClient c2;
    EXPECT_EQ(serve(aw, &c2, &status), QV_TRUE);
    EXPECT_EQ(second.connections_accepted(), 1);  // the new connection is kept
    second.stop();
}

TEST_F(Orx13WorkerTest, UnresolvableNewAddressKeepsTheOldOne) {
    orx_worker_t *aw = make_worker();
    orx_worker_t editor = *aw;
    editor.slots = nullptr;
    editor.pool_size = 0;
    // The empty label between the dots makes the name unresolvable without depending on a name
    // server.
    strcpy(editor.host, "bad..host");
    editor.address_seq = aw->address_seq + 1;
    editor.config_seq = aw->config_seq + 1;
    qv_orx_push(&editor, 0, log_.get());
    FakeClient c1, c2;
    int status = 0;
    EXPECT_EQ(serve(aw, &c1, &status), QV_TRUE);
    EXPECT_EQ(serve(aw, &c2, &status), QV_TRUE);
    // Two requests but one message: the refused address is not looked up again for the second
    // request, which also spares it the delay.
    EXPECT_EQ(log_.count("Failed resolving address 'bad..host:"), 1);
    EXPECT_STREQ(aw->host, "127.0.0.1");
    EXPECT_EQ(peer_.request_count(), 2u);
}

TEST_F(Orx13WorkerTest, WarmRequestsAllocateNothingFromTheHeap) {
    orx_worker_t *aw = make_worker();
    peer_.set_default_reply({Action::read_whole_body(), Action::headers(200, "OK", {{"A", "b"}}),
                             Action::chunk("hello"), Action::end()});
    // At info level the debug lines are not stored, so the log's own allocations do not enter the
    // count; a smooth request should log nothing here.
    CapturingLogger quiet(QV_LOG_INFO_LEVEL);
    auto one = [&](bool counted) {
        qv_logger_t *l = counted ? quiet.get() : log_.get();
        FakeClient c;
        c.method = "POST";
        // More than one body packet, so sending further pieces on demand is measured as well.
        c.body = repeat_pattern(10000);
        qv_ws_service_t s;
        c.fill(&s);
        qv_endpoint_t *e = nullptr;
        // Switched on after the client has been prepared, so that its strings and body do not
        // count.
        count_allocations = counted;
        allocations = 0;
        // The result is stored instead of asserted: a fatal gtest assertion returns without a
        // value, which this lambda cannot do, and checks would also disturb the count.
        bool got = aw->base.get_endpoint(&aw->base, &e, l);
        int rc = 0;
        size_t overflow = 0;
        if (got) {
            auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
            int status = 0;
            rc = e->service(e, &s, l, &status);
            // Read while the endpoint is still held, as giving it back ends this request's use of
            // the pool. It counts memory taken beyond the pool's fixed block.
            overflow = ae->pool.dyn_count;
            e->done(&e, l);
        }
        // Off again before the expectations and the client's clean-up, which may allocate.
        count_allocations = false;
        EXPECT_TRUE(got);
        EXPECT_EQ(rc, QV_TRUE);
        c.close();
        return std::make_pair(allocations, overflow);
    };
    // Opens the connection and does the one-time work, so that the second run measures a warm
    // request.
    one(false);
    auto [news, overflow] = one(true);
#ifndef ORX_TEST_SANITIZED
    EXPECT_EQ(news, 0);
#else
    (void)news;
#endif
    EXPECT_EQ(overflow, 0u);
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(Orx13WorkerTest, ConcurrentRequestsShareThePool) {
    orx_worker_t *aw =
        make_worker({{"connection_pool_size", "4"}, {"connection_acquire_timeout", "5000"}});
    peer_.set_default_reply(ok_reply("shared"));
    // Six threads for four slots, so some must wait for an endpoint; the acquire time-out of 5
    // seconds covers that.
    constexpr int kThreads = 6, kRequests = 15;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kRequests; i++) {
                FakeClient c;
                int status = 0;
                // The body is compared too, since a reply mixed up between connections could still
                // report success.
                if (serve(aw, &c, &status) == QV_TRUE && c.reply_body == "shared")
                    ok++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), kThreads * kRequests);
    EXPECT_EQ(aw->shared->used, static_cast<uint64_t>(kThreads * kRequests));
    EXPECT_EQ(aw->shared->busy, 0);
    // The slots limit how many requests can be in progress, and likewise how many connections are
    // opened in total, as long as none is lost.
    EXPECT_LE(aw->shared->max_busy, 4);
    EXPECT_LE(peer_.connections_accepted(), 4);
    // Compares the shared counter with the sockets really open, which would differ if two threads
    // had updated it without care for each other.
    EXPECT_EQ(aw->shared->connected, static_cast<int>(open_sockets(aw)));
    EXPECT_EQ(aw->shared->errors, 0u);
}

// The factory row itself is checked in the worker table's test.
TEST_F(Orx13WorkerTest, FactoryAndNullArguments) {
    qv_worker_t *w = nullptr;
    EXPECT_EQ(orx13_worker_factory(nullptr, "x", log_.get()), 0);
    EXPECT_EQ(orx13_worker_factory(&w, nullptr, log_.get()), 0);
    EXPECT_TRUE(log_.contains("NULL parameters"));
    // The null arguments do no harm here, and the log names the unsupported protocol number.
    EXPECT_EQ(orx_validate(nullptr, nullptr, nullptr, log_.get(), 12), QV_FALSE);
    EXPECT_TRUE(log_.contains("unknown protocol 12"));
    int status = 0;
    EXPECT_EQ(orx_service(nullptr, nullptr, log_.get(), &status), QV_FALSE);
    // Even without an endpoint the caller gets a status that it can send to its client.
    EXPECT_EQ(status, 500);
    EXPECT_EQ(orx_done(nullptr, log_.get()), QV_FALSE);

    orx_worker_t *aw = make_worker({}, -1, "named");
    EXPECT_STREQ(aw->name, "named");
    EXPECT_EQ(aw->version, 13);
    EXPECT_EQ(aw->base.maintain, &orx_maintain);
    // The generic worker points back to the structure around it; that is how functions called with
    // just the base, such as orx_maintain, reach the full worker.
    EXPECT_EQ(aw->base.private_data, aw);
}

}  // namespace
