// Tests of the URI map: rules, sorting, lookups, extensions, mapping file and reload, and
// lookups running while generations are switched.
#include "urimap/qv_uri_worker_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_worker.h"
#include "tests/support/temp_dir.h"

namespace {

// Captures every log line so that tests can look for the system's messages.
struct LogCapture {
    // Guards lines, since several tests log from more than one thread at once: in
    // OneChangeIsLoadedOnce eight threads run the update with the same logger.
    std::mutex mu;
    std::vector<std::string> lines;
};
// Global because capture_line is a plain function pointer with no state of its own. The captured
// lines therefore outlive a single test, until Logger::clear() drops them.
LogCapture g_log;

// Builds the string from the given length instead of relying on a terminator in the buffer.
int capture_line(qv_logger_t *, int, int used, char *what) {
    std::lock_guard<std::mutex> g(g_log.mu);
    g_log.lines.emplace_back(what, static_cast<size_t>(used));
    return 1;
}

// A real file logger opened on /dev/null whose write callback is then replaced, so level filtering
// and formatting stay those of the library while the text lands in g_log. The callback can be set
// only after the open call has created l_. The clear() at the end of the constructor drops lines
// left behind by an earlier test.
class Logger {
  public:
    explicit Logger(int level = QV_LOG_DEBUG_LEVEL) {
        qv_open_file_logger(&l_, "/dev/null", level);
        l_->write_line = capture_line;
        clear();
    }
    ~Logger() { qv_close_file_logger(&l_); }
    qv_logger_t *get() { return l_; }
    static void clear() {
        std::lock_guard<std::mutex> g(g_log.mu);
        g_log.lines.clear();
    }
    // Counts lines that contain the text, not occurrences: a line holding it twice adds one. Tests
    // use this to tell "logged once" from "logged per thread" or "logged per reload".
    static int count(const std::string &text) {
        std::lock_guard<std::mutex> g(g_log.mu);
        int n = 0;
        for (auto &line : g_log.lines) {
            n += line.find(text) != std::string::npos;
        }
        return n;
    }
    static bool has(const std::string &text) { return count(text) > 0; }

  private:
    qv_logger_t *l_ = nullptr;
};

// Fake workers for extension resolution: a balancer "lb" with members m1..m3 and a
// plain protocol worker "w".
struct FakeWorkers {
    qv_worker_t lb{};
    qv_worker_t w{};
    std::vector<std::string> members{"m1", "m2", "m3"};
};
// Global because the three callbacks below are plain functions; fake_count recognises the balancer
// by comparing its address with this object.
FakeWorkers g_workers;

// Stands in for the worker lookup. "w" and "w2" share one worker object, so tests can tell two
// rules apart by name without a further fake. Other names give null, which leads to the "Could not
// find worker" message during resolution.
qv_worker_t *fake_find(const char *name, qv_logger_t *) {
    if (strcmp(name, "lb") == 0) {
        return &g_workers.lb;
    }
    if (strcmp(name, "w") == 0 || strcmp(name, "w2") == 0) {
        return &g_workers.w;
    }
    return nullptr;
}
int fake_count(qv_worker_t *lb) {
    return lb == &g_workers.lb ? static_cast<int>(g_workers.members.size()) : 0;
}
// The index is not checked here, so callers have to stay below the count that fake_count returned.
// The balancer argument is ignored because there is one member list.
const char *fake_name(qv_worker_t *, int i) {
    return g_workers.members[static_cast<size_t>(i)].c_str();
}

// Fixture with a fresh map whose workers are the fakes above. Rules go into the generation that is
// not current, publish() resolves their extensions and makes that generation current, and lookup()
// then sees them. A test that reads rules through current_rule() has to publish first.
class UriMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_workers.lb.type = QV_LB_WORKER_TYPE;
        g_workers.w.type = QV_ORX13_WORKER_TYPE;
        ASSERT_TRUE(uri_worker_map_alloc(&map_, nullptr, log_.get()));
        uri_worker_map_workers_t workers{fake_find, fake_count, fake_name};
        uri_worker_map_set_workers(map_, &workers);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so map_ may still be null
        // here.
        if (map_) {
            uri_worker_map_free(&map_, log_.get());
        }
    }
    // "pattern=value" as a rule of the next generation.
    bool add(const std::string &rule, int source = QV_SOURCE_WORKERDEF) {
        size_t eq = rule.find('=');
        std::string pattern = rule.substr(0, eq);
        std::string value = rule.substr(eq + 1);
        return uri_worker_map_add(map_, pattern.c_str(), value.c_str(), source, log_.get());
    }
    void publish() {
        // Resolution has to come before the switch: it fills in the activation and status arrays
        // of the generation being built, which lookups start to use once the switch is done.
        uri_worker_map_ext(map_, log_.get());
        uri_worker_map_switch(map_, log_.get());
    }
    std::string lookup(const char *uri, const char *vhost = nullptr) {
        const char *w = map_uri_to_worker(map_, uri, vhost, log_.get());
        return w ? w : "(none)";
    }
    // Finds a rule by its stored pattern, which no longer has the "-" and "!" marks: "-!/a*" is
    // found as "/a*". If several rules share a pattern, the one sorted first is returned. It takes
    // no pin on the generation, so it is meant for moments when no other thread is reloading.
    qv_uri_map_rule_t *current_rule(const std::string &pattern) {
        int g = map_->index;
        for (int i = 0; i < map_->size[g]; i++) {
            if (pattern == map_->rules[g][i]->uri) {
                return map_->rules[g][i];
            }
        }
        return nullptr;
    }
    // Returns the patterns in the sorted order of the generation, not in the order they were
    // added.
    std::vector<std::string> current_patterns() {
        std::vector<std::string> out;
        int g = map_->index;
        for (int i = 0; i < map_->size[g]; i++) {
            out.push_back(map_->rules[g][i]->uri);
        }
        return out;
    }

    Logger log_;
    qv_uri_map_t *map_ = nullptr;
};

struct MatchCase {
    std::vector<std::string> rules;
    const char *uri;
    const char *vhost;
    int reject_unsafe;
    const char *expected;  // "(none)" for no worker
};

