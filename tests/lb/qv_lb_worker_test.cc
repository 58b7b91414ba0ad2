// Balancer tests: configuration, selection, the balanced request loop with failover and
// recovery, load methods and decay, against orx13 members and scriptable back-ends.
#include "tests/support/lb_test_support.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/qv_key_catalogue.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_internal.h"
#include "lb/qv_lb_shared.h"
#include "testing/orx12_peer.h"
#include "urimap/qv_uri_worker_map.h"

using namespace lbtest;

namespace {

// --- code tables and multiplicities ------------------------------------------------------

TEST(LbCodes, TextToCodeAndBack) {
    // The table holds a function pointer per row, so one loop can drive the four parsers. This
    // works only while they share the signature int(const char *).
    struct Case {
        int (*fn)(const char *);
        const char *text;
        int code;
    };
    // A code can be written as a word, its first letter or its digit, and case does not matter:
    // "B", "next" and "3" all parse as methods. Unrecognised text falls back to a default instead
    // of failing: "x" gives the optimistic lock, "zzz" the idle state, "?" the active activation,
    // and a null method gives Requests.
    const Case cases[] = {
        {qv_lb_get_method_code, "traffic", QV_LB_METHOD_TRAFFIC},
        {qv_lb_get_method_code, "B", QV_LB_METHOD_BUSYNESS},
        {qv_lb_get_method_code, "3", QV_LB_METHOD_SESSIONS},
        {qv_lb_get_method_code, "next", QV_LB_METHOD_REQUESTS},
        {qv_lb_get_method_code, nullptr, QV_LB_METHOD_REQUESTS},
        {qv_lb_get_lock_code, "x", QV_LB_LOCK_OPTIMISTIC},
        {qv_lb_get_lock_code, "pessimistic", QV_LB_LOCK_PESSIMISTIC},
        {qv_lb_get_lock_code, "1", QV_LB_LOCK_PESSIMISTIC},
        {qv_lb_get_state_code, "NONE", QV_LB_STATE_IDLE},
        {qv_lb_get_state_code, "ok", QV_LB_STATE_OK},
        {qv_lb_get_state_code, "Recover", QV_LB_STATE_RECOVER},
        {qv_lb_get_state_code, "f", QV_LB_STATE_FORCE},
        {qv_lb_get_state_code, "busy", QV_LB_STATE_BUSY},
        {qv_lb_get_state_code, "Error", QV_LB_STATE_ERROR},
        {qv_lb_get_state_code, "6", QV_LB_STATE_PROBE},
        {qv_lb_get_state_code, "zzz", QV_LB_STATE_IDLE},
        {qv_lb_get_activation_code, "Disabled", QV_LB_ACTIVATION_DISABLED},
        {qv_lb_get_activation_code, "s", QV_LB_ACTIVATION_STOPPED},
        {qv_lb_get_activation_code, "a", QV_LB_ACTIVATION_ACTIVE},
        {qv_lb_get_activation_code, "?", QV_LB_ACTIVATION_ACTIVE},
    };
    // One row passes a null text, which must not be streamed as a char pointer, so the failure
    // message replaces it.
    for (const Case &c : cases)
        EXPECT_EQ(c.fn(c.text), c.code) << (c.text ? c.text : "(null)");

    // The direct lookup takes a number instead of text, so it has to guard both ends of its range:
    // 9 and -1 both give "unknown".
    EXPECT_STREQ(qv_lb_get_activation_direct(2, nullptr), "STP");
    EXPECT_STREQ(qv_lb_get_activation_direct(9, nullptr), "unknown");
    EXPECT_STREQ(qv_lb_get_activation_direct(-1, nullptr), "unknown");
    // The last state code is 6. The name table goes on with an "unknown" entry at 7 and a null at
    // 8, so a walk over it can stop at the null. A new state has to be inserted before these two.
    EXPECT_STREQ(lb_state_type[6], "ERR/PRB");
    EXPECT_STREQ(lb_state_type[7], "unknown");
    EXPECT_EQ(lb_state_type[8], nullptr);
    EXPECT_STREQ(lb_method_type[4], "unknown");
    EXPECT_STREQ(lb_locking_type[2], "unknown");
}

// The "method" key's words, its default and the console's radio buttons come from the
// method table, row by row.
TEST(LbCodes, MethodTableIsWhatTheCatalogueAndTheConsoleOffer) {
    const qv_conf_key_t *key = qv_conf_key_find("method");
    ASSERT_NE(key, nullptr);
    std::string words;
    // A row's index is its method code. The loop checks that the name and the decimal index both
    // parse back to that index, and joins the names with commas, without one before the first, to
    // compare them with the catalogue's word list. Reordering the rows therefore changes the
    // stored codes and the documented order together.
    for (int i = 0; i < qv_lb_method_count; i++) {
        const qv_lb_method_t &m = qv_lb_methods[i];
        words += (i ? "," : "") + std::string(m.name);
        EXPECT_EQ(qv_lb_method_of(m.name), i) << m.name;
        EXPECT_EQ(qv_lb_method_of(std::to_string(i).c_str()), i) << m.name;
        EXPECT_STREQ(lb_method_type[i], m.name);
        EXPECT_STREQ(qv_lb_method_labels[static_cast<size_t>(i)], m.label);
        // Addresses are compared, not contents: the accessor must hand out the table row itself.
        EXPECT_EQ(&qv_lb_method(i), &m);
    }
    EXPECT_EQ(words, key->words);
    // The default is tied to row 0, so putting another method first would also change what an
    // unconfigured balancer uses.
    EXPECT_STREQ(key->def, qv_lb_methods[0].name);
    // A code no row has (a damaged shared record) names "unknown" and counts nothing.
    for (int code : {-1, qv_lb_method_count}) {
        // The two codes lie just outside the table, one below the first row and one past the last.
        // The fallback row still has callable on_start and on_end, so callers need no check of
        // their own; both add 0 to the load.
        const qv_lb_method_t &m = qv_lb_method(code);
        EXPECT_STREQ(m.name, "unknown");
        EXPECT_EQ(m.on_start(5, false), 0u);
        EXPECT_EQ(m.on_end(5, 100), 0u);
        EXPECT_FALSE(m.in_flight);
    }
}

// scm is the least common multiple: 4 and 6 give 12, not their product 24. The two orders of 12
// and 18 show that gcd does not need its larger argument first.
TEST(LbCodes, GcdAndScm) {
    EXPECT_EQ(gcd(12, 18), 6u);
    EXPECT_EQ(gcd(18, 12), 6u);
    EXPECT_EQ(gcd(7, 1), 1u);
    EXPECT_EQ(scm(4, 6), 12u);
    EXPECT_EQ(scm(1, 3), 3u);
}

// A 64-bit value ends near 1.8e19, so the exact multiple for these factors cannot be held. What
// has to survive is the ratio between members, because selection compares loads that grow by
// lbmult.
TEST(LbCodes, MultiplicitiesBeyond64BitsStayProportional) {
    // The common multiple of 1..50 is about 3e21.
    constexpr unsigned kMembers = 50;
    std::vector<lb_sub_worker_t> members(kMembers);
    lb_worker_t lb{};
    // The balancer is put together by hand, without the fixture. It only points into the vector,
    // which therefore has to outlive it and must not be resized after this line.
    lb.members = members.data();
    lb.member_count = kMembers;
    strcpy(lb.name, "big");
    for (unsigned i = 0; i < kMembers; i++) {
        memset(&members[i], 0, sizeof members[i]);
        members[i].lbfactor = static_cast<int>(i + 1);
    }
    CapturingLogger log;
    update_mult(&lb, log.get());
    EXPECT_TRUE(log.contains("using approximate multiplicities"));
    for (unsigned i = 0; i < kMembers; i++) {
        // lbmult is inversely proportional to lbfactor, so dividing the multiplicity of factor 1
        // by that of factor i + 1 should give i + 1 back. The tolerance is relative: for factor 50
        // the quotient may be off by 0.005.
        double share =
            static_cast<double>(members[0].lbmult) / static_cast<double>(members[i].lbmult);
        EXPECT_NEAR(share, i + 1.0, (i + 1.0) * 1e-4) << i;
    }
    // Small sets keep their exact multiples.
    lb.member_count = 3;
    // Lowering the count leaves factors 1, 2 and 3 in play. Their common multiple is 6, and 6/1,
    // 6/2 and 6/3 give the multiplicities 6, 3 and 2.
    update_mult(&lb, log.get());
    EXPECT_EQ(members[0].lbmult, 6u);
    EXPECT_EQ(members[1].lbmult, 3u);
    EXPECT_EQ(members[2].lbmult, 2u);
}

// --- configuration -----------------------------------------------------------------------

class LbConfig : public LbFixture {};

// Each multiplicity is the common multiple of the factors divided by the member's own. Factors 4
// and 6 have the multiple 12, which gives 3 and 2. Factors below one are raised to 1 first, so 0,
// -3 and 2 count as 1, 1 and 2 and give 2, 2 and 1.
TEST_F(LbConfig, MultiplicitiesFollowFactors) {
    struct Case {
        std::vector<std::string> factors;
        std::vector<uint64_t> mult;
    };
    const Case cases[] = {
        {{"1", "2", "3"}, {6, 3, 2}},
        {{"4", "6"}, {3, 2}},
        {{"0", "-3", "2"}, {2, 2, 1}},
    };
    for (const Case &c : cases) {
        // A balancer is built once per case, so the loop runs the fixture's own cycle by hand. The
        // framework has already called SetUp before the first case and calls TearDown after the
        // last, which keeps the pairs balanced.
        TearDown();
        peers_.clear();
        SetUp();
        std::vector<std::string> names;
        for (size_t i = 0; i < c.factors.size(); i++)
            names.push_back(std::string(1, 'm').append(std::to_string(i)));
        members(names);
        for (size_t i = 0; i < c.factors.size(); i++)
            set("worker." + names[i] + ".lbfactor", c.factors[i]);
        ASSERT_TRUE(create());
        for (size_t i = 0; i < c.mult.size(); i++) {
            EXPECT_EQ(member(static_cast<int>(i))->lbmult, c.mult[i]) << i;
            EXPECT_GE(member(static_cast<int>(i))->lbfactor, 1);
        }
        EXPECT_TRUE(log_.contains("worker m0 gets multiplicity"));
    }
}

// A member without a route key takes its name as route. A domain that is not configured is the
// part of the route before its first dot: "a.b.c" gives "a", while "node1" has no dot and gives an
// empty domain. An explicit domain is taken as written, and jvm_route sets the route as well.
TEST_F(LbConfig, RoutesDomainsAndDefaults) {
    members({"node1", "node2", "node3"});
    set("worker.node2.route", "a.b.c");
    set("worker.node3.jvm_route", "r3");
    set("worker.node3.domain", "dom");
    set("worker.node3.redirect", "node1");
    set("worker.node3.distance", "4");
    set("worker.node1.max_packet_size", "16384");
    ASSERT_TRUE(create());
    EXPECT_STREQ(member(0)->route, "node1");
    EXPECT_STREQ(member(0)->domain, "");
    EXPECT_STREQ(member(1)->route, "a.b.c");
    EXPECT_STREQ(member(1)->domain, "a");
    EXPECT_STREQ(member(2)->route, "r3");
    EXPECT_STREQ(member(2)->domain, "dom");
    EXPECT_STREQ(member(2)->redirect, "node1");
    EXPECT_EQ(member(2)->distance, 4);
    // The size was configured on node1 only, yet it shows on the balancer: a request body buffered
    // there has to fit the packets of the member it is sent to.
    EXPECT_EQ(lb()->max_packet_size, 16384u);
    EXPECT_EQ(lb()->member_count, 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(member(i)->index, i);
        EXPECT_EQ(state(i), QV_LB_STATE_IDLE);
        EXPECT_EQ(member(i)->worker->type, QV_ORX13_WORKER_TYPE);
    }
    EXPECT_TRUE(log_.contains("Balanced worker 1 has name node2 and route a.b.c in domain a"));
    // Defaults of the balancer itself.
    EXPECT_EQ(lb()->retries, 2);
    EXPECT_EQ(lb()->retry_interval, 100);
    EXPECT_EQ(lb()->recover_time, 60);
    EXPECT_EQ(lb()->error_escalation_time, 30);
    EXPECT_EQ(lb()->sticky_session, 1);
    EXPECT_EQ(lb()->sticky_session_force, 0);
    EXPECT_STREQ(lb()->session_cookie, "JSESSIONID");
    EXPECT_STREQ(lb()->session_path, ";jsessionid");
    // The URI map uses these two functions to turn member names in a rule into indexes. An index
    // past the end yields null, and a worker that is no balancer reports 0 members.
    EXPECT_EQ(qv_lb_member_count(w_), 3);
    EXPECT_STREQ(qv_lb_member_name(w_, 2), "node3");
    EXPECT_EQ(qv_lb_member_name(w_, 3), nullptr);
    EXPECT_EQ(qv_lb_member_count(member(0)->worker), 0);
}

// The balancer's packet size does not follow a member downwards: 2048 on node1 still leaves 8192.
TEST_F(LbConfig, SmallPacketsKeepTheMinimum) {
    members({"node1", "node2"});
    set("worker.node1.max_packet_size", "2048");
    ASSERT_TRUE(create());
    EXPECT_EQ(lb()->max_packet_size, 8192u);
}

// A route is what ties a session to a member, so two members with the same one would make that
// choice ambiguous. Creation stops in validation, and the message names the later member first.
TEST_F(LbConfig, SharedRouteIsRefused) {
    members({"node1", "node2"});
    set("worker.node1.route", "same");
    set("worker.node2.route", "same");
    EXPECT_FALSE(create());
    EXPECT_TRUE(
        log_.contains("Balanced workers number 1 (node2) and 0 (node1) share the same "
                      "route same - aborting configuration!"));
    EXPECT_TRUE(log_.contains("validate failed for lb"));
}

TEST_F(LbConfig, EmptyMemberListIsRefused) {
    lbset("type", "lb");
    lbset("balance_workers", "");
    EXPECT_FALSE(create());
    EXPECT_TRUE(log_.contains("NULL parameters"));
}

// One bad member fails the whole balancer: node1 is valid, but no worker is handed out and w_
// stays null.
TEST_F(LbConfig, FailedMemberLeavesNothingBehind) {
    members({"node1", "node2"});
    set("worker.node2.type", "jni");
    EXPECT_FALSE(create());
    EXPECT_TRUE(log_.contains("Unknown worker type jni for worker node2"));
    EXPECT_TRUE(log_.contains("Failed creating worker node2"));
    EXPECT_EQ(w_, nullptr);
}

// Port 0 is accepted as a way to configure a member out of use. It keeps its place and index in
// the balancer but starts as stopped, while its neighbour stays active.
TEST_F(LbConfig, PortZeroMemberIsStopped) {
    members({"node1", "node2"});
    set("worker.node2.port", "0");
    ASSERT_TRUE(create());
    EXPECT_EQ(member(1)->activation, QV_LB_ACTIVATION_STOPPED);
    EXPECT_EQ(member(0)->activation, QV_LB_ACTIVATION_ACTIVE);
}

// Creation ends with a push: the process copy goes to the shared records and the sequence counters
// of both sides match, at 1 for the balancer. Equal counters mean there is nothing to pull, so a
// fresh process does not start by copying its own settings back.
TEST_F(LbConfig, InitPushesSettingsToSharedRecords) {
    members({"node1", "node2"});
    lbset("method", "Busyness");
    lbset("lock", "Pessimistic");
    lbset("retries", "4");
    lbset("session_cookie", std::string(80, 'c'));
    set("worker.node2.domain", "d2");
    ASSERT_TRUE(create());
    qv_shm_lb_worker_t *sh = lb()->shared;
    EXPECT_EQ(sh->h.sequence, lb()->sequence);
    EXPECT_EQ(lb()->sequence, 1u);
    EXPECT_EQ(sh->method, QV_LB_METHOD_BUSYNESS);
    EXPECT_EQ(sh->lock, QV_LB_LOCK_PESSIMISTIC);
    EXPECT_EQ(sh->retries, 4);
    // The 80 characters configured are cut to 63 in both copies. They must be cut alike, otherwise
    // processes that pulled the name would look for a different cookie than the one that pushed
    // it.
    EXPECT_EQ(strlen(sh->session_cookie), 63u);
    EXPECT_EQ(strlen(lb()->session_cookie), 63u);
    EXPECT_STREQ(msh(1)->route, "node2");
    EXPECT_STREQ(msh(1)->domain, "d2");
    EXPECT_EQ(msh(1)->lbmult, 1u);
    EXPECT_EQ(msh(1)->h.sequence, member(1)->sequence);
    EXPECT_STREQ(msh(1)->h.name, "node2");
}

// Changes are announced at two levels. The balancer's counter says that something changed, and a
// member's own counter says whether that member is part of it. Node1's new route is written
// without raising its counter, so the pull passes it by and the process copy keeps "node1".
TEST_F(LbConfig, PullCopiesOnlyChangedMembers) {
    members({"node1", "node2"});
    ASSERT_TRUE(create());
    // Another process changed the balancer and node2.
    lb()->shared->retries = 7;
    lb()->shared->h.sequence++;
    strcpy(msh(1)->route, "moved");
    msh(1)->h.sequence++;
    strcpy(msh(0)->route, "not-announced");
    qv_lb_pull(lb(), QV_FALSE, l());
    EXPECT_EQ(lb()->retries, 7);
    EXPECT_EQ(lb()->sequence, lb()->shared->h.sequence);
    EXPECT_STREQ(member(1)->route, "moved");
    EXPECT_STREQ(member(0)->route, "node1");
    EXPECT_TRUE(log_.contains("syncing mem for member 'node2' of lb 'lb' from shm"));
    EXPECT_FALSE(log_.contains("syncing mem for member 'node1'"));
}

// A corrupted segment announces values no configuration could hold: they are not taken.
TEST_F(LbConfig, PullRefusesValuesOutsideTheirRange) {
    members({"node1", "node2"});
    ASSERT_TRUE(create());
    // Each row points straight at a field of a shared record, so the loop can damage and restore
    // it in place. The expected line names the field, the bad value and the worker that owns it.
    struct {
        const char *what;
        int *field;
        int bad;
        const char *line;
    } cases[] = {
        {"retries", &lb()->shared->retries, 0,
         "shared memory holds retries=0 for worker 'lb', outside its range: keeping"},
        {"negative retries", &lb()->shared->retries, -1299628727,
         "shared memory holds retries=-1299628727 for worker 'lb', outside its range: keeping"},
        {"method", &lb()->shared->method, 9,
         "shared memory holds method=9 for worker 'lb', outside its range: keeping"},
        {"activation", &msh(1)->activation, 3,
         "shared memory holds activation=3 for worker 'node2', outside its range: keeping"},
        {"lbfactor", &msh(1)->lbfactor, 0,
         "shared memory holds lbfactor=0 for worker 'node2', outside its range: keeping"},
    };
    // Both counters are raised in each round, whichever record is damaged, so the pull looks at
    // the balancer and at node2. The log is not cleared between rounds; the rows stay
    // distinguishable because each expects a line of its own.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int before = *c.field;
        *c.field = c.bad;
        lb()->shared->h.sequence++;
        msh(1)->h.sequence++;
        qv_lb_pull(lb(), QV_FALSE, l());
        EXPECT_TRUE(log_.contains(c.line));
        *c.field = before;
    }
    // Five refused pulls later the process copy still holds what configuration gave it. The last
    // round restores the shared field only after its pull, so the lbfactor of 1 seen here was
    // kept, not copied back.
    EXPECT_EQ(lb()->retries, qv_key_int_default("retries"));
    EXPECT_EQ(lb()->method, 0);
    EXPECT_EQ(member(1)->activation, 0);
    EXPECT_EQ(member(1)->lbfactor, 1);
    // A value within the range still travels.
    lb()->shared->retries = 5;
    lb()->shared->h.sequence++;
    qv_lb_pull(lb(), QV_FALSE, l());
    EXPECT_EQ(lb()->retries, 5);
}

