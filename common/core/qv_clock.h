// Waiting and reading time, shared by every module.
#pragma once

// Waits at least ms milliseconds (negative waits nothing).
void qv_sleep(int ms);