TEST_F(UriMapTest, MatchTable) {
    const MatchCase cases[] = {
        // More slashes win over insertion order, then the longer pattern.
        {{"/a/*=short", "/a/b/*=deep"}, "/a/b/c", nullptr, 0, "deep"},
        {{"/a/b/*=deep", "/a/*=short"}, "/a/b/c", nullptr, 0, "deep"},
        {{"/a*=short", "/ab*=long"}, "/abc", nullptr, 0, "long"},
        {{"/a*=short", "/ab*=long"}, "/axy", nullptr, 0, "short"},
        // Exclusions: for the matched worker or for every worker.
        {{"!/a/*.gif=w", "/a/*=w"}, "/a/x.gif", nullptr, 0, "(none)"},
        {{"!/a/*.gif=w", "/a/*=w"}, "/a/x.jsp", nullptr, 0, "w"},
        {{"!/a/*.gif=*", "/a/*=w"}, "/a/x.gif", nullptr, 0, "(none)"},
        {{"!/a/*.gif=other", "/a/*=w"}, "/a/x.gif", nullptr, 0, "w"},
        {{"!/a/x.gif=w", "/a/*=w"}, "/a/x.gif", nullptr, 0, "(none)"},
        // Disabled rules never match, also as exclusions.
        {{"-/a/*=w"}, "/a/x", nullptr, 0, "(none)"},
        {{"-/a/*=w", "/a/*=v"}, "/a/x", nullptr, 0, "v"},
        {{"-!/a/*.gif=w", "/a/*=w"}, "/a/x.gif", nullptr, 0, "w"},
        // Path parameters are not part of the match; exact means exact.
        {{"/app=w"}, "/app;jsessionid=1", nullptr, 0, "w"},
        {{"/app=w"}, "/app/", nullptr, 0, "(none)"},
        {{"/app=w"}, "/apps", nullptr, 0, "(none)"},
        {{"/?=w"}, "/a", nullptr, 0, "w"},
        {{"/?=w"}, "/ab", nullptr, 0, "(none)"},
        // Wildcards are case-sensitive.
        {{"/A/*=w"}, "/a/x", nullptr, 0, "(none)"},
        // The unsafe-URL test looks at the path before ";" only.
        {{"/*=w"}, "/a%2e/x", nullptr, 1, "(none)"},
        {{"/*=w"}, "/a\\b", nullptr, 1, "(none)"},
        {{"/*=w"}, "/a%2e/x", nullptr, 0, "w"},
        {{"/*=w"}, "/a;x=%2e", nullptr, 1, "w"},
        // A path not in its normal form matches nothing, reject_unsafe or not: its dot
        // segments could take it out of the context that matched.
        {{"/*=w"}, "/a\\b", nullptr, 0, "(none)"},
        {{"/a/*=w"}, "/a/../b", nullptr, 0, "(none)"},
        {{"/a/*=w"}, "/a/./b", nullptr, 0, "(none)"},
        {{"/a/*=w"}, "/a/..;x/b", nullptr, 0, "(none)"},
        {{"/a/*=w"}, "/a/%2fb", nullptr, 0, "(none)"},
        {{"/a/*=w"}, "/a/..b/c.", nullptr, 0, "w"},
        {{"/*=w"}, "a/x", nullptr, 0, "(none)"},
        // Host prefix: the prefixed text first, then the URI alone.
        {{"/x=w"}, "/x", "vh", 0, "w"},
        {{"/vh/x=v", "/x=w"}, "/x", "vh", 0, "v"},
        {{"/vh/x=v", "/x=w"}, "/x", "/vh", 0, "v"},
        {{"/vh/x=v", "/x=w"}, "/x", "", 0, "w"},
        {{"/vh/*=w", "!/x=w"}, "/x", "vh", 0, "(none)"},
        {{"/vh/*=w", "!/vh/x=w"}, "/x", "vh", 0, "(none)"},
        {{}, "/x", nullptr, 0, "(none)"},
    };
    for (const auto &c : cases) {
        // Each case needs a map of its own, or rules from earlier rows would take part in the
        // match. The new map is not given the fake workers, which does not matter here because the
        // expectations compare worker names and not resolved extensions.
        uri_worker_map_free(&map_, log_.get());
        ASSERT_TRUE(uri_worker_map_alloc(&map_, nullptr, log_.get()));
        map_->reject_unsafe = c.reject_unsafe;
        for (const auto &r : c.rules) {
            ASSERT_TRUE(add(r)) << r;
        }
        publish();
        std::string rules;
        for (const auto &r : c.rules) {
            rules += r + " ";
        }
        EXPECT_EQ(lookup(c.uri, c.vhost), c.expected)
            << "rules: " << rules << " uri: " << c.uri << " vhost: " << (c.vhost ? c.vhost : "-");
    }
}

TEST_F(UriMapTest, HigherSourceWinsAmongEqualPatterns) {
    const struct {
        std::vector<int> sources;
        const char *expected;
    } cases[] = {
        {{QV_SOURCE_WORKERDEF, QV_SOURCE_URIWORKERMAP, QV_SOURCE_MOUNT}, "uriworkermap"},
        {{QV_SOURCE_ORX14, QV_SOURCE_WORKERDEF, QV_SOURCE_URIWORKERMAP}, "orx14"},
        {{QV_SOURCE_WORKERDEF, QV_SOURCE_MOUNT}, "QvMount"},
    };
    for (const auto &c : cases) {
        uri_worker_map_free(&map_, log_.get());
        ASSERT_TRUE(uri_worker_map_alloc(&map_, nullptr, log_.get()));
        for (int source : c.sources) {
            // The worker is named after the source, so the winner shows which rule won.
            std::string value = uri_worker_map_source_type[source];
            ASSERT_TRUE(uri_worker_map_add(map_, "/x/*", value.c_str(), source, log_.get()));
        }
        publish();
        EXPECT_EQ(lookup("/x/y"), c.expected);
    }
}

