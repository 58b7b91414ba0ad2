// nshost run as a service: SIGUSR1 reopens the logs in every process after a rotation moved
// them, every stop signal ends gracefully without leaving shared-memory files, the pid file
// lives as long as the server, and Listen / -l choose the address.
#include <dirent.h>

#include <string>
#include <vector>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// Files in `dir` whose names begin with `prefix`.
std::vector<std::string> files_with_prefix(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// A balancer over one demo back-end (so the plug-in makes its shared segment) and a console,
// served by an nshost of its own.
struct Served {
    TempDir dir;
    DemoBackend backend;
    Nshost conf{dir};
    Child proc;
    int port = -1;

    bool configure(const std::string &magnus_extra = "") {
        if (!backend.start(dir, "node1"))
            return false;
        conf.configure("worker.list=lb,status\n" + orx13_worker("a", backend.orx_port()) +
                           "worker.lb.type=lb\nworker.lb.balance_workers=a\n"
                           "worker.status.type=status\n",
                       "Service fn=\"qv_service\" path=\"/status*\" worker=\"status\"\n"
                       "Service fn=\"qv_service\" worker=\"lb\"\n",
                       "info", nullptr, magnus_extra);
        return true;
    }
    // Starts nshost with `args`; true once it prints "listening on <listen>:PORT".
    bool start(const std::vector<std::string> &args, const std::string &listen = "127.0.0.1") {
        std::vector<std::string> argv = {kBinDir + "/nshost", "-c", dir.path(), "-p", "0",
                                         "--threads",         "8"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string p;
        if (!proc.spawn(argv, dir / "nshost.out", dir / "nshost.err") ||
            !proc.wait_line("listening on " + listen + ":", &p, 90000))
            return false;
        port = std::atoi(p.c_str());
        return port > 0;
    }
    std::string url(const std::string &target, const std::string &host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port) + target;
    }
    std::string log(const std::string &name) const { return read_file(dir / name); }
    // Only while it runs: an ended Child has the pid -1, and kill(-1) signals every process.
    bool signal(int sig) { return proc.running() && kill(proc.pid(), sig) == 0; }
};

TEST(OperationsTest, Usr1ReopensTheLogsInEveryProcess) {
    for (const char *processes : {"1", "2"}) {
        SCOPED_TRACE(std::string("processes ") + processes);
        Served s;
        ASSERT_TRUE(s.configure());
        ASSERT_TRUE(s.start({"--processes", processes})) << s.proc.err();
        Http client;
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(client.get(s.url("/echo?before")).status, 200);
        const std::string access = s.dir / "access.log", errors = s.dir / "errors.log";
        ASSERT_EQ(rename(access.c_str(), (access + ".1").c_str()), 0);
        ASSERT_EQ(rename(errors.c_str(), (errors + ".1").c_str()), 0);
        ASSERT_TRUE(s.signal(SIGUSR1));
        // The master and each child reopen on their own, each with its line.
        const int expected = std::string(processes) == "1" ? 1 : 3;
        EXPECT_TRUE(eventually([&] {
            return count_of(read_file(errors), "logs reopened") == expected;
        })) << read_file(errors)
            << read_file(errors + ".1");
        // New connections, so that every process serves some of them.
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(Http().get(s.url("/echo?after")).status, 200);
        // Access lines wait up to a second in their thread's buffer.
        EXPECT_TRUE(eventually([&] { return count_of(read_file(access), "/echo?after") == 16; }))
            << read_file(access);
        EXPECT_EQ(count_of(read_file(access + ".1"), "/echo?after"), 0);
        // Lines still buffered at the rotation go to whichever file is open then; none is lost.
        EXPECT_EQ(count_of(read_file(access + ".1") + read_file(access), "/echo?before"), 8);
        ASSERT_TRUE(s.signal(SIGTERM));
        ASSERT_TRUE(s.proc.wait_exit(30000));
    }
}

TEST(OperationsTest, EveryStopSignalEndsGracefullyAndLeavesNoSegmentFiles) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        for (const char *processes : {"1", "2"}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + ", processes " + processes);
            Served s;
            ASSERT_TRUE(s.configure("PidFile nshost.pid\n"));
            ASSERT_TRUE(s.start({"--processes", processes})) << s.proc.err();
            ASSERT_EQ(Http().get(s.url("/")).status, 200);
            EXPECT_EQ(s.log("nshost.pid"), std::to_string(s.proc.pid()) + "\n");
            EXPECT_FALSE(files_with_prefix(s.dir.path(), "tarnel.shm").empty());
            const std::vector<pid_t> kids = child_pids(s.proc.pid());
            ASSERT_TRUE(s.signal(sig));
            ASSERT_TRUE(s.proc.wait_exit(kDrainBoundMs));
            EXPECT_TRUE(WIFEXITED(s.proc.status()) && WEXITSTATUS(s.proc.status()) == 0)
                << s.proc.status() << s.proc.err();
            for (pid_t k : kids)
                EXPECT_TRUE(eventually([k] { return process_gone(k); })) << k;
            EXPECT_EQ(files_with_prefix(s.dir.path(), "tarnel.shm"), std::vector<std::string>{});
            EXPECT_EQ(files_with_prefix(s.dir.path(), "nshost.pid"), std::vector<std::string>{});
        }
    }
}

