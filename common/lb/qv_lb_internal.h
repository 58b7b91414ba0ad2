// What the balancer's own files share: setting reads, the shared-memory lock, the member
// snapshot and the service its endpoints hand out.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/qv_result.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "shm/qv_shm.h"

namespace qv_lb {

// Process-local settings may be re-read by a pull on another thread while requests read them.
template <typename T>
T rd(const T &v) {
    return qv_shm_load(v);
}

inline void copy_name(char *dst, const char *src) {
    size_t n = src ? strnlen(src, QV_LB_NAME_MAX - 1) : 0;
    if (n) {
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

// Whole seconds from `from` to `to`, clamped to the int range.
inline int seconds_between(qv_shm_time_t from, qv_shm_time_t to) {
    __int128 d = static_cast<__int128>(to) - static_cast<__int128>(from);
    if (d > INT_MAX) {
        return INT_MAX;
    }
    if (d < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(d);
}

// A request's snapshot of the member states is taken member by member, when the request
// first looks at one: a sticky request reads one shared record, not one per member.
constexpr int kStateUnread = -1;

// Starts a new snapshot (at the start of a request and of each retry round).
inline void reset_states(lb_worker_t *lb, int *states) {
    std::fill_n(states, lb->member_count, kStateUnread);
}

// The member's state in the request's snapshot, read from its shared record the first time.
// The shared state is loaded every time and kept only where the snapshot has none: in a
// scan the record was fetched ahead for the load anyway, and the loop takes no jump out.
inline int snapshot_state(int *states, const lb_sub_worker_t *m) {
    int &snap = states[m->index];
    const int fresh = qv_shm_load(m->shared->state);
    snap = snap == kStateUnread ? fresh : snap;
    return snap;
}

// Brings this process's copy of the settings up to date when a pull changed them.
inline void pull_if_stale(lb_worker_t *lb, qv_logger_t *l) {
    if (rd(lb->sequence) != qv_shm_load(lb->shared->h.sequence)) {
        qv_lb_pull(lb, QV_FALSE, l);
    }
}

// The member's activation under `rule`, the URI map's overrides (or null): the override,
// else its own.
inline int rule_activation(const int *rule, const lb_sub_worker_t *m) {
    if (rule) {
        int a = rule[m->index];
        if (a != QV_LB_ACTIVATION_UNSET) {
            return a;
        }
    }
    return rd(m->activation);
}

// The member's activation for this request.
inline int effective_activation(const qv_ws_service_t *s, const lb_sub_worker_t *m) {
    return rule_activation(s ? s->extension.activation : nullptr, m);
}

int service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status);

}  // namespace qv_lb