// Any order of adds leaves the generation sorted: more slashes, then longer, then the
// higher source first.
TEST_F(UriMapTest, GenerationStaysSorted) {
    // A fixed seed keeps the run repeatable. The arithmetic is on unsigned values, so overflow
    // wraps by definition, and next() returns the 15 bits above the low 16.
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int i = 0; i < 200; i++) {
        std::string pattern;
        // Builds one to four segments, each a slash followed by zero to three copies of one letter
        // from a to c. Such a small alphabet makes repeated patterns and ties in slashes and
        // length likely, which is what exercises the later sort keys. The order in which the two
        // next() calls in append are evaluated is unspecified, so compilers may produce different
        // patterns; the check below holds for any of them.
        int parts = 1 + next() % 4;
        for (int p = 0; p < parts; p++) {
            pattern += '/';
            pattern.append(next() % 4, static_cast<char>('a' + next() % 3));
        }
        if (next() % 3 == 0) {
            pattern += "*";
        }
        int source = 1 + next() % 4;
        ASSERT_TRUE(uri_worker_map_add(map_, pattern.c_str(), "w", source, log_.get()));
    }
    publish();
    int g = map_->index;
    // Equal patterns must be kept as separate rules, so the size has to match the number of adds.
    ASSERT_EQ(map_->size[g], 200);
    auto slashes = [](const char *s) { return std::count(s, s + strlen(s), '/'); };
    for (int i = 1; i < map_->size[g]; i++) {
        const qv_uri_map_rule_t *a = map_->rules[g][i - 1], *b = map_->rules[g][i];
        // Tuples compare field by field, so length counts only when the slashes are equal, and the
        // source only when both are. "/a/b" with two slashes therefore sorts before "/aaa*" with
        // one, although it is shorter. Equal keys are allowed, hence GE and not GT.
        auto ka = std::make_tuple(slashes(a->context), a->len, a->source);
        auto kb = std::make_tuple(slashes(b->context), b->len, b->source);
        EXPECT_GE(ka, kb) << a->context << " before " << b->context;
    }
}

TEST_F(UriMapTest, LookupWarningsAndLimits) {
    ASSERT_TRUE(add("/*=w"));
    publish();
    EXPECT_EQ(lookup("a/x"), "(none)");
    EXPECT_TRUE(Logger::has("Uri a/x is invalid. Uri must start with /"));

    map_->reject_unsafe = 1;
    EXPECT_EQ(lookup("/a%2e/x"), "(none)");
    EXPECT_TRUE(Logger::has("Potentially unsafe request url '/a%2e/x' rejected"));
    map_->reject_unsafe = 0;

    // The slash plus the letters make exactly QV_URI_MAP_MAX_URI characters, the longest path that
    // is still mapped. One more character in too_long is enough for a refusal.
    std::string longest = "/" + std::string(QV_URI_MAP_MAX_URI - 1, 'a');
    EXPECT_EQ(lookup(longest.c_str()), "w");
    std::string too_long = longest + "a";
    EXPECT_EQ(lookup(too_long.c_str()), "(none)");
    EXPECT_TRUE(
        Logger::has("URI " + too_long + " is invalid. URI must be smaller than 4095 chars"));
    // Path parameters do not count towards the limit.
    std::string with_param = longest + ";jsessionid=" + std::string(100, 'x');
    EXPECT_EQ(lookup(with_param.c_str()), "w");

    // A prefix as long as the limit is ignored with a warning; the URI is still mapped.
    std::string vhost(QV_URI_MAP_MAX_URI - 1, 'h');
    EXPECT_EQ(lookup("/x", vhost.c_str()), "w");
    EXPECT_TRUE(Logger::has("Host prefix " + vhost +
                            " for URI /x is invalid and will be ignored. It must be smaller "
                            "than 4094 chars"));
    // Prefix and URI together over the limit: refused, no read past the buffer.
    std::string vh2(QV_URI_MAP_MAX_URI - 10, 'h');
    std::string uri2 = "/" + std::string(20, 'u');
    EXPECT_EQ(lookup(uri2.c_str(), vh2.c_str()), "(none)");

    Logger::clear();
    // The session identifier is cut off and logged, and matching goes on with "/app", as the
    // second message shows.
    EXPECT_EQ(lookup("/app;jsessionid=abc.node1"), "w");
    EXPECT_TRUE(
        Logger::has("Found session identifier ';jsessionid=abc.node1' in url "
                    "'/app;jsessionid=abc.node1'"));
    EXPECT_TRUE(Logger::has("Attempting to map URI '/app' from 1 maps"));

    qv_rule_extension_t *ext = nullptr;
    EXPECT_EQ(map_uri_to_worker_ext(map_, "/x", nullptr, nullptr, nullptr, log_.get()), nullptr);
    EXPECT_EQ(map_uri_to_worker_ext(nullptr, "/x", nullptr, &ext, nullptr, log_.get()), nullptr);
    EXPECT_TRUE(Logger::has("NULL parameters"));
}

TEST_F(UriMapTest, ExtensionOutputsAndIndex) {
    ASSERT_TRUE(add("/a/*=w;reply_timeout=300"));
    ASSERT_TRUE(add("/a/b/*=w2;use_server_errors=500"));
    publish();
    qv_rule_extension_t *ext = nullptr;
    // A value that no lookup below returns, so the checks prove that the index was written.
    int index = 7;
    const char *w = map_uri_to_worker_ext(map_, "/a/b/c", nullptr, &ext, &index, log_.get());
    ASSERT_STREQ(w, "w2");
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->use_server_errors, 500);
    EXPECT_EQ(index, 0);
    // Both ways lead to the same extension object inside the rule, so the pointers are equal and
    // not just the contents.
    EXPECT_EQ(get_uri_to_worker_ext(map_, index), ext);
    w = map_uri_to_worker_ext(map_, "/a/x", nullptr, &ext, &index, log_.get());
    ASSERT_STREQ(w, "w");
    EXPECT_EQ(ext->reply_timeout, 300);
    EXPECT_EQ(index, 1);
    // No match resets the outputs.
    EXPECT_EQ(map_uri_to_worker_ext(map_, "/zz", nullptr, &ext, &index, log_.get()), nullptr);
    EXPECT_EQ(ext, nullptr);
    EXPECT_EQ(index, -1);
    // The index that a failed lookup reports can be passed on as it is and gives null.
    EXPECT_EQ(get_uri_to_worker_ext(map_, -1), nullptr);
    EXPECT_EQ(get_uri_to_worker_ext(map_, 2), nullptr);  // past the end
}