// Threads that saw the same change race to pull it; the ones that come second find the
// counters equal under the lock and leave the process copy alone.
TEST_F(LbConfig, PullOfAnAlreadyPulledChangeCopiesNothing) {
    members({"node1", "node2"});
    ASSERT_TRUE(create());
    // The value is written before the counter is raised. A process that sees the new counter must
    // find the new value already in place, so this order matters wherever a shared record is
    // changed.
    lb()->shared->retries = 7;
    lb()->shared->h.sequence++;
    qv_lb_pull(lb(), QV_FALSE, l());
    EXPECT_EQ(lb()->retries, 7);
    EXPECT_EQ(log_.count("syncing mem for lb 'lb' from shm"), 1);
    // Only what an announced change brings is taken: an unannounced shared value stays out.
    lb()->shared->retries = 9;
    // This second call plays the thread that comes late: the counters are already equal, so the 9
    // in the shared record is not taken and no further sync line is logged.
    qv_lb_pull(lb(), QV_FALSE, l());
    EXPECT_EQ(lb()->retries, 7);
    EXPECT_EQ(log_.count("syncing mem for lb 'lb' from shm"), 1);
}

// --- session ids -------------------------------------------------------------------------

class LbSession : public LbFixture {
  protected:
    void SetUp() override {
        LbFixture::SetUp();
        members({"node1", "node2"});
        ASSERT_TRUE(create());
    }
    // Runs only the session lookup on a filled request. The result is copied into a string before
    // the client is closed, and null becomes "(null)", so that a missing session cannot be
    // mistaken for an empty one.
    std::string id(const std::string &uri, std::vector<std::pair<std::string, std::string>> h) {
        Client c;
        c.uri = uri;
        c.headers = std::move(h);
        qv_ws_service_t s;
        c.fill(&s);
        char *v = get_sessionid(&s, lb(), l());
        std::string r = v ? v : "(null)";
        c.close();
        return r;
    }
};

