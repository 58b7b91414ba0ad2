// The Prometheus exposition of the status worker (mime=prom) on real balancer and orx13
// workers: its syntax family by family, the values from the shared records, the back-end time
// histogram and the answers to requests it cannot serve.
#include "status/qv_status_prom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "orx/qv_orx_records.h"
#include "orx/qv_orx_shared.h"
#include "shm/qv_shm.h"
#include "testing/fake_client.h"
#include "testing/utf8.h"
#include "tests/support/capturing_logger.h"

namespace {

using tarnel::testlog::CapturingLogger;

// What a scrape sees: samples by series text ("name{labels}") and the order of the families.
struct Scrape {
    int status = 0;
    std::string content_type, body;
    // The key is the line's text up to the value, with the labels in the order they were printed.
    // Tests look a series up by that exact text, so a changed label order shows up as a missing
    // series.
    std::map<std::string, std::string> samples;
    std::vector<std::string> families;  // in order of their TYPE lines
    std::map<std::string, std::string> types;
    std::string syntax_error;  // empty when every line was well-formed
};

// The family a sample belongs to: histograms add _bucket, _sum and _count to its name.
std::string family_of(const std::string &name, const std::map<std::string, std::string> &types) {
    // A suffix is cut off when the rest is a family already declared as a histogram, so a counter
    // or gauge whose own name ends in _count or _sum keeps its full name. For example,
    // tarnel_member_backend_time_seconds_bucket gives tarnel_member_backend_time_seconds once that
    // family's TYPE line has been read.
    for (const char *suffix : {"_bucket", "_sum", "_count"}) {
        size_t n = strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
            std::string base = name.substr(0, name.size() - n);
            auto t = types.find(base);
            if (t != types.end() && t->second == "histogram")
                return base;
        }
    }
    return name;
}

// Sorts the lines into HELP, TYPE and samples and gathers problems in syntax_error instead of
// failing at once, so a test can report them together with the body. Types are recorded as they
// are met, so a histogram's samples are recognised only after its TYPE line.
void parse(Scrape *sc) {
    static const std::regex help(R"(# HELP ([a-z_]+) \S.*)");
    static const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    // Inside a label value a backslash takes the next character with it, while a raw quote, as in
    // q"b, ends the value early and makes the line a bad one. Values are plain decimals; an
    // exponent or NaN would be reported too.
    static const std::regex sample(
        R"re(([a-z_]+)(\{[a-z_]+="([^"\\]|\\.)*"(,[a-z_]+="([^"\\]|\\.)*")*\})? (-?[0-9]+(\.[0-9]+)?))re");
    std::set<std::string> helped, done;
    // The family opened by the latest TYPE line. It is empty until the first one, so a sample
    // ahead of that line counts as outside its family.
    std::string current;
    std::istringstream in(sc->body);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            helped.insert(m[1]);
        } else if (std::regex_match(line, m, type)) {
            // A family enters done when a later TYPE line opens the next one, so a family that
            // comes back after another is reported, as is one whose HELP line has not been seen
            // yet.
            if (!helped.count(m[1]) || done.count(m[1]))
                sc->syntax_error += "TYPE without HELP or twice: " + line + "\n";
            if (!current.empty())
                done.insert(current);
            current = m[1];
            sc->families.push_back(current);
            sc->types[current] = m[2];
        } else if (std::regex_match(line, m, sample)) {
            if (family_of(m[1], sc->types) != current)
                sc->syntax_error += "sample outside its family: " + line + "\n";
            // Label values may contain spaces but the number cannot, so the last space is the one
            // that separates them.
            size_t sp = line.rfind(' ');
            sc->samples[line.substr(0, sp)] = line.substr(sp + 1);
        } else {
            sc->syntax_error += "bad line: " + line + "\n";
        }
    }
}

// Builds real workers from property lines and scrapes them through the status worker's endpoint. A
// test may extend config, then calls create(), which must come before the record accessors and
// scrape(), writes counters straight into the shared records, and compares them with the parsed
// answer.
class StatusProm : public ::testing::Test {
  protected:
    CapturingLogger log;
    qv_map_t *props = nullptr;
    qv_worker_env_t env{};
    std::vector<qv_worker_t *> created;
    // Owns the strings that names points into, so it must not be changed while env.worker_names is
    // in use.
    std::vector<std::string> listed;
    std::vector<char *> names;
    qv_worker_t *sw = nullptr;

