// The orx14 peer against the web server's own message code, over loopback TCP.
#include "testing/orx14_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/qv_log.h"
#include "core/qv_result.h"
#include "net/qv_connect.h"
#include "orx14/qv_md5.h"
#include "orx14/qv_orx14.h"
#include "tests/support/temp_file.h"

namespace {

using namespace tarnel::peer;

// The web server's half of the exchanges, as the orx14 worker runs them.
class Client {
  public:
    // msg_ works on store_ for both directions, so a received reply overwrites the request. A
    // reply has to be decoded before the next packet is marshalled. The logger may be null, as the
    // threaded test passes it.
    explicit Client(qv_logger_t *l) : l_(l) {
        qv_b_set_buffer(&msg_, store_.data(), static_cast<int>(store_.size()));
        memset(&login_, 0, sizeof(login_));
        login_.negotiation = ORX14_DEFAULT_NEGOTIATION;
    }
    ~Client() {
        if (fd_ > 0)
            qv_close_socket(fd_, l_);
        // The engine name taken from an accepted login belongs to this client. Without one it is
        // still null from the memset, which free accepts.
        free(login_.servlet_engine_name);
    }
    // Opens a loopback connection with zero for the remaining options. False means that no usable
    // socket was opened.
    bool connect_to(int port) {
        sockaddr_in addr{};
        if (!qv_resolve("127.0.0.1", port, &addr, l_))
            return false;
        fd_ = qv_open_socket(&addr, 0, 0, 0, 0, l_);
        return fd_ > 0;
    }
    // Returns the type of the reply to the login initiation (-1: none).
    int send_init(const char *name) {
        // The field is not const, hence the cast. A null name is allowed and is sent as the null
        // string.
        login_.web_server_name = const_cast<char *>(name);
        if (!orx14_marshal_login_init_into_msgb(&msg_, &login_, l_) ||
            !orx14_peer_send_packet(fd_, &msg_) || !orx14_peer_recv_packet(fd_, &msg_)) {
            return -1;
        }
        // Taking the type byte moves the read position to the fields behind it, where the
        // following unmarshal call has to start.
        return qv_b_get_byte(&msg_);
    }
    // After a seed: computes and sends the key; returns the reply type (-1: none).
    int send_key(const char *secret) {
        // msg_ must still hold the seed reply from send_init with its type byte consumed. The seed
        // goes into login_, is digested with the secret into computed_key, and that key is what
        // gets sent.
        if (!orx14_unmarshal_login_seed(&msg_, &login_, l_))
            return -1;
        // A pointer is stored, so secret must stay valid while login_ is used.
        login_.secret_key = secret;
        orx14_compute_md5(&login_, l_);
        if (!orx14_marshal_login_comp_into_msgb(&msg_, &login_, l_) ||
            !orx14_peer_send_packet(fd_, &msg_) || !orx14_peer_recv_packet(fd_, &msg_)) {
            return -1;
        }
        return qv_b_get_byte(&msg_);
    }
    // The && chain keeps the protocol order: the key is sent only after a seed arrived, and the
    // acceptance is decoded only if the reply is of that type.
    bool log_on(const char *secret) {
        return send_init("srv") == ORX14_MSG_LOGIN_SEED && send_key(secret) == ORX14_MSG_LOGIN_OK &&
               orx14_unmarshal_log_ok(&msg_, &login_, l_);
    }
    // Asks for the contexts of one virtual host, or with null for no named one, and decodes the
    // answer into c. The login must have succeeded first.
    bool discover(const char *vhost, qv_context_t *c) {
        return orx14_marshal_context_query_into_msgb(&msg_, vhost, l_) &&
               orx14_peer_send_packet(fd_, &msg_) && orx14_peer_recv_packet(fd_, &msg_) &&
               qv_b_get_byte(&msg_) == ORX14_MSG_CONTEXT_INFO &&
               orx14_unmarshal_context_info(&msg_, c, l_);
    }
    // Waits for a packet and takes a failed receive as the close. A packet that does arrive counts
    // as still open and replaces the contents of msg_.
    bool peer_closed() { return !orx14_peer_recv_packet(fd_, &msg_); }