TEST_F(LbSession, PathParameterAndCookies) {
    struct Case {
        std::string uri;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    // The path value ends at the next ';' or at '?', and a parameter without '=' is passed over in
    // favour of a later one. Matching cookies, in one header or several, are joined with ';' in
    // the order they appear. The cookie name has to match as a whole, header names match in any
    // case, and a path parameter hides the cookies.
    const Case cases[] = {
        {"/a;jsessionid=ABC.node1;v=2", {}, "ABC.node1"},
        {"/a;jsessionid=ABC.node1?x=1", {}, "ABC.node1"},
        {"/a;jsessionid;jsessionid=Q.node2", {}, "Q.node2"},
        {"/a;jsessionid=", {}, "(null)"},
        {"/a", {{"Cookie", "a=1; JSESSIONID=X.node1, JSESSIONID=Y.node2"}}, "X.node1;Y.node2"},
        {"/a", {{"cookie", "xJSESSIONID=Z.node1"}}, "(null)"},
        {"/a", {{"COOKIE", "JSESSIONID =W.node2"}}, "W.node2"},
        {"/a", {{"Cookie", "JSESSIONID=A.n1"}, {"Cookie", "JSESSIONID=B.n2"}}, "A.n1;B.n2"},
        {"/a", {{"Cookie", "JSESSIONID="}}, "(null)"},
        {"/a", {{"Set-Cookie", "JSESSIONID=S.node1"}}, "(null)"},
        {"/a;jsessionid=P.node1", {{"Cookie", "JSESSIONID=C.node2"}}, "P.node1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(id(c.uri, c.headers), c.expected) << c.uri;
}

// An empty identifier counts as no session, so the request is balanced by load; the log line is
// the only trace of it.
TEST_F(LbSession, EmptyIdentifierIsLogged) {
    EXPECT_EQ(id("/a;jsessionid=;x", {}), "(null)");
    EXPECT_TRUE(log_.contains("Detected empty session identifier."));
}

// --- selection ---------------------------------------------------------------------------

class LbSelect : public LbFixture {
  protected:
    // ASSERT_TRUE leaves only this helper, not the test that called it. A failed creation is
    // reported here, but the caller goes on.
    void build(const std::vector<std::string> &names) {
        members(names);
        ASSERT_TRUE(create());
    }
    // Selection with the shared states as snapshot; "" when nothing was chosen.
    std::string pick(const char *session, int *activation = nullptr,
                     const char **route_out = nullptr) {
        // The session goes into a local string because selection takes a writable buffer, and a
        // null session stays null, so "no session" is not turned into an empty one. Nothing is
        // sent and no load is added, so repeated picks differ only through the rotation offset and
        // what the test changes between them.
        Client c;
        c.activation = activation;
        qv_ws_service_t s;
        c.fill(&s);
        std::vector<int> st(lb()->member_count + 1);
        for (unsigned i = 0; i < lb()->member_count; i++)
            st[i] = state(static_cast<int>(i));
        std::string sid = session ? session : "";
        lb_sub_worker_t *m =
            get_most_suitable_worker(&s, lb(), session ? sid.data() : nullptr, st.data(), l());
        // Callers compare the route after pick has returned, when the request is closed and the
        // session buffer is gone, so it has to point at text that outlives both.
        if (route_out)
            *route_out = s.route;
        c.close();
        return m ? m->name : "";
    }
};

// A session stays with its member against a far higher load, and also while that member is
// disabled or busy, since both only keep new sessions away. Stopping the member is what finally
// sends the session to A.
TEST_F(LbSelect, SessionRouteWinsOverLoad) {
    build({"A", "B"});
    set("worker.A.route", "a");
    msh(1)->lbvalue = 1000000;
    EXPECT_EQ(pick("X.B"), "B");
    member(1)->activation = QV_LB_ACTIVATION_DISABLED;
    EXPECT_EQ(pick("X.B"), "B");
    msh(1)->state = QV_LB_STATE_BUSY;
    EXPECT_EQ(pick("X.B"), "B");
    member(1)->activation = QV_LB_ACTIVATION_STOPPED;
    msh(1)->state = QV_LB_STATE_OK;
    EXPECT_EQ(pick("X.B"), "A");
}

// Another process renames a member's route while this one's request threads select by
// route: a route that did not change always finds its member, and the renamed one is found
// under its new name as soon as the change is pulled.
TEST_F(LbSelect, RouteRenamedWhileThreadsSelectByRoute) {
    build({"A", "B", "C", "D"});
    // Selection gets a writable snapshot, so each call copies this one instead of sharing it
    // between threads.
    const std::vector<int> ok(lb()->member_count + 1, QV_LB_STATE_OK);
    // This helper passes no logger and touches no fixture state that the threads would change,
    // because it runs on the three readers and on the renaming thread at once.
    auto pick_route = [&](const std::string &route) {
        qv_ws_service_t s;
        qv_init_ws_service(&s);
        std::vector<int> st = ok;
        std::string id = "S." + route;
        lb_sub_worker_t *m = get_most_suitable_worker(&s, lb(), id.data(), st.data(), nullptr);
        return std::string(m ? m->name : "");
    };
    std::atomic<bool> stop{false};
    std::atomic<long> picks{0}, wrong{0};
    std::vector<std::string> missed;
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (pick_route("B") != "B")
                    wrong++;
                picks++;
            }
        });
    }
    // Waiting for the first pick makes sure the readers are running before the renames start;
    // otherwise the 200 rounds could be over before a reader got going.
    while (picks.load() == 0)
        std::this_thread::yield();
    // Even rounds give A a new name such as "renamed0", odd rounds give it back "A", so the route
    // changes in each round after the first as well. The route is written first, then the member's
    // counter, then the balancer's, and the pull in this same thread makes the new name visible to
    // the search that follows.
    for (int i = 0; i < 200; i++) {
        const std::string route = i % 2 ? "A" : "renamed" + std::to_string(i);
        strcpy(msh(0)->route, route.c_str());
        msh(0)->h.sequence++;
        lb()->shared->h.sequence++;
        qv_lb_pull(lb(), QV_FALSE, l());
        // Found as a session route, not by load: its load is the highest.
        qv_shm_store(msh(0)->lbvalue, uint64_t{1000});
        if (pick_route(route) != "A")
            missed.push_back(route);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(missed.empty()) << missed.front();
    EXPECT_EQ(wrong.load(), 0);
}

// A member in error hands its sessions to the member named in its redirect. The request then
// carries no route: the variable starts as "unset", so the null shows that selection cleared it.
// With sticky_session_force the session may not move at all, so nothing is chosen even though A is
// healthy.
TEST_F(LbSelect, FailoverByRedirectAndForce) {
    build({"A", "B"});
    strcpy(member(1)->redirect, "A");
    msh(1)->state = QV_LB_STATE_ERROR;
    const char *route = "unset";
    EXPECT_EQ(pick("X.B", nullptr, &route), "A");
    EXPECT_EQ(route, nullptr);
    lb()->sticky_session_force = 1;
    EXPECT_EQ(pick("X.B"), "");
    EXPECT_TRUE(log_.contains("all workers are in error state for session X.B"));
}

// No member has the route "a.extra", so the part before the dot is tried as a domain. B and C are
// in domain "a", and C wins with load 10 against 50. A has no load at all but is outside the
// domain and is not considered. The request then carries the domain as its route.
TEST_F(LbSelect, DomainOfDottedRoute) {
    build({"A", "B", "C"});
    strcpy(member(1)->domain, "a");
    strcpy(member(2)->domain, "a");
    msh(1)->lbvalue = 50;
    msh(2)->lbvalue = 10;
    const char *route = nullptr;
    EXPECT_EQ(pick("X.a.extra", nullptr, &route), "C");
    ASSERT_NE(route, nullptr);
    EXPECT_STREQ(route, "a");
    // A member of the domain failing over to its best peer in the domain.
    strcpy(member(2)->route, "c");
    // Now C is found by its own route but is in error, so the search widens to its domain and
    // finds B, still ahead of the idle A.
    msh(2)->state = QV_LB_STATE_ERROR;
    EXPECT_EQ(pick("X.c", nullptr, &route), "B");
    EXPECT_STREQ(route, "a");
}

// A session string can hold several ids separated by ';'. The first has no dot and so names no
// route; the search must go on to the second instead of giving up and choosing by load, which
// would pick A.
TEST_F(LbSelect, PartsWithoutRouteAreSkipped) {
    build({"A", "B"});
    msh(1)->lbvalue = 99;
    EXPECT_EQ(pick("id1;id2.B"), "B");
    EXPECT_TRUE(log_.contains("searching worker for partial sessionid id1"));
    EXPECT_TRUE(log_.contains("searching worker for session route B"));
}

// Selection alone adds no load, so the six picks see equal loads, and only the moving start offset
// produces ABCABC.
TEST_F(LbSelect, EqualLoadsAlternateAndDistanceWins) {
    build({"A", "B", "C"});
    std::string seq;
    for (int i = 0; i < 6; i++)
        seq += pick(nullptr);
    EXPECT_EQ(seq, "ABCABC");
    // Distance is compared before load: C is idle but farther away, so A wins with 1000 against
    // B's 2000. Once the three distances are equal, load decides again and A has the least.
    member(2)->distance = 1;
    msh(0)->lbvalue = 1000;
    msh(1)->lbvalue = 2000;
    EXPECT_EQ(pick(nullptr), "A");
    member(0)->distance = 1;
    member(1)->distance = 1;
    msh(2)->lbvalue = 5000;
    EXPECT_EQ(pick(nullptr), "A");
}

