// Waiting.
#include "core/qv_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {
TEST(Sleep, WaitsAtLeastTheGivenTime) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    qv_sleep(20);
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 19);
}

}  // namespace