    qv_logger_t *l_;
    int fd_ = -1;
    std::array<unsigned char, 8192> store_{};
    qv_msg_buf_t msg_{};
    qv_login_service_t login_;
};

class Orx14PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = tarnel::testfile::make_temp_file("orx14_peer_test");
        ASSERT_FALSE(path_.empty());
        // The log goes to a temporary file at debug level, so the tests can search for messages
        // and also for text that must not be there.
        ASSERT_EQ(qv_open_file_logger(&l_, path_.c_str(), QV_LOG_DEBUG_LEVEL), QV_TRUE);
    }
    void TearDown() override {
        qv_close_file_logger(&l_);
        unlink(path_.c_str());
    }
    std::string log_text() {
        // The logger's output is buffered, and the file is read back through a separate stream
        // that would miss unflushed lines.
        fflush(l_->output);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string path_;
    qv_logger_t *l_ = nullptr;
};

TEST_F(Orx14PeerTest, LoginWithTheSharedSecretIsAccepted) {
    Orx14PeerConfig cfg;
    cfg.secret_key = "s3cret";
    cfg.engine_name = "engine-A";
    Orx14Peer peer(cfg);
    ASSERT_TRUE(peer.ok());
    Client c(l_);
    ASSERT_TRUE(c.connect_to(peer.port()));
    ASSERT_TRUE(c.log_on("s3cret"));
    EXPECT_STREQ(c.login_.servlet_engine_name, "engine-A");
    // The peer is stopped before its records are read, so the login entry is final.
    peer.stop();
    auto logins = peer.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].flags, 0x80010000u);
    EXPECT_EQ(logins[0].server_name, std::optional<std::string>("srv"));
    EXPECT_TRUE(logins[0].accepted);
    // The log is kept at debug level, and even there the secret must not appear.
    EXPECT_EQ(log_text().find("s3cret"), std::string::npos);
}

TEST_F(Orx14PeerTest, WrongSecretIsRefusedWithTheConfiguredCode) {
    Orx14PeerConfig cfg;
    cfg.secret_key = "right";
    cfg.refusal_code = 5;
    Orx14Peer peer(cfg);
    ASSERT_TRUE(peer.ok());
    Client c(l_);
    ASSERT_TRUE(c.connect_to(peer.port()));
    ASSERT_EQ(c.send_init(nullptr), ORX14_MSG_LOGIN_SEED);
    ASSERT_EQ(c.send_key("wrong"), ORX14_MSG_LOGIN_NOK);
    // Decoding the refusal is what writes the code to the log, so this must run before the text is
    // searched. Code 5 is printed padded to eight digits.
    EXPECT_EQ(orx14_unmarshal_log_nok(&c.msg_, l_), QV_TRUE);
    EXPECT_NE(log_text().find("Can't Log with servlet engine - code 00000005"), std::string::npos);
    EXPECT_TRUE(c.peer_closed());
    peer.stop();
    auto logins = peer.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].server_name, std::nullopt);  // announced as the null string
    EXPECT_TRUE(logins[0].key_received);
    EXPECT_FALSE(logins[0].accepted);
}

TEST_F(Orx14PeerTest, ScriptedWrongReplyToTheLoginGetsNoKey) {
    Orx14PeerConfig cfg;
    // The peer answers the first message with an acceptance instead of a seed. log_on would stop
    // at that type, and here the test does the same by not calling send_key.
    cfg.seed_reply_type = ORX14_MSG_LOGIN_OK;
    Orx14Peer peer(cfg);
    ASSERT_TRUE(peer.ok());
    {
        Client c(l_);
        ASSERT_TRUE(c.connect_to(peer.port()));
        EXPECT_EQ(c.send_init("srv"), ORX14_MSG_LOGIN_OK);
    }  // the web server gives the connection up
    peer.stop();
    auto logins = peer.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].key_received);
}

TEST_F(Orx14PeerTest, SeedWithANulIsDigestedUpToItOnBothSides) {
    Orx14PeerConfig cfg;
    // The explicit length keeps the zero byte inside the string: 3 letters, the zero, 23 letters
    // and 5 digits make 32.
    cfg.seed = std::string("abc\0defghijklmnopqrstuvwxyz01234", 32);
    cfg.secret_key = "k";
    Orx14Peer peer(cfg);
    ASSERT_TRUE(peer.ok());
    Client c(l_);
    ASSERT_TRUE(c.connect_to(peer.port()));
    ASSERT_TRUE(c.log_on("k"));
    char want[33];
    // Both sides digest the seed as a C string, so just "abc" counts. If one side used all 32
    // bytes the keys would differ and log_on would already have failed.
    EXPECT_STREQ(c.login_.computed_key, qv_md5("abc", "k", want));
}

