// Client connections through nshost with one request thread, so that every connection is
// served by the same thread in turn: what one client did must not reach the next.
#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

TEST(ConnectionTest, ClientThatVanishedLeavesTheNextConnectionServed) {
    TempDir dir;
    DemoBackend backend;
    ASSERT_TRUE(backend.start(dir, "node1"));
    Nshost ns(dir);
    ns.configure("worker.list=node1\n" + orx13_worker("node1", backend.orx_port()),
                 "Service fn=\"qv_service\" worker=\"node1\"\n");
    ASSERT_GT(ns.start({"--threads", "1"}), 0) << ns.err();
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        {
            // More than the socket buffers hold, so that writing to the client fails.
            RawConn conn(ns.port());
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE(conn.send("GET /bytes?n=16000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
            std::string got;
            conn.read_to_close(&got, 10000, 1000000);
            ASSERT_GE(got.size(), 1000000u);
            conn.reset();
        }
        ASSERT_TRUE(eventually([&] {
            return count_of(ns.log(), "service() failed because client aborted connection") >=
                   round;
        }));
        // The next client connects once the thread is free again, and takes a moment
        // before it sends its request: the server must wait for it, not close at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        RawConn next(ns.port());
        ASSERT_TRUE(next.ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(next.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        std::string reply;
        // The one thread drains the previous back-end connection before it serves this.
        EXPECT_TRUE(next.read_to_close(&reply, kDrainBoundMs));
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("backend: node1"), std::string::npos);
    }
}

}  // namespace
}  // namespace e2e
