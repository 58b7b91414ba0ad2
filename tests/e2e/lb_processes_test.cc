// The load balancer in nshost with four processes: a member's error found by one process
// keeps the others off it, pessimistic locking counts every request, and a setting changed
// through the status console in one process is taken up once by each of the others.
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

class LbProcesses : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        for (const char *route : {"node1", "node2", "node3"}) {
            auto *b = new DemoBackend;
            ASSERT_TRUE(b->start(*dir_, route)) << route;
            backends_[route] = b;
        }
        refused_ = new RefusedPort;
        ASSERT_GT(refused_->port(), 0);
        // recovery_options 32: the POSTs of the load are sent again when a back-end dies under
        // them.
        const std::string keys = "connection_pool_size=4\nretry_interval=10\nrecovery_options=32\n";
        std::string workers = "worker.list=steer,plock,busyness,traffic,sessions,status\n";
        workers += orx13_worker("ma", backends_["node1"]->orx_port(), keys + "route=node1");
        workers += orx13_worker("mb", refused_->port(), keys + "route=gone");
        workers +=
            "worker.steer.type=lb\nworker.steer.balance_workers=ma,mb\n"
            "worker.steer.retry_interval=10\n";
        for (int n = 1; n <= 3; n++) {
            std::string node = "node" + std::to_string(n);
            workers += orx13_worker("l" + std::to_string(n), backends_[node]->orx_port(),
                                    keys + "route=" + node);
        }
        workers +=
            "worker.plock.type=lb\nworker.plock.balance_workers=l1,l2,l3\n"
            "worker.plock.lock=P\nworker.plock.error_escalation_time=1\n"
            "worker.status.type=status\n";
        // One balancer per load method, members on node1 and node2.
        for (const char *method : {"busyness", "traffic", "sessions"}) {
            std::string p(1, method[0]);
            for (int n = 1; n <= 2; n++) {
                std::string node = "node" + std::to_string(n);
                workers += orx13_worker(p + std::to_string(n), backends_[node]->orx_port(),
                                        keys + "route=" + node);
            }
            workers += std::string("worker.") + method + ".type=lb\nworker." + method +
                       ".balance_workers=" + p + "1," + p + "2\nworker." + method +
                       ".method=" + method + "\n";
        }
        ns_ = new Nshost(*dir_);
        ns_->configure(workers,
                       "Service fn=\"qv_service\" path=\"/status*\" worker=\"status\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=steer\" worker=\"steer\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=busyness\" worker=\"busyness\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=traffic\" worker=\"traffic\"\n"
                       "Service fn=\"qv_service\" path=\"*;to=sessions\" worker=\"sessions\"\n"
                       "Service fn=\"qv_service\" worker=\"plock\"\n",
                       "debug");
        // Two threads per process: concurrent slow requests spread over the processes.
        ASSERT_GT(ns_->start({"--processes", "4", "--threads", "2"}), 0) << ns_->err();
        ASSERT_TRUE(eventually([] { return child_pids(ns_->pid()).size() == 4; }));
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
        delete refused_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_NE(ns_, nullptr);
        ASSERT_GT(ns_->port(), 0);
    }

    // A fresh connection for every request, so that any process may take it.
    static Reply get(const std::string &target, const std::string &cookie = "") {
        Http h;
        Request rq;
        rq.url = ns_->url(target);
        // The console's changes are sent as a script's.
        rq.headers = {"X-Tarnel-Console: 1"};
        if (!cookie.empty())
            rq.headers.push_back("Cookie: " + cookie);
        return h.run(rq);
    }

    // Runs `per_thread` requests of `target` on each of `threads` threads at once; the
    // back-ends that answered (an empty name for a failure).
    static std::map<std::string, int> load(const std::string &target, int threads, int per_thread,
                                           const std::string &cookie = "") {
        std::mutex mu;
        std::map<std::string, int> seen;
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++) {
            ts.emplace_back([&] {
                for (int i = 0; i < per_thread; i++) {
                    Reply r = get(target, cookie);
                    std::lock_guard<std::mutex> g(mu);
                    seen[r.code == CURLE_OK && r.status == 200 ? backend_of(r.body) : ""]++;
                }
            });
        }
        for (auto &t : ts)
            t.join();
        return seen;
    }

    static std::set<long> kids() {
        std::set<long> s;
        for (pid_t p : child_pids(ns_->pid()))
            s.insert(p);
        return s;
    }

    static TempDir *dir_;
    static std::map<std::string, DemoBackend *> backends_;
    static RefusedPort *refused_;
    static Nshost *ns_;
};

TempDir *LbProcesses::dir_ = nullptr;
std::map<std::string, DemoBackend *> LbProcesses::backends_;
RefusedPort *LbProcesses::refused_ = nullptr;
Nshost *LbProcesses::ns_ = nullptr;

