// The start-up check of a configuration, built on the key catalogue: a configuration the
// workers would misread is refused with the file, line, key, value and what to write
// instead.
#pragma once

#include "core/qv_conf_keys.h"
#include "core/qv_map.h"

// " in FILE:LINE" for the last line of `file` that sets `name`, " in FILE" when no line does
// (the key was inherited or added), "" without a file.
int qv_conf_line_of(const char *file, const char *name);

// Before references are resolved: every "reference" names settings that exist, and no chain of
// references comes back to where it started. False after reporting what is wrong.
int qv_conf_check_references(qv_map_t *m, const char *file, qv_logger_t *l);
// The resolved configuration: every value within its key's range or words, every listed
// worker and balancer member defined and of a known type, no balancer among balancer members.
// Warns about protocol workers without time-outs and keys their worker does not read.
int qv_conf_check(qv_map_t *m, const char *file, qv_logger_t *l);
// True when a worker of type lb is listed.
int qv_conf_has_balancer(qv_map_t *m);
