// conf/demo as a newcomer runs it: it answers on the URL it prints with a page from a demo
// back-end, and Ctrl-C (SIGINT) stops every program it started.
#include <string>
#include <vector>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// Every process below `root`, children first found first.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> all = child_pids(root);
    for (size_t i = 0; i < all.size(); i++)
        for (pid_t k : child_pids(all[i]))
            all.push_back(k);
    return all;
}

TEST(DemoTest, AnswersOnThePrintedUrlAndStopsEverythingOnInterrupt) {
    TempDir dir;
    // Everything the demo writes goes to RUN, so the source tree stays as it was.
    Child demo;
    ASSERT_TRUE(
        demo.spawn({"/bin/bash", kSourceDir + "/conf/demo"}, dir / "demo.out", dir / "demo.err",
                   {"BUILD=" + kBinDir + "/..", "RUN=" + (dir / "run"), "PORT=0", "BASE_PORT=0"}));
    std::vector<pid_t> started;
    struct Cleanup {
        std::vector<pid_t> *pids;
        ~Cleanup() {
            for (pid_t p : *pids)
                kill(p, SIGKILL);
        }
    } cleanup{&started};

    std::string url;
    ASSERT_TRUE(demo.wait_line("  application through the balancer:  ", &url, 60000))
        << demo.out() << demo.err();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    // The script's short-lived helpers (the cat that printed the URL) may still be ending.
    EXPECT_TRUE(eventually([&] {
        started = descendants(demo.pid());
        return started.size() == 4;
    })) << "three back-ends and nshost, found "
        << started.size();

    Http client;
    for (int i = 0; i < 3; i++) {
        Reply r = client.get(url);
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("tarnel demo back-end node"), std::string::npos) << r.body;
    }
    Reply s = client.get(url + "session");
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.header("Set-Cookie").find("JSESSIONID="), std::string::npos);

    Reply console = client.get(url + "status");
    EXPECT_EQ(console.status, 200);
    for (const char *node : {"node1", "node2", "node3"})
        EXPECT_NE(console.body.find(node), std::string::npos) << node;
    EXPECT_EQ(client.get(url + "static/status.css").status, 200);

    // As Ctrl-C in a terminal: to the whole process group.
    ASSERT_EQ(kill(-demo.pid(), SIGINT), 0);
    ASSERT_TRUE(demo.wait_exit(30000)) << "the demo did not stop on SIGINT";
    EXPECT_TRUE(WIFEXITED(demo.status()) && WEXITSTATUS(demo.status()) == 130) << demo.status();
    EXPECT_NE(demo.out().find("demo stopped"), std::string::npos);
    for (pid_t p : started)
        EXPECT_TRUE(eventually([p] { return process_gone(p); })) << "process " << p << " left";
    // nshost removed its shared memory on the way out.
    EXPECT_EQ(count_of(read_file(dir / "run/tarnel.log"), "initialized"), 1);
    EXPECT_NE(read_file(dir / "run/access.log").find("\"GET / HTTP/1.1\" 200 "), std::string::npos);
    std::string left = "ls '" + (dir / "run") + "' | grep -q '^tarnel.shm'";
    EXPECT_NE(std::system(left.c_str()), 0) << "shared memory files left";
}

}  // namespace
}  // namespace e2e