// The process that finds mb down puts it in error in the shared record; no other process
// tries it again.
TEST_F(LbProcesses, ErrorStateFromOneProcessSteersTheOthers) {
    for (int i = 0; i < 4 && member_state(*ns_, "mb") != kError; i++) {
        Reply r = get("/echo;to=steer");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(backend_of(r.body), "node1");
    }
    ASSERT_EQ(member_state(*ns_, "mb"), kError);
    const std::string failed = "(mb) connecting to backend failed.";
    std::map<long, int> finders = logging_processes(ns_->log(), failed);
    ASSERT_EQ(finders.size(), 1u) << ns_->log().substr(0, 4000);
    size_t mark = ns_->log().size();

    auto seen = load("/slow;to=steer?ms=100", 8, 3);
    EXPECT_EQ(seen["node1"], 24) << seen[""] << " failed";
    std::string log = ns_->log();
    EXPECT_EQ(logging_processes(log, failed, mark).size(), 0u) << log.substr(mark, 4000);
    std::map<long, int> served = logging_processes(log, "service worker=ma", mark);
    EXPECT_GE(served.size(), 2u) << "all requests were served by one process";
    for (auto &[pid, n] : served)
        EXPECT_EQ(kids().count(pid), 1u) << pid;
    qv_shm_lb_sub_worker_t rec;
    ASSERT_TRUE(read_member(*ns_, "mb", &rec));
    EXPECT_EQ(rec.errors, 1u);
    EXPECT_EQ(rec.state, kError);
}

// With the shared-memory lock around selection and accounting, every request of every
// process is counted once in the members' load values.
TEST_F(LbProcesses, PessimisticLockingCountsEveryRequest) {
    uint64_t before = 0;
    for (const char *m : {"l1", "l2", "l3"}) {
        qv_shm_lb_sub_worker_t rec;
        ASSERT_TRUE(read_member(*ns_, m, &rec));
        before += rec.lbvalue;
    }
    size_t mark = ns_->log().size();
    auto seen = load("/echo", 8, 25);
    EXPECT_EQ(seen[""], 0);
    for (const char *n : {"node1", "node2", "node3"})
        EXPECT_GE(seen[n], 40) << n;
    uint64_t after = 0;
    for (const char *m : {"l1", "l2", "l3"}) {
        qv_shm_lb_sub_worker_t rec;
        ASSERT_TRUE(read_member(*ns_, m, &rec));
        after += rec.lbvalue;
        EXPECT_EQ(rec.busy, 0) << m;
        EXPECT_EQ(rec.state, kOk) << m;
    }
    EXPECT_EQ(after - before, 200u);
    std::string log = ns_->log();
    EXPECT_EQ(log.find("locking failed", mark), std::string::npos);
    EXPECT_GE(logging_processes(log, "service worker=l", mark).size(), 2u);
}

// The sum of the load values of members `prefix`1 and `prefix`2.
uint64_t load_of(const Nshost &ns, const std::string &prefix) {
    uint64_t sum = 0;
    for (const char *n : {"1", "2"}) {
        qv_shm_lb_sub_worker_t rec;
        if (read_member(ns, prefix + n, &rec))
            sum += rec.lbvalue;
    }
    return sum;
}

