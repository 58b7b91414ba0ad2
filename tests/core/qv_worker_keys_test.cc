// Worker configuration keys: defaults, values, fallbacks and code tables.
#include "core/qv_worker_keys.h"

#include "core/qv_map.h"
#include "lb/qv_lb_config.h"
#include "orx/qv_orx_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Puts raw configuration strings into a property map and checks what the typed getters make of
// them. Each test starts with an empty map, so a getter first shows its default, and set() then
// adds or replaces keys for a worker named "w". The tests go from defaults through older and newer
// key names to limits, code words and names too long to look up. The last two tests need no map:
// one covers the default cache size kept per worker type, the other the matching of HTTP status
// codes.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(qv_map_alloc(&m_)); }
    void TearDown() override { qv_map_free(&m_); }
    void set(const std::string &key, const char *value) {
        // A key without a dot belongs to worker "w", so "port" becomes "worker.w.port". One with a
        // dot, such as "worker.list", is taken as it stands.
        std::string name = key.find('.') == std::string::npos ? "worker.w." + key : key;
        // Copied into the map's own pool, so that the value lives as long as the map that refers
        // to it.
        char *v = qv_pool_strdup(&m_->pool, value);
        ASSERT_TRUE(qv_map_put(m_, name.c_str(), v, nullptr));
    }
    qv_map_t *m_ = nullptr;
};

TEST_F(ConfigTest, Defaults) {
    EXPECT_STREQ(qv_get_worker_type(m_, "w"), "orx13");
    EXPECT_EQ(qv_get_worker_maintain_time(m_), 60);
    EXPECT_EQ(qv_get_worker_secret(m_, "w"), nullptr);
    EXPECT_EQ(qv_get_worker_secret_key(m_, "w"), nullptr);
    EXPECT_STREQ(qv_get_worker_host(m_, "w", "localhost"), "localhost");
    EXPECT_EQ(qv_get_worker_port(m_, "w", 8009), 8009);
    EXPECT_EQ(qv_get_lb_factor(m_, "w"), 1);
    EXPECT_EQ(qv_get_distance(m_, "w"), 0);
    EXPECT_EQ(qv_get_is_sticky_session(m_, "w"), 1);
    EXPECT_EQ(qv_get_is_sticky_session_force(m_, "w"), 0);
    EXPECT_EQ(qv_get_lb_method(m_, "w"), 0);
    EXPECT_EQ(qv_get_lb_lock(m_, "w"), 0);
    EXPECT_EQ(qv_get_worker_activation(m_, "w"), 0);
    EXPECT_EQ(qv_get_max_packet_size(m_, "w"), 8192);
    // The 8192 passed here is not a default: a missing key reads as 0. It is the lower limit for
    // small positive sizes, as the socket buffer test shows with "1000".
    EXPECT_EQ(qv_get_worker_socket_buffer(m_, "w", 8192), 0);
    EXPECT_EQ(qv_get_worker_ping_mode(m_, "w", 5), 5);
    EXPECT_EQ(qv_get_worker_retries(m_, "w", 2), 2);
    EXPECT_EQ(qv_get_is_read_only(m_, "w"), 0);
    EXPECT_EQ(qv_get_worker_user_case_insensitive(m_, "w"), 0);
    EXPECT_STREQ(qv_get_worker_style_sheet(m_, "w", "s.css"), "s.css");
    EXPECT_STREQ(qv_get_worker_prop_prefix(m_, "w", "worker"), "worker");

    // Both outputs start with values no getter would return, so the checks below can tell that a
    // getter which finds no list still clears them to null and 0.
    char **list = reinterpret_cast<char **>(1);
    unsigned n = 9;
    ASSERT_TRUE(qv_get_worker_list(m_, &list, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0], "orx13");
    EXPECT_FALSE(qv_get_worker_mount_list(m_, "w", &list, &n));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(qv_get_lb_worker_list(m_, "w", &list, &n));
    EXPECT_EQ(n, 0u);
    int codes[4];
    EXPECT_EQ(qv_get_worker_fail_on_status(m_, "w", codes, 4), 0);
}

