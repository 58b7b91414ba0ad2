// The orx14 worker against the orx14 peer: logon on every new connection, refusals,
// discovery and mounting of contexts, a back-end down at start-up, secrets kept out of
// the log, and concurrent logons. Requests after the logon are relayed by the orx14
// peer to a scriptable orx13 peer that speaks the orx14 magic.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/qv_registry.h"
#include "core/qv_worker.h"
#include "orx14/qv_md5.h"
#include "orx14/qv_orx14.h"
#include "orx14/qv_orx14_worker.h"
#include "testing/orx14_peer.h"
#include "tests/support/orx_engine_fixture.h"
#include "urimap/qv_uri_worker_map.h"

using namespace orxtest;
using tarnel::peer::Orx14Context;
using tarnel::peer::Orx14Peer;
using tarnel::peer::Orx14PeerConfig;
using tarnel::peer::PeerOptions;

namespace {

// Only the two magics differ from the defaults. Both are set, since the same packets pass from the
// worker through the relay to this peer and back.
PeerOptions orx14_magic() {
    PeerOptions o;
    o.request_magic = ORX14_MAGIC;
    o.reply_magic = ORX14_MAGIC;
    return o;
}

// Holds what a test creates through raw pointers, so that TearDown() can release it even after a
// fatal assertion. A test normally calls start_peer(), then make_worker(), then serve(); changes
// to env_ must come before make_worker(), because init() already logs on with it.
class Orx14WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(backend_.ok());
        ASSERT_TRUE(uri_worker_map_alloc(&map_, nullptr, log_.get()));
        // The worker's init() gets the map through env_, which is how discovered contexts become
        // rules that rules() can list.
        env_.uri_map = map_;
    }
    void TearDown() override {
        // Workers go first, while their property maps, the peer and the URI map still exist. The
        // loop variable is a reference because destroy() takes the address of the pointer and sets
        // it to null.
        for (qv_worker_t *&w : workers_)
            if (w)
                w->destroy(&w, log_.get());
        for (qv_map_t *&m : maps_)
            qv_map_free(&m);
        // Null in tests that use no orx14 peer. Where a test has stopped the peer itself, this is
        // a second stop().
        if (peer_)
            peer_->stop();
        backend_.stop();
        uri_worker_map_free(&map_, log_.get());
    }

    // Starts the orx14 peer; requests after the logon go on to the backend peer.
    Orx14Peer *start_peer(Orx14PeerConfig config = {}) {
        // Overwrites any relay_port the test put in its config, so the backend is the one relay
        // target. The returned pointer stays owned by peer_.
        config.relay_port = backend_.port();
        peer_ = std::make_unique<Orx14Peer>(std::move(config));
        EXPECT_TRUE(peer_->ok());
        return peer_.get();
    }

    // Builds the properties of one worker: the defaults below, then extra on top, so a key in
    // extra replaces its default. The value "<unset>" drops a key altogether, which differs from
    // an empty value: with name "v", {"secretkey", ""} still adds worker.v.secretkey. The map is
    // owned by maps_.
    qv_map_t *props(const Props &extra, int port, const char *name) {
        qv_map_t *m = nullptr;
        EXPECT_TRUE(qv_map_alloc(&m));
        maps_.push_back(m);
        Props all = {{"type", "orx14"},
                     {"host", "127.0.0.1"},
                     {"port", std::to_string(port)},
                     {"secretkey", "secret"},
                     {"retry_interval", "10"}};
        for (auto &kv : extra)
            all[kv.first] = kv.second;
        for (auto &kv : all) {
            if (kv.second == "<unset>")
                continue;
            std::string key = std::string("worker.") + name + "." + kv.first;
            // The value is copied into the map's own pool because the strings in all are gone once
            // this function returns.
            qv_map_add(m, key.c_str(), qv_pool_strdup(&m->pool, kv.second.c_str()));
        }
        return m;
    }

    // Creates, validates and initialises an orx14 worker; null when init failed.
    orx_worker_t *make_worker(const Props &extra = {}, int port = -1, const char *name = "w",
                              bool expect_init = true) {
        // A negative port means the port of the running peer, so start_peer() must have been
        // called. Tests with a stopped peer or a bare listener pass the port themselves.
        qv_map_t *m = props(extra, port < 0 ? peer_->port() : port, name);
        qv_worker_t *w = nullptr;
        EXPECT_EQ(orx14_worker_factory(&w, name, log_.get()), QV_ORX14_WORKER_TYPE);
        if (!w)
            return nullptr;
        // Recorded before validate() and init(), so a worker that fails either of them is still
        // destroyed in TearDown().
        workers_.push_back(w);
        EXPECT_TRUE(w->validate(w, m, &env_, log_.get()));
        EXPECT_EQ(w->init(w, m, &env_, log_.get()), expect_init ? QV_TRUE : QV_FALSE);
        // private_data is returned whatever init() gave; a result other than expect_init is
        // reported by the expectation above and does not end the test.
        return static_cast<orx_worker_t *>(w->private_data);
    }

    // Runs one request through an endpoint of the worker. The result is that of service(), or -100
    // when no endpoint could be had, in which case status keeps the caller's value.
    int serve(orx_worker_t *aw, FakeClient *c, int *status) {
        qv_ws_service_t s;
        c->fill(&s);
        qv_endpoint_t *e = nullptr;
        if (!aw->base.get_endpoint(&aw->base, &e, log_.get()))
            return -100;
        *status = 500;
        e->retryable = 1;
        int rc = e->service(e, &s, log_.get(), status);
        // The endpoint is given back after a failed request too. A following serve() can then pick
        // up the same connection, which the reuse test depends on.
        EXPECT_TRUE(e->done(&e, log_.get()));
        c->close();
        return rc;
    }

    // The rules of the current generation as "pattern -> worker (source)".
    std::vector<std::string> rules() {
        // This is more than a read: the map is switched first and index is read afterwards, so the
        // list shows the generation that the switch made current. Tests sort the result, as the
        // order of the rules is not what they check.
        uri_worker_map_switch(map_, log_.get());
        std::vector<std::string> out;
        int g = map_->index;
        for (int i = 0; i < map_->size[g]; i++) {
            const qv_uri_map_rule_t *r = map_->rules[g][i];
            out.push_back(std::string(r->uri) + " -> " + r->worker + " (" +
                          uri_worker_map_get_source(r) + ")");
        }
        return out;
    }

    CapturingLogger log_;
    Orx13Peer backend_{orx14_magic()};
    std::unique_ptr<Orx14Peer> peer_;
    qv_uri_map_t *map_ = nullptr;
    // Zeroed, so server_name and virtual_host are null unless a test sets them.
    qv_worker_env_t env_{};
    // Workers made without make_worker() have to be added here by the test, or destroyed by it.
    std::vector<qv_worker_t *> workers_;
    std::vector<qv_map_t *> maps_;
};

