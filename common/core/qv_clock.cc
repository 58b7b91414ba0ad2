// Waiting and reading time, shared by every module.
#include "core/qv_clock.h"

#include <sys/select.h>
#include <sys/time.h>

void qv_sleep(int ms) {
    if (ms < 0) {
        ms = 0;
    }
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}
