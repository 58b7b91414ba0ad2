// State names, probe-mode letters and the copying of settings between an orx worker and
// its shared record.

#include "orx/qv_orx_state.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "net/qv_connect.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_conn.h"
#include "orx/qv_orx_ops.h"
#include "orx/qv_orx_shared.h"
#include "shm/qv_shm.h"

#include "tests/support/orx_engine_fixture.h"

using namespace orxtest;

namespace {

// Checks that state names and probe-mode letters turn into the right codes, and that settings and
// addresses pass correctly between a worker's own copy and its record in shared memory. The parser
// cases run without the fixture; the others build a worker with it, change one side by hand, call
// push or pull, and inspect the other side. The sequence counters are raised by hand as part of
// each change. An address change must also deal with the connections still open to the old
// address.
class OrxStateTest : public OrxEngineTest {};

TEST(OrxStateNames, NamesAndCodes) {
    qv_shm_orx_worker_t sh{};
    orx_worker_t aw{};
    aw.shared = &sh;
    const char *names[] = {"OK/IDLE", "OK", "ERR", "ERR/PRB", "unknown", "unknown"};
    // The last two codes, 4 and -1, lie just past either end of the known states, so the lookup
    // has to be bounded on both sides to give "unknown".
    int codes[] = {0, 1, 2, 3, 4, -1};
    for (int i = 0; i < 6; i++) {
        sh.state = codes[i];
        EXPECT_STREQ(qv_orx_get_state(&aw, nullptr), names[i]) << codes[i];
    }

    // Digits are not always the code itself: "4" gives 2 and "6" gives 3. Unrecognised, empty and
    // null text gives 0, the idle state, and no error.
    struct {
        const char *text;
        int code;
    } cases[] = {{"idle", 0}, {"N", 0},   {"0", 0}, {"ok", 1}, {"O", 1},
                 {"1", 1},    {"err", 2}, {"E", 2}, {"4", 2},  {"probe", 3},
                 {"P", 3},    {"6", 3},   {"x", 0}, {"", 0},   {nullptr, 0}};
    for (auto &c : cases)
        EXPECT_EQ(qv_orx_get_state_code(c.text), c.code) << (c.text ? c.text : "null");
}

TEST(OrxStateNames, ProbeModeLetters) {
    struct {
        const char *text;
        int def;
        int mode;
    } cases[] = {{"pI", 0, 6}, {"cxa", 0, 7}, {"", 0, 0},   {nullptr, 5, 5}, {"C", 0, 1},
                 {"CP", 0, 3}, {"xi", 0, 4},  {"Ca", 0, 7}, {"ccc", 0, 1},   {"A", 0, 7}};
    for (auto &c : cases)
        EXPECT_EQ(qv_orx_get_cping_mode(c.text, c.def), c.mode) << (c.text ? c.text : "null");
}

TEST_F(OrxStateTest, PushThenPullCarriesTheNineSettingsAndTheSequence) {
    orx_worker_t *aw = make_worker({{"reply_timeout", "1234"}, {"retries", "3"}});
    qv_shm_orx_worker_t *sh = aw->shared;
    // Each setting has a value of its own, so a push that mixed up two fields would fail the
    // comparison below.
    aw->settings.cache_timeout = 11;
    aw->settings.connect_timeout = 12;
    aw->settings.ping_timeout = 13;
    aw->settings.prepost_timeout = 14;
    aw->settings.recovery_options = 7;
    aw->settings.retry_interval = 15;
    aw->settings.max_packet_size = 16384;
    aw->config_seq = 5;
    // The caller may hold the lock already.
    qv_shm_lock();
    qv_orx_push(aw, 1, log_.get());
    qv_shm_unlock();
    EXPECT_EQ(sh->h.sequence, 5u);
    EXPECT_EQ(sh->cache_timeout, 11);
    EXPECT_EQ(sh->connect_timeout, 12);
    EXPECT_EQ(sh->ping_timeout, 13);
    EXPECT_EQ(sh->reply_timeout, 1234);
    EXPECT_EQ(sh->prepost_timeout, 14);
    EXPECT_EQ(sh->recovery_options, 7u);
    EXPECT_EQ(sh->retries, 3);
    EXPECT_EQ(sh->retry_interval, 15);
    EXPECT_EQ(sh->max_packet_size, 16384u);

    sh->reply_timeout = 99;
    sh->retries = 4;
    // The record now carries 6 against the worker's 5, and the pull takes over that number
    // together with the two edited settings.
    sh->h.sequence = 6;
    qv_orx_pull(aw, 0, log_.get());
    EXPECT_EQ(aw->settings.reply_timeout, 99);
    EXPECT_EQ(aw->settings.retries, 4);
    EXPECT_EQ(aw->config_seq, 6u);
    EXPECT_EQ(aw->settings.cache_timeout, 11);
    // Settings that do not travel stay as they were read.
    EXPECT_EQ(aw->pool_size, 1u);
    EXPECT_TRUE(log_.contains("syncing mem for orx worker 'w' from shm (5 -> 6) [0->0]"));
    EXPECT_TRUE(log_.contains("syncing shm for orx worker 'w' from mem (0 -> 5) [0->0]"));
}

TEST_F(OrxStateTest, PushOfANewAddressClosesTheIdleConnections) {
    orx_worker_t *aw = make_worker();
    FakeClient c;
    int status = 0;
    ASSERT_EQ(serve(aw, &c, &status), QV_TRUE);
    ASSERT_EQ(open_sockets(aw), 1u);
    Orx13Peer second;
    aw->port = second.port();
    // Both counters move: one marks the address as changed, the other the configuration as a
    // whole.
    aw->address_seq++;
    aw->config_seq++;
    qv_orx_push(aw, 0, log_.get());
    EXPECT_EQ(aw->shared->port, second.port());
    EXPECT_EQ(aw->shared->address_seq, 1u);
    EXPECT_EQ(open_sockets(aw), 0u);
    EXPECT_EQ(aw->shared->connected, 0);
    EXPECT_TRUE(peer_.wait_for_connections_open(0));
    second.stop();
}

// A console in this process sets an address while an older one, pulled under the lock, still
// waits for its lookup: the older one must not replace it afterwards.
TEST_F(OrxStateTest, AnAddressSetAfterAPullIsNotReplacedByTheOlderPendingOne) {
    orx_worker_t *aw = make_worker();
    aw->base.type = QV_ORX13_WORKER_TYPE;            // as the registry sets it
    const int stale_port = 1111, fresh_port = 2222;  // never connected to
    std::snprintf(aw->shared->host, sizeof aw->shared->host, "%s", "127.0.0.1");
    aw->shared->port = stale_port;
    // The record is one step ahead in both counters, as if another process had written it, so the
    // pull finds a new address as well as a new configuration.
    aw->shared->address_seq = aw->address_seq + 1;
    aw->shared->h.sequence = aw->config_seq + 1;
    qv_shm_lock();
    qv_orx_pull(aw, 1, log_.get());  // under the caller's lock: the lookup waits
    qv_shm_unlock();
    struct sockaddr_in addr;
    ASSERT_TRUE(qv_resolve("127.0.0.1", fresh_port, &addr, log_.get()));
    qv_orx_set_address(&aw->base, "127.0.0.1", fresh_port, &addr);
    // A pending lookup for port 1111 that survived the call above would be applied here and
    // overwrite 2222, both in the port and in the resolved address.
    qv_orx_apply_address(aw, log_.get());
    EXPECT_EQ(aw->port, fresh_port);
    EXPECT_EQ(ntohs(aw->address.sin_port), fresh_port);
}

// A hung back-end at the old address: it takes connections and then neither reads nor closes.
// Its idle connections are closed at once, with a reset, instead of lingering for its
// close while the pool is locked.
TEST_F(OrxStateTest, ANewAddressResetsTheIdleConnectionsOfAHungBackEnd) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 8), 0);
    // The bind used port 0, which lets the system pick a free port; reading the name back tells
    // the worker where to connect.
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen), 0);

    orx_worker_t *aw = make_worker({{"connection_pool_size", "2"}}, ntohs(a.sin_port));
    qv_endpoint_t *e[2] = {nullptr, nullptr};
    for (auto &ep : e) {
        // Both endpoints are held at the same time, which is why the pool size is 2. They connect
        // without a request, since this listener never answers one.
        ASSERT_TRUE(orx_get_endpoint(&aw->base, &ep, log_.get(), ORX_PROTO_13));
        auto *ae = static_cast<orx_endpoint_t *>(ep->private_data);
        ASSERT_TRUE(orx_connect_to_endpoint(ae, log_.get()));
        // No completed reply marks these connections as fit to keep, so the test does it; orx_done
        // then leaves both sockets open in the pool.
        ae->reusable = 1;
    }
    std::vector<int> hung;
    for (int i = 0; i < 2; i++) {
        hung.push_back(accept(lfd, nullptr, nullptr));
        ASSERT_GE(hung.back(), 0);
    }
    for (auto &ep : e)
        ASSERT_TRUE(orx_done(&ep, log_.get()));
    ASSERT_EQ(open_sockets(aw), 2u);

    aw->port = peer_.port();
    aw->address_seq++;
    aw->config_seq++;
    qv_orx_push(aw, 0, log_.get());
    EXPECT_EQ(open_sockets(aw), 0u);
    EXPECT_EQ(aw->shared->connected, 0);
    for (int fd : hung) {
        char b;
        // An orderly close would make recv return 0; -1 with ECONNRESET proves that the connection
        // was reset.
        EXPECT_EQ(recv(fd, &b, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
        close(fd);
    }
    close(lfd);
}

}  // namespace
