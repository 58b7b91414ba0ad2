// The numbers the getters return are those the key catalogue's rows say a worker holds: for
// every integer key, around the edges of its range, each getter rounds and clamps exactly as
// its row states (and leaves alone what the row leaves to the start's check or to the worker).
#include "core/qv_key_catalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/qv_map.h"
#include "core/qv_worker_keys.h"

namespace {

using getter_fn = int (*)(qv_map_t *, const char *);

struct getter_case {
    const char *key;
    getter_fn get;
    bool fallback = false;  // a negative value means "read the older key"
};

// The getter of every integer key a worker reads; the caller's defaults play no part here.
const getter_case kGetters[] = {
    {"maintain", [](qv_map_t *m, const char *) { return qv_get_worker_maintain_time(m); }},
    {"port", [](qv_map_t *m, const char *w) { return qv_get_worker_port(m, w, 0); }},
    {"connection_pool_size",
     [](qv_map_t *m, const char *w) { return qv_get_worker_cache_size(m, w, 1); }, true},
    {"cachesize", [](qv_map_t *m, const char *w) { return qv_get_worker_cache_size(m, w, 1); }},
    {"connection_pool_minsize",
     [](qv_map_t *m, const char *w) { return qv_get_worker_cache_size_min(m, w, 0); }},
    {"connection_pool_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_cache_timeout(m, w, 0); }, true},
    {"cache_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_cache_timeout(m, w, 0); }},
    {"connection_acquire_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_cache_acquire_timeout(m, w, 0); }},
    {"socket_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_socket_timeout(m, w, 0); }},
    {"socket_connect_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_socket_connect_timeout(m, w, 0); }},
    // No minimum of the caller's: only the row's rules apply.
    {"socket_buffer",
     [](qv_map_t *m, const char *w) { return qv_get_worker_socket_buffer(m, w, 0); }},
    {"connection_ping_interval",
     [](qv_map_t *m, const char *w) { return qv_get_worker_conn_ping_interval(m, w, 0); }},
    {"connect_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_connect_timeout(m, w, 0); }},
    {"prepost_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_prepost_timeout(m, w, 0); }},
    {"ping_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_ping_timeout(m, w, 0); }},
    {"reply_timeout",
     [](qv_map_t *m, const char *w) { return qv_get_worker_reply_timeout(m, w, 0); }},
    {"retries", [](qv_map_t *m, const char *w) { return qv_get_worker_retries(m, w, 2); }},
    {"retry_interval",
     [](qv_map_t *m, const char *w) { return qv_get_worker_retry_interval(m, w, 0); }},
    {"recovery_options",
     [](qv_map_t *m, const char *w) { return qv_get_worker_recovery_opts(m, w, 0); }},
    {"max_packet_size", [](qv_map_t *m, const char *w) { return qv_get_max_packet_size(m, w); }},
    {"recover_time",
     [](qv_map_t *m, const char *w) { return qv_get_worker_recover_timeout(m, w, 60); }},
    {"error_escalation_time",
     [](qv_map_t *m, const char *w) { return qv_get_worker_error_escalation_time(m, w, 0); }},
    {"max_reply_timeouts",
     [](qv_map_t *m, const char *w) { return qv_get_worker_max_reply_timeouts(m, w, 0); }},
    {"lbfactor", [](qv_map_t *m, const char *w) { return qv_get_lb_factor(m, w); }},
    {"distance", [](qv_map_t *m, const char *w) { return qv_get_distance(m, w); }},
};

const getter_case *getter_of(const char *key) {
    for (const getter_case &g : kGetters) {
        if (std::string(g.key) == key) {
            return &g;
        }
    }
    return nullptr;
}

// What the row says a worker holds of `v`, read from its fields alone.
long long held_by_row(const qv_conf_key_t &k, long long v) {
    if (k.step > 0) {
        v = (v + k.step - 1) / k.step * k.step;
    }
    const long long least = k.held_min ? k.held_min : k.min;
    if (k.below == QV_OUTSIDE_CLAMPED && v < least) {
        return least;
    }
    if (k.above == QV_OUTSIDE_CLAMPED && v > k.max) {
        return k.max;
    }
    return v;
}

// Numbers around the edges of the row's range and of what it holds, within an int.
std::vector<long long> probes(const qv_conf_key_t &k) {
    std::vector<long long> out;
    const long long least = k.held_min ? k.held_min : k.min;
    for (long long v : {k.min - 1, k.min, k.min + 1, k.max - 1, k.max, k.max + 1, least - 1,
                        least + 1, -5LL, 0LL, 1000LL}) {
        if (v >= INT_MIN && v <= INT_MAX) {
            out.push_back(v);
        }
    }
    return out;
}

class KeyRanges : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(qv_map_alloc(&m_)); }
    void TearDown() override { qv_map_free(&m_); }
    void set(const std::string &key, long long v) {
        // The global keys are no worker's.
        std::string name = key == "maintain" ? "worker.maintain" : "worker.w." + key;
        char *text = qv_pool_strdup(&m_->pool, std::to_string(v).c_str());
        ASSERT_TRUE(qv_map_put(m_, name.c_str(), text, nullptr));
    }
    qv_map_t *m_ = nullptr;
};

TEST_F(KeyRanges, EveryGetterHoldsItsNumbersAsTheRowSays) {
    for (const qv_conf_key_t &k : qv_conf_keys) {
        if (k.kind != QV_KEY_INT || k.readers == 0) {
            continue;  // no number, or a key no worker reads any more
        }
        SCOPED_TRACE(k.name);
        const getter_case *g = getter_of(k.name);
        if (!g) {
            ADD_FAILURE() << "no getter case for the integer key " << k.name;
            continue;
        }
        for (long long v : probes(k)) {
            if (g->fallback && v < 0) {
                continue;
            }
            TearDown();
            SetUp();
            set(k.name, v);
            EXPECT_EQ(g->get(m_, "w"), held_by_row(k, v)) << v;
        }
    }
}

// The rules written in the rows, as the documentation and the start-up warnings state them.
TEST_F(KeyRanges, TheRowsClampWhatTheDesignClamps) {
    const struct {
        const char *key;
        long long given, held;
    } cases[] = {
        {"retries", 0, 1},
        {"retries", 1000, 1000},
        {"lbfactor", -3, 1},
        {"recover_time", 0, 1},
        {"recover_time", -5, 1},
        {"maintain", -5, 0},
        {"max_packet_size", 8193, 9216},
        {"max_packet_size", 4096, 8192},
        {"max_packet_size", 100000, 65536},
        {"reply_timeout", -1, -1},
        {"port", 0, 0},
        {"distance", 2000000, 2000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.given));
        EXPECT_EQ(qv_conf_clamp(c.key, c.given), c.held);
        set(c.key, c.given);
        EXPECT_EQ(getter_of(c.key)->get(m_, "w"), c.held);
    }
}

}  // namespace