TEST_F(Orx14WorkerTest, RequestSucceedsAfterTheLogonAndReusesTheLoggedOnConnection) {
    Orx14Peer *peer = start_peer();
    orx_worker_t *aw = make_worker();
    ASSERT_NE(aw, nullptr);
    EXPECT_EQ(aw->version, 14);
    EXPECT_EQ(aw->port, peer->port());
    // Initialisation logged on once, for discovery, and closed that connection.
    ASSERT_EQ(peer->logins().size(), 1u);

    // The requests run one after the other, so the first has returned its endpoint before the
    // second asks for one. With the logon of the discovery that makes 1 + 1 = 2 logins; a
    // reconnect would make it 3.
    for (int i = 0; i < 2; i++) {
        backend_.add_reply(ok_reply("hello " + std::to_string(i)));
        FakeClient c;
        int status = 0;
        ASSERT_EQ(serve(aw, &c, &status), QV_TRUE) << log_.text();
        EXPECT_EQ(c.status, 200);
        EXPECT_EQ(c.reply_body, "hello " + std::to_string(i));
    }
    ASSERT_EQ(backend_.request_count(), 2u);
    EXPECT_EQ(backend_.requests()[0].request.request_uri, "/app/index.jsp");
    // One more logon for the request connection, which the second request reused.
    auto logins = peer->logins();
    ASSERT_EQ(logins.size(), 2u);
    for (const auto &r : logins) {
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.flags, ORX14_DEFAULT_NEGOTIATION);
        // No server name in the environment: the login announces the null string.
        EXPECT_FALSE(r.server_name.has_value());
    }
    // The orx14 peer saw two connections but the backend only one: the discovery connection
    // relayed nothing, and both requests shared the other.
    EXPECT_EQ(backend_.connections_accepted(), 1);
    EXPECT_STREQ(aw->login_info->servlet_engine_name, "tarnel-orx14-peer");
    EXPECT_TRUE(log_.contains("Successfully connected to servlet-engine tarnel-orx14-peer"));
}

