// The process clock and waiting.
#include "core/qv_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Checks that a sleep lasts as long as asked on the monotonic clock, and that an installed clock
// function supplies the time until a null pointer brings the system time back.
TEST(Sleep, WaitsAtLeastTheGivenTime) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    qv_sleep(20);
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 19);
}

time_t fixed_clock() {
    return 1234;
}

TEST(ProcessClock, FollowsAnInstalledClockUntilReset) {
    qv_set_clock(fixed_clock);
    EXPECT_EQ(1234, qv_now());
    qv_set_clock(nullptr);
    // Reading the system time on both sides lets the second change mid-test without a failure.
    time_t before = time(nullptr);
    time_t now = qv_now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, time(nullptr));
}

}  // namespace