TEST_F(ConfigTest, ValuesAndFallbacks) {
    set("host", "h1");
    set("port", "8010");
    set("jvm_route", "old");
    set("cachesize", "7");
    set("connection_pool_timeout", "-1");
    set("cache_timeout", "30");
    set("ns", "-");
    set("xmlns", "-x");
    set("doctype", "<!DOCTYPE>");
    set("socket_keepalive", "true");
    set("recycle_timeout", "99");
    set("worker.list", "a, b");
    set("worker.maintain", "5");
    EXPECT_STREQ(qv_get_worker_host(m_, "w", nullptr), "h1");
    EXPECT_EQ(qv_get_worker_port(m_, "w", 0), 8010);
    // Read before and after the newer "route" is set: the older "jvm_route" counts only as long as
    // the newer key is missing. The cache size keys below follow the same order.
    EXPECT_STREQ(qv_get_worker_route(m_, "w", nullptr), "old");
    set("route", "new");
    EXPECT_STREQ(qv_get_worker_route(m_, "w", nullptr), "new");
    EXPECT_EQ(qv_get_worker_cache_size(m_, "w", 1), 7);
    set("connection_pool_size", "3");
    EXPECT_EQ(qv_get_worker_cache_size(m_, "w", 1), 3);
    EXPECT_EQ(qv_get_worker_cache_timeout(m_, "w", 0), 30);  // negative newer key ignored
    // A value of "-" gives an empty string instead of the caller's default, which is how a
    // configuration can ask for none.
    EXPECT_STREQ(qv_get_worker_name_space(m_, "w", "qv"), "");
    EXPECT_STREQ(qv_get_worker_xmlns(m_, "w", "def"), "");
    EXPECT_STREQ(qv_get_worker_xml_doctype(m_, "w", nullptr), "<!DOCTYPE>");
    EXPECT_EQ(qv_get_worker_socket_keepalive(m_, "w", 0), 1);
    EXPECT_EQ(qv_get_worker_recycle_timeout(m_, "w", 11), 11);  // no longer read
    EXPECT_EQ(qv_get_worker_maintain_time(m_), 5);
    char **list = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(qv_get_worker_list(m_, &list, &n));
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(list[1], "b");

    set("balanced_workers", "x y");
    ASSERT_TRUE(qv_get_lb_worker_list(m_, "w", &list, &n));
    EXPECT_EQ(n, 2u);
    set("balance_workers", "z");
    // The newer key replaces the older list and is not merged with it: one member "z", not three.
    ASSERT_TRUE(qv_get_lb_worker_list(m_, "w", &list, &n));
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0], "z");

    set("fail_on_status", "500,-503, 404");
    int codes[2];
    // Three codes are configured but the array holds two, so the result is cut to the array's
    // size. The minus sign of -503 is kept, since is_http_status_fail gives it a meaning.
    EXPECT_EQ(qv_get_worker_fail_on_status(m_, "w", codes, 2), 2);
    EXPECT_EQ(codes[1], -503);
    EXPECT_EQ(qv_get_worker_fail_on_status(m_, "w", codes, 0), 0);
}

TEST_F(ConfigTest, PacketSizeRetriesAndSocketBuffer) {
    struct {
        const char *value;
        // Sizes are rounded up to a multiple of 1024 and kept within 8192 and 65536: 8193 becomes
        // 9 * 1024 = 9216, 4096 is raised to 8192 and 100000 is cut to 65536. A number too large
        // for an int ends at the upper limit as well.
        int expected;
    } sizes[] = {{"8193", 9216}, {"4096", 8192}, {"100000", 65536},    {"64k", 65536},
                 {"-1", 8192},   {"9216", 9216}, {"9999999999", 65536}};
    for (const auto &c : sizes) {
        set("max_packet_size", c.value);
        EXPECT_EQ(qv_get_max_packet_size(m_, "w"), c.expected) << c.value;
    }
    // Values below 1 are raised to 1. The default of 2 is for a missing key only and does not
    // replace a bad value.
    for (auto [v, e] : {std::pair{"0", 1}, {"-3", 1}, {"4", 4}}) {
        set("retries", v);
        EXPECT_EQ(qv_get_worker_retries(m_, "w", 2), e) << v;
    }
    // Only a positive size below the given minimum is raised. Zero and negative values pass
    // through unchanged.
    for (auto [v, e] : {std::pair{"1000", 8192}, {"0", 0}, {"16384", 16384}, {"-5", -5}}) {
        set("socket_buffer", v);
        EXPECT_EQ(qv_get_worker_socket_buffer(m_, "w", 8192), e) << v;
    }
}

