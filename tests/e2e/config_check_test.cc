// Configuration through the whole stack: nshost started (and checked with -t) over each
// mistake it refuses stops with exit status 1 and the exact message on its standard error,
// and leaves no file behind; a value the workers give a meaning to starts and serves, with a
// warning that says what the value became; a correct configuration starts, with its warnings.
#include <dirent.h>

#include <set>
#include <string>

#include "testing/orx13_peer.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// Names in a folder, without . and ..
std::set<std::string> files_in(const std::string &dir) {
    // A folder that cannot be opened gives the empty set, the same result as an empty folder.
    // Names in subfolders are not followed. The set makes two listings comparable with ==,
    // whatever order readdir returns them in.
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        // readdir may overwrite its entry on the next call, so the name is copied into the set
        // within the loop and no pointer to it is kept.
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
    // conf holds everything the server reads, and work is merely its current directory. Keeping
    // them apart shows which of the two a relative name is resolved against: a file that turns up
    // in work came from the wrong one.
    TempDir conf, work;
    // `init` replaces parameters of the default Init line (worker_file=..., shm_file=...).
    explicit ConfFolder(const std::string &workers, const std::string &init = "") {
        // Both defaults are relative names on purpose, as they have to be found in the
        // configuration folder while the server runs elsewhere.
        std::string worker = "worker_file=\"workers.properties\"", shm = "shm_file=\"tarnel.shm\"";
        std::string extra;
        // rfind with position 0 is a prefix test, and a match replaces the whole default with the
        // whole of init. So shm_file="no/dir/seg" server_processes="2" passes both parameters
        // through. A misspelt worker_fle=... matches neither prefix and is added beside the
        // correct defaults, which leaves the unknown name as the one mistake in the line.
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
        // Requests go to the worker named status whatever the worker file says, so a test that
        // expects an answer needs that worker in its list. The refused configurations never get as
        // far as a request.
        write_file(conf / "obj.conf",
                   "<Object name=\"default\">\nService fn=\"qv_service\" worker=\"status\"\n"
                   "</Object>\n");
        // The text is written with nothing in front of it, so the line numbers in expected
        // messages count from the first line of workers.
        write_file(conf / "workers.properties", workers);
    }
    // Runs nshost from the work folder to its end; the wait status, standard error in `err`.
    int run(const std::vector<std::string> &args, std::string *err) {
        // exec lets nshost take the shell's place, so the wait status and a kill concern nshost
        // itself and not a shell around it. The paths are in single quotes, but args are appended
        // bare: pass plain words such as -t or --processes 2.
        std::string cmd = "cd '" + work.path() + "' && exec '" + kBinDir + "/nshost' -c '" +
                          conf.path() + "' -p 0";
        for (const std::string &a : args)
            cmd += " " + a;
        Child proc;
        // The output files lie next to the configuration folder, not in it. Inside, they would
        // show up in the listings that prove a refused start leaves nothing behind.
        std::string out_file = conf.path() + ".out", err_file = conf.path() + ".err";
        // With -1 the low seven bits are set, which on Linux is not a normal exit, so the callers'
        // WIFEXITED check fails. err is left untouched in this case.
        if (!proc.spawn({"/bin/sh", "-c", cmd}, out_file, err_file))
            return -1;
        // A configuration that should be refused but starts would serve for ever. After 90 seconds
        // it is killed, so the test goes on to judge the status instead of hanging.
        if (!proc.wait_exit(90000))
            proc.stop(SIGKILL);
        *err = read_file(err_file);
        // They are outside the temporary folder, so they are removed by hand, after the read
        // above.
        unlink(out_file.c_str());
        unlink(err_file.c_str());
        return proc.status();
    }
};

// A complete, correct worker file for cases whose mistake is in the Init line. These three strings
// are also used to build the tables below, and objects in one source file are initialized from top
// to bottom, so they have to stay above them.
const std::string kStatus = "worker.list=status\nworker.status.type=status\n";
const std::string kNode = "worker.a.type=orx13\nworker.a.host=127.0.0.1\nworker.a.port=1\n";
const std::string kBalancer = "worker.list=lb\nworker.lb.type=lb\n";

