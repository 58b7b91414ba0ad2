// conf/demo as a newcomer runs it: it answers on the URL it prints with a page from a demo
// back-end, serves on while one back-end is killed and started again with its verbs, and
// Ctrl-C (SIGINT) stops every program it started without an error status.
#include <atomic>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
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

// True when nothing is bound to any of the loopback ports first..last.
bool ports_free(int first, int last) {
    for (int port = first; port <= last; port++) {
        int bound = 0;
        int fd = tarnel::peer::listen_loopback(port, 1, &bound);
        if (fd < 0)
            return false;
        close(fd);
    }
    return true;
}

// A BASE_PORT for the demo's back-ends (BASE_PORT+1..6): free now and outside the range the
// kernel takes ports from for port 0 and for outgoing connections. A back-end the test stops
// is started again on its ports; a port in that range could meanwhile be taken by any socket
// of the tests running beside, and the start would fail. Out of it, only a program asking
// for that very port can. "0" (free ones) when the range leaves no room.
std::string pick_base_port() {
    int lo = 0, hi = 0;
    std::istringstream(read_file("/proc/sys/net/ipv4/ip_local_port_range")) >> lo >> hi;
    int first = 0, last = 0;
    if (lo >= 4096) {
        first = lo / 2;
        last = lo - 7;
    } else if (hi > 0 && hi < 64000) {
        first = hi + 1;
        last = 65535 - 6;
    } else {
        return "0";
    }
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> any(first, last);
    for (int tries = 0; tries < 100; tries++) {
        int base = any(rng);
        if (ports_free(base + 1, base + 6))
            return std::to_string(base);
    }
    return "0";
}

// Runs conf/demo with everything it writes in a temporary RUN folder, nshost on a free port.
class Demo {
  public:
    TempDir dir;
    const std::string run = dir / "run";
    std::vector<std::string> env() const {
        return {"BUILD=" + kBinDir + "/..", "RUN=" + run, "PORT=0", "BASE_PORT=" + base_port_};
    }
    // Starts it and waits for the printed URL. A test beside that took one of the picked
    // ports after the pick makes the demo say so; then it starts on others.
    bool start(std::string *url) {
        for (int tries = 0;; tries++) {
            // Output files of its own for each start: the old ones are read until the new
            // process has truncated them.
            const std::string n = std::to_string(++starts_);
            if (!proc.spawn({"/bin/bash", kSourceDir + "/conf/demo"}, dir / ("demo" + n + ".out"),
                            dir / ("demo" + n + ".err"), env()))
                return false;
            bool up = proc.wait_line("  application through the balancer:  ", url, 60000);
            if (up || tries == 5 || proc.running() ||
                proc.err().find("it is in use") == std::string::npos) {
                if (up)
                    url_ = *url;
                return up;
            }
            // That attempt's files go, so that RUN.previous stays the last run that served.
            std::string rm = "rm -rf '" + run + "'";
            if (std::system(rm.c_str()) != 0)
                return false;
            base_port_ = pick_base_port();
        }
    }
    // conf/demo VERB ARG against the running demo; its exit status, its output in `out`.
    int verb(const std::string &verb, const std::string &arg, std::string *out) {
        Child v;
        if (!v.spawn({"/bin/bash", kSourceDir + "/conf/demo", verb, arg}, dir / "verb.out",
                     dir / "verb.err", env()) ||
            !v.wait_exit(30000))
            return -1;
        *out = v.out() + v.err();
        return WIFEXITED(v.status()) ? WEXITSTATUS(v.status()) : -1;
    }
    // As Ctrl-C in a terminal: to the whole process group.
    // A Child that has ended has no pid: kill(-(-1)) would signal process 1.
    bool interrupt() {
        const pid_t pid = proc.pid();
        return pid > 0 && kill(-pid, SIGINT) == 0 && proc.wait_exit(30000);
    }
    ~Demo() {
        if (::testing::Test::HasFailure())
            std::cerr << report();
        if (proc.running())
            kill(-proc.pid(), SIGKILL);
        // A back-end started again by a verb is in a session of its own.
        for (const char *n : {"1", "2", "3"}) {
            std::string pid = read_file(run + "/node" + n + ".pid");
            if (!pid.empty() && std::stoi(pid) > 1)
                kill(std::stoi(pid), SIGKILL);
        }
    }