TEST_F(ConfigTest, CodeTables) {
    struct {
        const char *key, *value;
        // The getters share one signature, so a single table can drive all three. Words, single
        // letters in either case and digits are accepted, and an unknown word such as "x" gives 0.
        int (*get)(qv_map_t *, const char *);
        int expected;
    } cases[] = {
        {"method", "B", qv_get_lb_method, 2},
        {"method", "next", qv_get_lb_method, 0},
        {"method", "Traffic", qv_get_lb_method, 1},
        {"method", "3", qv_get_lb_method, 3},
        {"method", "session", qv_get_lb_method, 3},
        {"method", "R", qv_get_lb_method, 0},
        {"lock", "Pessimistic", qv_get_lb_lock, 1},
        {"lock", "1", qv_get_lb_lock, 1},
        {"lock", "o", qv_get_lb_lock, 0},
        {"activation", "Disabled", qv_get_worker_activation, 1},
        {"activation", "s", qv_get_worker_activation, 2},
        {"activation", "2", qv_get_worker_activation, 2},
        {"activation", "x", qv_get_worker_activation, 0},
        {"activation", "A", qv_get_worker_activation, 0},
    };
    for (const auto &c : cases) {
        set(c.key, c.value);
        EXPECT_EQ(c.get(m_, "w"), c.expected) << c.key << "=" << c.value;
    }
}

// Each step adds a stronger key without removing the weaker ones: "stopped" wins over "disabled",
// and "activation" wins over both. The two older getters at the end still report their own keys.
TEST_F(ConfigTest, ActivationFromOlderKeys) {
    set("disabled", "true");
    EXPECT_EQ(qv_get_worker_activation(m_, "w"), 1);
    set("stopped", "true");
    EXPECT_EQ(qv_get_worker_activation(m_, "w"), 2);
    set("activation", "Disabled");
    EXPECT_EQ(qv_get_worker_activation(m_, "w"), 1);
    EXPECT_EQ(qv_get_is_worker_disabled(m_, "w"), 1);
    EXPECT_EQ(qv_get_is_worker_stopped(m_, "w"), 1);
}

TEST_F(ConfigTest, PingModeLetters) {
    struct {
        const char *value;
        int def, expected;
    } cases[] = {{"CP", 0, 3}, {"xi", 0, 4}, {"Ca", 0, 7}, {"cc", 0, 1},
                 {"pI", 0, 6}, {"", 2, 2},   {"C", 2, 3},  {"zz", 0, 0}};
    for (const auto &c : cases) {
        set("ping_mode", c.value);
        EXPECT_EQ(qv_get_worker_ping_mode(m_, "w", c.def), c.expected) << c.value;
    }
}

TEST_F(ConfigTest, LongWorkerNameReadsAsMissing) {
    // The name alone is as long as the key size, so no full key with its "worker." prefix can fit.
    std::string name(QV_WORKER_KEY_SIZE, 'n');
    EXPECT_EQ(qv_get_worker_port(m_, name.c_str(), 42), 42);
    // Empty rather than the usual "orx13": a default type here would let a worker be made whose
    // settings cannot be read.
    EXPECT_STREQ(qv_get_worker_type(m_, name.c_str()), "");  // refused at creation
    char **list = nullptr;
    unsigned n = 0;
    EXPECT_FALSE(qv_get_worker_mount_list(m_, name.c_str(), &list, &n));
    EXPECT_EQ(qv_get_worker_port(m_, nullptr, 42), 42);
}

TEST(DefaultCacheSize, UnsetReadsAsOne) {
    // The sizes outlast a test, so this expects that nothing in the process has set type 2 before.
    EXPECT_EQ(qv_get_worker_def_cache_size(2), 1);
    qv_set_worker_def_cache_size(2, 5);
    EXPECT_EQ(qv_get_worker_def_cache_size(2), 5);
    qv_set_worker_def_cache_size(2, 0);
    EXPECT_EQ(qv_get_worker_def_cache_size(2), 1);
    qv_set_worker_def_cache_size(2, -1);
}

TEST(HttpStatusFail, FirstMatchDecides) {
    // The sign selects the result: a positive entry that matches gives 1, a negative one gives -1,
    // and no match gives 0. The count limits the search, so with a count of 1 the -500 is not
    // looked at.
    const int codes[] = {404, -500};
    EXPECT_EQ(is_http_status_fail(2, codes, 404), 1);
    EXPECT_EQ(is_http_status_fail(2, codes, 500), -1);
    EXPECT_EQ(is_http_status_fail(2, codes, 200), 0);
    EXPECT_EQ(is_http_status_fail(1, codes, 500), 0);
    EXPECT_EQ(is_http_status_fail(0, nullptr, 500), 0);
}

}  // namespace