// Least-load selection pinned case by case: the scan starts at the rotation offset and
// wraps, a member replaces the candidate only when strictly better (nearer, or as near with
// less load), and the offset moves past the last member that replaced one.
TEST_F(LbSelect, ByValueRotationTiesAndEligibility) {
    build({"A", "B", "C", "D", "E"});
    constexpr int ACT = QV_LB_ACTIVATION_ACTIVE, DIS = QV_LB_ACTIVATION_DISABLED,
                  STP = QV_LB_ACTIVATION_STOPPED, UNSET = QV_LB_ACTIVATION_UNSET;
    // Only the load has to be given; a row such as {3} describes a member at distance 0, in state
    // OK, active and without an override.
    struct M {
        uint64_t value;
        int distance = 0;
        int state = QV_LB_STATE_OK;
        int activation = ACT;
        int rule = UNSET;  // the request's override
    };
    struct Case {
        const char *what;
        unsigned offset;
        std::vector<M> m;
        int want;
        unsigned offset_after;
    };
    // Take "tie in rotation order": from offset 2 the scan meets loads 3, 5, 1, then wraps to 1
    // and 3. Member 4 replaces member 2, and member 0 only equals it, so 4 wins and the offset
    // becomes 5. An offset beyond the count is reduced first: 12 with five members starts at 12 %
    // 5 = 2.
    const Case cases[] = {
        {"all equal from 0", 0, {{0}, {0}, {0}, {0}, {0}}, 0, 1},
        {"all equal from 3", 3, {{0}, {0}, {0}, {0}, {0}}, 3, 4},
        {"last member leaves the count", 4, {{0}, {0}, {0}, {0}, {0}}, 4, 5},
        {"offset at the count wraps", 5, {{0}, {0}, {0}, {0}, {0}}, 0, 1},
        {"offset beyond the count", 12, {{0}, {0}, {0}, {0}, {0}}, 2, 3},
        {"tie goes to the first", 0, {{5}, {3}, {3}, {1}, {1}}, 3, 4},
        {"tie in rotation order", 2, {{1}, {3}, {3}, {5}, {1}}, 4, 5},
        {"better after the wrap", 3, {{1}, {5}, {5}, {5}, {5}}, 0, 1},
        {"nearer beats less load", 0, {{0, 2}, {9, 1}, {9, 1}, {50}, {40}}, 4, 5},
        {"nearer later, more load", 1, {{7}, {1, 1}, {2}, {9}, {8, 1}}, 2, 3},
        {"equal distance, less load", 0, {{6, 1}, {5, 1}, {5, 1}, {4, 2}, {7, 1}}, 1, 2},
        {"states",
         0,
         {{0, 0, QV_LB_STATE_BUSY},
          {1, 0, QV_LB_STATE_ERROR},
          {2, 0, QV_LB_STATE_PROBE},
          {4, 0, QV_LB_STATE_RECOVER},
          {3, 0, QV_LB_STATE_IDLE}},
         4,
         5},
        {"forced recovery is eligible", 1, {{9}, {9}, {1, 0, QV_LB_STATE_FORCE}, {9}, {9}}, 2, 3},
        {"disabled and stopped",
         0,
         {{0, 0, QV_LB_STATE_OK, DIS}, {1, 0, QV_LB_STATE_OK, STP}, {3}, {2}, {3}},
         3,
         4},
        {"rule activates and stops",
         0,
         {{5, 0, QV_LB_STATE_OK, DIS, ACT},
          {0, 0, QV_LB_STATE_OK, ACT, STP},
          {1, 0, QV_LB_STATE_OK, ACT, DIS},
          {6},
          {5, 0, QV_LB_STATE_OK, STP, ACT}},
         0,
         1},
        {"rule does not rescue a bad state",
         0,
         {{0, 0, QV_LB_STATE_ERROR, ACT, ACT}, {2}, {1, 0, QV_LB_STATE_OK, DIS, UNSET}, {3}, {4}},
         1,
         2},
        {"nothing eligible",
         2,
         {{0, 0, QV_LB_STATE_ERROR},
          {0, 0, QV_LB_STATE_BUSY},
          {0, 0, QV_LB_STATE_OK, DIS},
          {0, 0, QV_LB_STATE_OK, STP},
          {0, 0, QV_LB_STATE_PROBE}},
         -1,
         2},
    };
    for (const Case &c : cases) {
        std::vector<int> states(lb()->member_count + 1, QV_LB_STATE_OK), rule;
        bool has_rule = false;
        for (unsigned i = 0; i < c.m.size(); i++) {
            member(static_cast<int>(i))->distance = c.m[i].distance;
            member(static_cast<int>(i))->activation = c.m[i].activation;
            msh(static_cast<int>(i))->lbvalue = c.m[i].value;
            states[i] = c.m[i].state;
            rule.push_back(c.m[i].rule);
            // The override array is attached only when a row uses one, so the cases cover both a
            // request without overrides and one whose entries are partly unset.
            has_rule = has_rule || c.m[i].rule != UNSET;
        }
        qv_ws_service_t s;
        qv_init_ws_service(&s);
        s.extension.activation = has_rule ? rule.data() : nullptr;
        lb()->start_offset = c.offset;
        // Calls the scan directly, without sessions or redirects around it. When nothing is
        // eligible the result is -1 and the offset stays as it was, which the last case checks
        // with 2 before and after.
        EXPECT_EQ(find_best_byvalue(&s, lb(), states.data(), l()), c.want) << c.what;
        EXPECT_EQ(lb()->start_offset, c.offset_after) << c.what;
    }
}

// Balancers larger than the scan's look-ahead, at every rotation offset, against the rule
// written plainly: in rotation order the first member that is strictly better wins. Few
// distinct loads and distances make ties common.
TEST(LbSelectScan, LargerBalancersAtEveryOffset) {
    constexpr int ACT = QV_LB_ACTIVATION_ACTIVE, UNSET = QV_LB_ACTIVATION_UNSET;
    uint32_t seed = 1;
    // A small generator with a fixed seed gives the same members in each run, so a failure can be
    // repeated. The upper bits are used because the low bits of such a generator repeat after a
    // short period.
    auto draw = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % range);
    };
    // The counts include a single member, three neighbouring sizes around 9, and larger ones, so
    // that blocks that fill exactly, spill over by one or wrap in the middle are met.
    for (unsigned n : {1u, 8u, 9u, 10u, 17u, 64u}) {
        std::vector<lb_sub_worker_t> members(n);
        std::vector<qv_shm_lb_sub_worker_t> shared(n);
        std::vector<int> states(n + 1), rule(n);
        lb_worker_t lb{};
        lb.members = members.data();
        lb.member_count = n;
        for (unsigned i = 0; i < n; i++) {
            memset(&members[i], 0, sizeof members[i]);
            memset(&shared[i], 0, sizeof shared[i]);
            members[i].shared = &shared[i];
            members[i].index = static_cast<int>(i);
        }
        for (int round = 0; round < 20; round++) {
            for (unsigned i = 0; i < n; i++) {
                members[i].distance = draw(3);
                members[i].activation = draw(5) ? ACT : QV_LB_ACTIVATION_DISABLED;
                shared[i].lbvalue = static_cast<uint64_t>(draw(3));
                states[i] = draw(7);  // IDLE to PROBE
                rule[i] = draw(6) ? UNSET : QV_LB_ACTIVATION_STOPPED;
            }
            qv_ws_service_t s;
            qv_init_ws_service(&s);
            // Odd rounds apply the drawn overrides and even rounds ignore them, although they are
            // drawn in both, so the sequence of draws does not depend on the round.
            s.extension.activation = round % 2 ? rule.data() : nullptr;
            // The offset runs up to n + 1 because a scan may legitimately start at n, which
            // selecting the last member leaves behind; one more value checks the reduction beyond
            // it.
            for (unsigned offset = 0; offset <= n + 1; offset++) {
                const lb_sub_worker_t *w = nullptr;
                unsigned want_offset = offset;
                for (unsigned j = 0; j < n; j++) {
                    const unsigned i = (offset + j) % n;
                    const lb_sub_worker_t &m = members[i];
                    int a = s.extension.activation && rule[i] != UNSET ? rule[i] : m.activation;
                    // This comparison relies on the order of the state codes: busy, error and
                    // probe are numbered above forced recovery, and the eligible states are not. A
                    // new state has to be placed on the right side of that limit.
                    if (states[i] > QV_LB_STATE_FORCE || a != ACT) {
                        continue;
                    }
                    if (!w || m.distance < w->distance ||
                        (m.distance == w->distance && m.shared->lbvalue < w->shared->lbvalue)) {
                        w = &m;
                        // The offset is stored without reducing it, so the last member leaves n
                        // and not 0. The next scan takes the remainder.
                        want_offset = i + 1;
                    }
                }
                const int want = w ? w->index : -1;
                lb.start_offset = offset;
                ASSERT_EQ(find_best_byvalue(&s, &lb, states.data(), nullptr), want)
                    << n << " members, round " << round << ", offset " << offset;
                ASSERT_EQ(lb.start_offset, want_offset)
                    << n << " members, round " << round << ", offset " << offset;
            }
        }
    }
}

// Busy and error rule a member out for requests without a session, while forced recovery does not.
// B stays disabled throughout, yet the last pick returns it: A's redirect is followed when the
// normal scan finds nobody, and a disabled member can still be reached that way.
TEST_F(LbSelect, IneligibleMembers) {
    build({"A", "B"});
    msh(0)->state = QV_LB_STATE_ERROR;
    member(1)->activation = QV_LB_ACTIVATION_DISABLED;
    EXPECT_EQ(pick(nullptr), "");
    msh(0)->state = QV_LB_STATE_FORCE;
    EXPECT_EQ(pick(nullptr), "A");
    msh(0)->state = QV_LB_STATE_BUSY;
    EXPECT_EQ(pick(nullptr), "");
    // A redirect is the last resort when nothing is eligible.
    strcpy(member(0)->redirect, "B");
    EXPECT_EQ(pick(nullptr), "B");
}

