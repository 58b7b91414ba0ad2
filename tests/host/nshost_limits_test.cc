// nshost under hostile load: the descriptor limit, and slow or long request bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/nshost_harness.h"

namespace {

using namespace nshost_test;

// With few descriptors and the default MaxConnections, idle kept-alive connections make
// room for new clients instead of leaving them in the listener's queue.
TEST(NshostLimits, AtTheDescriptorLimitIdleConnectionsAreShed) {
    Server s;
    s.limit_open_files(64);
    int port = s.start_with("KeepAliveTimeout 60\n", {"--threads", "2"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    ASSERT_TRUE(s.wait_for("errors.log", "does not fit in the limit of 64 open files"))
        << read_file(s.path("errors.log"));
    // More kept-alive clients than the process has descriptors.
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < 80; i++) {
        kept.push_back(std::make_unique<Client>(port));
        const std::string uri = "/uri/" + std::to_string(i);
        ASSERT_TRUE(kept.back()->send("GET " + uri + " HTTP/1.1\r\nHost: t\r\n\r\n")) << uri;
        Response r = kept.back()->read(false, 5000);
        ASSERT_EQ(r.status, 200) << uri << "\n" << read_file(s.path("errors.log"));
        EXPECT_EQ(r.body, uri);
    }
    EXPECT_TRUE(s.wait_for("errors.log", "reached: closing an idle connection"));
    // The newest kept-alive connection is still served.
    ASSERT_TRUE(kept.back()->send("GET /uri/again HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(kept.back()->read(false, 5000).body, "/uri/again");
}

// Uploads that come slowly are read in the event loop, whole, before their request takes a
// thread: with more of them than threads, GETs are answered while they are still coming, and
// each upload reaches the plug-in complete once it has arrived (from memory, or from a
// temporary file beyond BodyMemorySize).
TEST(NshostBodies, SlowUploadsHoldNoThread) {
    Server s;
    int port = s.start_with(
        "MaxHeaderSize 1024\nBodyBufferSize 100000\nBodyMemorySize 4096\nBodyTimeout 60\n"
        "BodyTempDir " +
            s.dir() + "\n",
        {"--threads", "2"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    const std::string body(40000, 'b');
    struct Upload {
        std::string name, head, piece, last;
        bool expect;
    } uploads[] = {
        {"length", "Content-Length: 40000\r\n", std::string(1000, 'b'), "", false},
        {"length again", "Content-Length: 40000\r\n", std::string(1000, 'b'), "", false},
        {"100-continue", "Content-Length: 40000\r\nExpect: 100-continue\r\n",
         std::string(1000, 'b'), "", true},
        {"chunked", "Transfer-Encoding: chunked\r\n", "3e8\r\n" + std::string(1000, 'b') + "\r\n",
         "0\r\n\r\n", false},
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const Upload &u : uploads) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->send("POST /echo HTTP/1.1\r\nHost: t\r\n" + u.head + "\r\n"))
            << u.name;
        if (u.expect) {
            EXPECT_EQ(clients.back()->read().status, 100) << u.name;
        }
    }
    // Forty pieces each, a GET answered between any two.
    for (int i = 0; i < 40; i++) {
        if (i % 8 == 0) {
            Client get(port);
            ASSERT_TRUE(get.send("GET /uri/g HTTP/1.1\r\nHost: t\r\n\r\n"));
            Response r = get.read(false, 5000);
            ASSERT_EQ(r.body, "/uri/g") << "piece " << i << "\n" << read_file(s.path("errors.log"));
        }
        for (size_t k = 0; k < clients.size(); k++) {
            ASSERT_TRUE(clients[k]->send(uploads[k].piece)) << uploads[k].name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (size_t k = 0; k < clients.size(); k++) {
        ASSERT_TRUE(uploads[k].last.empty() || clients[k]->send(uploads[k].last));
        Response r = clients[k]->read(false, 10000);
        EXPECT_EQ(r.status, 200) << uploads[k].name;
        EXPECT_EQ(r.body.size(), body.size()) << uploads[k].name;
        EXPECT_TRUE(r.body == body) << uploads[k].name;
        EXPECT_EQ(r.header("X-Content-Length"), "40000") << uploads[k].name;
    }
    // No temporary file is left behind.
    std::string cmd = "ls " + s.dir() + " | grep -c nshost-body > /dev/null";
    EXPECT_NE(system(cmd.c_str()), 0);
}

// A body larger than BodyBufferSize is read by its request's thread as it comes, but by at
// most StreamedBodyThreads percent of the threads at once (others get 503), and within
// StreamedBodyTimeout for all of it (408), however much time the minimum rate would give.
TEST(NshostBodies, LongBodiesTakeOnlyTheirShareOfThreadsAndHaveADeadline) {
    Server s;
    int port = s.start_with(
        "MaxHeaderSize 1024\nBodyBufferSize 10000\nStreamedBodyThreads 50\n"
        "StreamedBodyTimeout 1\nBodyMinRate 1\nBodyTimeout 60\n",
        {"--threads", "2"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    std::vector<std::unique_ptr<Client>> long_ones;
    for (int i = 0; i < 2; i++) {
        long_ones.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(long_ones.back()->send(
            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 50000\r\n\r\n" +
            std::string(20000, 'l')));
    }
    Client get(port);
    ASSERT_TRUE(get.send("GET /uri/g HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(get.read(false, 5000).body, "/uri/g");
    std::vector<int> statuses;
    for (auto &c : long_ones) {
        statuses.push_back(c->read(false, 10000).status);
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{408, 503})) << read_file(s.path("errors.log"));
    const std::string log = read_file(s.path("errors.log"));
    EXPECT_NE(log.find("1 request threads already read long request bodies: 503"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("request body too slow"), std::string::npos) << log;
}

// The temporary files of buffered bodies are bounded for the whole process: a body that would
// take them past BodyTempTotal gets 503, and the others are served.
TEST(NshostBodies, TemporaryFilesAreBoundedInAll) {
    Server s;
    int port = s.start_with("MaxHeaderSize 1024\nBodyMemorySize 1000\nBodyTempTotal 50000\n",
                            {"--threads", "2"});
    ASSERT_GT(port, 0) << read_file(s.path("stderr.txt"));
    const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 40000\r\n\r\n";
    // Either may come first: that one is buffered, the other one refused.
    std::vector<std::unique_ptr<Client>> uploads;
    for (char c : {'f', 's'}) {
        uploads.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(uploads.back()->send(head + std::string(30000, c)));
    }
    Client get(port);
    ASSERT_TRUE(get.send("GET /uri/g HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(get.read(false, 5000).body, "/uri/g");
    std::vector<int> statuses;
    for (size_t i = 0; i < uploads.size(); i++) {
        const char c = i == 0 ? 'f' : 's';
        uploads[i]->send(std::string(10000, c));  // the refused one may be closed already
        Response r = uploads[i]->read(false, 10000);
        statuses.push_back(r.status);
        if (r.status == 200) {
            EXPECT_EQ(r.body, std::string(40000, c));
        }
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 503}));
    EXPECT_TRUE(s.wait_for("errors.log", "hold BodyTempTotal (50000 bytes) already: 503"))
        << read_file(s.path("errors.log"));
}

}  // namespace
