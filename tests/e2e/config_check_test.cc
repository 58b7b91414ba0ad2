// Configuration mistakes through the whole stack: nshost started (and checked with -t) over
// each mistake stops with exit status 1 and the exact message on its standard error, and
// leaves no file behind; a correct configuration starts, with its warnings.
#include <dirent.h>

#include <set>
#include <string>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// Names in a folder, without . and ..
std::set<std::string> files_in(const std::string &dir) {
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// A configuration folder with relative plug-in paths, the error log on standard error, and
// an empty folder to start nshost from.
struct ConfFolder {
    TempDir conf, work;
    // `init` replaces parameters of the default Init line (worker_file=..., shm_file=...).
    explicit ConfFolder(const std::string &workers, const std::string &init = "") {
        std::string worker = "worker_file=\"workers.properties\"", shm = "shm_file=\"tarnel.shm\"";
        std::string extra;
        if (init.rfind("worker_file=", 0) == 0)
            worker = init;
        else if (init.rfind("shm_file=", 0) == 0)
            shm = init;
        else
            extra = init;
        std::string params = " " + worker + " " + shm + (extra.empty() ? "" : " " + extra);
        write_file(conf / "magnus.conf",
                   "Init fn=\"load-modules\" shlib=\"" + kLibDir +
                       "/libtarnel_nsapi.so\" funcs=\"qv_init,qv_service,qv_term\"\n"
                       "Init fn=\"qv_init\" log_file=\"tarnel.log\"" +
                       params + "\n");
        write_file(conf / "obj.conf",
                   "<Object name=\"default\">\nService fn=\"qv_service\" worker=\"status\"\n"
                   "</Object>\n");
        write_file(conf / "workers.properties", workers);
    }
    // Runs nshost from the work folder to its end; the wait status, standard error in `err`.
    int run(const std::vector<std::string> &args, std::string *err) {
        std::string cmd = "cd '" + work.path() + "' && exec '" + kBinDir + "/nshost' -c '" +
                          conf.path() + "' -p 0";
        for (const std::string &a : args)
            cmd += " " + a;
        Child proc;
        std::string out_file = conf.path() + ".out", err_file = conf.path() + ".err";
        if (!proc.spawn({"/bin/sh", "-c", cmd}, out_file, err_file))
            return -1;
        if (!proc.wait_exit(90000))
            proc.stop(SIGKILL);
        *err = read_file(err_file);
        unlink(out_file.c_str());
        unlink(err_file.c_str());
        return proc.status();
    }
};

const std::string kStatus = "worker.list=status\nworker.status.type=status\n";
const std::string kNode = "worker.a.type=orx13\nworker.a.host=127.0.0.1\nworker.a.port=1\n";
const std::string kBalancer = "worker.list=lb\nworker.lb.type=lb\n";

TEST(ConfigCheckTest, EachMistakeStopsTheStartWithItsMessage) {
    struct Case {
        const char *what;
        std::string workers, init_extra;
        std::string message;  // @CONF@ stands for the configuration folder
    } cases[] = {
        {"worker file is a directory", kStatus, "worker_file=\"sub\"",
         "cannot read properties file '@CONF@/sub': it is a directory"},
        {"missing worker file", kStatus, "worker_file=\"none.properties\"",
         "cannot read properties file '@CONF@/none.properties': No such file or directory"},
        {"member without settings", kBalancer + "worker.lb.balance_workers=a,c\n" + kNode, "",
         "worker 'c' named in 'worker.lb.balance_workers' in @CONF@/workers.properties:3 "
         "has no settings of its own; define worker.c.type (and host, port) or remove the "
         "name"},
        {"list entry without settings", "worker.list=status,stauts\nworker.status.type=status\n",
         "",
         "worker 'stauts' named in 'worker.list' in @CONF@/workers.properties:1 has no "
         "settings of its own; define worker.stauts.type (and host, port) or remove the "
         "name"},
        {"port not a number", "worker.list=a\n" + kNode + "worker.a.port=abc\n", "",
         "'worker.a.port' in @CONF@/workers.properties:5: 'abc' is not a number; use 1-65535"},
        {"port out of range", "worker.list=a\n" + kNode + "worker.a.port=99999\n", "",
         "'worker.a.port' in @CONF@/workers.properties:5: 99999 is out of range; use 1-65535"},
        {"pool size out of range",
         "worker.list=a\n" + kNode + "worker.a.connection_pool_size=2000000000\n", "",
         "'worker.a.connection_pool_size' in @CONF@/workers.properties:5: 2000000000 is out "
         "of range; use 1-4096"},
        {"retries out of range", "worker.list=a\n" + kNode + "worker.a.retries=2000000000\n", "",
         "'worker.a.retries' in @CONF@/workers.properties:5: 2000000000 is out of range; use "
         "0-100"},
        {"method word",
         kBalancer + "worker.lb.balance_workers=a\nworker.lb.method=Fastest\n" + kNode, "",
         "'worker.lb.method' in @CONF@/workers.properties:4: 'Fastest' is not allowed; use "
         "one of Request, Traffic, Busyness, Sessions"},
        {"lock word", kBalancer + "worker.lb.balance_workers=a\nworker.lb.lock=none\n" + kNode, "",
         "'worker.lb.lock' in @CONF@/workers.properties:4: 'none' is not allowed; use one "
         "of Optimistic, Pessimistic"},
        {"activation word",
         kBalancer + "worker.lb.balance_workers=a\n" + kNode + "worker.a.activation=off\n", "",
         "'worker.a.activation' in @CONF@/workers.properties:7: 'off' is not allowed; use "
         "one of Active, Disabled, Stopped, ACT, DIS, STP"},
        {"ping mode letters", "worker.list=a\n" + kNode + "worker.a.ping_mode=CX\n", "",
         "'worker.a.ping_mode' in @CONF@/workers.properties:5: 'CX' is not allowed; use "
         "letters of C, P, I, A (C connect, P prepost, I interval, A all)"},
        {"balancer lists itself", kBalancer + "worker.lb.balance_workers=a,lb\n" + kNode, "",
         "balancer 'lb' lists itself as a member in 'worker.lb.balance_workers' in "
         "@CONF@/workers.properties:3; remove 'lb' from it"},
        {"cycle of balancers",
         "worker.list=lb\nworker.lb.type=lb\nworker.lb.balance_workers=lb2\n"
         "worker.lb2.type=lb\nworker.lb2.balance_workers=lb\n",
         "",
         "balancer 'lb' has member 'lb2' of type lb in 'worker.lb.balance_workers' in "
         "@CONF@/workers.properties:3; members must be orx12, orx13 or orx14 workers"},
        {"reference loop",
         "worker.list=a\nworker.a.reference=worker.b\nworker.b.reference=worker.a\n", "",
         "reference loop in @CONF@/workers.properties:2: worker.a -> worker.b -> worker.a; "
         "remove one of these reference lines"},
        {"self reference", "worker.list=a\nworker.a.reference=worker.a\n", "",
         "reference loop in @CONF@/workers.properties:2: worker.a -> worker.a; remove one of "
         "these reference lines"},
        {"missing template", "worker.list=a\n" + kNode + "worker.a.reference=worker.tpl\n", "",
         "'worker.a.reference' in @CONF@/workers.properties:5 names 'worker.tpl', which has no "
         "settings; define worker.tpl.* or fix the name"},
        {"line without =", kStatus + "worker.status.read_only\n", "",
         "'worker.status.read_only' in @CONF@/workers.properties:3 is not a key=value line; "
         "write key=value or start a comment with #"},
        {"misspelt Init parameter", kStatus, "worker_fle=\"other.properties\"",
         "unknown parameter 'worker_fle' in the Init line of qv_init; did you mean "
         "'worker_file'?"},
        {"misspelt log level parameter", kStatus, "log_levl=\"debug\"",
         "unknown parameter 'log_levl' in the Init line of qv_init; did you mean 'log_level'?"},
        {"unknown Init parameter", kStatus, "frobnicate=\"yes\"",
         "unknown parameter 'frobnicate' in the Init line of qv_init; see "
         "doc/configuration.md for the parameters"},
        {"unknown key", "worker.list=a\n" + kNode + "worker.a.prot=8009\n", "",
         "unknown key 'worker.a.prot' in @CONF@/workers.properties:5; did you mean 'port'?"},
        {"boolean word", kStatus + "worker.status.read_only=maybe\n", "",
         "'worker.status.read_only' in @CONF@/workers.properties:3: 'maybe' is not a boolean; "
         "use true or false"},
        {"unknown type", "worker.list=w\nworker.w.type=bogus\n", "",
         "worker 'w' in @CONF@/workers.properties:2 has type 'bogus', which is not supported; "
         "use one of orx12, orx13, orx14, lb, status"},
        {"members sharing a route",
         kBalancer + "worker.lb.balance_workers=a,b\n" + kNode +
             "worker.b.type=orx13\nworker.b.port=2\nworker.b.route=a\n",
         "",
         "members 'a' and 'b' of balancer 'lb' share the route 'a'; give each its own "
         "worker.NAME.route"},
        {"segment in a missing folder with a balancer",
         kBalancer + "worker.lb.balance_workers=a\n" + kNode, "shm_file=\"no/such/dir/seg\"",
         "cannot create the shared memory file '@CONF@/no/such/dir/seg.@PID@': No such file or "
         "directory; a balancer needs it: make the directory exist and writable or change "
         "shm_file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConfFolder s(c.workers, c.init_extra);
        mkdir((s.conf / "sub").c_str(), 0755);
        std::set<std::string> before = files_in(s.conf.path());
        std::string msg = c.message;
        for (size_t p; (p = msg.find("@CONF@")) != std::string::npos;)
            msg.replace(p, 6, s.conf.path());
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-t"}, std::vector<std::string>{}}) {
            std::string err;
            int status = s.run(args, &err);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 1) << err;
            std::string expect = msg;
            size_t pid_at = expect.find("@PID@");
            if (pid_at != std::string::npos) {
                // The segment's name ends with the process id: check up to it and after it.
                std::string head = "qv_init: " + expect.substr(0, pid_at);
                size_t h = err.find(head);
                ASSERT_NE(h, std::string::npos) << err;
                if (!args.empty())
                    continue;  // -t opens no segment: only the real start says so
                EXPECT_NE(err.find(expect.substr(pid_at + 5) + "\n", h), std::string::npos) << err;
            } else {
                EXPECT_NE(err.find(": qv_init: " + expect + "\n"), std::string::npos) << err;
            }
            if (args.empty() && std::string(c.what) == "unknown type") {
                EXPECT_NE(err.find(": qv_init: Unknown worker type bogus for worker w\n"),
                          std::string::npos)
                    << err;
            }
            EXPECT_EQ(err.find("listening on"), std::string::npos);
            std::set<std::string> after = files_in(s.conf.path());
            after.erase("tarnel.log");  // the plug-in's log keeps the reasons
            EXPECT_EQ(after, before);
            EXPECT_TRUE(files_in(s.work.path()).empty());
        }
    }
}

