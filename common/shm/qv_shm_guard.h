// Guard of the mapped segment against a file that shrinks under it: an access beyond the
// file's end would end the process with SIGBUS (and a server would restart it into the same
// fault). The guard catches that signal for the segment's pages, gives the file back its
// length, says so on standard error and marks the segment as damaged.
#pragma once

#include <cstddef>

#include "core/qv_log.h"

// Watches [base, base + size) backed by `fd`; a null base stops watching. Not thread-safe:
// called where the segment is created and closed.
void qv_shm_guard_mapping(void *base, size_t size, int fd, const char *file_name);
// True once the file shrank: what the segment held is gone, so its values are not taken.
bool qv_shm_damaged();
// Logs the damage once per process (the signal handler itself can only write a fixed text).
void qv_shm_report_damage(qv_logger_t *l);