    Child proc;

  private:
    // What a failure needs to be understood: the demo's output, the back-ends' logs, the
    // console's view of the members and the plug-in's last log lines.
    std::string report() {
        std::string r = "---- the demo's output\n" + proc.out() + proc.err();
        r += "---- the last verb\n" + read_file(dir / "verb.out") + read_file(dir / "verb.err");
        for (const char *n : {"1", "2", "3"}) {
            std::string ports = read_file(run + "/node" + n + ".ports");
            if (!ports.empty() && ports.back() == '\n')
                ports.pop_back();
            r += std::string("---- node") + n + ".log (ports " + ports + ")\n" +
                 read_file(run + "/node" + n + ".log");
        }
        r += "---- nshost.out\n" + read_file(run + "/nshost.out");
        if (!url_.empty() && proc.running()) {
            Http client;
            r += "---- the console\n" + client.get(url_ + "status?mime=txt").body;
        }
        std::string log = read_file(run + "/tarnel.log");
        size_t from = log.size();
        for (int lines = 0; from > 0 && lines <= 60; from--)
            lines += log[from - 1] == '\n';
        r += "---- the end of tarnel.log\n" + log.substr(from);
        return r;
    }

    std::string base_port_ = pick_base_port();
    std::string url_;
    int starts_ = 0;
};

// A member's state in the console's text page ("OK", "ERR", "ERR/REC" ...).
std::string member_state(Http &client, const std::string &url, const std::string &member) {
    std::string page = client.get(url + "status?mime=txt").body;
    size_t at = page.find("Member: name=" + member + " ");
    if (at == std::string::npos)
        return "";
    size_t s = page.find(" state=", at);
    size_t end = page.find(' ', s + 7);
    return s == std::string::npos ? "" : page.substr(s + 7, end - s - 7);
}