// With one member there is nothing to weigh, and the rules differ slightly: a busy member is still
// chosen, since refusing it would fail the request. A probing, stopped or disabled one is not,
// except that a session still reaches its disabled member.
TEST_F(LbSelect, SingleMemberShortcut) {
    build({"A"});
    msh(0)->state = QV_LB_STATE_BUSY;
    EXPECT_EQ(pick(nullptr), "A");
    msh(0)->state = QV_LB_STATE_PROBE;
    EXPECT_EQ(pick(nullptr), "");
    msh(0)->state = QV_LB_STATE_OK;
    member(0)->activation = QV_LB_ACTIVATION_STOPPED;
    EXPECT_EQ(pick(nullptr), "");
    member(0)->activation = QV_LB_ACTIVATION_DISABLED;
    EXPECT_EQ(pick(nullptr), "");
    EXPECT_EQ(pick("s.A"), "A");
}

// A request's snapshot is taken as selection looks at members: a sticky request reads only
// the member its route names (so its cost does not grow with the balancer), a member the
// request saw fail stays failed for it whatever its shared state says, and failing over
// reads the members it then looks at.
TEST_F(LbSelect, SnapshotIsTakenMemberByMemberAsSelectionLooks) {
    build({"A", "B", "C", "D"});
    Client c;
    qv_ws_service_t s;
    c.fill(&s);
    std::vector<int> st(lb()->member_count + 1);
    // Lists the members whose snapshot entry has not been filled yet, which shows how far
    // selection had to look.
    auto unread = [&] {
        std::string u;
        for (unsigned i = 0; i < lb()->member_count; i++)
            u += st[i] == qv_lb::kStateUnread ? member(static_cast<int>(i))->name : "";
        return u;
    };
    auto sticky = [&](const char *session) {
        std::string sid = session;
        lb_sub_worker_t *m = get_most_suitable_worker(&s, lb(), sid.data(), st.data(), l());
        return std::string(m ? m->name : "");
    };
    msh(3)->state = QV_LB_STATE_BUSY;
    // The snapshot starts out unread. Session X.C reads only C, leaving A, B and D; X.D then adds
    // D, recorded as busy and still chosen because the session belongs to it.
    qv_lb::reset_states(lb(), st.data());
    EXPECT_EQ(sticky("X.C"), "C");
    EXPECT_EQ(unread(), "ABD");
    EXPECT_EQ(sticky("X.D"), "D");
    EXPECT_EQ(st[3], QV_LB_STATE_BUSY);
    EXPECT_EQ(unread(), "AB");

    // Only the request's own snapshot says that C failed; its shared state is still good.
    // Selection must believe the snapshot, or the request would return to the member that just
    // failed it. It then reads A and B as well and takes B, with load 0 against 10.
    st[2] = QV_LB_STATE_ERROR;  // failed earlier in this request
    msh(0)->lbvalue = 10;
    EXPECT_EQ(sticky("X.C"), "B");
    EXPECT_EQ(unread(), "");
    EXPECT_EQ(st[2], QV_LB_STATE_ERROR);

    qv_lb::reset_states(lb(), st.data());  // a new round sees the shared states again
    EXPECT_EQ(sticky("X.C"), "C");
    c.close();
}

TEST_F(LbSelect, RuleOverridesActivation) {
    build({"node1", "node2"});
    // The array has one entry per member, in member order. An unset entry leaves the member's own
    // activation in force.
    int stopped_first[] = {QV_LB_ACTIVATION_STOPPED, QV_LB_ACTIVATION_UNSET};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(pick(nullptr, stopped_first), "node2");
    // A stop set by the rule also binds sessions: the route names node1, but the request goes to
    // node2.
    EXPECT_EQ(pick("x.node1", stopped_first), "node2");
    // Requests of other rules still reach node1.
    std::string seq = pick(nullptr) + pick(nullptr);
    // Two picks are enough here: with equal loads they alternate, so one of them must be node1
    // wherever the rotation stands.
    EXPECT_NE(seq.find("node1"), std::string::npos);
    // An override can activate a member that is disabled in its own settings.
    member(0)->activation = QV_LB_ACTIVATION_DISABLED;
    int active_first[] = {QV_LB_ACTIVATION_ACTIVE, QV_LB_ACTIVATION_STOPPED};
    EXPECT_EQ(pick(nullptr, active_first), "node1");
}

// A rule "lb;stopped=node1" resolved by the URI map against the real balancer keeps the
// requests of that rule off node1 and no others.
qv_worker_t *g_rule_lb = nullptr;
// The map takes a plain function pointer, which cannot capture the fixture, so the balancer is
// passed through the global. The test sets it after building and clears it at the end, so no later
// lookup can reach a destroyed worker.
qv_worker_t *find_rule_lb(const char *name, qv_logger_t *) {
    return strcmp(name, "lb") == 0 ? g_rule_lb : nullptr;
}

TEST_F(LbSelect, UriRuleActivationOverride) {
    build({"node1", "node2"});
    g_rule_lb = w_;
    qv_uri_map_t *map = nullptr;
    ASSERT_TRUE(uri_worker_map_alloc(&map, nullptr, l()));
    // The map sees the balancer only through these three functions. The count and the names are
    // what it needs to turn "stopped=node1" into an array indexed by member.
    uri_worker_map_workers_t access{find_rule_lb, qv_lb_member_count, qv_lb_member_name};
    uri_worker_map_set_workers(map, &access);
    ASSERT_TRUE(uri_worker_map_add(map, "/shop/*", "lb;stopped=node1", QV_SOURCE_WORKERDEF, l()));
    ASSERT_TRUE(uri_worker_map_add(map, "/app/*", "lb", QV_SOURCE_WORKERDEF, l()));
    uri_worker_map_ext(map, l());
    uri_worker_map_switch(map, l());

    // Follows the path of a real request: the map yields the worker name and, where the rule has
    // one, its extension, and the activation array in it is handed on to selection.
    auto route_of = [&](const char *uri) {
        qv_rule_extension_t *ext = nullptr;
        int index = -1;
        const char *wname = map_uri_to_worker_ext(map, uri, nullptr, &ext, &index, l());
        EXPECT_STREQ(wname, "lb");
        return pick(nullptr, ext ? ext->activation : nullptr);
    };
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(route_of("/shop/cart"), "node2") << i;
    std::string other = route_of("/app/x") + route_of("/app/y");
    EXPECT_NE(other.find("node1"), std::string::npos);
    uri_worker_map_free(&map, l());
    g_rule_lb = nullptr;
}

// --- balanced service --------------------------------------------------------------------

class LbService : public LbFixture {};

// Each request adds the member's lbmult to its load, here 6, 3 and 2. Loads are level again after
// one, two and three requests, 6 on each member, so 6000 requests split into about 1000, 2000 and
// 3000; one percent is allowed either way.
TEST_F(LbService, FactorsShareRequestsInProportion) {
    members({"n1", "n2", "n3"});
    set("worker.n2.lbfactor", "2");
    set("worker.n3.lbfactor", "3");
    ASSERT_TRUE(create());
    // The captured log would otherwise keep the lines of thousands of requests.
    log_.get()->level = QV_LOG_ERROR_LEVEL;
    for (int i = 0; i < 6000; i++)
        ASSERT_EQ(get().rc, QV_TRUE) << i;
    std::vector<size_t> c = counts();
    EXPECT_NEAR(static_cast<double>(c[0]), 1000, 10);
    EXPECT_NEAR(static_cast<double>(c[1]), 2000, 20);
    EXPECT_NEAR(static_cast<double>(c[2]), 3000, 30);
}

TEST_F(LbService, EqualMembersAlternateAndCountLoad) {
    members({"n1", "n2"});
    ASSERT_TRUE(create());
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(get().rc, QV_TRUE);
        // After request i the first member has i / 2 + 1 requests and the second (i + 1) / 2: {1,
        // 0}, {1, 1}, {2, 1}, {2, 2}.
        EXPECT_EQ(counts(), (std::vector<size_t>{static_cast<size_t>(i / 2 + 1),
                                                 static_cast<size_t>((i + 1) / 2)}));
    }
    EXPECT_EQ(msh(0)->lbvalue, 2u);
    EXPECT_EQ(msh(1)->lbvalue, 2u);
    EXPECT_EQ(state(0), QV_LB_STATE_OK);
    // Requests run one after another, so the in-flight count returns to 0 and its maximum stays 1.
    EXPECT_EQ(lb()->shared->busy, 0);
    EXPECT_EQ(lb()->shared->max_busy, 1);
}

TEST_F(LbService, StickySessionsByCookieAndPath) {
    members({"node1", "node2", "node3"});
    ASSERT_TRUE(create());
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(get("/app", {{"Cookie", "JSESSIONID=x.node2"}}).rc, QV_TRUE);
        ASSERT_EQ(get("/app;jsessionid=x.node2").rc, QV_TRUE);
    }
    EXPECT_EQ(counts(), (std::vector<size_t>{0, 10, 0}));
    // Disabled members keep their sessions.
    member(1)->activation = QV_LB_ACTIVATION_DISABLED;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(get("/app", {{"Cookie", "JSESSIONID=x.node2"}}).rc, QV_TRUE);
    EXPECT_EQ(counts()[1], 13u);
    // The path parameter wins over the cookie.
    ASSERT_EQ(get("/app;jsessionid=y.node3", {{"Cookie", "JSESSIONID=x.node2"}}).rc, QV_TRUE);
    EXPECT_EQ(counts()[2], 1u);
    // The route travels to the back-end.
    auto reqs = peers_[2]->requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_TRUE(reqs[0].request.route.has_value());
    EXPECT_EQ(*reqs[0].request.route, "node3");
}

// The session route is "a.b", which no member has, so its first part is taken as a domain. How the
// four requests divide between the two members of the domain is left open; node1 must get none.
TEST_F(LbService, UnknownRouteGoesToItsDomain) {
    members({"node1", "node2", "node3"});
    set("worker.node2.domain", "a");
    set("worker.node3.domain", "a");
    ASSERT_TRUE(create());
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(get("/app", {{"Cookie", "JSESSIONID=s.a.b"}}).rc, QV_TRUE);
    std::vector<size_t> c = counts();
    EXPECT_EQ(c[0], 0u);
    EXPECT_EQ(c[1] + c[2], 4u);
    EXPECT_EQ(*peers_[1]->requests()[0].request.route, "a");
}

