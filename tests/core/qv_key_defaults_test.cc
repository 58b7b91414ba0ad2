// The defaults the workers apply are the key catalogue's: workers created without settings
// hold what the catalogue documents, key by key.
#include "core/qv_key_catalogue.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_worker.h"
#include "orx/qv_orx_records.h"
#include "orx12/qv_orx12_worker.h"
#include "status/qv_status.h"
#include "tests/support/capturing_logger.h"

using tarnel::testlog::CapturingLogger;

namespace {

// Two functions are checked together because an absent default also reads as 0: socket_keepalive
// has a real default of 0, while host has none and still gives 0. Only the first function tells
// them apart. The port rows show that the type can choose the number: 8009 without a type, 8011
// for orx14, 8007 for orx12.
TEST(KeyDefaults, ReadFromTheRows) {
    const struct {
        const char *key, *type;
        bool has;
        int value;
    } cases[] = {
        {"retries", nullptr, true, 2},
        {"maintain", nullptr, true, 60},
        {"port", nullptr, true, 8009},
        {"port", "orx13", true, 8009},
        {"port", "orx14", true, 8011},
        {"port", "orx12", true, 8007},
        {"sticky_session", nullptr, true, 1},
        {"socket_keepalive", nullptr, true, 0},
        // Derived from other settings or described: the worker computes them.
        {"error_escalation_time", nullptr, false, 0},
        {"connection_pool_minsize", nullptr, false, 0},
        {"connection_pool_size", nullptr, false, 0},
        {"host", nullptr, false, 0},
        {"no_such_key", nullptr, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.type ? c.type : "-"));
        EXPECT_EQ(qv_key_has_int_default(c.key, c.type), c.has);
        EXPECT_EQ(qv_key_int_default(c.key, c.type), c.value);
    }
    EXPECT_STREQ(qv_key_text_default("host"), "localhost");
    EXPECT_STREQ(qv_key_text_default("session_cookie"), "JSESSIONID");
    // Null means there is no text default. EXPECT_STREQ treats two nulls as equal, so a worker
    // comparison further down would still pass if both the default and the field were null.
    EXPECT_EQ(qv_key_text_default("css"), nullptr);
    EXPECT_EQ(qv_key_text_default("no_such_key"), nullptr);
}

// Holds one property map naming four workers of different types. Each test creates the ones it
// needs from that map, then compares their fields with the catalogue.
class KeyDefaultsOfWorkers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qv_map_alloc(&m_));
        env_.properties = m_;
        // Only the types; everything else is left to the defaults.
        set("worker.a.type", "orx13");
        set("worker.b.type", "orx12");
        set("worker.lb.type", "lb");
        set("worker.lb.balance_workers", "a");
        set("worker.st.type", "status");
    }
    // Workers go first and the map last, because the values given to them live in the map's pool.
    // The loop takes each pointer by reference since destroy wants its address.
    void TearDown() override {
        for (qv_worker_t *&w : workers_) {
            w->destroy(&w, log_.get());
        }
        qv_map_free(&m_);
    }
    // The value is copied into the map's own pool, so it lives as long as the map. A failed
    // assertion here leaves only this helper; the calling test goes on.
    void set(const char *key, const char *value) {
        ASSERT_TRUE(qv_map_put(m_, key, qv_pool_strdup(&m_->pool, value), nullptr));
    }
    // T must be the private type of the named worker, since private_data is cast without a check:
    // "a" needs orx_worker_t, "lb" needs lb_worker_t. A failed creation is recorded and returns
    // null, which is why callers assert before they read fields.
    template <class T>
    T *create(const char *name) {
        qv_worker_t *w = nullptr;
        EXPECT_TRUE(wc_create_worker(name, 0, m_, &w, &env_, log_.get())) << log_.text();
        if (!w) {
            return nullptr;
        }
        workers_.push_back(w);
        return static_cast<T *>(w->private_data);
    }
    // Without the check, a key that lost its integer default would give 0 and silently match a
    // field holding 0.
    static int def(const char *key, const char *type = nullptr) {
        EXPECT_TRUE(qv_key_has_int_default(key, type)) << key;
        return qv_key_int_default(key, type);
    }

    qv_map_t *m_ = nullptr;
    qv_worker_env_t env_{};
    CapturingLogger log_;
    // Filled only by create, so a balancer's members, such as "a" under "lb", are not listed here.
    std::vector<qv_worker_t *> workers_;
};

