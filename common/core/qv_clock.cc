// The process clock and waiting, shared by every module.
#include "core/qv_clock.h"

#include <sys/select.h>
#include <sys/time.h>

#include <atomic>

namespace {

time_t system_clock() {
    return time(nullptr);
}

std::atomic<qv_clock_fn> process_clock{system_clock};

}  // namespace

time_t qv_now() {
    return process_clock.load(std::memory_order_relaxed)();
}

void qv_set_clock(qv_clock_fn clock) {
    // Null is replaced here, so the pointer that qv_now calls is never null.
    process_clock.store(clock ? clock : system_clock, std::memory_order_relaxed);
}

void qv_sleep(int ms) {
    if (ms < 0) {
        ms = 0;
    }
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    // The microseconds must stay below one million, hence the split: 1500 ms becomes 1 s and
    // 500000 us.
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}