// init_extra goes to ConfFolder as its init argument. message is the text after "qv_init: " up to
// the end of the line, without the level in front of it.
struct RefusalCase {
    const char *what;
    std::string workers, init_extra;
    std::string message;  // @CONF@ stands for the configuration folder
};
const RefusalCase kRefusals[] = {
    {"worker file is a directory", kStatus, "worker_file=\"sub\"",
     "cannot read properties file '@CONF@/sub': it is a directory"},
    {"missing worker file", kStatus, "worker_file=\"none.properties\"",
     "cannot read properties file '@CONF@/none.properties': No such file or directory"},
    {"port out of range", "worker.list=a\n" + kNode + "worker.a.port=99999\n", "",
     "'worker.a.port' in @CONF@/workers.properties:5: 99999 is out of range; use 1-65535"},
    {"pool size out of range",
     "worker.list=a\n" + kNode + "worker.a.connection_pool_size=2000000000\n", "",
     "'worker.a.connection_pool_size' in @CONF@/workers.properties:5: 2000000000 is out "
     "of range; use 1-4096"},
    {"retry interval out of range",
     "worker.list=a\n" + kNode + "worker.a.retry_interval=2000000000\n", "",
     "'worker.a.retry_interval' in @CONF@/workers.properties:5: 2000000000 is out of range; "
     "use 0-3600000 (ms)"},
    {"negative pool size", "worker.list=a\n" + kNode + "worker.a.connection_pool_size=-1\n", "",
     "'worker.a.connection_pool_size' in @CONF@/workers.properties:5: -1 is out of range; use "
     "1-4096"},
    {"orx14 without secretkey", "worker.list=w\nworker.w.type=orx14\nworker.w.port=1\n", "",
     "worker 'w' in @CONF@/workers.properties:2 of type orx14 has no secretkey; set "
     "worker.w.secretkey"},
    {"balancer lists itself", kBalancer + "worker.lb.balance_workers=a,lb\n" + kNode, "",
     "balancer 'lb' lists itself as a member in 'worker.lb.balance_workers' in "
     "@CONF@/workers.properties:3; remove 'lb' from it"},
    {"cycle of balancers",
     "worker.list=lb\nworker.lb.type=lb\nworker.lb.balance_workers=lb2\n"
     "worker.lb2.type=lb\nworker.lb2.balance_workers=lb\n",
     "",
     "balancer 'lb' has member 'lb2' of type lb in 'worker.lb.balance_workers' in "
     "@CONF@/workers.properties:3; members must be orx12, orx13 or orx14 workers"},
    {"reference loop", "worker.list=a\nworker.a.reference=worker.b\nworker.b.reference=worker.a\n",
     "",
     "reference loop in @CONF@/workers.properties:2: worker.a -> worker.b -> worker.a; "
     "remove one of these reference lines"},
    {"self reference", "worker.list=a\nworker.a.reference=worker.a\n", "",
     "reference loop in @CONF@/workers.properties:2: worker.a -> worker.a; remove one of "
     "these reference lines"},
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
    {"unknown type", "worker.list=w\nworker.w.type=bogus\n", "",
     "worker 'w' in @CONF@/workers.properties:2 has type 'bogus', which is not supported; "
     "use one of orx12, orx13, orx14, lb, status"},
    {"members sharing a route",
     kBalancer + "worker.lb.balance_workers=a,b\n" + kNode +
         "worker.b.type=orx13\nworker.b.port=2\nworker.b.route=a\n",
     "",
     "members 'a' and 'b' of balancer 'lb' share the route 'a'; give each its own "
     "worker.NAME.route"},
};

// Each case runs twice in one folder, first with -t and then as a real start, and both have to end
// with status 1 and the same message. An ASSERT that fails leaves the whole test, so the remaining
// cases are not run, while a failed EXPECT lets them continue.
TEST(ConfigCheckTest, EachRefusalStopsTheStartWithItsMessage) {
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.what);
        ConfFolder s(c.workers, c.init_extra);
        // One case gives this directory as its worker file. It is made for all of them, and before
        // the listing is taken, so it does not count as something the server left.
        mkdir((s.conf / "sub").c_str(), 0755);
        // The reference for both runs. It is not taken again after -t, so a file left by the check
        // would fail the real start's comparison too.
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
                // The leading colon and the closing line break pin the message at both ends: text
                // added after it fails the test just as a missing word does.
                EXPECT_NE(err.find(": qv_init: " + expect + "\n"), std::string::npos) << err;
            }
            // This type is reported by a second line as well, which is asked for from the real
            // start and not from -t.
            if (args.empty() && std::string(c.what) == "unknown type") {
                EXPECT_NE(err.find(": qv_init: Unknown worker type bogus for worker w\n"),
                          std::string::npos)
                    << err;
            }
            // A refusal has to come before the server announces its port.
            EXPECT_EQ(err.find("listening on"), std::string::npos);
            // Erasing a name that is not there does nothing, so the same comparison works whether
            // or not a run created the log.
            std::set<std::string> after = files_in(s.conf.path());
            after.erase("tarnel.log");  // the plug-in's log keeps the reasons
            EXPECT_EQ(after, before);
            // A relative log or segment name resolved against the current directory would leave
            // its file here.
            EXPECT_TRUE(files_in(s.work.path()).empty());
        }
    }
}

