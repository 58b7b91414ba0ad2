// nshost under hostile load: the descriptor limit, and slow request bodies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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

}  // namespace
