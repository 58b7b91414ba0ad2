// The balancer's own configuration codes: method, locking and member activation, and the
// keys that carry them.
#pragma once

#include "lb/qv_lb_method.h"

struct qv_map_t;

#define QV_LB_LOCK_OPTIMISTIC 0
#define QV_LB_LOCK_PESSIMISTIC 1

// The codes of a locking or activation text (its first letter or digit; 0 for an unknown or
// missing one), for the configuration keys and the console alike.
int qv_lb_lock_of(const char *v);
int qv_lb_activation_of(const char *v);

int qv_get_lb_method(qv_map_t *m, const char *wname);
int qv_get_lb_lock(qv_map_t *m, const char *wname);
// "activation", or else the older "stopped" / "disabled" flags.
int qv_get_worker_activation(qv_map_t *m, const char *wname);