TEST(ConfigCheckTest, CorrectConfigurationStartsAndWarnsAboutWhatItLacks) {
    ConfFolder s(kBalancer + "worker.lb.balanced_workers=a\n" + kNode +
                 "worker.a.secretkey=one\nworker.a.secretkey=two\n"
                 "worker.status.type=status\nworker.list=status\n"
                 "worker.maintain=30\nworker.maintain=60\n");
    std::string err;
    int status = s.run({"-t"}, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    const std::string where = s.conf / "workers.properties";
    for (const std::string &warning : std::vector<std::string>{
             "deprecated key 'worker.lb.balanced_workers' in " + where +
                 ":3: use 'balance_workers'",
             "duplicate key 'worker.a.secretkey' in " + where +
                 ":8: '(not shown)' replaces "
                 "'(not shown)'",
             "duplicate key 'worker.maintain' in " + where + ":12: '60' replaces '30'",
             "worker 'a' has no reply_timeout and no socket_connect_timeout: a back-end that does "
             "not answer holds its requests for ever; set e.g. worker.a.reply_timeout=60000 and "
             "worker.a.socket_connect_timeout=5000",
             "key 'worker.a.secretkey' in " + where +
                 ":8 has no effect on worker 'a' of type orx13",
         })
        EXPECT_NE(err.find("warning: qv_init: " + warning + "\n"), std::string::npos)
            << warning << "\n"
            << err;
    EXPECT_NE(err.find("nshost: configuration in " + s.conf.path() + " is ok"), std::string::npos);
    EXPECT_EQ(files_in(s.conf.path()).count("tarnel.log"), 0u) << "-t opened the log";

    // The real start, from the test's own folder: the relative names are taken from the
    // configuration folder.
    Nshost ns(s.conf);
    ASSERT_GT(ns.start(), 0) << ns.err();
    EXPECT_NE(ns.err().find("warning: qv_init: deprecated key"), std::string::npos);
    EXPECT_NE(read_file(s.conf / "tarnel.log").find("initialized"), std::string::npos);
    Http http;
    EXPECT_EQ(http.get(ns.url("/?mime=txt")).status, 200);
    ns.stop();
}

// Without the segment one process without a balancer starts with a warning; several
// processes (as the Init line's server_processes says) would each keep their own states and
// edits, so they are refused.
TEST(ConfigCheckTest, MissingSegmentRefusesSeveralProcesses) {
    ConfFolder many(kStatus, "shm_file=\"no/dir/seg\" server_processes=\"2\"");
    std::string seg = many.conf / "no/dir/seg.";
    std::string err;
    int status = many.run({"-t", "--processes", "2"}, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    status = many.run({"--processes", "2"}, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    size_t at = err.find("config: qv_init: cannot create the shared memory file '" + seg);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("': No such file or directory; a server of several processes needs it: "
                       "make the directory exist and writable or change shm_file\n",
                       at),
              std::string::npos)
        << err;
    ConfFolder s(kStatus, "shm_file=\"no/dir/seg\"");
    seg = s.conf / "no/dir/seg.";
    status = s.run({"-t"}, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("warning: qv_init: cannot create the shared memory file '" + seg),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("running with process memory (console edits stay in this process)\n"),
              std::string::npos)
        << err;
}

TEST(ConfigCheckTest, RejectUnsafeRefusesEncodedEscapesWith404) {
    ConfFolder s(kStatus, "reject_unsafe=\"true\"");
    Nshost ns(s.conf);
    ASSERT_GT(ns.start(), 0) << ns.err();
    Http http;
    EXPECT_EQ(http.get(ns.url("/?mime=txt")).status, 200);
    EXPECT_EQ(http.get(ns.url("/a%2541")).status, 404);
    // An encoded backslash is refused by the server itself, before any directive.
    EXPECT_EQ(http.get(ns.url("/a%5Cb")).status, 400);
    ns.stop();
    EXPECT_NE(read_file(s.conf / "tarnel.log")
                  .find("refusing request URI '/a%41' for worker status with 404"),
              std::string::npos)
        << read_file(s.conf / "tarnel.log");
}

}  // namespace
}  // namespace e2e
