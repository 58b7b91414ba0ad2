// Start-up of nshost with the plug-in: the Init line's required parameters, configuration
// errors that stop the server with the reason logged, and the length of a good start.
#include <string>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// Each test writes a fresh configuration folder, runs nshost on it and judges the run from
// outside, by its exit status, standard error, plug-in log and files. The two failing tests expect
// this text on standard error and no "listening on" line in the output. The last one starts the
// server, measures the start and stops it again.
const std::string kRefusing = "Init fn=\"qv_init\" failed (-1)";

TEST(StartupTest, MissingRequiredInitParameter) {
    struct Case {
        const char *missing;
        const char *params;
    } cases[] = {
        {"log_file", "worker_file=\"@DIR@/workers.properties\" shm_file=\"@DIR@/tarnel.shm\""},
        {"shm_file", "worker_file=\"@DIR@/workers.properties\" log_file=\"@DIR@/tarnel.log\""},
    };
    // The parameters given here replace configure()'s default ones as a whole, so the attribute
    // named in `missing` is really absent from the Init line.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing);
        TempDir dir;
        Nshost ns(dir);
        std::string params = c.params;
        // The search restarts at the front after each replacement, so it ends only because the
        // folder's path does not itself contain the placeholder. Both cases hold it twice: two
        // rounds replace, the third find returns npos.
        for (size_t p; (p = params.find("@DIR@")) != std::string::npos;)
            params.replace(p, 5, dir.path());
        // The "info" level has no effect here, since it goes only into the default parameters.
        ns.configure("worker.list=w\n" + orx13_worker("w", 1), "Service fn=\"qv_service\"\n",
                     "info", &params);
        // A result of -1 (not spawned, or still running at the time-out) fails the WIFEXITED check
        // below. run_to_exit() leaves the port unset, so the stop() in the destructor does not
        // report the non-zero exit as a failure.
        int status = ns.run_to_exit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), 0);
        const std::string err = ns.err();
        EXPECT_NE(err.find(std::string("Missing attribute ") + c.missing +
                           " in magnus.conf (qv_init) - aborting!\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(kRefusing), std::string::npos) << err;
        // Refused before anything was opened: no log, no shared memory.
        EXPECT_EQ(err.find("In qv_init."), std::string::npos);
        // This has force in the shm_file case, where a log path was given and could have been
        // opened.
        EXPECT_NE(access(ns.path("tarnel.log").c_str(), F_OK), 0);
        EXPECT_EQ(count_of(read_file(ns.path("nshost.out")), "listening on"), 0);
    }
}

TEST(StartupTest, ConfigurationErrorsStopStartUpWithTheReasonLogged) {
    struct Case {
        const char *what;
        std::string workers;
        std::string reason;
        bool worker_thread;  // the failure comes from creating the workers
    } cases[] = {
        {"unknown worker type", "worker.list=w\nworker.w.type=bogus\n",
         "Unknown worker type bogus for worker w", true},
        {"type without a factory", "worker.list=w\nworker.w.type=jni\n",
         "Unknown worker type jni for worker w", true},
        {"unsupported property", "worker.list=w\n" + orx13_worker("w", 1) + "worker.w.colour=red\n",
         "The attribute 'worker.w.colour' is not supported - please check the documentation for "
         "the supported attributes.",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Nshost ns(dir);
        ns.configure(c.workers, "Service fn=\"qv_service\" worker=\"w\"\n");
        int status = ns.run_to_exit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), 0);
        // All three Init parameters are present here, so the reason is looked for in the plug-in's
        // log and only the refusal on standard error.
        const std::string log = ns.log();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        // A failure while creating the workers must also leave these two lines; the unsupported
        // property is expected to give its reason only.
        if (c.worker_thread) {
            EXPECT_NE(log.find("[emerg] init_workers_on_other_threads::qv_nsapi_plugin.cc"),
                      std::string::npos);
            EXPECT_NE(log.find("In init_workers_on_other_threads, failed"), std::string::npos);
        }
        EXPECT_EQ(log.find("initialized"), std::string::npos) << log;
        EXPECT_NE(ns.err().find(kRefusing), std::string::npos) << ns.err();
        EXPECT_EQ(count_of(read_file(ns.path("nshost.out")), "listening on"), 0);
    }
}

// qv_init gives the start-up thread a second before it first looks at it.
TEST(StartupTest, ValidStartUpTakesAboutOneSecond) {
    TempDir dir;
    // Nothing answers on the worker's port, and the start must succeed all the same.
    RefusedPort backend;
    Nshost ns(dir);
    ns.configure("worker.list=w\n" + orx13_worker("w", backend.port()),
                 "Service fn=\"qv_service\" worker=\"w\"\n", "debug");
    ASSERT_GT(ns.start(), 0) << ns.err();
    // The time runs from just before the spawn until the "listening on" line is seen. The lower
    // bound leaves 50 ms of slack under the one second; the upper one is wide, for loaded
    // machines.
    EXPECT_GE(ns.startup_seconds(), 0.95);
    EXPECT_LT(ns.startup_seconds(), 30.0);
    const std::string log = ns.log();
    EXPECT_EQ(count_of(log, "qv_init, a second passed"), 1) << log;
    EXPECT_NE(log.find("tarnel/1.2.31 (1026297) initialized"), std::string::npos);
    const std::string err = ns.err();
    EXPECT_NE(err.find("In qv_init.\n   Worker file = " + ns.path("workers.properties") +
                       ".\n   Log level = debug.\n   Log File = " + ns.path("tarnel.log") +
                       "\n   SHM File = " + ns.shm_file() + "\n"),
              std::string::npos)
        << err;
    // The segment exists while the server runs and goes with it.
    std::string shm = ns.shm_file() + "." + std::to_string(ns.pid());
    EXPECT_EQ(access(shm.c_str(), F_OK), 0) << shm;
    // Stopped by hand, not by the destructor, so that the files can be checked while the folder
    // still exists. stop() also clears the pid, which is why the segment's name was built before
    // it.
    ns.stop();
    EXPECT_NE(access(shm.c_str(), F_OK), 0) << shm;
    EXPECT_NE(access((shm + ".lock").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace e2e