    // The workers of every test; a test may add lines before create().
    std::vector<std::string> config = {
        "worker.m1.type=orx13",   "worker.m1.host=127.0.0.1",        "worker.m1.port=1",
        "worker.m2.type=orx13",   "worker.m2.host=127.0.0.1",        "worker.m2.port=1",
        "worker.solo.type=orx13", "worker.solo.host=127.0.0.1",      "worker.solo.port=2",
        "worker.lb.type=lb",      "worker.lb.balance_workers=m1,m2", "worker.status.type=status",
    };

    void SetUp() override {
        ASSERT_TRUE(qv_map_alloc(&props));
        ASSERT_TRUE(wc_table_open());
    }
    void TearDown() override {
        // destroy gets the address of the loop's own copy, so the pointers left in created are not
        // to be used afterwards. The workers go before the table they are registered in and the
        // properties they were made from.
        for (auto *w : created)
            w->destroy(&w, log.get());
        wc_table_free();
        qv_map_free(&props);
    }
    // Creates lb, solo, `extra` and the status worker, all listed in that order.
    void create(const std::vector<std::string> &extra = {}) {
        for (const std::string &line : config)
            ASSERT_TRUE(qv_map_read_property(props, nullptr, line.c_str(),
                                             QV_MAP_DUPLICATES_REPLACE, log.get()))
                << line;
        // The accessors below rely on lb being at index 0 and solo at index 1; extra workers
        // therefore come after them, and the status worker last, where created.back() finds it.
        std::vector<std::string> order = {"lb", "solo"};
        order.insert(order.end(), extra.begin(), extra.end());
        order.push_back("status");
        listed = order;
        for (const std::string &n : listed) {
            qv_worker_t *w = nullptr;
            names.push_back(const_cast<char *>(n.c_str()));
            env.properties = props;
            // Set again in each round because push_back may move the array. The list grows with
            // the loop, so a worker is created with the names up to its own, and the status
            // worker, being last, gets the full list.
            env.worker_names = names.data();
            env.worker_count = static_cast<uint32_t>(names.size());
            ASSERT_TRUE(wc_create_worker(n.c_str(), 0, props, &w, &env, log.get())) << n;
            created.push_back(w);
            qv_map_put(wc_table_map(), n.c_str(), w, nullptr);
        }
        sw = created.back();
    }
    lb_worker_t *lb() { return static_cast<lb_worker_t *>(created[0]->private_data); }
    // A member has two records: this one belongs to the balancer, the one from osh() to the
    // member's protocol worker. Index 0 is m1 and 1 is m2, as in balance_workers.
    qv_shm_lb_sub_worker_t *msh(int i) { return lb()->members[i].shared; }
    qv_shm_orx_worker_t *osh(int i) {
        return static_cast<orx_worker_t *>(lb()->members[i].worker->private_data)->shared;
    }
    qv_shm_orx_worker_t *solo() {
        return static_cast<orx_worker_t *>(created[1]->private_data)->shared;
    }

    Scrape scrape(const char *query, const char *user = nullptr) {
        tarnel::peer::FakeClient f;
        f.s()->method = "GET";
        f.s()->request_uri = "/status";
        f.s()->query_string = query;
        f.s()->remote_user = user;
        f.s()->remote_addr = "127.0.0.1";
        // Sent as a script sends it: changes (the reset) need the console's header.
        char hn[] = "X-Tarnel-Console", hv[] = "1";
        char *names_[] = {hn}, *values_[] = {hv};
        f.s()->header_names = names_;
        f.s()->header_values = values_;
        f.s()->header_count = 1;
        qv_endpoint_t *e = nullptr;
        EXPECT_TRUE(sw->get_endpoint(sw, &e, log.get()));
        int error = 0;
        // A refused request still counts as served: answers with 403 or 400 also return QV_TRUE,
        // and the difference shows in the status alone.
        EXPECT_EQ(e->service(e, f.s(), log.get(), &error), QV_TRUE);
        e->done(&e, log.get());
        Scrape sc;
        sc.status = f.status;
        for (const auto &[n, v] : f.reply_headers)
            if (n == "Content-Type")
                sc.content_type = v;
        sc.body = f.reply_body;
        // Error pages and text answers are parsed as well. They fill syntax_error, which means
        // something only for a scrape that returned an exposition.
        parse(&sc);
        return sc;
    }
};