TEST_F(Orx14WorkerTest, ServerNameOfTheEnvironmentIsAnnounced) {
    Orx14Peer *peer = start_peer();
    // The two names take different paths: server_name is sent with the login, virtual_host with
    // the context query that follows it.
    env_.server_name = "www.example.org";
    env_.virtual_host = "vhost.example.org";
    ASSERT_NE(make_worker(), nullptr);
    auto logins = peer->logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].server_name, "www.example.org");
    ASSERT_EQ(logins[0].context_queries.size(), 1u);
    EXPECT_EQ(logins[0].context_queries[0], "vhost.example.org");
}

TEST_F(Orx14WorkerTest, WrongSecretKeyFailsTheLogonAndTheRequestCleanly) {
    Orx14PeerConfig cfg;
    // The worker keeps the default "secret" from props(), so the two sides compute different keys.
    cfg.secret_key = "another";
    cfg.refusal_code = 5;
    Orx14Peer *peer = start_peer(cfg);
    // The refused logon at start-up does not stop the worker; it only skips discovery.
    orx_worker_t *aw = make_worker();
    ASSERT_NE(aw, nullptr);
    EXPECT_TRUE(log_.contains("Can't Log with servlet engine - code 00000005"));
    EXPECT_TRUE(log_.contains("(w) orx14 worker logon to the backend server failed"));
    // One entry means that init() did not repeat the refused logon, and the empty query list below
    // that it asked for no contexts on that connection.
    ASSERT_EQ(peer->logins().size(), 1u);
    EXPECT_TRUE(peer->logins()[0].context_queries.empty());
    EXPECT_TRUE(rules().empty());

    // Cleared so that the refusal message found below must come from the request and not from
    // start-up.
    log_.clear();
    FakeClient c;
    int status = 0;
    EXPECT_NE(serve(aw, &c, &status), QV_TRUE);
    // serve() presets the status to 500, so this holds as long as the worker does not replace it
    // with a lower one.
    EXPECT_GE(status, 500);
    // Nothing was started towards the client, and nothing was relayed to the backend.
    EXPECT_EQ(c.start_calls, 0);
    EXPECT_EQ(backend_.request_count(), 0u);
    EXPECT_TRUE(log_.contains("Can't Log with servlet engine - code 00000005"));
    for (const auto &r : peer->logins()) {
        // The exchange ran as far as the key and was refused on it, unlike a wrong seed reply,
        // where no key is sent.
        EXPECT_TRUE(r.key_received);
        EXPECT_FALSE(r.accepted);
    }
    // No connection of the refused logons is kept.
    for (unsigned i = 0; i < aw->pool_size; i++)
        EXPECT_LE(aw->slots[i]->socket, 0);
}

