// The load balancer through nshost over three demo back-ends: shares by factor, sticky
// sessions and their failover, failover under load with resent request bodies, recovery of a
// restarted back-end, forced recovery when every member is down, and the access log items.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/lb_shm.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// Member settings every member shares: a connection per server thread, quick retries.
// recovery_options 32: the POSTs of the load are sent again when a back-end dies under them.
const char *const kMemberKeys = "connection_pool_size=16\nretry_interval=10\nrecovery_options=32\n";

class LbE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        for (const char *route : {"node1", "node2", "node3"}) {
            auto *b = new DemoBackend;
            ASSERT_TRUE(b->start(*dir_, route)) << route;
            backends_[route] = b;
        }
        refused_[0] = new RefusedPort;
        refused_[1] = new RefusedPort;
        ASSERT_GT(refused_[0]->port(), 0);
        ASSERT_GT(refused_[1]->port(), 0);

        ns_ = new Nshost(*dir_);
        configure(*ns_, 1);
        ASSERT_GT(ns_->start(), 0) << ns_->err();
    }

    // Every balancer of the suite; maintenance (load decay, recovery) every
    // `maintain_seconds`, none at 0.
    static void configure(Nshost &ns, int maintain_seconds) {
        // Each balancer has members of its own, named <prefix><n>, on back-end node<n>.
        std::string workers =
            "worker.list=weighted,equal,sticky,domain,force,fo,dead\n"
            "worker.maintain=" +
            std::to_string(maintain_seconds) + "\n";
        auto members = [&](const std::string &lb, const std::string &prefix,
                           const std::vector<std::string> &extra) {
            std::string list;
            for (size_t i = 0; i < extra.size(); i++) {
                std::string node = "node" + std::to_string(i + 1);
                std::string name = prefix + std::to_string(i + 1);
                workers +=
                    orx13_worker(name, backends_[node]->orx_port(),
                                 std::string(kMemberKeys) + "route=" + node + "\n" + extra[i]);
                list += (list.empty() ? "" : ",") + name;
            }
            workers += "worker." + lb + ".type=lb\nworker." + lb + ".balance_workers=" + list +
                       "\nworker." + lb + ".retry_interval=10\nworker." + lb + ".recover_time=1\n";
        };
        members("weighted", "w", {"lbfactor=1\n", "lbfactor=2\n", "lbfactor=3\n"});
        workers += "worker.weighted.sticky_session=false\n";
        members("equal", "e", {"", ""});
        members("sticky", "s", {"domain=dom\n", "activation=D\nredirect=node3\n", "domain=dom\n"});
        members("domain", "d", {"domain=grp\n", "domain=grp\n", ""});
        members("force", "f", {"", "", ""});
        workers += "worker.force.sticky_session_force=true\n";
        members("fo", "o", {"", "", ""});
        workers += orx13_worker("x1", refused_[0]->port(), kMemberKeys);
        workers += orx13_worker("x2", refused_[1]->port(), kMemberKeys);
        workers +=
            "worker.dead.type=lb\nworker.dead.balance_workers=x1,x2\n"
            "worker.dead.retry_interval=10\n";

        std::string services;
        for (const char *lb : {"weighted", "sticky", "domain", "force", "fo", "dead"})
            services += std::string("Service fn=\"qv_service\" path=\"*;to=") + lb +
                        "\" worker=\"" + lb + "\"\n";
        services += "Service fn=\"qv_service\" worker=\"equal\"\n";
        ns.configure(workers, services);
    }

    static void TearDownTestSuite() {
        if (ns_) {
            ns_->stop();
            expect_no_sanitizer_report(ns_->err());
        }
        delete ns_;
        ns_ = nullptr;
        for (auto &[route, b] : backends_)
            delete b;
        backends_.clear();
        delete refused_[0];
        delete refused_[1];
        delete dir_;
    }

    void SetUp() override {
        ASSERT_NE(ns_, nullptr);
        ASSERT_GT(ns_->port(), 0);
    }

    static std::string url(const std::string &target) { return ns_->url(target); }

    // The back-end that answered `target`, with `cookie` if given; "" when it failed.
    static std::string served_by(Http &client, const std::string &target,
                                 const std::string &cookie = "", long *status = nullptr) {
        return served_by(*ns_, client, target, cookie, status);
    }
    static std::string served_by(const Nshost &ns, Http &client, const std::string &target,
                                 const std::string &cookie = "", long *status = nullptr) {
        Request rq;
        rq.url = ns.url(target);
        if (!cookie.empty())
            rq.headers = {"Cookie: " + cookie};
        Reply r = client.run(rq);
        if (status)
            *status = r.status;
        return r.code == CURLE_OK && r.status == 200 ? backend_of(r.body) : "";
    }

    // Stops a back-end at once, as a crash does; its member's connections break.
    static void kill_backend(const std::string &route) {
        ASSERT_TRUE(backends_[route]->stop(SIGKILL));
    }
    // Starts the back-end again on the port its members use.
    static void restart_backend(const std::string &route) {
        DemoBackend *b = backends_[route];
        int port = b->orx_port();
        ASSERT_TRUE(b->start(*dir_, route, port)) << route;
        ASSERT_EQ(b->orx_port(), port);
    }

    static std::string log_tail() {
        std::string log = ns_->log();
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    static TempDir *dir_;
    static std::map<std::string, DemoBackend *> backends_;
    static RefusedPort *refused_[2];
    static Nshost *ns_;
};