// node2 points at a port where nobody listens and has no peer, so counts() has two entries, for
// node1 and node3. A single request both finds node2 dead and is served by its redirect, and the
// client notices nothing.
TEST_F(LbService, SessionFailsOverWhenItsMemberIsDown) {
    orx("node1", peer()->port());
    orx("node2", dead_port());
    orx("node3", peer()->port());
    lbset("type", "lb");
    lbset("balance_workers", "node1,node2,node3");
    set("worker.node2.redirect", "node3");
    ASSERT_TRUE(create());
    Result r = get("/app", {{"Cookie", "JSESSIONID=x.node2"}});
    EXPECT_EQ(r.rc, QV_TRUE);
    EXPECT_EQ(state(1), QV_LB_STATE_ERROR);
    EXPECT_EQ(counts(), (std::vector<size_t>{0, 1}));
    // Later requests of the session go straight to the redirect.
    ASSERT_EQ(get("/app", {{"Cookie", "JSESSIONID=x.node2"}}).rc, QV_TRUE);
    EXPECT_EQ(counts(), (std::vector<size_t>{0, 2}));
}

TEST_F(LbService, SessionFailsOverWithinItsDomain) {
    orx("node1", peer()->port());
    orx("node2", dead_port());
    orx("node3", peer()->port());
    lbset("type", "lb");
    lbset("balance_workers", "node1,node2,node3");
    set("worker.node2.domain", "d");
    set("worker.node3.domain", "d");
    ASSERT_TRUE(create());
    // The error is set beforehand, so no connection attempt is involved and the choice of node3
    // comes from selection alone: the same domain wins over the equally idle node1.
    msh(1)->state = QV_LB_STATE_ERROR;
    ASSERT_EQ(get("/app", {{"Cookie", "JSESSIONID=x.node2"}}).rc, QV_TRUE);
    EXPECT_EQ(counts(), (std::vector<size_t>{0, 1}));
}

// Forced stickiness prefers an error to a lost session: the client gets 503 although node1 is up
// and idle. The short retry interval only keeps the waiting between rounds small.
TEST_F(LbService, ForcedStickySessionGets503) {
    orx("node1", peer()->port());
    orx("node2", dead_port());
    lbset("type", "lb");
    lbset("balance_workers", "node1,node2");
    lbset("sticky_session_force", "true");
    lbset("retry_interval", "1");
    ASSERT_TRUE(create());
    Result r = get("/app", {{"Cookie", "JSESSIONID=x.node2"}});
    EXPECT_EQ(r.rc, QV_FALSE);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(counts()[0], 0u);
    EXPECT_TRUE(log_.contains("All skelda instances failed, no more workers left"));
}

TEST_F(LbService, DeadMemberNeverFailsARecoverableRequest) {
    Orx13Peer *live = peer();
    orx("up", live->port());
    orx("down", dead_port());
    lbset("type", "lb");
    lbset("balance_workers", "up,down");
    ASSERT_TRUE(create());
    // The repeating letters make a shifted, cut or doubled piece of the body visible in the
    // comparison, which a body of one letter would hide.
    std::string body(8186, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>('a' + i % 26);
    // Odd rounds send a POST with a body, even rounds a GET. Both kinds must succeed whether the
    // dead member is tried first or is already in error, and the live member must end up with
    // exactly ten requests.
    for (int i = 0; i < 10; i++) {
        Client c;
        if (i % 2) {
            c.method = "POST";
            c.body = body;
        }
        Result r = run(c);
        ASSERT_EQ(r.rc, QV_TRUE) << i;
        EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(live->request_count(), 10u);
    for (auto &rq : live->requests()) {
        if (rq.request.method == "POST") {
            EXPECT_EQ(rq.body(), body);
        }
    }
    EXPECT_EQ(state(1), QV_LB_STATE_ERROR);
    EXPECT_GT(msh(1)->error_time, 0);
    EXPECT_GE(msh(1)->errors, 1u);
    EXPECT_TRUE(log_.contains("service failed, worker down is in error state"));
}

TEST_F(LbService, PostBodyIsResentFromTheRecoveryBuffer) {
    // The first back-end takes the request and its body, then drops the connection.
    // A POST that reached a back-end is sent again only when the member allows it, as
    // flaky does.
    auto [flaky, good] = flaky_and_good();
    ASSERT_TRUE(create());
    // Every seventh byte is replaced by a value from 0 to 127, starting with a zero byte at the
    // front, so a copy that treats the body as a C string would be caught.
    std::string body(8186, 'x');
    for (size_t i = 0; i < body.size(); i += 7)
        body[i] = static_cast<char>(i & 0x7f);
    Client c;
    c.method = "POST";
    c.body = body;
    Result r = run(c);
    ASSERT_EQ(r.rc, QV_TRUE);
    // The member may try flaky more than once before the balancer moves on, so only the lower
    // limit is fixed here, while the good one must see a single request.
    ASSERT_GE(flaky->request_count(), 1u);
    EXPECT_EQ(flaky->requests()[0].body(), body);
    ASSERT_EQ(good->request_count(), 1u);
    EXPECT_EQ(good->requests()[0].body(), body);
    EXPECT_EQ(c.body_pos, body.size());  // the client's body was read once
}

TEST_F(LbService, ErrorRecoveryProbeAndBack) {
    ManualClock::install(1000000);
    members({"a", "b"});
    Orx13Peer *a = peers_[0].get();
    a->set_default_reply({Action::close()});
    lbset("recover_time", "2");
    set("worker.maintain", "1");
    ASSERT_TRUE(create());
    // The first member closes the connection, yet the request succeeds because the second serves
    // it. The clock is set by hand, so the error time is known exactly.
    ASSERT_EQ(get().rc, QV_TRUE);
    ASSERT_EQ(state(0), QV_LB_STATE_ERROR);
    EXPECT_EQ(msh(0)->error_time, 1000000);

    // Not yet due: stays in error.
    maintain_workers(w_, 1000002, l());
    EXPECT_EQ(state(0), QV_LB_STATE_ERROR);
    EXPECT_TRUE(log_.contains("worker a will recover in 0 seconds"));
    // The back-end is back; the next run marks the member for recovery.
    a->set_default_reply(tarnel::peer::simple_reply(200));
    maintain_workers(w_, 1000064, l());
    EXPECT_EQ(state(0), QV_LB_STATE_RECOVER);
    EXPECT_TRUE(log_.contains("worker a is marked for recovery"));
    // It keeps waiting for a request rather than falling back into error.
    maintain_workers(w_, 1000128, l());
    EXPECT_EQ(state(0), QV_LB_STATE_RECOVER);

    // While the probing request runs the member is in ERR/PRB.
    std::atomic<int> seen{-1};
    // The reply is made while the balancer waits for it, which is the only moment the probing
    // state can be seen. It is read on the back-end's side, hence the atomic.
    a->add_reply({Action::dynamic_reply([&](const tarnel::peer::ReceivedRequest &) {
        seen = state(0);
        return tarnel::peer::simple_reply(200);
    })});
    msh(0)->lbvalue = 0;  // make it the choice
    msh(1)->lbvalue = 100;
    ASSERT_EQ(get().rc, QV_TRUE);
    EXPECT_EQ(seen.load(), QV_LB_STATE_PROBE);
    EXPECT_EQ(state(0), QV_LB_STATE_OK);
    EXPECT_EQ(msh(0)->error_time, 0);
    size_t before = a->request_count();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(get().rc, QV_TRUE);
    // A recovered member must take part in balancing again, not just show a good state.
    EXPECT_GT(a->request_count(), before);
}

TEST_F(LbService, AllMembersDownForcesRecoveryOnce) {
    orx("d1", dead_port());
    orx("d2", dead_port());
    lbset("type", "lb");
    lbset("balance_workers", "d1,d2");
    lbset("retry_interval", "1");
    ASSERT_TRUE(create());
    // Both members start in error, so the first selection finds nobody and both are marked for
    // forced recovery. Both fail again, and the recovery must not be forced a second time within
    // the request, or it would go on without end. It finishes with 503 and both back in error.
    msh(0)->state = QV_LB_STATE_ERROR;
    msh(1)->state = QV_LB_STATE_ERROR;
    Result r = get();
    EXPECT_EQ(r.rc, QV_FALSE);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(log_.count("Forcing recovery once for 2 workers"), 1);
    EXPECT_EQ(log_.count("worker d1 is marked for forced recovery"), 1);
    EXPECT_TRUE(log_.contains("All skelda instances failed, no more workers left (attempt="));
    EXPECT_EQ(state(0), QV_LB_STATE_ERROR);
    EXPECT_EQ(state(1), QV_LB_STATE_ERROR);
}

TEST_F(LbService, LocalErrorsRetryAfterTheInterval) {
    // Both back-ends fail the first round while other requests are in flight, so the
    // errors stay local; the second round finds them healthy.
    Orx13Peer *a = peer();
    Orx13Peer *b = peer();
    a->add_reply({Action::close()});
    b->add_reply({Action::close()});
    orx("a", a->port());
    orx("b", b->port());
    set("worker.a.retries", "1");
    set("worker.b.retries", "1");
    lbset("type", "lb");
    lbset("balance_workers", "a,b");
    lbset("retry_interval", "5");
    ASSERT_TRUE(create());
    // The raised counters pretend that other requests are running on both members. A failure is
    // then taken as local to this request, and the shared states do not turn to error, so the next
    // round may try both again.
    msh(0)->busy = 5;
    msh(1)->busy = 5;
    Result r = get();
    EXPECT_EQ(r.rc, QV_TRUE);
    EXPECT_TRUE(log_.contains("retry 1, sleeping for 5 ms before retrying"));
    EXPECT_TRUE(log_.contains("is in local error state"));
    EXPECT_EQ(state(0), QV_LB_STATE_OK);
    EXPECT_EQ(state(1), QV_LB_STATE_OK);
    // Only the sum is checked: serving the request clears one member's error time, the other keeps
    // the mark of its local error, and which is which does not matter.
    EXPECT_GT(msh(0)->error_time + msh(1)->error_time, 0);
}

TEST_F(LbService, MemberWithoutFreeEndpointIsBusy) {
    members({"a", "b"});
    set("worker.a.connection_pool_size", "1");
    set("worker.a.connection_acquire_timeout", "0");
    ASSERT_TRUE(create());
    // The first request holds a's only endpoint until the second one has been served.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    peers_[0]->add_reply({Action::dynamic_reply([&](const tarnel::peer::ReceivedRequest &) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return release; });
        return tarnel::peer::simple_reply(200);
    })});
    std::thread first([&] { EXPECT_EQ(get().rc, QV_TRUE); });
    // The second request must not start before the first has reached the back-end, since only then
    // is the single endpoint surely taken.
    ASSERT_TRUE(peers_[0]->wait_for_requests(1));
    qv_shm_store(msh(0)->lbvalue, 0);
    qv_shm_store(msh(1)->lbvalue, 1000);  // a would be the choice by load
    EXPECT_EQ(get().rc, QV_TRUE);
    // The member has a request in flight and no endpoint left, so it is marked busy and the
    // request moves on to b in spite of b's higher load.
    EXPECT_EQ(state(0), QV_LB_STATE_BUSY);
    EXPECT_EQ(peers_[1]->request_count(), 1u);
    EXPECT_TRUE(log_.contains("could not get free endpoint for worker a (0 retries)"));
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    // Finishing the request that held the endpoint is what takes the member out of the busy state;
    // no maintenance run is needed.
    EXPECT_EQ(state(0), QV_LB_STATE_OK);
}

