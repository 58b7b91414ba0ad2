// Scope guards: the trace scope's lines and errno, locks given back on every way out.
#include "core/qv_guard.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/qv_log.h"
#include "tests/support/capturing_logger.h"

namespace {

// Returns early or late; errno set by the body survives the exit line.
int traced(qv_logger_t *l, bool early) {
    // The guard lives until the function returns, so its exit line is written after errno has been
    // set below.
    QV_TRACE_SCOPE(l);
    errno = early ? EAGAIN : ENOENT;
    if (early) {
        return 1;
    }
    return 2;
}

TEST(TraceScope, EnterAndExitOnEveryReturnKeepingErrno) {
    struct {
        bool early;
        int rc;
        int err;
    } cases[] = {{true, 1, EAGAIN}, {false, 2, ENOENT}};
    for (const auto &c : cases) {
        tarnel::testlog::CapturingLogger log(QV_LOG_TRACE_LEVEL);
        errno = 0;
        EXPECT_EQ(c.rc, traced(log.get(), c.early));
        EXPECT_EQ(c.err, errno);
        // Enter and exit lines both carry this prefix, hence two.
        EXPECT_EQ(2, log.count("[trace] traced::qv_guard_test.cc"));
        EXPECT_EQ(1, log.count("): enter"));
        EXPECT_EQ(1, log.count("): exit"));
        EXPECT_LT(log.text().find("enter"), log.text().find("exit"));
    }
}

// The body still runs and returns its value when the level drops the lines or there is no logger
// at all.
TEST(TraceScope, SilentAboveTraceLevelAndWithoutLogger) {
    tarnel::testlog::CapturingLogger log(QV_LOG_INFO_LEVEL);
    EXPECT_EQ(2, traced(log.get(), false));
    EXPECT_EQ("", log.text());
    EXPECT_EQ(1, traced(nullptr, true));
}

// The lock functions are template arguments and carry no state, so the calls are counted in
// globals that have to be reset for each case.
int locks = 0;
int unlocks = 0;
int count_lock() {
    return ++locks;
}
int count_unlock() {
    return ++unlocks;
}
using counted_lock = qv_scoped_lock<count_lock, count_unlock>;

TEST(ScopedLock, TakenWhenAskedGivenBackOnce) {
    struct {
        bool take;
        bool release_early;
        int pairs;
    } cases[] = {{true, false, 1}, {true, true, 1}, {false, false, 0}, {false, true, 0}};
    for (const auto &c : cases) {
        locks = unlocks = 0;
        {
            counted_lock g(c.take);
            EXPECT_EQ(c.take, g.held());
            if (c.release_early) {
                g.release();
                EXPECT_FALSE(g.held());
                // release unlocks at once, before the scope ends.
                EXPECT_EQ(c.pairs, unlocks);
            }
        }
        EXPECT_EQ(c.pairs, locks);
        // Checked after the guard is gone: an early release must not lead to a second unlock in
        // the destructor.
        EXPECT_EQ(c.pairs, unlocks);
    }
}

TEST(MutexGuard, HeldForTheScopeOrUntilReleased) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    {
        qv_mutex_guard g(&m);
        EXPECT_TRUE(g.held());
        // On a default mutex trylock reports EBUSY even to the thread that holds it, so no second
        // thread is needed.
        EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m));
    }
    // An assertion rather than an expectation, because unlocking a mutex that was not acquired is
    // undefined.
    ASSERT_EQ(0, pthread_mutex_trylock(&m));
    pthread_mutex_unlock(&m);
    {
        qv_mutex_guard g(&m);
        g.release();
        EXPECT_FALSE(g.held());
        // Succeeds while the guard object still exists, which shows that release gave the mutex
        // back.
        ASSERT_EQ(0, pthread_mutex_trylock(&m));
        pthread_mutex_unlock(&m);
    }
    {
        // Created without locking, so the guard must leave the mutex alone at the end of its scope
        // as well.
        qv_mutex_guard g(&m, false);
        EXPECT_FALSE(g.held());
        ASSERT_EQ(0, pthread_mutex_trylock(&m));
        pthread_mutex_unlock(&m);
    }
    pthread_mutex_destroy(&m);
}

}  // namespace