TEST_F(Orx14WorkerTest, WrongReplyToTheLoginInitiationGetsNoKey) {
    Orx14PeerConfig cfg;
    // The worker awaits type 17 here. It gives up before computing an answer, yet init() still
    // succeeds, just as after a refused key.
    cfg.seed_reply_type = 99;
    Orx14Peer *peer = start_peer(cfg);
    ASSERT_NE(make_worker(), nullptr);
    EXPECT_TRUE(log_.contains("awaited command 17, received 99"));
    ASSERT_EQ(peer->logins().size(), 1u);
    EXPECT_FALSE(peer->logins()[0].key_received);
    EXPECT_TRUE(rules().empty());
}

TEST_F(Orx14WorkerTest, AnnouncedContextsAreMountedAndRouteToTheWorker) {
    Orx14PeerConfig cfg;
    // "quiet" announces no URIs and so must yield no rule, which the /quiet/x lookup below
    // confirms.
    cfg.contexts = {Orx14Context{"app", {"*.jsp", "/servlet/*"}}, Orx14Context{"quiet", {}},
                    Orx14Context{"docs", {"*"}}};
    start_peer(cfg);
    ASSERT_NE(make_worker({}, -1, "w14"), nullptr);
    std::vector<std::string> want = {"/app/*.jsp -> w14 (orx14)", "/app//servlet/* -> w14 (orx14)",
                                     "/docs/* -> w14 (orx14)"};
    auto got = rules();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(log_.contains("worker w14 will handle uri *.jsp in context app [/app/*.jsp]"));

    struct {
        const char *uri;
        const char *worker;
    } cases[] = {
        {"/app/index.jsp", "w14"},    {"/app//servlet/hello", "w14"}, {"/docs/a/b.html", "w14"},
        {"/app/index.html", nullptr}, {"/quiet/x", nullptr},          {"/other/x.jsp", nullptr},
    };
    // These lookups rely on the rules() call above, which has switched the map to the generation
    // with the new mounts. The double slash in /app//servlet/hello is needed to match the rule as
    // it was built.
    for (const auto &tc : cases) {
        const char *w = map_uri_to_worker(map_, tc.uri, nullptr, log_.get());
        if (tc.worker)
            EXPECT_STREQ(w, tc.worker) << tc.uri;
        else
            EXPECT_EQ(w, nullptr) << tc.uri;
    }
}

TEST_F(Orx14WorkerTest, FailedDiscoveryOnAReachableBackEndFailsInitialisation) {
    Orx14PeerConfig cfg;
    // The logon itself succeeds and only the answer to the context query is wrong. That is what
    // makes init() fail here, whereas a failed logon lets the worker start without mounts.
    cfg.context_reply_type = 99;
    start_peer(cfg);
    make_worker({}, -1, "w", /*expect_init=*/false);
    EXPECT_TRUE(log_.contains("awaited command 22, received 99"));

    // Through the registry the worker is refused with the registry's message.
    Orx14Peer *peer = peer_.get();
    qv_map_t *m = props({}, peer->port(), "x");
    qv_worker_t *w = nullptr;
    // On failure w stays null, so there is nothing to add to workers_.
    EXPECT_FALSE(wc_create_worker("x", 1, m, &w, &env_, log_.get()));
    EXPECT_EQ(w, nullptr);
    EXPECT_TRUE(log_.contains("init failed for x"));
}

TEST_F(Orx14WorkerTest, BackEndDownAtStartUpDoesNotStopTheWorker) {
    start_peer();
    // Read before the stop and passed on explicitly, so the worker connects to a port where the
    // peer no longer listens.
    int port = peer_->port();
    peer_->stop();
    orx_worker_t *aw = make_worker({}, port);
    ASSERT_NE(aw, nullptr);
    EXPECT_TRUE(rules().empty());
    // The discovery endpoint went back to the cache.
    for (unsigned i = 0; i < aw->pool_size; i++)
        EXPECT_NE(aw->slots[i], nullptr) << i;
    FakeClient c;
    int status = 0;
    EXPECT_NE(serve(aw, &c, &status), QV_TRUE);
    EXPECT_GE(status, 500);
}