TEST_F(LbService, ReplyTimeoutsUpToTheTolerance) {
    struct Case {
        int tolerated;
        int state_after;
    };
    // One timeout happens in both cases and is counted in both. With a tolerance of 0 it exceeds
    // the limit and puts the member in error; with 1 it does not. The request itself fails over to
    // the fast member either way.
    const Case cases[] = {{0, QV_LB_STATE_ERROR}, {1, QV_LB_STATE_OK}};
    for (const Case &c : cases) {
        // Peers are cleared along with the balancer so that peers_[0] is the slow member of this
        // case and not one left from the last.
        TearDown();
        peers_.clear();
        SetUp();
        members({"slow", "fast"});
        set("worker.slow.reply_timeout", "50");
        set("worker.slow.retries", "1");
        lbset("max_reply_timeouts", std::to_string(c.tolerated));
        ASSERT_TRUE(create());
        peers_[0]->set_default_reply({Action::hold()});
        Result r = get();
        EXPECT_EQ(r.rc, QV_TRUE) << c.tolerated;
        EXPECT_EQ(peers_[1]->request_count(), 1u);
        EXPECT_EQ(osh(0)->reply_timeouts, 1u);
        EXPECT_EQ(state(0), c.state_after) << c.tolerated;
        EXPECT_EQ(msh(0)->errors, c.state_after == QV_LB_STATE_ERROR ? 1u : 0u);
    }
}

// The client's fault must not be charged to a member: no second member is tried, neither goes into
// error, and the caller receives the client error code.
TEST_F(LbService, ClientAbortStopsAtOnce) {
    members({"a", "b"});
    ASSERT_TRUE(create());
    Client c;
    c.method = "POST";
    c.body = "payload";
    c.fail_read = true;
    Result r = run(c);
    EXPECT_EQ(r.rc, QV_ERR_CLIENT);
    EXPECT_TRUE(peers_[0]->wait_for_requests(1, 2000));
    EXPECT_EQ(peers_[1]->request_count(), 0u);
    EXPECT_EQ(state(0) == QV_LB_STATE_ERROR || state(1) == QV_LB_STATE_ERROR, false);
    EXPECT_TRUE(log_.contains("Client failed in the middle of request"));
}

// A reply with a listed status counts as a failure of the member even though it arrived in full.
// The request is repeated on b, so both see one request and the client gets b's answer.
TEST_F(LbService, FatalStatusPutsMemberInError) {
    members({"a", "b"});
    set("worker.a.fail_on_status", "500");
    set("worker.a.retries", "1");  // one attempt on the member itself
    ASSERT_TRUE(create());
    peers_[0]->set_default_reply(tarnel::peer::simple_reply(500));
    Result r = get();
    EXPECT_EQ(r.rc, QV_TRUE);
    EXPECT_EQ(state(0), QV_LB_STATE_ERROR);
    EXPECT_EQ(msh(0)->errors, 1u);
    EXPECT_EQ(counts(), (std::vector<size_t>{1, 1}));
}

// The first set describes the member tried first, the last set the one that served. A set has nine
// items in a fixed order, among them the name at 0, the load at 1, the access count at 2, the
// activation at 7 and the state at 8. The load of 1 is one request at multiplicity 1.
TEST_F(LbService, LogItemsOfFirstAndLastMember) {
    orx("up", peer()->port());
    orx("down", dead_port());
    lbset("type", "lb");
    lbset("balance_workers", "down,up");
    ASSERT_TRUE(create());
    Client c;
    ASSERT_EQ(run(c).rc, QV_TRUE);
    ASSERT_EQ(c.log_items.size(), 2u);
    ASSERT_EQ(c.log_items[0].size(), 9u);
    EXPECT_EQ(c.log_items[0][0], (std::pair<std::string, std::string>{"QV_LB_FIRST_NAME", "down"}));
    EXPECT_EQ(c.log_items[0][8].first, "QV_LB_FIRST_STATE");
    EXPECT_EQ(c.log_items[0][8].second, "ERR");
    EXPECT_EQ(c.log_items[1][0], (std::pair<std::string, std::string>{"QV_LB_LAST_NAME", "up"}));
    EXPECT_EQ(c.log_items[1][1], (std::pair<std::string, std::string>{"QV_LB_LAST_VALUE", "1"}));
    EXPECT_EQ(c.log_items[1][2].second, "1");  // accessed
    EXPECT_EQ(c.log_items[1][7].second, "ACT");
    EXPECT_EQ(c.log_items[1][8].second, "OK");
}

// One member both first and last: both sets, under their own names, with the same values.
TEST_F(LbService, LogItemsOfAMemberThatIsFirstAndLast) {
    orx("up", peer()->port());
    lbset("type", "lb");
    lbset("balance_workers", "up");
    ASSERT_TRUE(create());
    for (int round = 1; round <= 2; round++) {
        Client c;
        ASSERT_EQ(run(c).rc, QV_TRUE);
        ASSERT_EQ(c.log_items.size(), 2u);
        ASSERT_EQ(c.log_items[0].size(), 9u);
        ASSERT_EQ(c.log_items[1].size(), 9u);
        EXPECT_EQ(c.log_items[0][0].first, "QV_LB_FIRST_NAME");
        EXPECT_EQ(c.log_items[1][0].first, "QV_LB_LAST_NAME");
        EXPECT_EQ(c.log_items[1][2].first, "QV_LB_LAST_ACCESSED");
        // The access count rises from 1 to 2 with the second request, which shows that the values
        // are taken anew for each request.
        EXPECT_EQ(c.log_items[1][2].second, std::to_string(round));
        for (size_t i = 0; i < 9; i++) {
            EXPECT_EQ(c.log_items[0][i].second, c.log_items[1][i].second) << i;
        }
    }
}

TEST_F(LbService, ServingMemberItsTimeAndTheAttemptsAreKept) {
    Orx13Peer *up = peer();
    orx("up", up->port());
    orx("down", dead_port());
    lbset("type", "lb");
    lbset("balance_workers", "down,up");
    ASSERT_TRUE(create());
    // Adds up the buckets of a member's time histogram, which gives the number of requests timed
    // on it, however long they took.
    auto count = [this](int i) {
        unsigned n = 0;
        for (unsigned b : msh(i)->backend_time_buckets)
            n += b;
        return n;
    };
    // The request is driven by hand instead of through run(), because the fields to check are on
    // the service structure. They are read after the endpoint has been given back, so they must
    // not depend on it.
    for (unsigned want_attempts : {2u, 1u}) {  // down fails over first, then is in error
        Client c;
        qv_ws_service_t s;
        c.fill(&s);
        qv_endpoint_t *e = nullptr;
        ASSERT_TRUE(w_->get_endpoint(w_, &e, l()));
        int status = 500;
        EXPECT_EQ(e->service(e, &s, l(), &status), QV_TRUE);
        e->done(&e, l());
        EXPECT_EQ(s.attempts, want_attempts);
        EXPECT_STREQ(s.served_by, "up");
        EXPECT_STREQ(s.backend_host, "127.0.0.1");
        EXPECT_EQ(s.backend_port, up->port());
        // The time of the request that answered, as the histogram counted it.
        if (want_attempts == 2u) {
            // The sum equals this request's time only while it is the member's first; after the
            // second request it holds both, so the check is limited to the first round.
            EXPECT_EQ(qv_shm_load(msh(1)->backend_time_sum_us), s.backend_usec);
        }
        c.close();
    }
    EXPECT_EQ(count(1), 2u);
    EXPECT_EQ(count(0), 0u) << "a refused connect is no back-end time";
}

// An orx12 member has no back-end operations in the worker contract: the balancer serves
// through it, reports no back-end address for it and maintains it like the others.
TEST_F(LbService, MemberWithoutBackendOperationsIsServedAndMaintained) {
    ManualClock::install(1000000);
    tarnel::peer::Orx12Peer legacy;
    ASSERT_GT(legacy.port(), 0);
    orx("a", peer()->port());
    set("worker.legacy.type", "orx12");
    set("worker.legacy.host", "127.0.0.1");
    set("worker.legacy.port", std::to_string(legacy.port()));
    lbset("type", "lb");
    lbset("balance_workers", "a,legacy");
    set("worker.maintain", "1");
    ASSERT_TRUE(create());
    ASSERT_NE(member(0)->worker->backend, nullptr);
    ASSERT_EQ(member(1)->worker->backend, nullptr);
    // Two rounds show that the idle state set by maintenance does not keep the member from being
    // chosen again. The loads are set anew each time because the served request and the decay
    // change them.
    for (int round = 0; round < 2; round++) {
        msh(0)->lbvalue = 100;  // make legacy the choice
        msh(1)->lbvalue = 0;
        Client c;
        qv_ws_service_t s;
        c.fill(&s);
        qv_endpoint_t *e = nullptr;
        ASSERT_TRUE(w_->get_endpoint(w_, &e, l()));
        int status = 500;
        EXPECT_EQ(e->service(e, &s, l(), &status), QV_TRUE) << round;
        e->done(&e, l());
        c.close();
        EXPECT_EQ(status, 200);
        EXPECT_STREQ(s.served_by, "legacy");
        EXPECT_EQ(s.backend_host, nullptr);
        EXPECT_EQ(state(1), QV_LB_STATE_OK);
        // Without shared counters of its own worker it reads as idle, never as failed.
        maintain_workers(w_, 1000000 + 64 * (round + 1), l());
        EXPECT_EQ(state(1), QV_LB_STATE_IDLE);
    }
    EXPECT_TRUE(legacy.wait_for_requests(2));
}

// --- load methods and maintenance -------------------------------------------------------