// One rule value and what parsing must make of it. The first row of the table shows the defaults
// when nothing is given: -1 for reply_timeout, 0 for use_server_errors and null for the texts.
struct ExtCase {
    const char *value;
    const char *worker;
    int reply_timeout;
    int use_server_errors;
    const char *active;
    const char *disabled;
    const char *stopped;
    const char *fail_text;
    const char *warning;  // expected warning, or null for none
};

TEST_F(UriMapTest, ExtensionParsingTable) {
    // Repeated options differ by kind: for reply_timeout the last value wins silently (100, then
    // 200 gives 200), while for the text options the first stays and a warning follows. Empty
    // pieces between semicolons are skipped, so the first non-empty piece is the worker name. A
    // value without digits reads as 0, not as the default -1, and numbers too large for an int are
    // clamped to its limits. List texts are kept as written, including the space in "500, 503".
    const ExtCase cases[] = {
        {"w", "w", -1, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"w;reply_timeout=100;reply_timeout=200", "w", 200, 0, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        {"w;active=a;active=b", "w", -1, 0, "a", nullptr, nullptr, nullptr,
         "extension 'active=' in uri worker map only allowed once"},
        {"w;foo=1", "w", -1, 0, nullptr, nullptr, nullptr, nullptr,
         "unknown extension 'foo=1' in uri worker map"},
        {"w;Reply_timeout=5", "w", -1, 0, nullptr, nullptr, nullptr, nullptr,
         "unknown extension 'Reply_timeout=5' in uri worker map"},
        {";;w;;use_server_errors=500;", "w", -1, 500, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"w;disabled=m1,m2;stopped=m3;fail_on_status=500, 503", "w", -1, 0, nullptr, "m1,m2", "m3",
         "500, 503", nullptr},
        {"w;fail_on_status=1;fail_on_status=2", "w", -1, 0, nullptr, nullptr, nullptr, "1",
         "extension 'fail_on_status=' in uri worker map only allowed once"},
        {"w;reply_timeout=abc", "w", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"w;reply_timeout=99999999999;use_server_errors=-99999999999", "w", INT_MAX, INT_MIN,
         nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // strcmp must not get a null pointer, and null is a valid expectation here: two nulls are
    // equal, while null against a text is a mismatch.
    auto same = [](const char *a, const char *b) {
        return (!a && !b) || (a && b && strcmp(a, b) == 0);
    };
    int n = 0;
    for (const auto &c : cases) {
        Logger::clear();
        // The map is shared by all cases, so each one needs a pattern of its own for the search
        // below to find its rule and no other.
        std::string pattern = "/p" + std::to_string(n++);
        ASSERT_TRUE(
            uri_worker_map_add(map_, pattern.c_str(), c.value, QV_SOURCE_WORKERDEF, log_.get()))
            << c.value;
        // There are two generations, and new rules go into the one that is not current. The rule
        // is read there without publishing, so the test sees what parsing alone produced, before
        // any worker is looked up.
        int g = (map_->index + 1) % 2;
        const qv_uri_map_rule_t *r = nullptr;
        for (int i = 0; i < map_->size[g]; i++) {
            if (pattern == map_->rules[g][i]->uri) {
                r = map_->rules[g][i];
            }
        }
        ASSERT_NE(r, nullptr);
        const qv_rule_extension_t &e = r->extension;
        EXPECT_STREQ(r->worker, c.worker) << c.value;
        EXPECT_EQ(e.reply_timeout, c.reply_timeout) << c.value;
        EXPECT_EQ(e.use_server_errors, c.use_server_errors) << c.value;
        EXPECT_TRUE(same(e.active, c.active)) << c.value;
        EXPECT_TRUE(same(e.disabled, c.disabled)) << c.value;
        EXPECT_TRUE(same(e.stopped, c.stopped)) << c.value;
        EXPECT_TRUE(same(e.fail_on_status_text, c.fail_text)) << c.value;
        // Each expected warning contains the word "extension", so this count also catches a second
        // warning, or one in a case that should be silent.
        EXPECT_EQ(Logger::count("extension"), c.warning ? 1 : 0) << c.value;
        if (c.warning) {
            EXPECT_TRUE(Logger::has(c.warning)) << c.value;
        }
    }
}

TEST_F(UriMapTest, RejectedRulesLeaveTheMapAlone) {
    ASSERT_TRUE(add("/ok=w"));
    struct {
        const char *pattern;
        const char *value;
        const char *error;
    } bad[] = {
        {"a/x", "w", "invalid context 'a/x': does not begin with '/'"},
        {"-!x/*", "w", "invalid context 'x/*': does not begin with '/'"},
        {"!-/x", "w", "invalid context '-/x': does not begin with '/'"},
        {"/x", nullptr, "can't alloc uri/worker strings"},
        {"/x", ";;", "no worker name given for context '/x'"},
        {"/x", "", "no worker name given for context '/x'"},
    };
    for (const auto &b : bad) {
        Logger::clear();
        EXPECT_FALSE(uri_worker_map_add(map_, b.pattern, b.value, QV_SOURCE_WORKERDEF, log_.get()));
        EXPECT_TRUE(Logger::has(b.error)) << b.pattern;
    }
    publish();
    EXPECT_EQ(current_patterns(), std::vector<std::string>{"/ok"});
    // nosize counts the exclusion rules of a generation. The table has rejected exclusions as
    // well, and they must not have raised it.
    EXPECT_EQ(map_->nosize[map_->index], 0);
}

TEST_F(UriMapTest, MatchAndSourceTexts) {
    ASSERT_TRUE(add("-!/a*=w"));
    ASSERT_TRUE(add("!/b=w", QV_SOURCE_URIWORKERMAP));
    ASSERT_TRUE(add("-/c?=w", QV_SOURCE_ORX14));
    ASSERT_TRUE(add("/d=w", QV_SOURCE_MOUNT));
    publish();
    char buf[QV_URI_MAP_MATCH_TEXT_SIZE];
    EXPECT_STREQ(uri_worker_map_get_match(current_rule("/a*"), buf), "Disabled Unmount Wildchar");
    EXPECT_STREQ(uri_worker_map_get_match(current_rule("/b"), buf), "Unmount Exact");
    EXPECT_STREQ(uri_worker_map_get_match(current_rule("/c?"), buf), "Disabled Wildchar");
    EXPECT_STREQ(uri_worker_map_get_match(current_rule("/d"), buf), "Exact");
    EXPECT_STREQ(uri_worker_map_get_source(current_rule("/a*")), "worker definition");
    EXPECT_STREQ(uri_worker_map_get_source(current_rule("/b")), "uriworkermap");
    EXPECT_STREQ(uri_worker_map_get_source(current_rule("/c?")), "orx14");
    EXPECT_STREQ(uri_worker_map_get_source(current_rule("/d")), "QvMount");
    // Works on a copy, so that the impossible source and type values do not damage the rule owned
    // by the map.
    qv_uri_map_rule_t odd = *current_rule("/d");
    odd.source = 42;
    odd.type = 0;
    EXPECT_STREQ(uri_worker_map_get_source(&odd), "unknown");
    EXPECT_STREQ(uri_worker_map_get_match(&odd, buf), "Unknown");
    // The exclusions are "/a*" and "/b". The first is disabled and is counted all the same.
    EXPECT_EQ(map_->nosize[map_->index], 2);
    // The length covers the pattern including its wildcard but not the leading "-!": "/a*" is
    // three characters.
    EXPECT_EQ(current_rule("/a*")->len, 3u);
}

TEST_F(UriMapTest, RulesReachLookupsOnlyAfterTheSwitch) {
    ASSERT_TRUE(add("/x=w"));
    // The rule is in the generation being built, index 1, while lookups still use the empty one at
    // index 0.
    EXPECT_EQ(lookup("/x"), "(none)");
    uri_worker_map_switch(map_, log_.get());
    EXPECT_TRUE(Logger::has("Switching uri worker map from index 0 to index 1"));
    EXPECT_EQ(lookup("/x"), "w");
}

TEST_F(UriMapTest, OpenWithRuleMap) {
    qv_map_t *rules = nullptr;
    ASSERT_TRUE(qv_map_alloc(&rules));
    qv_map_add(rules, "/app|/*", "w");
    qv_map_add(rules, "/other", "o;reply_timeout=5");
    qv_uri_map_t *m = nullptr;
    ASSERT_TRUE(uri_worker_map_alloc(&m, rules, log_.get()));
    EXPECT_TRUE(Logger::has("rule map size is 2"));
    // The rules passed at allocation also wait in the next generation, so a switch is needed
    // before lookups find them.
    uri_worker_map_switch(m, log_.get());
    EXPECT_STREQ(map_uri_to_worker(m, "/app", nullptr, log_.get()), "w");
    EXPECT_STREQ(map_uri_to_worker(m, "/app/x", nullptr, log_.get()), "w");
    EXPECT_STREQ(map_uri_to_worker(m, "/other", nullptr, log_.get()), "o");
    EXPECT_EQ(map_uri_to_worker(m, "/apps", nullptr, log_.get()), nullptr);
    EXPECT_EQ(m->size[m->index], 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(m->rules[m->index][i]->source, QV_SOURCE_MOUNT);
    }
    uri_worker_map_free(&m, log_.get());
    EXPECT_EQ(m, nullptr);

    Logger::clear();
    // The two good entries are still in the map; the added one without a leading slash makes the
    // whole allocation fail and leaves m null. Lines of a mapping file are treated differently,
    // see InvalidLinesAreSkipped.
    qv_map_add(rules, "bad", "w");
    EXPECT_FALSE(uri_worker_map_alloc(&m, rules, log_.get()));
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(Logger::has("invalid mapping rule bad->w"));
    EXPECT_TRUE(Logger::has("there was an error, freeing buf"));
    // The rule map stays with the caller, who frees it after both the successful and the failed
    // allocation.
    qv_map_free(&rules);

    qv_uri_map_t *none = nullptr;
    EXPECT_FALSE(uri_worker_map_free(&none, log_.get()));
}

// The activation arrays have one slot per member, in the order m1, m2, m3. As the expectations
// show, 9 is a member the rule does not mention, 1 comes from disabled= and 2 from stopped=.
TEST_F(UriMapTest, BalancerActivationsAndStatusLists) {
    ASSERT_TRUE(add("/s/*=lb;stopped=m1, m2"));
    ASSERT_TRUE(add("/o/*=lb;active=m2;disabled=m2"));
    ASSERT_TRUE(add("/u/*=lb;disabled=m4"));
    ASSERT_TRUE(add("/n/*=w;stopped=m1"));
    ASSERT_TRUE(add("/f/*=w;fail_on_status=500, 503"));
    ASSERT_TRUE(add("/g/*=lb;fail_on_status=-404,500"));
    ASSERT_TRUE(add("/m/*=missing;fail_on_status=500"));
    ASSERT_TRUE(add("!/m/x=missing2"));
    publish();

    // Copies the array so that it can be compared as a whole. A rule without an array has a count
    // of 0 and gives an empty vector.
    auto act = [&](const char *p) {
        const qv_rule_extension_t &e = current_rule(p)->extension;
        return std::vector<int>(e.activation, e.activation + e.activation_count);
    };
    EXPECT_EQ(act("/s/*"), (std::vector<int>{2, 2, 9}));
    // m2 is named by both options. disabled= is applied after active=, so its value 1 remains, and
    // the replacement is logged.
    EXPECT_EQ(act("/o/*"), (std::vector<int>{9, 1, 9}));
    EXPECT_TRUE(
        Logger::has("inconsistent activation overwrite for member m2 of load balancer "
                    "lb: 'ACT' replaced by 'DIS'"));
    // An unknown member does not stop the resolution: the array is still allocated, with no slot
    // changed.
    EXPECT_EQ(act("/u/*"), (std::vector<int>{9, 9, 9}));
    EXPECT_TRUE(Logger::has("could not find member m4 of load balancer lb"));
    EXPECT_TRUE(Logger::has("Allocated activations array of size 3 for lb worker lb"));

    EXPECT_EQ(current_rule("/n/*")->extension.activation, nullptr);
    EXPECT_TRUE(
        Logger::has("Worker w is not of type lb, activation extension stopped= for m1 "
                    "ignored"));

    const qv_rule_extension_t &f = current_rule("/f/*")->extension;
    // The list "500, 503" has a space after the comma and gets three slots, the last of which
    // stays 0. "-404,500" below has no space and gets exactly two. Code that walks the array has
    // to expect such a zero.
    EXPECT_EQ(std::vector<int>(f.fail_on_status, f.fail_on_status + f.fail_on_status_count),
              (std::vector<int>{500, 503, 0}));
    EXPECT_TRUE(Logger::has("Allocated fail_on_status array of size 3 for worker w"));
    const qv_rule_extension_t &gs = current_rule("/g/*")->extension;
    EXPECT_EQ(std::vector<int>(gs.fail_on_status, gs.fail_on_status + gs.fail_on_status_count),
              (std::vector<int>{-404, 500}));

    // An unknown worker keeps its text unresolved; exclusion rules are not looked up.
    EXPECT_EQ(current_rule("/m/*")->extension.fail_on_status, nullptr);
    EXPECT_TRUE(
        Logger::has("Could not find worker with name 'missing' in uri map post "
                    "processing."));
    EXPECT_FALSE(Logger::has("name 'missing2'"));
    EXPECT_TRUE(Logger::has("Checking extension for worker"));
    EXPECT_TRUE(Logger::has("of type lb (5)"));
}

// With a finder but no way to list members, the balancer is found and then treated as having none.
// Looking up m1 fails with the usual message, and the extension keeps a null array with count 0.
TEST_F(UriMapTest, BalancerWithoutMemberAccessGetsNoArray) {
    uri_worker_map_workers_t find_only{fake_find, nullptr, nullptr};
    uri_worker_map_set_workers(map_, &find_only);
    ASSERT_TRUE(add("/s/*=lb;stopped=m1"));
    publish();
    EXPECT_EQ(current_rule("/s/*")->extension.activation, nullptr);
    EXPECT_EQ(current_rule("/s/*")->extension.activation_count, 0);
    EXPECT_TRUE(Logger::has("could not find member m1 of load balancer lb"));
}

// Without a finder of its own, resolution looks workers up in the worker table.
TEST_F(UriMapTest, ResolutionUsesTheWorkerTableByDefault) {
    uri_worker_map_workers_t members_only{nullptr, fake_count, fake_name};
    uri_worker_map_set_workers(map_, &members_only);
    ASSERT_TRUE(wc_table_open());
    // Only "lb" is put into the table. fake_find would also know "w", so the failure for "w" below
    // proves that the table was asked.
    ASSERT_TRUE(qv_map_put(wc_table_map(), "lb", &g_workers.lb, nullptr));
    ASSERT_TRUE(add("/s/*=lb;disabled=m3"));
    ASSERT_TRUE(add("/w/*=w;fail_on_status=503"));
    publish();
    // The table is needed only while publish() resolves the rules. The checks that follow read
    // arrays held by the rules, which stay valid after it is gone.
    wc_table_free();
    const qv_rule_extension_t &e = current_rule("/s/*")->extension;
    EXPECT_EQ(std::vector<int>(e.activation, e.activation + e.activation_count),
              (std::vector<int>{9, 9, 1}));
    EXPECT_EQ(current_rule("/w/*")->extension.fail_on_status, nullptr);
    EXPECT_TRUE(Logger::has("Could not find worker with name 'w' in uri map post processing."));
}

// Temporary mapping file with explicit modification times (no waiting for the clock).
class UriMapFileTest : public UriMapTest {
  protected:
    // The base SetUp has to run first because it allocates map_. The map then points straight into
    // the buffer of path_, so path_ must not be changed for the rest of the test.
    void SetUp() override {
        UriMapTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_ / "uriworkermap.properties";
        map_->file = path_.data();
    }
    void write_file(const std::string &content) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. If it were still open, a later write would replace the time that utime sets
        // below.
        std::ofstream(path_) << content;
        struct utimbuf t {
            mtime_, mtime_
        };
        utime(path_.c_str(), &t);
        // Each version is ten seconds newer than the one before, so every write counts as a change
        // even when two writes happen within the same second of real time.
        mtime_ += 10;
    }
    // Pretends the reload interval has passed since the last check.
    void age_check() { map_->checked -= map_->reload + 1; }
    // Counts since the last Logger::clear(), so a test that clears the log also starts this count
    // again at 0.
    int reloads() { return Logger::count("Reloaded urimaps from " + path_); }

    tarnel::testfile::TempDir dir_{"urimap_test"};
    std::string path_;
    time_t mtime_ = 1000000;
};

TEST_F(UriMapFileTest, LoadKeepsOtherSourcesAndReplacesFileRules) {
    // Comes from the worker definition, not from the file, and therefore has to survive every
    // reload below.
    ASSERT_TRUE(add("/m/*=mw"));
    publish();
    write_file("# comment\n/app|/*=w\n/f=fw;reply_timeout=7\n-/off=w\n");
    EXPECT_EQ(lookup("/app"), "w");  // the first lookup loads the file
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(lookup("/app/x"), "w");
    EXPECT_EQ(lookup("/f"), "fw");
    EXPECT_EQ(lookup("/m/x"), "mw");
    EXPECT_EQ(current_rule("/f")->source, QV_SOURCE_URIWORKERMAP);
    EXPECT_EQ(current_rule("/f")->extension.reply_timeout, 7);
    EXPECT_NE(current_rule("/app/*"), nullptr);
    EXPECT_TRUE(
        Logger::has("Loading urimaps from " + path_ + " with reload check interval 60 seconds"));
    EXPECT_TRUE(Logger::has("uri map dump after file load"));

    write_file("/g=gw\n");
    // Without this the lookup would fall within the 60 second interval and still answer from the
    // first version.
    age_check();
    EXPECT_EQ(lookup("/g"), "gw");
    EXPECT_EQ(reloads(), 2);
    EXPECT_EQ(lookup("/f"), "(none)");
    EXPECT_EQ(lookup("/app"), "(none)");
    EXPECT_EQ(lookup("/m/x"), "mw");
    EXPECT_TRUE(Logger::has("deleting map rule '/f=fw' source 'uriworkermap'"));
    std::vector<std::string> patterns = current_patterns();
    std::sort(patterns.begin(), patterns.end());
    EXPECT_EQ(patterns, (std::vector<std::string>{"/g", "/m/*"}));
}

// A new version that cannot be read as a whole leaves the rules as they were.
TEST_F(UriMapFileTest, FailedReloadKeepsTheOldRules) {
    write_file("/a=one\n");
    EXPECT_EQ(lookup("/a"), "one");
    struct {
        const char *what;
        std::string content;  // empty: the file is replaced by a directory
        std::string line;
    } cases[] = {
        {"unsupported key part-way", "/b=two\nworker.x.foo=1\n/a=two\n",
         "unknown key 'worker.x.foo' in " + path_ + ":2"},
        {"a directory", "", "cannot read properties file '" + path_ + "': it is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.content.empty()) {
            unlink(path_.c_str());
            // The new directory carries the current time, which is far later than the artificial
            // times of write_file, so the check sees a change and tries to read it.
            mkdir(path_.c_str(), 0755);
        } else {
            write_file(c.content);
        }
        age_check();
        // The lookup itself triggers the failing reload and still answers, from the rules in
        // force.
        EXPECT_EQ(lookup("/a"), "one");
        EXPECT_EQ(lookup("/b"), "(none)");
        EXPECT_TRUE(Logger::has(c.line));
    }
    rmdir(path_.c_str());
}

TEST_F(UriMapFileTest, ChecksHonourTheInterval) {
    write_file("/a=one\n");
    // A map that has not checked its file yet loads it even without force. The lookup after it
    // falls within the interval, so the count stays at 1.
    EXPECT_TRUE(uri_worker_map_update(map_, 0, log_.get()));
    EXPECT_EQ(lookup("/a"), "one");
    EXPECT_EQ(reloads(), 1);

    // Two changes within the interval: nothing until the interval has passed, then the
    // latest version, read once.
    write_file("/a=two\n");
    write_file("/a=three\n");
    EXPECT_EQ(lookup("/a"), "one");
    EXPECT_TRUE(uri_worker_map_update(map_, 0, log_.get()));
    EXPECT_EQ(reloads(), 1);
    age_check();
    EXPECT_EQ(lookup("/a"), "three");
    EXPECT_EQ(reloads(), 2);

    // A forced check of an unchanged file reloads nothing.
    Logger::clear();
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    EXPECT_TRUE(Logger::has("File " + path_ + " is not modified"));
    EXPECT_EQ(reloads(), 0);
}

TEST_F(UriMapFileTest, ReloadZeroChecksOnlyWhenForced) {
    map_->reload = 0;
    write_file("/a=one\n");
    // Makes the last check look very long ago. A due interval can then not be the reason for a
    // reload, and the zero in reload alone has to hold it back.
    map_->checked = 0;
    EXPECT_TRUE(uri_worker_map_update(map_, 0, log_.get()));
    EXPECT_EQ(reloads(), 0);
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    EXPECT_EQ(reloads(), 1);
    write_file("/a=two\n");
    map_->checked = 0;
    EXPECT_EQ(lookup("/a"), "one");
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    EXPECT_EQ(lookup("/a"), "two");
}

TEST_F(UriMapFileTest, MissingOrEmptyFile) {
    ASSERT_TRUE(add("/m=mw"));
    publish();
    EXPECT_FALSE(uri_worker_map_update(map_, 1, log_.get()));
    // Error number 2 is ENOENT. A file that cannot be examined makes the update return false,
    // unlike a file that exists but is refused, see UnreadableVersionIsNotRetried.
    EXPECT_TRUE(Logger::has("Unable to stat the " + path_ + " (errno=2)"));
    EXPECT_EQ(lookup("/m"), "mw");  // the rules in force stay

    // Without any rule in force a lookup says so.
    qv_uri_map_t *empty = nullptr;
    // A second map is needed because map_ already has the "/m" rule in force.
    ASSERT_TRUE(uri_worker_map_alloc(&empty, nullptr, log_.get()));
    empty->file = path_.data();
    EXPECT_EQ(map_uri_to_worker(empty, "/m", nullptr, log_.get()), nullptr);
    EXPECT_TRUE(Logger::has("No worker maps defined for " + path_ + "."));
    uri_worker_map_free(&empty, log_.get());

    // No file name: nothing to check, nothing logged.
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        map_->file = const_cast<char *>(name);
        Logger::clear();
        EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
        // The log messages are made of several words, so a search for a single space finds nearly
        // any line and its absence shows that nothing was logged.
        EXPECT_FALSE(Logger::has(" "));
    }
}

// A file the properties reader refuses leaves the rules in force, and that version of
// the file is not read again until it changes.
TEST_F(UriMapFileTest, UnreadableVersionIsNotRetried) {
    write_file("/a=one\n");
    ASSERT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    write_file("/a=two\nworker.x.foo=1\n");
    Logger::clear();
    // Returns true although the content was refused. The log line and the unchanged worker for
    // "/a" are what show that the new version was not taken.
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    EXPECT_TRUE(Logger::has("The attribute 'worker.x.foo' is not supported"));
    EXPECT_EQ(lookup("/a"), "one");
    Logger::clear();
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    // The refused version is remembered by its modification time, so even a forced check does not
    // read it again. The next write_file moves the time on by ten seconds, which allows another
    // attempt.
    EXPECT_TRUE(Logger::has("File " + path_ + " is not modified"));
    write_file("/a=three\n");
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    EXPECT_EQ(lookup("/a"), "three");
}

TEST_F(UriMapFileTest, InvalidLinesAreSkipped) {
    // A pattern without a leading slash costs just its own line, and the lines before and after it
    // are loaded. An unsupported property key, in contrast, makes the reader refuse the whole
    // file.
    write_file("/good=w\nbad=w\n/also=w\n");
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    EXPECT_TRUE(Logger::has("invalid mapping rule bad->w"));
    EXPECT_EQ(lookup("/good"), "w");
    EXPECT_EQ(lookup("/also"), "w");
}

TEST_F(UriMapFileTest, CarriedOverRulesAreResolvedOnce) {
    ASSERT_TRUE(add("/s/*=lb;stopped=m1"));
    publish();
    // Kept for a comparison of addresses: the same array after the reloads means that the rule was
    // carried over without being resolved again.
    const int *first = current_rule("/s/*")->extension.activation;
    ASSERT_NE(first, nullptr);
    write_file("/f/*=lb;disabled=m2\n");
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    // A second reload takes the carried rule through both generations, from the first to the other
    // and back again.
    write_file("/f/*=lb;disabled=m3\n");
    EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    EXPECT_EQ(reloads(), 2);
    EXPECT_EQ(current_rule("/s/*")->extension.activation, first);
    EXPECT_FALSE(Logger::has("inconsistent activation overwrite"));
    const qv_rule_extension_t &f = current_rule("/f/*")->extension;
    EXPECT_EQ(std::vector<int>(f.activation, f.activation + f.activation_count),
              (std::vector<int>{9, 9, 1}));
}

// Threads that find the same change at once load it once; the others find it loaded
// when they get the lock.
TEST_F(UriMapFileTest, OneChangeIsLoadedOnce) {
    write_file("/a=one\n");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // Each call is forced, so the interval cannot hide a double load. All must return true,
        // including those that find the work already done. Capturing by reference is fine because
        // the threads are joined before the test ends.
        threads.emplace_back([&] { EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get())); });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(reloads(), 1);
    EXPECT_EQ(lookup("/a"), "one");
}