TEST_F(Orx14WorkerTest, SilentBackEndIsGivenUpAfterTheConnectTimeout) {
    // A listener that never accepts: connections complete in its backlog, nothing answers.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    // sin_port stays 0 from the initialiser, so bind() picks a free port, and getsockname() below
    // tells which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    // The connect succeeds here, so what the 50 ms have to bound is the wait for the login seed.
    orx_worker_t *aw = make_worker({{"connect_timeout", "50"}}, ntohs(a.sin_port));
    ASSERT_NE(aw, nullptr);
    EXPECT_TRUE(log_.contains("(w) no login seed from the back-end within 50 ms")) << log_.text();
    EXPECT_TRUE(log_.contains("(w) orx14 worker logon to the backend server failed"));
    EXPECT_TRUE(rules().empty());
    // The listener has to stay open until init() has given up; closed earlier, the connect would
    // be refused and the timeout would not be reached.
    close(fd);
}

TEST_F(Orx14WorkerTest, ValidationNeedsASecretKey) {
    struct {
        // The first case leaves the property out, the second adds it with an empty value; both
        // must give the same message.
        const char *value;
    } cases[] = {{"<unset>"}, {""}};
    for (const auto &tc : cases) {
        log_.clear();
        // No peer is started: validate() has to reject the properties without a connection.
        qv_map_t *m = props({{"secretkey", tc.value}}, 8011, "v");
        qv_worker_t *w = nullptr;
        ASSERT_EQ(orx14_worker_factory(&w, "v", log_.get()), QV_ORX14_WORKER_TYPE);
        EXPECT_FALSE(w->validate(w, m, &env_, log_.get()));
        EXPECT_TRUE(log_.contains("validate error, empty or missing secretkey")) << tc.value;
        // This worker is not in workers_, so it is destroyed here. destroy() must cope with a
        // worker that was never initialised.
        EXPECT_TRUE(w->destroy(&w, log_.get()));
        EXPECT_EQ(w, nullptr);
    }
}