// Runs `nshost -t` over the folder; the wait status, standard error in `err`.
int check_only(const TempDir &dir, std::string *err) {
    // The output goes into the folder itself, unlike in ConfFolder::run, since the tests that call
    // this compare no listings. As there, -1 stands for a process that could not be started and
    // leaves err unset.
    Child proc;
    std::string out_file = dir / "check.out", err_file = dir / "check.err";
    if (!proc.spawn({kBinDir + "/nshost", "-c", dir.path(), "-p", "0", "-t"}, out_file, err_file))
        return -1;
    if (!proc.wait_exit(90000))
        proc.stop(SIGKILL);
    *err = read_file(err_file);
    return proc.status();
}

// True when `err` holds the warning; "@PID@" in it stands for any process id.
bool has_warning(const std::string &err, const std::string &warning) {
    size_t pid = warning.find("@PID@");
    // When the marker is absent, pid is npos and substr(0, npos) yields the whole warning, so head
    // is then the complete text and needs just the line end behind it.
    std::string head = "warning: qv_init: " + warning.substr(0, pid);
    if (pid == std::string::npos)
        return err.find(head + "\n") != std::string::npos;
    // With a marker the text is split around it. For ".../seg.@PID@': No such file" the part up to
    // "seg." is found first, then the part from the quote on is searched from there, which skips
    // the digits between them. The 5 below is the length of "@PID@".
    size_t at = err.find(head);
    return at != std::string::npos &&
           err.find(warning.substr(pid + 5) + "\n", at) != std::string::npos;
}