TEST(OperationsTest, SignalsWithoutAMeaningAreIgnored) {
    Served s;
    ASSERT_TRUE(s.configure());
    ASSERT_TRUE(s.start({"--processes", "2"})) << s.proc.err();
    for (int sig : {SIGUSR2, SIGALRM})
        ASSERT_TRUE(s.signal(sig));
    EXPECT_TRUE(eventually([&] { return count_of(s.log("errors.log"), "ignored") == 2; }))
        << s.log("errors.log");
    EXPECT_TRUE(s.proc.running());
    EXPECT_EQ(Http().get(s.url("/")).status, 200);
    ASSERT_TRUE(s.signal(SIGTERM));
    ASSERT_TRUE(s.proc.wait_exit(kDrainBoundMs));
    EXPECT_EQ(WEXITSTATUS(s.proc.status()), 0);
    EXPECT_EQ(files_with_prefix(s.dir.path(), "tarnel.shm"), std::vector<std::string>{});
}

TEST(OperationsTest, ListensOnTheAddressGiven) {
    struct Case {
        const char *magnus_extra;
        std::vector<std::string> args;
    } cases[] = {{"Listen 127.0.0.2\n", {}},
                 {"", {"-l", "127.0.0.2"}},
                 {"Listen 127.0.0.3\n", {"-l", "127.0.0.2"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.magnus_extra + (c.args.empty() ? "" : c.args[1]));
        Served s;
        ASSERT_TRUE(s.configure(c.magnus_extra));
        ASSERT_TRUE(s.start(c.args, "127.0.0.2")) << s.proc.out() << s.proc.err();
        EXPECT_EQ(Http().get(s.url("/", "127.0.0.2")).status, 200);
        // Another test's server may hold the same port number on 127.0.0.1; what counts is
        // that this server does not answer there.
        Reply other = Http().get(s.url("/?elsewhere", "127.0.0.1"));
        if (other.code != CURLE_COULDNT_CONNECT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(count_of(s.log("access.log"), "/?elsewhere"), 0) << other.status;
        }
        EXPECT_NE(s.log("errors.log").find("listening on 127.0.0.2:"), std::string::npos);
    }
    // A name is not an address: the start stops at its line.
    Served bad;
    ASSERT_TRUE(bad.configure("Listen localhost\n"));
    ASSERT_TRUE(bad.proc.spawn({kBinDir + "/nshost", "-c", bad.dir.path(), "-p", "0"},
                               bad.dir / "nshost.out", bad.dir / "nshost.err"));
    ASSERT_TRUE(bad.proc.wait_exit(30000));
    EXPECT_EQ(WEXITSTATUS(bad.proc.status()), 1);
    EXPECT_NE(bad.proc.err().find("invalid value \"localhost\" for Listen"), std::string::npos)
        << bad.proc.err();
}

TEST(OperationsTest, ListensOnIPv6) {
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (probe >= 0)
        close(probe);
    if (!v6)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    Served s;
    ASSERT_TRUE(s.configure());
    ASSERT_TRUE(s.start({"-l", "::1"}, "[::1]")) << s.proc.out() << s.proc.err();
    EXPECT_EQ(Http().get(s.url("/", "[::1]")).status, 200);
}

}  // namespace
}  // namespace e2e
