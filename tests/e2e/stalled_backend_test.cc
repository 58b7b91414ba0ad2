// nshost with a back-end that takes requests and never answers: a stop still ends the server
// within its stop deadline, and with a reply time-out the request itself ends with 504 first.
#include <atomic>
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

}  // namespace
}  // namespace e2e