// The design's examples and edge cases: each starts (and passes -t) with the warning that
// says what the value became, and the balancer serves through its member.
struct DefinedValueCase {
    // Apart from the changed lines, the cases share one configuration: a balancer lb with member
    // a, and a status worker. An empty warning means none is looked for; absent is the
    // counterpart, for values that must pass without remark.
    const char *what;
    std::string lines;    // appended from line 10 on; @PORT@ is the back-end's port
    std::string init;     // more qv_init parameters, or shm_file=... instead of the default
    std::string warning;  // @F@ is the worker file, @D@ the folder; "" for none
    std::string absent;   // a text that must not be on the standard error
};
const DefinedValueCase kDefinedValues[] = {
    {"lbfactor 0", "worker.a.lbfactor=0\n", "",
     "'worker.a.lbfactor' in @F@:10: 0 is outside 1-100000; it becomes 1", ""},
    {"negative lbfactor", "worker.a.lbfactor=-3\n", "",
     "'worker.a.lbfactor' in @F@:10: -3 is outside 1-100000; it becomes 1", ""},
    {"max_packet_size above 64k", "worker.a.max_packet_size=100000\n", "",
     "'worker.a.max_packet_size' in @F@:10: 100000 is outside 1-65536 (bytes); it becomes "
     "65536",
     ""},
    {"negative maintain", "worker.maintain=-5\n", "",
     "'worker.maintain' in @F@:10: -5 is outside 0-86400 (s); it becomes 0", ""},
    {"negative recover_time", "worker.lb.recover_time=-5\n", "",
     "'worker.lb.recover_time' in @F@:10: -5 is outside 1-86400 (s); it becomes 1", ""},
    {"recover_time 0", "worker.lb.recover_time=0\n", "",
     "'worker.lb.recover_time' in @F@:10: 0 is outside 1-86400 (s); it becomes 1", ""},
    {"negative retries", "worker.a.retries=-1\n", "",
     "'worker.a.retries' in @F@:10: -1 is outside 1-100; it becomes 1", ""},
    {"many retries", "worker.lb.retries=1000\n", "",
     "'worker.lb.retries' in @F@:10: 1000 is outside 1-100; it is used as it is", ""},
    {"recovery_options beyond the bits", "worker.a.recovery_options=255\n", "",
     "'worker.a.recovery_options' in @F@:10: 255 is outside 0-63; it is used as it is", ""},
    {"ping_mode with other letters", "worker.a.ping_mode=xi\n", "",
     "'worker.a.ping_mode' in @F@:10: 'xi' holds 'x', which is ignored; it is read as I "
     "(letters C connect, P prepost, I interval, A all)",
     ""},
    {"ping_mode with commas", "worker.a.ping_mode=C,P\n", "", "", "worker.a.ping_mode"},
    {"ping_mode with blanks", "worker.a.ping_mode=C P I\n", "", "", "worker.a.ping_mode"},
    {"method next", "worker.lb.method=next\n", "",
     "'worker.lb.method' in @F@:10: 'next' is not one of Request, Traffic, Busyness, "
     "Sessions; it is read as Request",
     ""},
    {"method as the console labels it", "worker.lb.method=Requests\n", "", "", "worker.lb.method"},
    {"lock x", "worker.lb.lock=x\n", "",
     "'worker.lb.lock' in @F@:10: 'x' is not one of Optimistic, Pessimistic; it is read as "
     "Optimistic",
     ""},
    {"activation word", "worker.a.activation=off\n", "",
     "'worker.a.activation' in @F@:10: 'off' is not one of Active, Disabled, Stopped, ACT, "
     "DIS, STP; it is read as Active",
     ""},
    {"sticky_session typo", "worker.lb.sticky_session=typo\n", "",
     "'worker.lb.sticky_session' in @F@:10: 'typo' is not a boolean; it is read as true", ""},
    {"socket_keepalive nonsense", "worker.a.socket_keepalive=nonsense\n", "",
     "'worker.a.socket_keepalive' in @F@:10: 'nonsense' is not a boolean; it is read as false", ""},
    {"boolean near a word", "worker.a.socket_keepalive=ture\n", "",
     "'worker.a.socket_keepalive' in @F@:10: 'ture' is not a boolean; it is read as true; did "
     "you mean 'true'?",
     ""},
    {"negative reply_timeout", "worker.a.reply_timeout=-1\n", "",
     "'worker.a.reply_timeout' in @F@:10: -1 is below 0; it counts as 0 (none)", ""},
    {"reject_unsafe typo", "", "reject_unsafe=\"typo\"",
     "reject_unsafe 'typo' of qv_init is not a boolean; it is read as true", ""},
    {"member on port 0", "worker.z.type=orx13\nworker.z.port=0\nworker.lb.balance_workers=z\n", "",
     "'worker.z.port' in @F@:11: 0 is below 1: the contact is disabled, worker 'z' is created "
     "but stopped",
     ""},
    {"member without settings", "worker.lb.balance_workers=ghost\n", "",
     "worker 'ghost' named in 'worker.lb.balance_workers' in @F@:10 has no settings of its "
     "own: it is an orx13 worker on localhost:8009; define worker.ghost.type (and host, port) "
     "or remove the name",
     ""},
    {"listed worker without settings, near a defined one", "worker.list=stauts\n", "",
     "worker 'stauts' named in 'worker.list' in @F@:10 has no settings of its own: it is an "
     "orx13 worker on localhost:8009; define worker.stauts.type (and host, port) or remove "
     "the name; did you mean 'status'?",
     ""},
    {"line without =", "worker.status.read_only\n", "",
     "'worker.status.read_only' in @F@:10 is not a key=value line; it is skipped (write "
     "key=value or start a comment with #)",
     ""},
    {"missing template", "worker.a.reference=worker.tpl\n", "",
     "'worker.a.reference' in @F@:10 names 'worker.tpl', which has no settings: nothing is "
     "inherited from it; define worker.tpl.* or fix the name",
     ""},
    {"repeated distance", "worker.a.distance=1\nworker.a.distance=2\n", "",
     "'worker.a.distance' in @F@:11: '1*2' is not a number; it is read as 1", ""},
    {"balancer in one process without the segment", "", "shm_file=\"no/dir/seg\"",
     "cannot create the shared memory file '@D@/no/dir/seg.@PID@': No such file or directory; "
     "running with process memory (balancer states and console edits stay in this process)",
     ""},
    {"empty console user list", "worker.status.user=\n", "",
     "'worker.status.user' in @F@:10 has no value; the line is skipped: a status worker "
     "without users takes requests from every user",
     ""},
    {"console user list of separators", "worker.status.user=,\n", "",
     "'worker.status.user' in @F@:10 names no user: status worker 'status' takes requests "
     "from every user",
     ""},
    {"listed worker that is also a member",
     "worker.list=a\nworker.a.route=ra\nworker.a.lbfactor=2\nworker.a.activation=active\n", "", "",
     "has no effect"},
    {"socket_timeout bounds the reply wait",
     "worker.s.type=orx13\nworker.s.host=127.0.0.1\nworker.s.port=@PORT@\n"
     "worker.s.socket_timeout=5\nworker.lb.balance_workers=s\n",
     "", "", "worker 's' has no reply_timeout"},
};