TEST_F(Orx14WorkerTest, RegistryCreatesOrx14WorkersWithTheirMounts) {
    Orx14PeerConfig cfg;
    cfg.contexts = {Orx14Context{"shop", {"/*"}}};
    Orx14Peer *peer = start_peer(cfg);
    qv_map_t *m = props({{"mount", "/static/*"}}, peer->port(), "r");
    qv_worker_t *w = nullptr;
    ASSERT_TRUE(wc_create_worker("r", 1, m, &w, &env_, log_.get())) << log_.text();
    workers_.push_back(w);
    EXPECT_EQ(w->type, QV_ORX14_WORKER_TYPE);
    auto got = rules();
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"/shop//* -> r (orx14)", "/static/* -> r (worker definition)"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(Orx14WorkerTest, NeitherTheSecretNorTheComputedKeyReachesTheLog) {
    // A separate logger at trace level, as the packet dumps are what could give the key away. The
    // steps of make_worker() and serve() are written out below because those helpers log to log_.
    CapturingLogger trace(QV_LOG_TRACE_LEVEL);
    const std::string secret = "Very-Secret-Key-4711";
    const std::string seed = "0123456789abcdefghijklmnopqrstuv";
    Orx14PeerConfig cfg;
    cfg.secret_key = secret;
    // A fixed seed lets the test compute the same key as the worker.
    cfg.seed = seed;
    cfg.contexts = {Orx14Context{"app", {"/*"}}};
    Orx14Peer *peer = start_peer(cfg);
    qv_map_t *m = props({{"secretkey", secret}}, peer->port(), "w");
    qv_worker_t *w = nullptr;
    ASSERT_EQ(orx14_worker_factory(&w, "w", trace.get()), QV_ORX14_WORKER_TYPE);
    workers_.push_back(w);
    ASSERT_TRUE(w->validate(w, m, &env_, trace.get()));
    ASSERT_TRUE(w->init(w, m, &env_, trace.get()));
    auto *aw = static_cast<orx_worker_t *>(w->private_data);

    backend_.add_reply(ok_reply("fine"));
    FakeClient c;
    qv_ws_service_t s;
    c.fill(&s);
    qv_endpoint_t *e = nullptr;
    ASSERT_TRUE(aw->base.get_endpoint(&aw->base, &e, trace.get()));
    int status = 0;
    EXPECT_EQ(e->service(e, &s, trace.get(), &status), QV_TRUE);
    e->done(&e, trace.get());
    c.close();
    // One logon from init() and one from the request, so the trace covers both.
    ASSERT_EQ(peer->logins().size(), 2u);
    EXPECT_TRUE(peer->logins()[1].accepted);

    char key[ORX14_COMPUTED_KEY_LEN + 1];
    qv_md5(seed.c_str(), secret.c_str(), key);
    std::string text = trace.text();
    // These two checks show that packets were really dumped and the seed packet among them; with
    // an empty trace the searches below would pass without proving anything.
    EXPECT_TRUE(trace.contains("sending to orx14")) << "the other packets are still dumped";
    EXPECT_TRUE(trace.contains(seed)) << "the seed is no secret";
    EXPECT_EQ(text.find(secret), std::string::npos);
    // No run of 8 key digits, in the text column or as dumped hex bytes.
    for (size_t i = 0; i + 8 <= ORX14_COMPUTED_KEY_LEN; i++) {
        std::string piece(key + i, 8);
        EXPECT_EQ(text.find(piece), std::string::npos) << piece;
        std::string hex;
        // The first four digits of the window in the form of the dump: "0a1f" becomes "30 61 31 66
        // ". Each step fills b with two hex digits, a space and the terminator.
        for (int j = 0; j < 4; j++) {
            char b[4];
            snprintf(b, sizeof b, "%02X ",
                     static_cast<unsigned char>(piece[static_cast<size_t>(j)]));
            hex += b;
        }
        EXPECT_EQ(text.find(hex), std::string::npos) << hex;
    }
}

TEST_F(Orx14WorkerTest, ConcurrentLogonsOnNewConnectionsNeverMix) {
    constexpr int kThreads = 8;
    Orx14Peer *peer = start_peer();  // a random seed per connection
    // The delay of 20 holds each request open for a while, so that the threads overlap and need
    // connections of their own instead of reusing a finished one.
    backend_.set_default_reply(
        {Action::delay(20), Action::headers(200), Action::chunk("ok"), Action::end()});
    orx_worker_t *aw =
        make_worker({{"connection_pool_size", std::to_string(kThreads)}, {"retries", "1"}});
    ASSERT_NE(aw, nullptr);
    // With fewer endpoints than threads, some threads would have to wait for one and the logons
    // would overlap less.
    ASSERT_EQ(aw->pool_size, static_cast<unsigned>(kThreads));

    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            FakeClient c;
            qv_ws_service_t s;
            c.fill(&s);
            qv_endpoint_t *e = nullptr;
            // A thread without an endpoint leaves without counting, so the comparison of ok with
            // kThreads fails.
            if (!aw->base.get_endpoint(&aw->base, &e, log_.get()))
                return;
            int status = 0;
            if (e->service(e, &s, log_.get(), &status) == QV_TRUE && c.reply_body == "ok")
                ok++;
            e->done(&e, log_.get());
            c.close();
        });
    }
    // The threads use locals of this test by reference, so all are joined before anything is
    // checked or goes out of scope.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), kThreads) << log_.text();
    auto logins = peer->logins();
    // Only a lower bound: one logon from init() and at least one from the threads. A thread that
    // starts late may reuse a connection already logged on, so the exact number depends on timing.
    EXPECT_GE(logins.size(), 2u);
    for (const auto &r : logins)
        EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(log_.contains("Can't Log with servlet engine"));
}

}  // namespace
