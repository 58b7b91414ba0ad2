// Segment files left behind by a server that was killed: "<name>.<pid>" and its ".lock" stay
// when their creator never got to remove them. A new creator removes those of owners that are
// gone, and never a file whose owner may still be running.
#pragma once

#include "core/qv_log.h"

// Removes the stale segment and lock files of `file_name` (the name without ".<pid>") in its
// folder; returns how many files it removed.
int qv_shm_remove_stale(const char *file_name, qv_logger_t *l);