TEST(ConfigCheckTest, DefinedValuesStartWithAWarningAndServe) {
    for (const DefinedValueCase &c : kDefinedValues) {
        SCOPED_TRACE(c.what);
        tarnel::peer::Orx13Peer peer;
        ASSERT_TRUE(peer.ok());
        // The length matches the two bytes of the body, and the test compares that body, so a 200
        // from anything other than this peer would not pass.
        peer.set_default_reply(
            {tarnel::peer::Action::headers(200, std::string("OK"), {{"Content-Length", "2"}}),
             tarnel::peer::Action::chunk("ok"), tarnel::peer::Action::end()});
        TempDir dir;
        const std::string port = std::to_string(peer.port());
        std::string lines = c.lines;
        // The loop ends because a port number cannot contain the marker. 6 is the length of
        // "@PORT@".
        for (size_t p; (p = lines.find("@PORT@")) != std::string::npos;)
            lines.replace(p, 6, port);
        std::string workers =
            "worker.list=lb,status\nworker.status.type=status\nworker.lb.type=lb\n"
            "worker.lb.balance_workers=a\n" +
            orx13_worker("a", peer.port(), "socket_connect_timeout=1000\nreply_timeout=5000\n") +
            lines;
        // Here the names are written with the folder in front, while ConfFolder leaves them
        // relative.
        std::string shm = "shm_file=\"" + (dir / "tarnel.shm") + "\"", extra;
        // The folder has to go inside the quotes, so the value is cut out first: 10 characters for
        // shm_file=" in front and 1 for the closing quote, 11 in total. From
        // shm_file="no/dir/seg", 21 characters long, substr(10, 10) gives no/dir/seg.
        if (c.init.rfind("shm_file=", 0) == 0)
            shm = "shm_file=\"" + (dir / c.init.substr(10, c.init.size() - 11)) + "\"";
        else
            extra = " " + c.init;
        std::string params = "worker_file=\"" + (dir / "workers.properties") + "\" log_file=\"" +
                             (dir / "tarnel.log") + "\" " + shm + extra;
        Nshost ns(dir);
        // The line limited to /status* stands before the one for lb, which has no path and would
        // match the console's requests too.
        ns.configure(workers,
                     "Service fn=\"qv_service\" path=\"/status*\" worker=\"status\"\n"
                     "Service fn=\"qv_service\" worker=\"lb\"\n",
                     "info", &params);
        std::string warning = c.warning;
        // The paths are filled in now, but @PID@ stays in the text, as has_warning deals with it.
        for (size_t p; (p = warning.find("@F@")) != std::string::npos;)
            warning.replace(p, 3, dir / "workers.properties");
        for (size_t p; (p = warning.find("@D@")) != std::string::npos;)
            warning.replace(p, 3, dir.path());

        std::string err;
        // The check runs first on the same files, and its standard error is kept for comparison
        // with the real start's log further down.
        int status = check_only(dir, &err);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_NE(err.find("nshost: configuration in " + dir.path() + " is ok"), std::string::npos)
            << err;
        ASSERT_GT(ns.start(), 0) << ns.err();
        Http http;
        // The balancer has to answer even with a changed setting. For "member on port 0" this also
        // shows that the second balance_workers line adds z to a: the request is still answered by
        // a's peer.
        Reply r = http.get(ns.url("/app/x"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "ok");
        if (c.lines.find("worker.z.port=0") != std::string::npos) {
            // Created but stopped.
            Reply z = http.get(ns.url("/status?cmd=show&w=lb&sw=z&mime=prop"));
            // STP is the stopped state. It is read from the running server, so the value in effect
            // is tested and not just the wording of the warning.
            EXPECT_NE(z.body.find("worker.z.activation=STP\n"), std::string::npos) << z.body;
        }
        // The server is stopped before its log is read, so lines written during shutdown are
        // covered as well.
        ns.stop();
        // The real start writes to the server's error log.
        for (const std::string &out : {err, read_file(ns.path("errors.log"))}) {
            if (!warning.empty()) {
                EXPECT_TRUE(has_warning(out, warning)) << warning << "\n" << out;
            }
            if (!c.absent.empty()) {
                EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
            }
            // A reference that fails is the design's error line, and the start goes on.
            if (c.warning.find("which has no settings") == std::string::npos) {
                // Messages at the config level mean a refusal elsewhere in these tests, so a value
                // that is merely adjusted must not produce one.
                EXPECT_EQ(out.find("config: qv_init"), std::string::npos) << out;
            }
        }
        if (c.warning.find("which has no settings") != std::string::npos) {
            // The lookup adds a dot to the name, so worker.tpl appears as 'worker.tpl.' in the
            // plug-in's own log.
            EXPECT_NE(ns.log().find("Reference 'worker.tpl.' not found"), std::string::npos);
            EXPECT_NE(ns.log().find("Error in resolving configuration references"),
                      std::string::npos);
        }
    }
}

// Without worker.list the default worker is an orx13 worker on localhost:8009: it starts with
// the warning and answers for it.
TEST(ConfigCheckTest, NoSettingsAtAllStartTheDefaultWorker) {
    TempDir dir;
    Nshost ns(dir);
    // The worker file holds nothing but a comment and the Service line names no worker, so both
    // choices are left to the plug-in's defaults.
    ns.configure("# nothing configured\n", "Service fn=\"qv_service\"\n");
    std::string err;
    int status = check_only(dir, &err);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    const std::string warning = "no worker.list in " + (dir / "workers.properties") +
                                ": starting the default worker 'orx13' on localhost:8009";
    EXPECT_TRUE(has_warning(err, warning)) << err;
    ASSERT_GT(ns.start(), 0) << ns.err();
    EXPECT_TRUE(has_warning(read_file(ns.path("errors.log")), warning)) << ns.err();
    Http http;
    // Whether something listens on port 8009 of this machine is unknown here, so the test accepts
    // any HTTP status from 200 up, an error status included.
    EXPECT_GE(http.get(ns.url("/app/x")).status, 200);
    ns.stop();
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
    // The two secretkey values must appear as '(not shown)', while the maintain values are
    // printed. The same key gives a second warning because worker a is of type orx13, which does
    // not use it.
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
    // No configure call comes before this start: the files ConfFolder wrote are used as they are.
    ASSERT_GT(ns.start(), 0) << ns.err();
    EXPECT_NE(ns.err().find("warning: qv_init: deprecated key"), std::string::npos);
    // The log did not exist after -t, so the text found here was written by the real start.
    EXPECT_NE(read_file(s.conf / "tarnel.log").find("initialized"), std::string::npos);
    Http http;
    EXPECT_EQ(http.get(ns.url("/?mime=txt")).status, 200);
    ns.stop();
}

// Without the segment one process without a balancer starts with a warning; several
// processes (as the Init line's server_processes says) would each keep their own states and
// edits, so they are refused.
TEST(ConfigCheckTest, MissingSegmentRefusesSeveralProcesses) {
    // The folder no/dir is never created, so the segment cannot be made. init begins with
    // shm_file=, so both parameters take the place of the default together.
    ConfFolder many(kStatus, "shm_file=\"no/dir/seg\" server_processes=\"2\"");
    std::string seg = many.conf / "no/dir/seg.";
    std::string err;
    int status = many.run({"-t", "--processes", "2"}, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    // This run overwrites err, so the message checks below apply to the real start; for -t the
    // exit status is what counts.
    status = many.run({"--processes", "2"}, &err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    // The file name ends in the process id, which the test does not know. The search stops at
    // "seg." and the rest of the line is looked for from that point on.
    size_t at = err.find("config: qv_init: cannot create the shared memory file '" + seg);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("': No such file or directory; a server of several processes needs it: "
                       "make the directory exist and writable or change shm_file\n",
                       at),
              std::string::npos)
        << err;
    // The same missing folder with one process is a warning and status 0. kStatus has no balancer,
    // so the text names console edits alone; with a balancer, as in the table above, it names
    // balancer states too.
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
    // %25 is an encoded percent sign, so one decoding turns /a%2541 into /a%41, which still holds
    // an escape. That decoded form is the one the log line below shows. The plain request before
    // it proves that the option lets ordinary paths through.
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