TEST_F(StatusProm, EveryFamilyOnceWithItsSamples) {
    create();
    // The member series draw on both records: requests, bytes and connections are stored in the
    // protocol worker's, errors, busy, state and activation in the balancer's. The balancer's
    // totals are sums over its members, here 500 + 20 = 520 requests and 0 + 6 errors.
    qv_shm_store(osh(0)->used, 500u);
    qv_shm_store(osh(0)->read, 7000u);
    qv_shm_store(osh(0)->transferred, 300u);
    qv_shm_store(osh(0)->connected, 3);
    qv_shm_store(osh(0)->client_errors, 2u);
    qv_shm_store(osh(1)->used, 20u);
    qv_shm_store(osh(1)->reply_timeouts, 4u);
    qv_shm_store(msh(1)->errors, 6u);
    qv_shm_store(msh(1)->busy, 1);
    qv_shm_store(msh(1)->state, QV_LB_STATE_ERROR);
    qv_shm_store(msh(1)->activation, QV_LB_ACTIVATION_DISABLED);
    qv_shm_store(lb()->shared->busy, 1);
    qv_shm_store(solo()->used, 9u);
    qv_shm_store(solo()->errors, 1u);
    qv_shm_store(solo()->state, ORX_STATE_ERROR);

    Scrape sc = scrape("mime=prom");
    EXPECT_EQ(sc.status, 200);
    EXPECT_EQ(sc.content_type, QV_STATUS_PROM_CONTENT_TYPE);
    EXPECT_EQ(sc.syntax_error, "") << sc.body;
    const std::string m1 = "{balancer=\"lb\",member=\"m1\"}";
    const std::string m2 = "{balancer=\"lb\",member=\"m2\"}";
    const std::string b = "{balancer=\"lb\"}";
    const std::string solo_w = "{worker=\"solo\"}";
    struct {
        std::string series, value;
    } cases[] = {
        {"tarnel_member_requests_total" + m1, "500"},
        {"tarnel_member_requests_total" + m2, "20"},
        {"tarnel_member_read_bytes_total" + m1, "7000"},
        {"tarnel_member_written_bytes_total" + m1, "300"},
        {"tarnel_member_connections" + m1, "3"},
        {"tarnel_member_client_errors_total" + m1, "2"},
        {"tarnel_member_reply_timeouts" + m2, "4"},
        {"tarnel_member_errors_total" + m2, "6"},
        {"tarnel_member_busy" + m2, "1"},
        {"tarnel_member_lbfactor" + m1, "1"},
        {"tarnel_member_info{balancer=\"lb\",member=\"m1\",type=\"orx13\",backend=\"127.0.0.1:1\"}",
         "1"},
        {"tarnel_member_state{balancer=\"lb\",member=\"m2\",state=\"ERR\"}", "1"},
        {"tarnel_member_state{balancer=\"lb\",member=\"m2\",state=\"OK\"}", "0"},
        {"tarnel_member_state{balancer=\"lb\",member=\"m1\",state=\"OK/IDLE\"}", "1"},
        {"tarnel_member_activation{balancer=\"lb\",member=\"m2\",activation=\"DIS\"}", "1"},
        {"tarnel_member_activation{balancer=\"lb\",member=\"m2\",activation=\"ACT\"}", "0"},
        {"tarnel_balancer_members" + b, "2"},
        // By the default masks m1 (active, idle) is good, m2 (in error) bad.
        {"tarnel_balancer_member_ratings{balancer=\"lb\",rating=\"good\"}", "1"},
        {"tarnel_balancer_member_ratings{balancer=\"lb\",rating=\"degraded\"}", "0"},
        {"tarnel_balancer_member_ratings{balancer=\"lb\",rating=\"bad\"}", "1"},
        {"tarnel_balancer_busy" + b, "1"},
        {"tarnel_balancer_requests_total" + b, "520"},
        {"tarnel_balancer_errors_total" + b, "6"},
        {"tarnel_balancer_read_bytes_total" + b, "7000"},
        {"tarnel_worker_requests_total" + solo_w, "9"},
        {"tarnel_worker_errors_total" + solo_w, "1"},
        {"tarnel_worker_state{worker=\"solo\",state=\"ERR\"}", "1"},
        {"tarnel_worker_info{worker=\"solo\",type=\"orx13\",backend=\"127.0.0.1:2\"}", "1"},
    };
    // A series missing from the answer reads as an empty string here, which equals none of the
    // expected values, so its absence fails the comparison.
    for (const auto &c : cases)
        EXPECT_EQ(sc.samples[c.series], c.value) << c.series << "\n" << sc.body;
    // Members are not listed as protocol workers of their own; 7 states, 3 activations.
    EXPECT_EQ(sc.samples.count("tarnel_worker_requests_total{worker=\"m1\"}"), 0u);
    // rfind with position 0 tests for a prefix. The prefix stops after the member label, so it
    // matches m1's sample for whichever state, including those with value 0.
    size_t states = 0;
    for (const auto &[series, v] : sc.samples)
        states += series.rfind("tarnel_member_state{balancer=\"lb\",member=\"m1\"", 0) == 0;
    EXPECT_EQ(states, 7u);
    // Counted in the list of TYPE lines, since the types map would fold a repeated family into one
    // entry.
    for (const char *f : {"tarnel_member_requests_total", "tarnel_balancer_backend_time_seconds",
                          "tarnel_worker_connections", "tarnel_build_info"})
        EXPECT_EQ(std::count(sc.families.begin(), sc.families.end(), f), 1) << f;
}

