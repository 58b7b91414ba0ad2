// The programs' command lines as a user meets them: --help and --version exit 0, a wrong
// value is named with its valid range, and the exit statuses are the documented ones. A
// start that fails shows its reason on standard error even when the error log is a file.
#include <string>
#include <vector>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome run(const std::vector<std::string> &argv, const TempDir &dir) {
    Outcome r;
    Child c;
    if (!c.spawn(argv, dir / "cli.out", dir / "cli.err") || !c.wait_exit(60000))
        return r;
    r.status = WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -1;
    r.out = c.out();
    r.err = c.err();
    return r;
}

TEST(CommandLineTest, HelpVersionAndBadValues) {
    TempDir dir;
    const std::string nshost = kBinDir + "/nshost", backend = kBinDir + "/tarnel-demo-backend";
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out, err;  // text expected in standard output / error
    } cases[] = {
        {{nshost, "--help"}, 0, "-p PORT            the port, 0-65535, 0 for a free one", ""},
        {{nshost, "-h"}, 0, "Exit status: 0 stopped or checked fine, 1 configuration", ""},
        {{nshost, "--version"}, 0, "nshost 1.0 (tarnel " TARNEL_VERSION ")", ""},
        {{nshost, "-p", "abc", "-c", "x"}, 2, "", "-p needs a number from 0 to 65535, not \"abc\""},
        {{nshost, "-p", "99999", "-c", "x"}, 2, "", "from 0 to 65535, not \"99999\""},
        {{nshost, "--threads", "0", "-c", "x"}, 2, "", "--threads needs a number from 1 to 4096"},
        {{nshost, "-l", "localhost", "-c", "x"}, 2, "", "numeric IPv4 or IPv6 address"},
        {{nshost, "--frobnicate"}, 2, "", "unknown option \"--frobnicate\""},
        {{nshost, "-c"}, 2, "", "-c needs a value"},
        {{nshost}, 2, "", "-c CONFDIR is required"},
        {{backend, "--help"}, 0, "--orx13-port P   the orx13 port", ""},
        {{backend, "--version"}, 0, "tarnel-demo-backend (tarnel " TARNEL_VERSION ")", ""},
        {{backend, "--orx13-port", "abc"}, 2, "", "needs a port from 0 to 65535, not \"abc\""},
        {{backend, "--route", "x"}, 2, "", "--orx13-port is required"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.argv)
            line += a + " ";
        SCOPED_TRACE(line);
        Outcome r = run(c.argv, dir);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("--help for more"), std::string::npos) << r.err;
        }
    }
}

TEST(CommandLineTest, AConfigurationErrorExitsOneOnAStartAndACheck) {
    TempDir dir;
    // magnus.conf without obj.conf.
    write_file(dir / "magnus.conf", "ServerName localhost\n");
    for (bool check : {false, true}) {
        SCOPED_TRACE(check ? "-t" : "start");
        std::vector<std::string> argv = {kBinDir + "/nshost", "-c", dir.path(), "-p", "0"};
        if (check)
            argv.push_back("-t");
        Outcome r = run(argv, dir);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("obj.conf"), std::string::npos) << r.err;
    }
}

TEST(CommandLineTest, AFailedStartShowsThePlugInsReasonOnStandardError) {
    TempDir dir;
    Nshost ns(dir);
    // The error log is a file; the plug-in's reason must reach the terminal all the same.
    ns.configure("worker.list=a\nworker.a.type=orx13\nworker.a.host=127.0.0.1\nworker.a.prot=1\n",
                 "Service fn=\"qv_service\" worker=\"a\"\n");
    int status = ns.run_to_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ns.err().find("unknown key 'worker.a.prot' in " + dir.path() +
                            "/workers.properties:4; did you mean 'port'?"),
              std::string::npos)
        << ns.err();
    EXPECT_NE(ns.err().find("failed (-1) (more in " + dir.path() + "/errors.log)"),
              std::string::npos)
        << ns.err();
    // The error log has it too, once.
    EXPECT_EQ(count_of(read_file(dir / "errors.log"), "unknown key 'worker.a.prot'"), 1);
}

TEST(CommandLineTest, AServingServerWritesToItsErrorLogOnly) {
    TempDir dir;
    Nshost ns(dir);
    ns.configure("worker.list=status\nworker.status.type=status\n",
                 "Service fn=\"qv_service\" worker=\"status\"\n");
    ASSERT_GT(ns.start(), 0) << ns.err();
    // A request the plug-in logs a warning for: an unknown worker in the console.
    Http().get(ns.url("/?cmd=show&w=nosuchworker"));
    ns.stop();
    // No server log line ("[date] [pid:tid] level: ...") on standard error.
    EXPECT_EQ(count_of(ns.err(), "] ["), 0) << ns.err();
}

}  // namespace
}  // namespace e2e
