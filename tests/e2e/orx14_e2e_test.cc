// orx14 and orx12 workers through the whole stack: a client on 127.0.0.1, nshost with the
// plug-in, and the orx14 peer (relaying requests to a scriptable orx13 peer that speaks
// the orx14 magic) or the orx12 peer behind them.
#include <string>

#include "orx/qv_msg_buff.h"
#include "orx14/qv_md5.h"
#include "orx14/qv_orx14.h"
#include "testing/orx12_peer.h"
#include "testing/orx13_peer.h"
#include "testing/orx14_peer.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using tarnel::peer::Action;
using tarnel::peer::orx12_reply;
using tarnel::peer::Orx12Peer;
using tarnel::peer::Orx13Peer;
using tarnel::peer::Orx14Context;
using tarnel::peer::Orx14Peer;
using tarnel::peer::Orx14PeerConfig;
using tarnel::peer::PeerOptions;

const std::string kSecret = "e2e-Secret-Key-0815";
// Fixed, so that the last test can compute the same logon key as the two sides do.
const std::string kSeed = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

// Both directions are set, since requests and replies each carry their own magic.
PeerOptions orx14_magic() {
    PeerOptions o;
    o.request_magic = ORX14_MAGIC;
    o.reply_magic = ORX14_MAGIC;
    return o;
}

Orx14PeerConfig good_config(int relay_port) {
    Orx14PeerConfig c;
    c.secret_key = kSecret;
    c.seed = kSeed;
    c.contexts = {Orx14Context{"app", {"*.jsp"}}};
    c.relay_port = relay_port;
    return c;
}

// The worker logs on with kSecret, so this other key makes the logon fail, and the 7 is the code
// expected in nshost's log.
Orx14PeerConfig refusing_config() {
    Orx14PeerConfig c;
    c.secret_key = "not-the-worker-key";
    c.refusal_code = 7;
    return c;
}

// One stack serves all the tests of the suite, and its log keeps growing across them, so they look
// for lines being present and do not count them. A test queues its reply on backend_ or legacy_
// before it sends the request that will use it.
class Orx14Stack : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_ALL);
        // The order matters: good_ needs the back-end's port, the worker file needs the ports of
        // the three peers, and nshost starts last because w14 logs on to its peer for discovery
        // while starting.
        backend_ = new Orx13Peer(orx14_magic());
        good_ = new Orx14Peer(good_config(backend_->port()));
        refusing_ = new Orx14Peer(refusing_config());
        legacy_ = new Orx12Peer();
        dir_ = new TempDir();
        ns_ = new Nshost(*dir_);
        std::string workers =
            "worker.list=w14,bad14,legacy\n"
            "worker.w14.type=orx14\n"
            "worker.w14.host=127.0.0.1\n"
            "worker.w14.port=" +
            std::to_string(good_->port()) +
            "\n"
            "worker.w14.secretkey=" +
            kSecret +
            "\n"
            "worker.bad14.type=orx14\n"
            "worker.bad14.host=127.0.0.1\n"
            "worker.bad14.port=" +
            std::to_string(refusing_->port()) +
            "\n"
            "worker.bad14.secretkey=" +
            kSecret +
            "\n"
            "worker.bad14.retry_interval=10\n"
            "worker.legacy.type=orx12\n"
            "worker.legacy.host=127.0.0.1\n"
            "worker.legacy.port=" +
            std::to_string(legacy_->port()) + "\n";
        // The line without a path catches what the other two leave, which includes /app/. The
        // trace level is needed by the test that searches the log for key material.
        ns_->configure(workers,
                       "Service fn=\"qv_service\" path=\"/bad/*\" worker=\"bad14\"\n"
                       "Service fn=\"qv_service\" path=\"/legacy/*\" worker=\"legacy\"\n"
                       "Service fn=\"qv_service\" worker=\"w14\"\n",
                       "trace");
        port_ = ns_->start();
    }
    static void TearDownTestSuite() {
        // Setting KEEP_E2E prints the log, which must happen before ns_ is deleted.
        if (getenv("KEEP_E2E"))
            fprintf(stderr, "%s\n", ns_->log().c_str());
        // Reverse order of creation: nshost goes before its directory and the peers it talks to,
        // and good_ before the back-end it relays to.
        delete ns_;
        delete dir_;
        delete legacy_;
        delete refusing_;
        delete good_;
        delete backend_;
        curl_global_cleanup();
    }
    void SetUp() override {
        // Checked here because a fatal failure in SetUp keeps the test body from running on a
        // broken stack.
        ASSERT_TRUE(backend_->ok() && good_->ok() && refusing_->ok() && legacy_->ok());
        ASSERT_GT(port_, 0) << ns_->err() << ns_->log();
    }

    static std::string url(const std::string &target) { return ns_->url(target); }

    static Orx13Peer *backend_;
    static Orx14Peer *good_;
    static Orx14Peer *refusing_;
    static Orx12Peer *legacy_;
    static TempDir *dir_;
    static Nshost *ns_;
    static int port_;
};