TEST_F(LbService, BusynessCountsRequestsInProgress) {
    members({"a"});
    lbset("method", "B");
    ASSERT_TRUE(create());
    std::atomic<uint64_t> during{0};
    peers_[0]->add_reply({Action::dynamic_reply([&](const tarnel::peer::ReceivedRequest &) {
        during = qv_shm_load(msh(0)->lbvalue);
        return tarnel::peer::simple_reply(200);
    })});
    ASSERT_EQ(get().rc, QV_TRUE);
    EXPECT_EQ(during.load(), 1u);
    EXPECT_EQ(msh(0)->lbvalue, 0u);
    // Reset in the middle of a request: no wrap below zero.
    peers_[0]->add_reply({Action::dynamic_reply([&](const tarnel::peer::ReceivedRequest &) {
        // The load is zeroed while the request still runs, as a reset from outside would do. Its
        // end then has to take 1 from 0; in an unsigned value that would wrap to a huge load and
        // shut the member out, so it is corrected to 0 and logged.
        qv_shm_store(msh(0)->lbvalue, 0);
        return tarnel::peer::simple_reply(200);
    })});
    ASSERT_EQ(get().rc, QV_TRUE);
    EXPECT_EQ(msh(0)->lbvalue, 0u);
    EXPECT_TRUE(log_.contains("worker a has load value to low (0 < 1) - correcting to 0"));
}

TEST_F(LbService, TrafficAndSessionsMethods) {
    members({"a", "b"});
    set("worker.b.lbfactor", "2");
    lbset("method", "Traffic");
    ASSERT_TRUE(create());
    // The reply carries 100 bytes and the request 50. Factors 1 and 2 give a the multiplicity 2,
    // so its load is at least 300 and even. Headers may add to it, hence the lower limit.
    peers_[0]->set_default_reply(tarnel::peer::simple_reply(200, std::string(100, 'z')));
    Client c;
    c.method = "POST";
    c.body = std::string(50, 'q');
    ASSERT_EQ(run(c).rc, QV_TRUE);
    ASSERT_EQ(counts()[0], 1u);
    // (bytes read + written) × lbmult, lbmult of a being 2.
    uint64_t v = msh(0)->lbvalue;
    EXPECT_GE(v, 2u * 150u);
    EXPECT_EQ(v % 2, 0u);

    // With this method only requests without a session add load. The one carrying a session leaves
    // the sum as it was; the next goes to b, whose load is far lower than a's, and adds b's
    // multiplicity of 1.
    lb()->method = QV_LB_METHOD_SESSIONS;
    uint64_t before0 = msh(0)->lbvalue, before1 = msh(1)->lbvalue;
    ASSERT_EQ(get("/x", {{"Cookie", "JSESSIONID=s.b"}}).rc, QV_TRUE);
    EXPECT_EQ(msh(0)->lbvalue + msh(1)->lbvalue, before0 + before1);
    ASSERT_EQ(get("/x").rc, QV_TRUE);
    EXPECT_EQ(msh(0)->lbvalue + msh(1)->lbvalue, before0 + before1 + 1);  // b has lbmult 1
}

class LbMaintain : public LbFixture {
  protected:
    // The clock is fixed before a test creates its balancer, so times recorded during creation are
    // already on the manual clock.
    void SetUp() override {
        LbFixture::SetUp();
        ManualClock::install(1000000);
        members({"a", "b"});
    }
};

TEST_F(LbMaintain, DecayFollowsElapsedIntervals) {
    ASSERT_TRUE(create());
    struct Case {
        int after;          // seconds since the last run
        uint64_t expect_a;  // starting from 1000
    };
    // Load is halved once per elapsed interval: 30 seconds give no halving, 59 give one and 130
    // give two. That 59 already counts means a run arriving a second early does not lose its
    // decay.
    const Case cases[] = {{30, 1000}, {59, 500}, {130, 250}};
    for (const Case &c : cases) {
        qv_shm_store(msh(0)->lbvalue, uint64_t{1000});
        msh(1)->lbvalue = 10;
        // The time of the last run is put back for each case; otherwise the elapsed time would be
        // measured from the case before.
        lb()->shared->last_maintained = 1000000;
        maintain_workers(w_, 1000000 + c.after, l());
        EXPECT_EQ(msh(0)->lbvalue, c.expect_a) << c.after;
    }
    EXPECT_TRUE(log_.contains("decay with 2^1"));
    EXPECT_TRUE(log_.contains("decay with 2^2"));
}

// Decay runs before recovery: a falls from 1000 to 500, and b then takes 500, not 1000. Starting
// from its own small load, the returning member would be flooded with requests until it caught up.
// Its timeout count is cleared completely, where decay alone would leave 4.
TEST_F(LbMaintain, RecoveredMemberTakesTheLargestLoad) {
    lbset("recover_time", "60");
    ASSERT_TRUE(create());
    msh(0)->lbvalue = 1000;
    msh(1)->lbvalue = 10;
    msh(1)->state = QV_LB_STATE_ERROR;
    msh(1)->error_time = 1000000 - 1;
    osh(1)->reply_timeouts = 8;
    maintain_workers(w_, 1000060, l());
    EXPECT_EQ(msh(0)->lbvalue, 500u);
    EXPECT_EQ(state(1), QV_LB_STATE_RECOVER);
    EXPECT_EQ(msh(1)->lbvalue, 500u);
    EXPECT_EQ(osh(1)->reply_timeouts, 0u);
}

// The recovery time has to be exceeded, not just reached: 60 seconds in error leave a where it is,
// 61 let b recover. The result of 1 fits the one member that is out of error afterwards.
TEST_F(LbMaintain, RecoverAfterButNotAtRecoverTime) {
    lbset("recover_time", "60");
    ASSERT_TRUE(create());
    msh(0)->state = QV_LB_STATE_ERROR;
    msh(0)->error_time = 1000000 - 60;
    msh(1)->state = QV_LB_STATE_ERROR;
    msh(1)->error_time = 1000000 - 61;
    ASSERT_EQ(recover_workers(lb(), 0, 1000000, l()), 1);
    EXPECT_EQ(state(0), QV_LB_STATE_ERROR);
    EXPECT_EQ(state(1), QV_LB_STATE_RECOVER);
    EXPECT_TRUE(log_.contains("worker a will recover in 0 seconds"));
}

// Escalation, unlike recovery, happens as soon as its limit is reached: an error exactly 30
// seconds old turns a healthy-looking member to error. The other has not been used since its last
// snapshot, so it becomes idle.
TEST_F(LbMaintain, EscalationAndIdleMarking) {
    ASSERT_TRUE(create());
    EXPECT_EQ(lb()->error_escalation_time, 30);
    msh(0)->state = QV_LB_STATE_OK;
    msh(0)->error_time = 1000000 - 30;
    msh(1)->state = QV_LB_STATE_OK;
    msh(1)->elected_snapshot = osh(1)->used;
    EXPECT_EQ(recover_workers(lb(), 0, 1000000, l()), 1);
    EXPECT_EQ(state(0), QV_LB_STATE_ERROR);
    EXPECT_EQ(state(1), QV_LB_STATE_IDLE);
    EXPECT_TRUE(log_.contains("worker a escalating local error to global error"));
}

TEST_F(LbMaintain, DecayAndResetByMethod) {
    ASSERT_TRUE(create());
    struct Case {
        int method;
        uint64_t after_decay;  // from 7, one halving due
        uint64_t after_reset;
    };
    // Halving 7 gives 3 in whole numbers. With Busyness the load stands for requests still
    // running, and each will take its share off when it ends, so neither decay nor reset may touch
    // it. Timeout counts are halved with every method here.
    const Case cases[] = {
        {QV_LB_METHOD_REQUESTS, 3, 0},
        {QV_LB_METHOD_TRAFFIC, 3, 0},
        {QV_LB_METHOD_SESSIONS, 3, 0},
        {QV_LB_METHOD_BUSYNESS, 7, 7},
    };
    for (const Case &c : cases) {
        lb()->method = c.method;
        lb()->shared->last_maintained = 1000000;
        msh(0)->lbvalue = 7;
        osh(0)->reply_timeouts = 4;
        // A member coming back from error takes the largest load, except for Busyness.
        msh(1)->state = QV_LB_STATE_ERROR;
        msh(1)->lbvalue = 2;
        msh(1)->error_time = 1;
        maintain_workers(w_, 1000060, l());
        EXPECT_EQ(msh(0)->lbvalue, c.after_decay) << c.method;
        EXPECT_EQ(osh(0)->reply_timeouts, 2u) << c.method;
        EXPECT_EQ(state(1), QV_LB_STATE_RECOVER);
        // The returning member takes the largest load after decay, 3, except with Busyness, where
        // it keeps its own 2 because the value still has to match its running requests.
        EXPECT_EQ(msh(1)->lbvalue, c.method == QV_LB_METHOD_BUSYNESS ? 2u : 3u) << c.method;
        reset_lb_values(lb(), l());
        EXPECT_EQ(msh(0)->lbvalue, c.after_reset) << c.method;
    }
}

// Ordinary recovery is far off, with 600 seconds to wait and 60 elapsed. Since no member is left
// to serve, maintenance marks them all for forced recovery instead of letting requests fail until
// then.
TEST_F(LbMaintain, RunWithEveryMemberInErrorForcesRecovery) {
    lbset("recover_time", "600");
    ASSERT_TRUE(create());
    msh(0)->state = QV_LB_STATE_ERROR;
    msh(0)->error_time = 1000000;
    msh(1)->state = QV_LB_STATE_ERROR;
    msh(1)->error_time = 1000000;
    maintain_workers(w_, 1000060, l());
    EXPECT_EQ(state(0), QV_LB_STATE_FORCE);
    EXPECT_EQ(state(1), QV_LB_STATE_FORCE);
}

// A process that serves no requests still learns of changed settings, because maintenance pulls
// them too. The single sync line shows that one run does not pull twice.
TEST_F(LbMaintain, StalePullHappensInRecovery) {
    ASSERT_TRUE(create());
    lb()->shared->recover_time = 5;
    lb()->shared->h.sequence++;
    maintain_workers(w_, 1000060, l());
    EXPECT_EQ(lb()->recover_time, 5);
    EXPECT_EQ(log_.count("syncing mem for lb 'lb' from shm"), 1);
}

// --- threads -----------------------------------------------------------------------------

TEST_F(LbService, ConcurrentRequestsKeepCountersConsistent) {
    members({"a", "b"});
    lbset("lock", "Pessimistic");
    ASSERT_TRUE(create());
    log_.get()->level = QV_LOG_ERROR_LEVEL;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                if (get().rc != QV_TRUE)
                    failures++;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(msh(0)->lbvalue + msh(1)->lbvalue, 200u);
    EXPECT_EQ(lb()->shared->busy, 0);
    EXPECT_EQ(msh(0)->busy + msh(1)->busy, 0);
}

}  // namespace
