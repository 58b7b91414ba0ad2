// Bursts of concurrent POSTs through a balancer in two nshost processes whose members keep
// the default pool: every request thread of a process holds a connection of its own, so a
// burst of twice the server's request threads is served whole.
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

constexpr int kProcesses = 2;
constexpr int kThreads = 8;  // request threads per process
constexpr int kBursts = 8;
constexpr int kBurst = 2 * kProcesses * kThreads;

TEST(BurstTest, BurstsOfTwiceTheRequestThreadsAreServedWithTheDefaultPool) {
    TempDir dir;
    DemoBackend a, b;
    ASSERT_TRUE(a.start(dir, "node1"));
    ASSERT_TRUE(b.start(dir, "node2"));
    Nshost ns(dir);
    ns.configure("worker.list=lb\n" + orx13_worker("node1", a.orx_port(), "route=node1") +
                     orx13_worker("node2", b.orx_port(), "route=node2") +
                     "worker.lb.type=lb\nworker.lb.balance_workers=node1,node2\n",
                 "Service fn=\"qv_service\" worker=\"lb\"\n");
    ASSERT_GT(ns.start({"--processes", std::to_string(kProcesses), "--threads",
                        std::to_string(kThreads)}),
              0)
        << ns.err();
    std::vector<std::string> failures;
    std::mutex mu;
    for (int burst = 0; burst < kBursts; burst++) {
        std::vector<std::jthread> clients;
        for (int i = 0; i < kBurst; i++) {
            clients.emplace_back([&, burst, i] {
                Http client;
                Request rq;
                // Each request holds its connection a while, as an application's would.
                rq.url = ns.url("/echo?ms=300");
                rq.method = "POST";
                rq.body.resize(1000 + static_cast<size_t>(burst * 331 + i * 97) % 9000);
                for (size_t k = 0; k < rq.body.size(); k++)
                    rq.body[k] = static_cast<char>('a' + (k + static_cast<size_t>(i)) % 26);
                rq.headers = {"Content-Type: application/octet-stream"};
                Reply r = client.run(rq);
                bool ok =
                    r.code == CURLE_OK && r.status == 200 && r.body.size() >= rq.body.size() &&
                    r.body.compare(r.body.size() - rq.body.size(), rq.body.size(), rq.body) == 0;
                if (!ok) {
                    std::lock_guard<std::mutex> g(mu);
                    failures.push_back("burst " + std::to_string(burst) + " request " +
                                       std::to_string(i) + ": status " + std::to_string(r.status));
                }
            });
        }
        for (auto &t : clients)
            t.join();
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_NE(ns.log().find("default connection_pool_size is " + std::to_string(kThreads) +
                            ", the web server's request threads per process"),
              std::string::npos);
}

// Without a free connection in time a direct worker answers 503, as a balancer does.
TEST(BurstTest, PoolExhaustionIs503) {
    TempDir dir;
    DemoBackend a;
    ASSERT_TRUE(a.start(dir, "node1"));
    Nshost ns(dir);
    ns.configure("worker.list=node1\n" +
                     orx13_worker("node1", a.orx_port(),
                                  "connection_pool_size=1\nconnection_acquire_timeout=0\n"),
                 "Service fn=\"qv_service\" worker=\"node1\"\n");
    ASSERT_GT(ns.start({"--threads", "4"}), 0) << ns.err();
    // Slow requests one after another keep the only connection busy most of the time. A
    // joining thread: a failed assertion ends the test without std::terminate, so the
    // servers' destructors still stop them.
    std::jthread slow([&](std::stop_token stop) {
        Http client;
        while (!stop.stop_requested())
            client.get(ns.url("/slow?ms=1000"));
    });
    EXPECT_TRUE(eventually(
        [&] {
            Http client;
            return client.get(ns.url("/echo")).status == 503;
        },
        30000));
    EXPECT_NE(ns.log().find("worker node1 has no free endpoint for the request, answering 503"),
              std::string::npos);
    slow.request_stop();
    slow.join();
}

}  // namespace
}  // namespace e2e