TEST_F(Orx14PeerTest, DiscoveryAnnouncesTheConfiguredContexts) {
    Orx14PeerConfig cfg;
    // The second context has no URIs. It must still be announced, with a size of 0, not dropped.
    cfg.contexts = {{"app", {"*.jsp", "/servlet/*"}}, {"quiet", {}}};
    Orx14Peer peer(cfg);
    ASSERT_TRUE(peer.ok());
    Client c(l_);
    ASSERT_TRUE(c.connect_to(peer.port()));
    ASSERT_TRUE(c.log_on("secret"));
    qv_context_t *ctx = nullptr;
    ASSERT_EQ(context_alloc(&ctx, nullptr), QV_TRUE);
    ASSERT_TRUE(c.discover(nullptr, ctx));
    ASSERT_EQ(ctx->size, 2);
    EXPECT_STREQ(ctx->contexts[0]->context_name, "app");
    ASSERT_EQ(ctx->contexts[0]->size, 2);
    EXPECT_STREQ(ctx->contexts[0]->uris[0], "*.jsp");
    EXPECT_STREQ(ctx->contexts[0]->uris[1], "/servlet/*");
    EXPECT_STREQ(ctx->contexts[1]->context_name, "quiet");
    EXPECT_EQ(ctx->contexts[1]->size, 0);
    // The second query gets a freshly allocated context, so nothing from the first answer can pass
    // for part of it.
    context_free(&ctx);

    // A named virtual host is asked for and echoed.
    ASSERT_EQ(context_alloc(&ctx, "vh.example"), QV_TRUE);
    ASSERT_TRUE(c.discover("vh.example", ctx));
    EXPECT_STREQ(ctx->virtual_host, "vh.example");
    context_free(&ctx);
    peer.stop();
    auto logins = peer.logins();
    ASSERT_EQ(logins.size(), 1u);
    // Queries are recorded per login in the order they came, with the null host as nullopt.
    EXPECT_EQ(logins[0].context_queries,
              (std::vector<std::optional<std::string>>{std::nullopt, "vh.example"}));
}

TEST_F(Orx14PeerTest, ConcurrentLoginsEachUseTheirOwnSeed) {
    Orx14Peer peer;
    ASSERT_TRUE(peer.ok());
    constexpr int kClients = 8;
    // Each thread writes its own element of ok and keys, so no lock is needed; the results are
    // read after the joins.
    std::array<int, kClients> ok{};
    std::array<std::string, kClients> keys;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; i++) {
        threads.emplace_back([&, i] {
            // A null logger keeps the threads from sharing the fixture's log.
            Client c(nullptr);
            ok[static_cast<size_t>(i)] = c.connect_to(peer.port()) && c.log_on("secret");
            keys[static_cast<size_t>(i)] = c.login_.computed_key;
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kClients; i++)
        EXPECT_TRUE(ok[static_cast<size_t>(i)]) << i;
    // The secret is the same for both, so a difference in the keys can come only from the seeds.
    EXPECT_NE(keys[0], keys[1]);  // random seeds per connection
    peer.stop();
    EXPECT_EQ(peer.logins().size(), static_cast<size_t>(kClients));
}

TEST(Orx14PeerHelpers, PeerStopsWithConnectionsStillOpen) {
    Orx14Peer peer;
    ASSERT_TRUE(peer.ok());
    // One client stays silent before its login and one is past it, which covers a peer waiting for
    // a first message and one waiting for a query.
    Client idle(nullptr), logged(nullptr);
    ASSERT_TRUE(idle.connect_to(peer.port()));
    ASSERT_TRUE(logged.connect_to(peer.port()));
    ASSERT_TRUE(logged.log_on("secret"));
    peer.stop();  // must not wait for the clients
    EXPECT_TRUE(logged.peer_closed());
}

}  // namespace