// A generation pinned by a reader survives any number of reloads.
TEST_F(UriMapFileTest, PinnedGenerationSurvivesReloads) {
    write_file("/a=one\n");
    ASSERT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    // Returns the index of the current generation and pins it. The pin must be given back with the
    // same index, as is done below.
    int g = uri_worker_map_acquire(map_);
    ASSERT_EQ(map_->size[g], 1);
    const qv_uri_map_rule_t *held = map_->rules[g][0];

    write_file("/b=two\n");
    // This reload goes into the generation that is not pinned, so it finishes at once and
    // switches. The next one has to reuse the pinned slot and therefore waits, which is why it
    // runs on its own thread.
    ASSERT_TRUE(uri_worker_map_update(map_, 1, log_.get()));  // builds the other generation
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        write_file("/c=three\n");
        uri_worker_map_update(map_, 1, log_.get());  // needs the pinned generation
        done = true;
    });
    // Gives the reloader up to 20 times 5 ms, about 100 ms, to go wrong, and stops early if it
    // does. The pin is still held here, so done must remain false.
    for (int i = 0; i < 20 && !done; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(map_->rules[g][0], held);
    EXPECT_STREQ(held->uri, "/a");
    EXPECT_STREQ(held->worker, "one");
    // Has to come before the join: the reloader waits for this pin, and joining first would block
    // both threads for good.
    uri_worker_map_release(map_, g);
    reloader.join();
    EXPECT_EQ(lookup("/c"), "three");
}