Orx13Peer *Orx14Stack::backend_ = nullptr;
Orx14Peer *Orx14Stack::good_ = nullptr;
Orx14Peer *Orx14Stack::refusing_ = nullptr;
Orx12Peer *Orx14Stack::legacy_ = nullptr;
TempDir *Orx14Stack::dir_ = nullptr;
Nshost *Orx14Stack::ns_ = nullptr;
// Stays -1 until the start, which SetUp would reject.
int Orx14Stack::port_ = -1;

TEST_F(Orx14Stack, RequestIsForwardedAfterTheLogonAndContextsAreMounted) {
    backend_->add_reply(tarnel::peer::simple_reply(200, "from orx14", {{"X-Engine", "peer"}}));
    Http client;
    Reply r = client.get(url("/app/index.jsp"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "from orx14");
    EXPECT_EQ(r.header("X-Engine"), "peer");
    ASSERT_TRUE(backend_->wait_for_requests(1));
    EXPECT_EQ(backend_->requests().back().request.request_uri, "/app/index.jsp");

    // Read after the reply, when both logons have taken place. At least two are required and not
    // exactly two, since further connections would log on as well.
    auto logins = good_->logins();
    ASSERT_GE(logins.size(), 2u);  // discovery at start-up, then the request's connection
    for (const auto &l : logins)
        EXPECT_TRUE(l.accepted);
    ASSERT_FALSE(logins[0].context_queries.empty());
    EXPECT_FALSE(logins[0].context_queries[0].has_value());  // the adapter sets no virtual host
    std::string log = ns_->log();
    EXPECT_NE(log.find("worker w14 will handle uri *.jsp in context app [/app/*.jsp]"),
              std::string::npos);
}

TEST_F(Orx14Stack, RefusedLogonFailsTheRequestCleanly) {
    Http client;
    Reply r = client.get(url("/bad/page"));
    // Any 5xx status will do; the exact cause is looked for in the log.
    EXPECT_GE(r.status, 500);
    std::string log = ns_->log();
    EXPECT_NE(log.find("Can't Log with servlet engine - code 00000007"), std::string::npos);
    EXPECT_NE(log.find("(bad14) orx14 worker logon to the backend server failed"),
              std::string::npos);
    // The other workers still serve.
    backend_->add_reply(tarnel::peer::simple_reply(200, "still here"));
    // This path falls to w14, whose peer accepts the logon, so one refused worker must not disturb
    // another.
    EXPECT_EQ(client.get(url("/app/other.jsp")).body, "still here");
}

TEST_F(Orx14Stack, Orx12RequestWithBodyReturnsThePeersReply) {
    legacy_->add_reply(orx12_reply(201, "Created", {{"X-Legacy", "yes"}}, "made it"));
    Http client;
    Request rq;
    rq.method = "POST";
    rq.url = url("/legacy/form?a=1");
    // Long enough that a body cut short on its way would show in the comparison with what the peer
    // received.
    rq.body = std::string(20000, 'p');
    rq.has_body = true;
    Reply r = client.run(rq);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header("X-Legacy"), "yes");
    EXPECT_EQ(r.body, "made it");
    ASSERT_TRUE(legacy_->wait_for_requests(1));
    auto got = legacy_->requests().back();
    EXPECT_EQ(got.body, rq.body);
    // The peer keeps the request's strings by position: 0 is the method, 7 the query and 14 the
    // URI without it, so "/legacy/form?a=1" arrives split in two. at() throws if the list is too
    // short.
    EXPECT_EQ(got.strings.at(0), "POST");
    EXPECT_EQ(got.strings.at(7), "a=1");
    EXPECT_EQ(got.strings.at(14), "/legacy/form");
}

TEST_F(Orx14Stack, NeitherTheSecretNorTheComputedKeyIsInTheTraceLog) {
    backend_->add_reply(tarnel::peer::simple_reply(200, "x"));
    Http client;
    client.get(url("/app/x.jsp"));
    // One more than the key's length, for the terminating null.
    char key[ORX14_COMPUTED_KEY_LEN + 1];
    // The same derivation from seed and secret as in the logon gives the text that must not
    // appear.
    qv_md5(kSeed.c_str(), kSecret.c_str(), key);
    std::string log = ns_->log();
    // Proves that the trace lines were written; without it the searches below could pass on a log
    // that holds nothing.
    EXPECT_NE(log.find("sending to orx14"), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    // Looks for each run of 8 characters, so that a partly printed key is found too. A key of 32
    // characters would give the starts 0 to 24.
    for (size_t i = 0; i + 8 <= ORX14_COMPUTED_KEY_LEN; i++)
        EXPECT_EQ(log.find(std::string(key + i, 8)), std::string::npos) << i;
}

}  // namespace
}  // namespace e2e