// Only the port is looked up by type. Some fields carry other names than their keys:
// settings.cache_timeout answers to connection_pool_timeout, and maintain_interval to maintain.
TEST_F(KeyDefaultsOfWorkers, Orx13) {
    auto *p = create<orx_worker_t>("a");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->port, def("port", "orx13"));
    EXPECT_STREQ(p->host, qv_key_text_default("host"));
    EXPECT_EQ(p->socket_timeout, def("socket_timeout"));
    EXPECT_EQ(p->socket_keepalive, def("socket_keepalive"));
    EXPECT_EQ(p->settings.cache_timeout, def("connection_pool_timeout"));
    EXPECT_EQ(p->settings.connect_timeout, def("connect_timeout"));
    EXPECT_EQ(p->settings.prepost_timeout, def("prepost_timeout"));
    EXPECT_EQ(p->settings.connection_ping_interval, def("connection_ping_interval"));
    EXPECT_EQ(p->settings.ping_timeout, def("ping_timeout"));
    EXPECT_EQ(p->settings.reply_timeout, def("reply_timeout"));
    EXPECT_EQ(p->settings.recovery_options, def("recovery_options"));
    EXPECT_EQ(p->settings.retries, def("retries"));
    EXPECT_EQ(p->settings.retry_interval, def("retry_interval"));
    EXPECT_EQ(p->settings.max_packet_size, def("max_packet_size"));
    EXPECT_EQ(p->maintain_interval, def("maintain"));
}

TEST_F(KeyDefaultsOfWorkers, Orx12) {
    auto *p = create<orx12_worker_t>("b");
    ASSERT_NE(p, nullptr);
    // The port sits in a socket address in network byte order. Without ntohs, 8007 (0x1F47) would
    // read as 18207 (0x471F) on a little-endian machine.
    EXPECT_EQ(ntohs(p->address.sin_port), def("port", "orx12"));
}

TEST_F(KeyDefaultsOfWorkers, Balancer) {
    auto *p = create<lb_worker_t>("lb");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->retries, def("retries"));
    EXPECT_EQ(p->retry_interval, def("retry_interval"));
    EXPECT_EQ(p->recover_time, def("recover_time"));
    EXPECT_EQ(p->max_reply_timeouts, def("max_reply_timeouts"));
    EXPECT_EQ(p->maintain_time, def("maintain"));
    EXPECT_EQ(p->sticky_session, def("sticky_session"));
    EXPECT_EQ(p->sticky_session_force, def("sticky_session_force"));
    EXPECT_STREQ(p->session_cookie, qv_key_text_default("session_cookie"));
    EXPECT_STREQ(p->session_path, qv_key_text_default("session_path"));
    // Method and lock are compared by the names their getters return, as the catalogue's defaults
    // are texts.
    EXPECT_STREQ(qv_lb_get_method(p, nullptr), qv_key_text_default("method"));
    EXPECT_STREQ(qv_lb_get_lock(p, nullptr), qv_key_text_default("lock"));
    // Fatal, because members[0] is read next.
    ASSERT_EQ(p->member_count, 1u);
    EXPECT_EQ(p->members[0].lbfactor, def("lbfactor"));
    EXPECT_EQ(p->members[0].distance, def("distance"));
    EXPECT_STREQ(qv_lb_get_activation_direct(p->members[0].activation, nullptr), "ACT");
}

TEST_F(KeyDefaultsOfWorkers, Status) {
    auto *p = create<qv_status_worker_t>("st");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->prefix, qv_key_text_default("prefix"));
    EXPECT_STREQ(p->ns, qv_key_text_default("ns"));
    EXPECT_EQ(p->read_only, def("read_only"));
    EXPECT_EQ(p->user_case_insensitive, def("user_case_insensitive"));
}

// Numbers outside what a worker holds are held by the getters as the rows say; the workers
// keep what the getters give them.
TEST_F(KeyDefaultsOfWorkers, NumbersOutsideTheRangeAreHeldAsTheRowsSay) {
    set("worker.maintain", "-5");
    set("worker.lb.recover_time", "-5");
    set("worker.lb.retries", "0");
    set("worker.a.lbfactor", "0");
    set("worker.a.max_packet_size", "4096");
    // The settings are in the map before the worker is created from it. worker.maintain names no
    // worker, so it reaches both the balancer and its member.
    auto *p = create<lb_worker_t>("lb");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->maintain_time, qv_conf_clamp("maintain", -5));
    EXPECT_EQ(p->recover_time, qv_conf_clamp("recover_time", -5));
    // Integer division: a recover_time held at 1 gives an escalation time of 0.
    EXPECT_EQ(p->error_escalation_time, p->recover_time / 2);
    EXPECT_EQ(p->retries, qv_conf_clamp("retries", 0));
    ASSERT_EQ(p->member_count, 1u);
    EXPECT_EQ(p->members[0].lbfactor, qv_conf_clamp("lbfactor", 0));
    // The size was set for "a" alone, yet the balancer's own field must hold the same clamped
    // number as its member's.
    EXPECT_EQ(p->max_packet_size, qv_conf_clamp("max_packet_size", 4096));
    // This "a" was made while the balancer was created and is reached through its member entry.
    // The cast holds because its type is orx13.
    auto *a = static_cast<orx_worker_t *>(p->members[0].worker->private_data);
    EXPECT_EQ(a->maintain_interval, qv_conf_clamp("maintain", -5));
    EXPECT_EQ(a->settings.max_packet_size, qv_conf_clamp("max_packet_size", 4096));
}

}  // namespace