// Lookups on many threads while the file is reloaded and generations switch: every
// lookup sees one whole generation (run under the thread and address sanitizers).
TEST_F(UriMapFileTest, LookupsDuringReloads) {
    ASSERT_TRUE(add("/m/*=mw;reply_timeout=11"));
    publish();
    constexpr int kRules = 300;  // enough to spill the generation pools into heap blocks
    // Worker and timeout both follow the parity of the version: even gives v0 with 100, odd gives
    // v1 with 101. A lookup that mixed two versions would return a pair such as v0 with 101, which
    // the readers count as bad.
    auto content = [&](int version) {
        std::string s;
        for (int i = 0; i < kRules; i++) {
            s += "/r" + std::to_string(i) + "/*=v" + std::to_string(version % 2) +
                 ";reply_timeout=" + std::to_string(version % 2 + 100) + "\n";
        }
        return s;
    };
    write_file(content(0));
    ASSERT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    map_->reload = 1;  // readers also run the unlocked part of the check

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads start; the rest is
        // shared by reference and outlives them, as they are joined below. Starting i at t makes
        // the readers begin at different rules.
        readers.emplace_back([&, t] {
            qv_logger_t *l = nullptr;  // quiet: the checks are on the results
            for (int i = t; !stop; i++) {
                std::string uri = "/r" + std::to_string(i % kRules) + "/x";
                qv_rule_extension_t *ext = nullptr;
                // Pinned: the file rule found may be read as long as the pin is held.
                int g = uri_worker_map_acquire(map_);
                const char *w =
                    map_uri_to_worker_pinned(map_, g, uri.c_str(), nullptr, &ext, nullptr, l);
                // Evaluated while the pin is held, since it reads the worker text and the
                // extension of a file rule. After the release, a reload may reuse that generation.
                bool ok = w && ext &&
                          ((strcmp(w, "v0") == 0 && ext->reply_timeout == 100) ||
                           (strcmp(w, "v1") == 0 && ext->reply_timeout == 101));
                uri_worker_map_release(map_, g);
                // Unpinned: a file rule is found in whichever generation is current;
                // a mounted rule may be used freely afterwards.
                ok = ok && map_uri_to_worker_ext(map_, uri.c_str(), "vh", &ext, nullptr, l);
                const char *m = map_uri_to_worker_ext(map_, "/m/y", "vh", &ext, nullptr, l);
                ok = ok && m && strcmp(m, "mw") == 0 && ext->reply_timeout == 11;
                if (!ok) {
                    // Failures are added up and checked once after the join, so one fault does not
                    // flood the output from four looping threads.
                    bad++;
                }
                lookups++;
            }
        });
    }
    // The main thread forces a check for each version while the readers, with an interval of one
    // second, may start checks as well.
    for (int v = 1; v <= 40; v++) {
        write_file(content(v));
        EXPECT_TRUE(uri_worker_map_update(map_, 1, log_.get()));
    }
    // Set after the last update, so the readers run through all the switches. They must be joined
    // before the variables they refer to go out of scope.
    stop = true;
    for (auto &t : readers) {
        t.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(lookups, 0);
    EXPECT_GT(reloads(), 1);
    // At most one load per version: the first one plus the 40 written in the loop. The lower bound
    // shows that generations were really switched while the readers ran.
    EXPECT_LE(reloads(), 41);
    // The last version is 40, an even number, so its rules name v0.
    EXPECT_EQ(lookup("/r5/x"), "v0");
}

}  // namespace
