// The process clock and waiting, shared by every module.
#pragma once

#include <ctime>

// Seconds of the process clock: the system time unless a test installed its own. Every
// module reads time through this, so a test that steps it moves all of them together.
time_t qv_now();

typedef time_t (*qv_clock_fn)(void);
// Installs `clock` for the whole process; null restores the system time.
void qv_set_clock(qv_clock_fn clock);

// Waits at least ms milliseconds (negative waits nothing).
void qv_sleep(int ms);