TempDir *LbE2E::dir_ = nullptr;
std::map<std::string, DemoBackend *> LbE2E::backends_;
RefusedPort *LbE2E::refused_[2] = {nullptr, nullptr};
Nshost *LbE2E::ns_ = nullptr;

// Method Request: each member's share follows its factor; equal members take turns.
// Each maintenance decay rounds the loads down and so forgets which member was a pick ahead
// (about a third of a pick to the heaviest factor per decay): shares this exact need a stack
// without maintenance, however long the requests take.
TEST_F(LbE2E, RequestsFollowTheFactorsAndEqualMembersAlternate) {
    TempDir dir;
    Nshost ns(dir);
    configure(ns, 0);
    ASSERT_GT(ns.start(), 0) << ns.err();
    constexpr int kThreads = 4, kEach = 1500;
    std::mutex mu;
    std::map<std::string, int> count;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            Http client;
            std::map<std::string, int> mine;
            for (int i = 0; i < kEach; i++)
                mine[served_by(ns, client, "/echo;to=weighted")]++;
            std::lock_guard<std::mutex> g(mu);
            for (auto &[k, v] : mine)
                count[k] += v;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(count.count(""), 0u) << count[""] << " requests failed";
    EXPECT_NEAR(count["node1"], 1000, 10);
    EXPECT_NEAR(count["node2"], 2000, 20);
    EXPECT_NEAR(count["node3"], 3000, 30);

    Http client;
    std::string prev = served_by(ns, client, "/echo");
    for (int i = 0; i < 30; i++) {
        std::string next = served_by(ns, client, "/echo");
        ASSERT_TRUE(next == "node1" || next == "node2") << i << " " << next;
        EXPECT_NE(next, prev) << "request " << i;
        prev = next;
    }
    ns.stop();
    expect_no_sanitizer_report(ns.err());
}

// A session's route picks its member whatever the load, also a disabled one; the path
// parameter wins over the cookie; an unknown route falls back to its domain.
TEST_F(LbE2E, SessionsStickToTheirMember) {
    Http client;
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(served_by(client, "/echo;to=sticky", "JSESSIONID=x.node2"), "node2") << i;
        EXPECT_EQ(served_by(client, "/echo;jsessionid=x.node2;to=sticky"), "node2") << i;
        EXPECT_EQ(served_by(client, "/echo;jsessionid=x.node1;to=sticky", "JSESSIONID=x.node2"),
                  "node1")
            << i;
        EXPECT_EQ(served_by(client, "/echo;jsessionid=y.node2;to=sticky", "JSESSIONID=x.node3"),
                  "node2")
            << i;
        // Disabled: no new requests.
        std::string free = served_by(client, "/echo;to=sticky");
        EXPECT_TRUE(free == "node1" || free == "node3") << i << " " << free;
        std::string dom = served_by(client, "/echo;to=sticky", "JSESSIONID=x.dom.gone");
        EXPECT_TRUE(dom == "node1" || dom == "node3") << i << " " << dom;
    }
    // The back-end received the path parameter as the client sent it.
    Reply r = client.get(url("/echo;jsessionid=x.node2;to=sticky"));
    EXPECT_NE(r.body.find("uri: /echo;jsessionid=x.node2;to=sticky\n"), std::string::npos)
        << r.body;
}

