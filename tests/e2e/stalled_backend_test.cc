// nshost with a back-end that takes requests and never answers: a stop still ends the server
// within its stop deadline, and with a reply time-out the request itself ends with 504 first;
// a back-end that never answers its probes holds no request for another worker.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testing/orx13_peer.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using tarnel::peer::Action;
using tarnel::peer::Orx13Peer;

TEST(StalledBackendTest, NshostStopsWithinItsDeadline) {
    struct Case {
        const char *name;
        const char *keys;
        long status;  // what the client gets; 0: its connection ends without a reply
    } cases[] = {
        {"no reply time-out: the stop deadline ends the request", "", 0},
        {"reply time-out", "reply_timeout=300\n", 504},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        Orx13Peer peer;
        ASSERT_TRUE(peer.ok());
        peer.set_default_reply({Action::hold()});
        Nshost ns(dir);
        ns.configure("worker.list=stuck\n" + orx13_worker("stuck", peer.port(), k.keys),
                     "Service fn=\"qv_service\" worker=\"stuck\"\n", "info", nullptr,
                     "StopTimeout 1\n");
        ASSERT_GT(ns.start({"--threads", "2"}), 0) << ns.err();
        std::atomic<long> status{-1};
        std::jthread client([&] {
            Http http;
            status = http.get(ns.url("/app/x")).status;
        });
        ASSERT_TRUE(peer.wait_for_requests(1));
        if (k.status != 0) {
            client.join();
            EXPECT_EQ(status.load(), k.status);
        }
        ns.stop();  // exits 0 after SIGTERM, children gone
        if (k.status == 0) {
            client.join();
            EXPECT_EQ(status.load(), 0);
        }
        peer.stop();
    }
}

// The request that finds maintenance due starts it and goes on: the pass probes the stalled
// worker's idle connection on a server thread, for up to a ping time-out far beyond the
// client's patience.
TEST(StalledBackendTest, ProbesOfAStalledBackendHoldNoRequestForAnotherWorker) {
    TempDir dir;
    Orx13Peer healthy, stalled;
    ASSERT_TRUE(healthy.ok());
    ASSERT_TRUE(stalled.ok());
    stalled.set_default_ping_reply({Action::hold()});
    Nshost ns(dir);
    ns.configure("worker.list=healthy,stalled\nworker.maintain=1\n" +
                     orx13_worker("healthy", healthy.port()) +
                     orx13_worker("stalled", stalled.port(),
                                  "connection_ping_interval=1\nping_timeout=120000\n"),
                 "Service fn=\"qv_service\" path=\"/stalled/*\" worker=\"stalled\"\n"
                 "Service fn=\"qv_service\" worker=\"healthy\"\n");
    ASSERT_GT(ns.start({"--threads", "4"}), 0) << ns.err();
    Http http;
    ASSERT_EQ(http.get(ns.url("/stalled/x")).status, 200);  // leaves an idle connection

    Request rq;
    rq.url = ns.url("/app/x");
    rq.timeout_ms = 20000;
    for (int i = 0; i < 200 && stalled.pings_received() == 0; i++) {
        ASSERT_EQ(http.run(rq).status, 200) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(stalled.pings_received(), 1);
    // The probe still waits for its pong.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(http.run(rq).status, 200);
    EXPECT_EQ(stalled.pings_received(), 1);
    stalled.stop();  // the probe fails now, so the pass ends before the server stops
    ns.stop();
    healthy.stop();
}

}  // namespace
}  // namespace e2e
