// The start-up check of a configuration, built on the key catalogue: a configuration the
// workers would misread is refused with the file, line, key, value and what to write
// instead.
#pragma once

#include "core/qv_key_catalogue.h"
#include "core/qv_map.h"

// The longest chain of references that is resolved: the resolution nests one level per
// reference below its first level.
#define QV_CONF_REFERENCE_CHAIN_MAX (QV_MAP_REFERENCE_DEPTH - 1)

// Before references are resolved: no chain of references comes back to where it started
// (false after reporting it). A reference to a worker without settings, or a chain longer
// than the resolution follows, is warned about. Linear in the number of references.
int qv_conf_check_references(qv_map_t *m, const char *file, qv_logger_t *l);
// The resolved configuration: a value the workers give a meaning to (a clamp, a default, the
// word of its first letter) is warned about with what it becomes; a number beyond a limit no
// worker takes, an unknown type, members sharing a route and balancers among balancer
// members are refused. Warns about workers without settings, protocol workers without
// time-outs and keys their worker does not read.
int qv_conf_check(qv_map_t *m, const char *file, qv_logger_t *l);
// True when a worker of type lb is listed.
int qv_conf_has_balancer(qv_map_t *m);