TEST_F(StatusProm, BackendTimeHistogramIsCumulativeAndSummedPerBalancer) {
    create();
    // Times go in as microseconds and come out as seconds: 0.001, 0.005, 0.03 and 20. The buckets
    // are cumulative, so le=0.005 holds 2, le=0.05 holds 3, and the 20 s one is counted in +Inf
    // alone. The sum is 20.036.
    for (uint64_t us : {1000u, 5000u, 30000u, 20000000u})
        qv_shm_observe_backend_time(msh(0), us);
    // Adds 0.7 s for m2, so the balancer's bucket up to 1 s holds 3 + 1 = 4, its count is 5 and
    // its sum 20.736.
    qv_shm_observe_backend_time(msh(1), 700000);
    Scrape sc = scrape("mime=prom");
    ASSERT_EQ(sc.syntax_error, "") << sc.body;
    const std::string h = "tarnel_member_backend_time_seconds";
    const std::string m1 = "balancer=\"lb\",member=\"m1\"";
    struct {
        std::string series, value;
    } cases[] = {
        {h + "_bucket{" + m1 + ",le=\"0.005\"}", "2"},  // bounds are inclusive
        {h + "_bucket{" + m1 + ",le=\"0.01\"}", "2"},
        {h + "_bucket{" + m1 + ",le=\"0.05\"}", "3"},
        {h + "_bucket{" + m1 + ",le=\"10\"}", "3"},
        {h + "_bucket{" + m1 + ",le=\"+Inf\"}", "4"},
        {h + "_count{" + m1 + "}", "4"},
        {h + "_sum{" + m1 + "}", "20.036000"},
        {"tarnel_balancer_backend_time_seconds_bucket{balancer=\"lb\",le=\"1\"}", "4"},
        {"tarnel_balancer_backend_time_seconds_count{balancer=\"lb\"}", "5"},
        {"tarnel_balancer_backend_time_seconds_sum{balancer=\"lb\"}", "20.736000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sc.samples[c.series], c.value) << c.series << "\n" << sc.body;

    // A reset of the balancer clears the histograms with the other counters.
    scrape("cmd=reset&w=lb&mime=txt");
    // The reset above asks for mime=txt because a command combined with mime=prom is refused. The
    // sum keeps its six decimals even at zero, while the count is a plain integer.
    sc = scrape("mime=prom");
    EXPECT_EQ(sc.samples[h + "_count{" + m1 + "}"], "0");
    EXPECT_EQ(sc.samples[h + "_sum{" + m1 + "}"], "0.000000");
}

TEST_F(StatusProm, LabelValuesAreEscaped) {
    const std::string odd = "q\"b\\x";  // q"b\x
    for (const char *k : {"type=orx13", "host=127.0.0.1", "port=3"})
        config.push_back("worker." + odd + "." + k);
    create({odd});
    Scrape sc = scrape("mime=prom");
    EXPECT_EQ(sc.syntax_error, "") << sc.body;
    // In the answer the name reads q\"b\\x: the quote and the backslash each get a backslash in
    // front. The literal here escapes that text once more for C++.
    EXPECT_EQ(sc.samples["tarnel_worker_requests_total{worker=\"q\\\"b\\\\x\"}"], "0") << sc.body;
}

using tarnel::peer::valid_utf8;

// A Latin-1 properties file gives member names with bytes that are no UTF-8: the exposition
// stays UTF-8 (each such byte as its Latin-1 character), and UTF-8 names stay as they are.
TEST_F(StatusProm, NamesOfAnotherEncodingKeepTheExpositionUtf8) {
    // The cases are a lead byte at the end of a name (e9, c3), correct two-byte sequences, and a
    // continuation byte without a lead followed by ff, which UTF-8 does not use. The last literal
    // is split because the b would otherwise be read as another hex digit of \xff.
    const std::string latin1 = "caf\xe9", cut = "x\xc3", utf8 = "\xc3\xa9t\xc3\xa9",
                      stray =
                          "a\xa9\xff"
                          "b";
    for (const std::string &n : {latin1, cut, utf8, stray})
        for (const char *k : {"type=orx13", "host=127.0.0.1", "port=3"})
            config.push_back("worker." + n + "." + k);
    create({latin1, cut, utf8, stray});
    Scrape sc = scrape("mime=prom");
    EXPECT_TRUE(valid_utf8(sc.body)) << sc.body;
    EXPECT_EQ(sc.syntax_error, "") << sc.body;
    // A byte that is not part of valid UTF-8 becomes the two-byte form of the same code point: e9
    // gives c3 a9, c3 gives c3 83, a9 gives c2 a9 and ff gives c3 bf. The third name was valid and
    // comes back unchanged.
    for (const char *name : {"caf\xc3\xa9", "x\xc3\x83", "\xc3\xa9t\xc3\xa9",
                             "a\xc2\xa9\xc3\xbf"
                             "b"})
        EXPECT_EQ(sc.samples[std::string("tarnel_worker_requests_total{worker=\"") + name + "\"}"],
                  "0")
            << name << "\n"
            << sc.body;
}

TEST_F(StatusProm, RequestsWithoutAnExpositionGetAnErrorStatus) {
    // Has to be added before create(), which is where config is read. The first case shows that
    // the named user is still served, so the refusals below come from the user or the command.
    config.push_back("worker.status.user=admin");
    create();
    struct {
        const char *query, *user;
        int status;
        const char *body;
    } cases[] = {
        {"mime=prom", "admin", 200, "# HELP tarnel_build_info"},
        {"mime=prom", nullptr, 403, "Access denied.\n"},
        {"mime=prom", "mallory", 403, "Access denied.\n"},
        {"mime=prom&cmd=show&w=lb", "admin", 400, "Invalid command.\n"},
        {"cmd=reset&w=lb&mime=prom", "admin", 400, "Invalid command.\n"},
    };
    for (const auto &c : cases) {
        // Gives the reset something to clear: if the refused command were carried out all the
        // same, the value would no longer be 5 after the scrape.
        qv_shm_store(osh(0)->used, 5u);
        Scrape sc = scrape(c.query, c.user);
        EXPECT_EQ(sc.status, c.status) << c.query;
        // Compares the start of the body only, so the successful case needs just its first line,
        // which makes tarnel_build_info the first family of the exposition.
        EXPECT_EQ(sc.body.rfind(c.body, 0), 0u) << c.query << "\n" << sc.body;
        EXPECT_EQ(qv_shm_load(osh(0)->used), 5u) << "nothing was reset: " << c.query;
    }
    // The log collects messages over the whole loop; this one comes from the request without a
    // user, whose missing name is printed as (null).
    EXPECT_NE(log.text().find("Status worker 'status' service denied (no user) [(null)] from "
                              "127.0.0.1"),
              std::string::npos);
}

}  // namespace