TEST(DemoTest, AnswersOnThePrintedUrlAndStopsEverythingOnInterrupt) {
    Demo demo;
    std::string url;
    ASSERT_TRUE(demo.start(&url)) << demo.proc.out() << demo.proc.err();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    std::vector<pid_t> started;
    // The script's short-lived helpers (the cat that printed the URL, the watch loop's
    // sleep) come and go.
    EXPECT_TRUE(eventually([&] {
        started.clear();
        for (pid_t p : descendants(demo.proc.pid()))
            if (read_file("/proc/" + std::to_string(p) + "/comm").rfind("sleep", 0) != 0)
                started.push_back(p);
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

    // A second demo on the same folder says what to do instead of failing on its ports.
    Child second;
    ASSERT_TRUE(second.spawn({"/bin/bash", kSourceDir + "/conf/demo"}, demo.dir / "2.out",
                             demo.dir / "2.err", demo.env()));
    ASSERT_TRUE(second.wait_exit(30000));
    EXPECT_EQ(WEXITSTATUS(second.status()), 1);
    EXPECT_NE(second.err().find("a demo is running already"), std::string::npos) << second.err();
    EXPECT_NE(second.err().find("make demo PORT=8090 BASE_PORT=18100 RUN="), std::string::npos);

    ASSERT_TRUE(demo.interrupt()) << "the demo did not stop on SIGINT";
    EXPECT_TRUE(WIFEXITED(demo.proc.status()) && WEXITSTATUS(demo.proc.status()) == 0)
        << demo.proc.status();
    EXPECT_NE(demo.proc.out().find("demo stopped"), std::string::npos);
    for (pid_t p : started)
        EXPECT_TRUE(eventually([p] { return process_gone(p); })) << "process " << p << " left";
    // nshost removed its shared memory on the way out.
    EXPECT_EQ(count_of(read_file(demo.run + "/tarnel.log"), "initialized"), 1);
    EXPECT_NE(read_file(demo.run + "/access.log").find("\"GET / HTTP/1.1\" 200 "),
              std::string::npos);
    std::string left = "ls '" + demo.run + "' | grep -q '^tarnel.shm'";
    EXPECT_NE(std::system(left.c_str()), 0) << "shared memory files left";

    // The next start keeps this run's logs and says where.
    std::string again;
    ASSERT_TRUE(demo.start(&again)) << demo.proc.out() << demo.proc.err();
    EXPECT_NE(
        demo.proc.out().find("the previous run's logs are kept in " + demo.run + ".previous/"),
        std::string::npos)
        << demo.proc.out();
    EXPECT_NE(read_file(demo.run + ".previous/access.log").find("\"GET / HTTP/1.1\" 200 "),
              std::string::npos);
    EXPECT_TRUE(demo.interrupt());
}

TEST(DemoTest, ServesOnWhileABackEndIsKilledAndStartedAgain) {
    Demo demo;
    std::string url;
    ASSERT_TRUE(demo.start(&url)) << demo.proc.out() << demo.proc.err();

    std::atomic<bool> done{false};
    std::atomic<int> sent{0}, failed{0};
    std::mutex mu;
    std::string first_failure;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; t++) {
        clients.emplace_back([&, t] {
            Http client;
            while (!done) {
                Reply r = client.get(url + (t % 2 ? "session" : "echo"));
                sent++;
                if (r.code != CURLE_OK || r.status != 200) {
                    std::lock_guard<std::mutex> lock(mu);
                    if (failed++ == 0)
                        first_failure = std::to_string(r.code) + " " + r.status_line;
                }
            }
        });
    }
    auto wait_sent = [&](int more) {
        int until = sent + more;
        return eventually([&] { return sent >= until; }, 30000);
    };
    EXPECT_TRUE(wait_sent(100));
    std::string out;
    EXPECT_EQ(demo.verb("kill", "2", &out), 0) << out;
    EXPECT_NE(out.find("node2 killed"), std::string::npos) << out;
    EXPECT_TRUE(wait_sent(200));

    Http console;
    EXPECT_TRUE(eventually([&] { return member_state(console, url, "node2") == "ERR"; }))
        << console.get(url + "status?mime=txt").body;
    EXPECT_TRUE(eventually([&] {
        return demo.proc.out().find("node2 has ended") != std::string::npos;
    })) << demo.proc.out();
    EXPECT_TRUE(demo.proc.running()) << "the demo ended with its back-end";

    // While node2 is down something else takes its port: the start names it and says what
    // to do in the running demo, and the back-end starts once the port is free again.
    {
        int orx_port = 0;
        std::istringstream(read_file(demo.run + "/node2.ports")) >> orx_port;
        ASSERT_GT(orx_port, 0);
        int bound = 0;
        int holder = tarnel::peer::listen_loopback(orx_port, 1, &bound);
        ASSERT_GE(holder, 0) << "port " << orx_port << ": " << strerror(errno);
        EXPECT_EQ(demo.verb("start", "2", &out), 1) << out;
        EXPECT_NE(out.find("the running demo expects node2 on these ports"), std::string::npos)
            << out;
        EXPECT_NE(out.find("run conf/demo start 2 again"), std::string::npos) << out;
        EXPECT_EQ(out.find("pick other ports"), std::string::npos) << out;
        close(holder);
    }
    EXPECT_EQ(demo.verb("start", "2", &out), 0) << out;
    EXPECT_NE(out.find("node2 started on port"), std::string::npos) << out;
    // Maintenance every 5 s and a recovery time of 5 s bring it back within seconds.
    EXPECT_TRUE(eventually([&] { return member_state(console, url, "node2") == "OK"; }, 30000))
        << console.get(url + "status?mime=txt").body;
    EXPECT_TRUE(wait_sent(100));
    done = true;
    for (std::thread &c : clients)
        c.join();
    EXPECT_EQ(failed.load(), 0) << "of " << sent << " requests; the first: " << first_failure;

    EXPECT_EQ(demo.verb("kill", "7", &out), 1);
    EXPECT_NE(out.find("give 1, 2 or 3"), std::string::npos) << out;
    // The back-end started by the verb is stopped with the rest.
    const pid_t restarted = std::stoi(read_file(demo.run + "/node2.pid"));
    ASSERT_GT(restarted, 1);
    ASSERT_TRUE(demo.interrupt());
    EXPECT_EQ(WEXITSTATUS(demo.proc.status()), 0);
    EXPECT_TRUE(eventually([&] { return process_gone(restarted); }));
}

}  // namespace
}  // namespace e2e