// With the session's back-end down, the session moves to the member named by the redirect or
// to one of its domain; with forced stickiness it fails. Restarted, the member takes its
// sessions back.
TEST_F(LbE2E, SessionsOfADownMemberFailOver) {
    kill_backend("node2");
    Http client;
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(served_by(client, "/echo;to=sticky", "JSESSIONID=x.node2"), "node3") << i;
        EXPECT_EQ(served_by(client, "/echo;jsessionid=x.node2;to=domain"), "node1") << i;
        long status = 0;
        EXPECT_EQ(served_by(client, "/echo;to=force", "JSESSIONID=x.node2", &status), "") << i;
        EXPECT_EQ(status, 503) << i;
    }
    EXPECT_EQ(member_state(*ns_, "s2"), kError);
    // Other sessions of the forced balancer still work.
    EXPECT_EQ(served_by(client, "/echo;to=force", "JSESSIONID=x.node3"), "node3");

    restart_backend("node2");
    for (const char *lb : {"sticky", "domain", "force"}) {
        EXPECT_TRUE(eventually(
            [&] {
                return served_by(client, std::string("/echo;to=") + lb, "JSESSIONID=x.node2") ==
                       "node2";
            },
            15000))
            << lb << "\n"
            << log_tail();
    }
}

// A back-end killed under load: every request is answered by the others with the bytes it
// sent; the dead member is in error; once its back-end runs again it recovers through a
// probe and takes traffic again.
TEST_F(LbE2E, FailoverUnderLoadAndRecovery) {
    Load load(url("/echo;to=fo"), 6);
    EXPECT_TRUE(eventually([&] { return load.ok() >= 300; }));
    kill_backend("node3");
    EXPECT_TRUE(eventually([&] { return member_state(*ns_, "o3") == kError; }))
        << member_state(*ns_, "o3");
    int at_error = load.ok();
    EXPECT_TRUE(eventually([&] { return load.ok() >= at_error + 300; }));
    load.stop();
    EXPECT_EQ(load.failed, 0) << load.why << log_tail();
    EXPECT_EQ(load.wrong, 0) << load.why;
    // A reply cut off after the client had its head cannot be recovered; it is rare.
    EXPECT_LE(load.partial, 1) << load.why;
    // Requests were under way on the killed back-end and went on to the others.
    EXPECT_GE(count_of(ns_->log(), "(o3) sending request to skelda failed (recoverable)"), 1);
    qv_shm_lb_sub_worker_t rec;
    ASSERT_TRUE(read_member(*ns_, "o3", &rec));
    EXPECT_GE(rec.errors, 1u);
    EXPECT_GT(rec.error_time, 0);

    // Back again: the member goes through a probe (slow requests keep it there long enough
    // to be seen) to OK.
    restart_backend("node3");
    std::atomic<bool> done{false};
    std::vector<int> seen;
    // One more look after `done`: a watcher that was not scheduled for a while must still
    // see the state it was stopped at.
    std::thread watcher([&] {
        for (;;) {
            bool last = done;
            int s = member_state(*ns_, "o3");
            if (seen.empty() || seen.back() != s)
                seen.push_back(s);
            if (last)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Http client;
    bool back =
        eventually([&] { return served_by(client, "/slow;to=fo?ms=100") == "node3"; }, 15000);
    // The reply reaches the client before the balancer files the member's result.
    EXPECT_TRUE(eventually([&] { return member_state(*ns_, "o3") == kOk; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    watcher.join();
    EXPECT_TRUE(back) << log_tail();
    std::string trace;
    for (int s : seen)
        trace += std::to_string(s) + " ";
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(std::find(seen.begin(), seen.end(), kProbe), seen.end()) << trace;
    EXPECT_EQ(seen.back(), kOk) << trace;
    std::map<std::string, int> after;
    for (int i = 0; i < 30; i++)
        after[served_by(client, "/echo;to=fo")]++;
    EXPECT_GE(after["node3"], 5) << after["node1"] << " " << after["node2"];
    EXPECT_EQ(member_state(*ns_, "o3"), kOk);
}

// Every member down: the request forces them into recovery once, tries them again, and
// answers 503; the access log names the first and the last member tried.
TEST_F(LbE2E, AllMembersDownForceRecoveryOnceThen503) {
    const std::string forced = "Forcing recovery once for 2 workers";
    // Which of the two "no more workers left" lines ends the request depends on how far the
    // retries got when the forced recovery ran, and that on what ran before.
    const std::string none_left = "no more workers left";
    int before = count_of(ns_->log(), forced), none_left_before = count_of(ns_->log(), none_left);
    Http client;
    Reply r = client.get(url("/echo;to=dead?mark=alldown"));
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(eventually([&] { return count_of(ns_->log(), none_left) > none_left_before; }));
    EXPECT_EQ(count_of(ns_->log(), forced), before + 1) << log_tail();
    EXPECT_EQ(member_state(*ns_, "x1"), kError);
    EXPECT_EQ(member_state(*ns_, "x2"), kError);
}

// The values of `name="..."` items in an access log line.
std::map<std::string, std::string> log_items(const std::string &line) {
    std::map<std::string, std::string> m;
    for (size_t p = line.find(" QV_LB_"); p != std::string::npos; p = line.find(" QV_LB_", p + 1)) {
        size_t eq = line.find("=\"", p);
        size_t end = eq == std::string::npos ? eq : line.find('"', eq + 2);
        if (end == std::string::npos)
            break;
        m[line.substr(p + 1, eq - p - 1)] = line.substr(eq + 2, end - eq - 2);
    }
    return m;
}

std::string access_line(const std::string &log, const std::string &mark) {
    size_t p = log.find(mark);
    if (p == std::string::npos)
        return "";
    size_t start = log.rfind('\n', p);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\n', p) - start);
}

TEST_F(LbE2E, AccessLogCarriesTheMemberItems) {
    Http client;
    ASSERT_EQ(client.get(url("/echo;to=weighted?mark=lbitems1")).status, 200);
    ASSERT_EQ(client.get(url("/echo;to=dead?mark=lbitems2")).status, 503);
    std::string ok, down;
    ASSERT_TRUE(eventually([&] {
        std::string log = read_file(ns_->path("access.log"));
        ok = access_line(log, "mark=lbitems1");
        down = access_line(log, "mark=lbitems2");
        return !ok.empty() && !down.empty();
    }));
    auto m = log_items(ok);
    EXPECT_EQ(m.size(), 18u) << ok;
    for (const char *which : {"FIRST", "LAST"}) {
        std::string p = std::string("QV_LB_") + which + "_";
        EXPECT_TRUE(m[p + "NAME"] == "w1" || m[p + "NAME"] == "w2" || m[p + "NAME"] == "w3") << ok;
        EXPECT_EQ(m[p + "STATE"], "OK") << ok;
        EXPECT_EQ(m[p + "ACTIVATION"], "ACT") << ok;
        EXPECT_EQ(m[p + "ERRORS"], "0") << ok;
        EXPECT_EQ(m[p + "BUSY"], "0") << ok;
        for (const char *n : {"VALUE", "ACCESSED", "READ", "TRANSFERRED"})
            EXPECT_GT(std::atoll(m[p + n].c_str()), 0) << p << n << " " << ok;
    }
    EXPECT_EQ(m["QV_LB_FIRST_NAME"], m["QV_LB_LAST_NAME"]);
    EXPECT_NE(ok.find("\" 200 "), std::string::npos) << ok;

    auto d = log_items(down);
    EXPECT_EQ(d.size(), 18u) << down;
    EXPECT_NE(down.find("\" 503 "), std::string::npos) << down;
    EXPECT_EQ(d["QV_LB_LAST_STATE"], "ERR") << down;
    EXPECT_GT(std::atoi(d["QV_LB_LAST_ERRORS"].c_str()), 0) << down;
    std::set<std::string> names = {d["QV_LB_FIRST_NAME"], d["QV_LB_LAST_NAME"]};
    for (const std::string &n : names)
        EXPECT_TRUE(n == "x1" || n == "x2") << down;
}

}  // namespace
}  // namespace e2e