// The load methods account in the shared records, whichever process serves: Busyness counts
// the requests in progress, Traffic the bytes, Sessions only requests without a session.
TEST_F(LbProcesses, LoadMethodsAccountAcrossProcesses) {
    // Requests a process cannot take at once wait for a thread, so not all six need be in
    // progress together.
    std::atomic<bool> done{false};
    std::thread slow([&] {
        load("/slow;to=busyness?ms=400", 6, 1);
        done = true;
    });
    uint64_t most = 0;
    while (!done) {
        most = std::max(most, load_of(*ns_, "b"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    slow.join();
    EXPECT_GE(most, 2u);
    EXPECT_LE(most, 6u);
    EXPECT_TRUE(eventually([&] { return load_of(*ns_, "b") == 0; }, 20000)) << load_of(*ns_, "b");

    uint64_t before = load_of(*ns_, "t");
    Reply r = get("/bytes;to=traffic?n=20000");
    ASSERT_EQ(r.body.size(), 20000u);
    uint64_t grown = 0;
    EXPECT_TRUE(eventually([&] { return (grown = load_of(*ns_, "t") - before) >= 20000; }, 20000));
    EXPECT_LT(grown, 24000u);

    before = load_of(*ns_, "s");
    auto seen = load("/echo;to=sessions", 4, 3, "JSESSIONID=abc.node1");
    EXPECT_EQ(seen["node1"], 12);
    EXPECT_EQ(load_of(*ns_, "s"), before);
    load("/echo;to=sessions", 4, 3);
    EXPECT_EQ(load_of(*ns_, "s"), before + 12);
}

// A member's route changed through the status console in one process: each other process
// pulls the settings once, and sessions with the new route reach that member everywhere.
TEST_F(LbProcesses, StatusUpdateIsPulledOnceByEveryOtherProcess) {
    // Every process has served the balancer and is up to date.
    load("/slow?ms=50", 8, 2);
    size_t mark = ns_->log().size();
    Reply r = get("/status?cmd=update&w=plock&sw=l2&vwn=moved&mime=txt");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Result: type=OK"), std::string::npos) << r.body;

    auto seen = load("/slow?ms=50", 8, 3, "JSESSIONID=abc.moved");
    EXPECT_EQ(seen["node2"], 24) << seen["node1"] << " " << seen["node3"] << " " << seen[""];
    std::string log = ns_->log();
    std::map<long, int> pushers =
        logging_processes(log, "syncing shm for lb 'plock' from mem", mark);
    std::map<long, int> pullers =
        logging_processes(log, "syncing mem for lb 'plock' from shm", mark);
    ASSERT_EQ(pushers.size(), 1u) << log.substr(mark, 4000);
    long pusher = pushers.begin()->first;
    EXPECT_EQ(pullers.count(pusher), 0u);
    EXPECT_GE(pullers.size(), 1u);
    for (auto &[pid, n] : pullers) {
        EXPECT_EQ(n, 1) << "process " << pid << " pulled " << n << " times\n"
                        << lines_with(log, "syncing", mark);
        EXPECT_EQ(kids().count(pid), 1u) << pid;
    }
    // Every process that served a session afterwards had the new route.
    std::map<long, int> served = logging_processes(log, "service worker=l2 route=moved", mark);
    for (auto &[pid, n] : served)
        EXPECT_TRUE(pid == pusher || pullers.count(pid)) << pid;
    EXPECT_GE(served.size(), 2u);

    for (int i = 0; i < 8; i++) {
        Reply s = get("/status?cmd=show&w=plock&sw=l2&mime=prop");
        EXPECT_NE(s.body.find("worker.l2.route=moved\n"), std::string::npos) << i << s.body;
    }
    get("/status?cmd=update&w=plock&sw=l2&vwn=node2&mime=txt");
}

// A back-end killed while every process serves GETs and POSTs under the shared-memory lock:
// no request fails; while other requests are under way on the member its errors stay local
// to each request, and a second later one of them puts it in error for all; restarted and marked
// for recovery through the console, it takes requests again.
// Four thread-sanitized server processes under a client load run many times slower than the
// time-outs of this scenario allow; the plain and address-sanitized suites run it.
#if defined(__SANITIZE_THREAD__)
#define TARNEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNEL_UNDER_TSAN 1
#endif
#endif

TEST_F(LbProcesses, FailoverUnderLoadWithPessimisticLocking) {
#ifdef TARNEL_UNDER_TSAN
    GTEST_SKIP() << "too slow with four thread-sanitized server processes";
#endif
    Load clients(ns_->url("/echo"), 8);
    EXPECT_TRUE(eventually([&] { return clients.ok() >= 200; }));
    size_t mark = ns_->log().size();
    ASSERT_TRUE(backends_["node3"]->stop(SIGKILL));
    EXPECT_TRUE(eventually([&] { return member_state(*ns_, "l3") == kError; }));
    int at_error = clients.ok();
    EXPECT_TRUE(eventually([&] { return clients.ok() >= at_error + 300; }));
    clients.stop();
    EXPECT_EQ(clients.failed, 0) << clients.why;
    EXPECT_EQ(clients.wrong, 0) << clients.why;
    EXPECT_LE(clients.partial, 1) << clients.why;
    EXPECT_EQ(member_state(*ns_, "l3"), kError);
    EXPECT_GE(logging_processes(ns_->log(), "service worker=l", mark).size(), 2u);

    int port = backends_["node3"]->orx_port();
    ASSERT_TRUE(backends_["node3"]->start(*dir_, "node3", port));
    ASSERT_EQ(backends_["node3"]->orx_port(), port);
    Reply r = get("/status?cmd=recover&w=plock&sw=l3&mime=txt");
    EXPECT_NE(r.body.find("Result: type=OK"), std::string::npos) << r.body;
    auto seen = load("/echo", 4, 6);
    EXPECT_GE(seen["node3"], 1) << seen["node1"] << " " << seen["node2"] << " " << seen[""];
    EXPECT_EQ(seen[""], 0);
    EXPECT_TRUE(eventually([&] { return member_state(*ns_, "l3") == kOk; }, 20000))
        << member_state(*ns_, "l3");
}

}  // namespace
}  // namespace e2e
