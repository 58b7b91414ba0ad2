// Member selection: by session route, redirect and domain, else the least load value
// among the eligible members, under the selection lock.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/qv_guard.h"
#include "core/qv_log.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_internal.h"

namespace {

using qv_lb::effective_activation;
using qv_lb::rd;
using qv_lb::rule_activation;

// Eligible for best-by-value and best-by-domain; `rule`: the request's activation overrides,
// or null.
bool eligible(const int *rule, const lb_sub_worker_t *m, int *states) {
    int st = qv_lb::snapshot_state(states, m);
    return st >= QV_LB_STATE_IDLE && st <= QV_LB_STATE_FORCE &&
           rule_activation(rule, m) == QV_LB_ACTIVATION_ACTIVE;
}

// Usable for a request that names this member by its session route.
bool usable_for_session(const qv_ws_service_t *s, const lb_sub_worker_t *m, int *states) {
    int st = qv_lb::snapshot_state(states, m);
    return st >= QV_LB_STATE_IDLE && st <= QV_LB_STATE_BUSY &&
           effective_activation(s, m) != QV_LB_ACTIVATION_STOPPED;
}

// Whether `a` should replace the current candidate `c`.
bool better(const lb_sub_worker_t *a, const lb_sub_worker_t *c) {
    if (!c) {
        return true;
    }
    int da = rd(a->distance), dc = rd(c->distance);
    if (da < dc) {
        return true;
    }
    return da == dc && qv_shm_load(a->shared->lbvalue) < qv_shm_load(c->shared->lbvalue);
}

// How many members ahead of the one being looked at a scan starts fetching the load of.
constexpr unsigned kAhead = 8;

// The nearest and least loaded eligible member in rotation order from `start`, as two plain
// ranges (from the start to the end, then the rest): a member replaces the candidate only
// when nearer, or as near and less loaded, so that of equals the first in rotation stays. A
// member's load is read only when its distance does not already decide. kRule: the request
// overrides activations (`rule`).
template <bool kRule>
const lb_sub_worker_t *best_in_rotation(const lb_sub_worker_t *members, unsigned n, unsigned start,
                                        const int *rule, int *states) {
    const lb_sub_worker_t *c = nullptr;
    int64_t cd = INT64_MAX;  // farther than any member: the first eligible one is taken
    uint64_t cv = 0;
    auto visit = [&](const lb_sub_worker_t *m) {
        if (!eligible(kRule ? rule : nullptr, m, states)) {
            return;
        }
        const int64_t d = rd(m->distance);
        if (d > cd) {
            return;
        }
        const uint64_t v = qv_shm_load(m->shared->lbvalue);
        if (__builtin_expect(d < cd || v < cv, 0)) {
            c = m;
            cd = d;
            cv = v;
        }
    };
    for (unsigned part = 0; part < 2; part++) {
        const lb_sub_worker_t *m = members + (part ? 0 : start);
        const lb_sub_worker_t *const end = members + (part ? start : n);
        // A member's state and load sit in its shared record, reached through a pointer:
        // fetched ahead, they are there by the member's turn.
        if (end - m > kAhead) {
            for (const lb_sub_worker_t *const stop = end - kAhead; m != stop; m++) {
                __builtin_prefetch(&m[kAhead].shared->state);
                __builtin_prefetch(&m[kAhead].shared->lbvalue);
                visit(m);
            }
        }
        for (; m != end; m++) {
            visit(m);
        }
    }
    return c;
}

// The selection lock: shared-memory lock in pessimistic mode, else the balancer's mutex.
class SelectLock {
  public:
    SelectLock(lb_worker_t *lb, qv_logger_t *l) : lb_(lb) {
        pessimistic_ = rd(lb->lock) == QV_LB_LOCK_PESSIMISTIC;
        int ok;
        if (pessimistic_) {
            ok = qv_shm_lock();
            held_ = true;  // the unlock releases whatever part was taken
        } else {
            int rc = pthread_mutex_lock(&lb->select_lock);
            ok = rc == 0;
            held_ = ok;
            if (!ok) {
                errno = rc;
            }
        }
        if (!ok) {
            qv_log(l, QV_LOG_ERROR, "locking failed (errno=%d)", errno);
        }
    }
    ~SelectLock() { release(); }
    void release() {
        if (!held_) {
            return;
        }
        held_ = false;
        if (pessimistic_) {
            qv_shm_unlock();
        } else {
            pthread_mutex_unlock(&lb_->select_lock);
        }
    }
    SelectLock(const SelectLock &) = delete;
    SelectLock &operator=(const SelectLock &) = delete;

  private:
    lb_worker_t *lb_;
    bool pessimistic_ = false;
    bool held_ = false;
};

uint32_t route_hash(const char *r) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *r; r++) {
        h = (h ^ static_cast<unsigned char>(*r)) * 16777619u;
    }
    return h;
}

// Where `route` is or would go: its slot, or the first free one on its probe sequence.
unsigned route_slot(const lb_worker_t *lb, const char *route) {
    unsigned i = route_hash(route) & lb->route_mask;
    for (;;) {
        int32_t m = lb->route_slots[i];
        if (m < 0 || strcmp(lb->members[m].route, route) == 0) {
            return i;
        }
        i = (i + 1) & lb->route_mask;
    }
}

// Rebuilds the route table when a sync may have changed a route since it was built; false
// when it has no memory (selection then scans the members).
bool routes_current(lb_worker_t *lb) {
    const unsigned epoch = qv_shm_load(lb->route_epoch);
    if (lb->route_slots && lb->route_built == epoch) {
        return true;
    }
    if (!lb->route_slots) {
        unsigned n = 4;
        while (n < 2 * lb->member_count) {
            n *= 2;
        }
        lb->route_slots = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));
        if (!lb->route_slots) {
            return false;
        }
        lb->route_mask = n - 1;
    }
    for (unsigned i = 0; i <= lb->route_mask; i++) {
        lb->route_slots[i] = -1;
    }
    // In member order, so that of two members with one route the first is found.
    for (unsigned i = 0; i < lb->member_count; i++) {
        unsigned at = route_slot(lb, lb->members[i].route);
        if (lb->route_slots[at] < 0) {
            lb->route_slots[at] = static_cast<int32_t>(i);
        }
    }
    lb->route_built = epoch;
    return true;
}

}  // namespace

int find_by_session(qv_ws_service_t *s, lb_worker_t *lb, const char *route, qv_logger_t *l) {
    (void)s;
    (void)l;
    if (routes_current(lb)) {
        return lb->route_slots[route_slot(lb, route)];
    }
    for (unsigned i = 0; i < lb->member_count; i++) {
        if (strcmp(lb->members[i].route, route) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void lb_routes_changed(lb_worker_t *lb) {
    qv_shm_add(lb->route_epoch, 1);
}

void qv_lb_set_member_text(lb_worker_t *lb, char *field, const char *value) {
    qv_mutex_guard selecting(&lb->select_lock, lb->select_lock_ready != 0);
    size_t n = strnlen(value, QV_LB_NAME_MAX - 1);
    memcpy(field, value, n);
    field[n] = '\0';
    lb_routes_changed(lb);
}

void qv_lb_copy_member_text(lb_worker_t *lb, const char *field, char *out) {
    qv_mutex_guard selecting(&lb->select_lock, lb->select_lock_ready != 0);
    size_t n = strnlen(field, QV_LB_NAME_MAX - 1);
    memcpy(out, field, n);
    out[n] = '\0';
}

void lb_free_routes(lb_worker_t *lb) {
    free(lb->route_slots);
    lb->route_slots = nullptr;
    lb->route_mask = 0;
}

int find_best_bydomain(qv_ws_service_t *s, lb_worker_t *lb, const char *route_or_domain,
                       int *states, qv_logger_t *l) {
    (void)l;
    const char *dot = strchr(route_or_domain, '.');
    size_t dl = dot ? static_cast<size_t>(dot - route_or_domain) : strlen(route_or_domain);
    const int *rule = s ? s->extension.activation : nullptr;
    lb_sub_worker_t *c = nullptr;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        if (!m->domain[0] || strlen(m->domain) != dl ||
            strncmp(m->domain, route_or_domain, dl) != 0) {
            continue;
        }
        if (!eligible(rule, m, states)) {
            continue;
        }
        if (better(m, c)) {
            c = m;
        }
    }
    return c ? c->index : -1;
}

int find_best_byvalue(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l) {
    (void)l;
    const unsigned n = lb->member_count;
    if (n == 0) {
        return -1;
    }
    const int *rule = s ? s->extension.activation : nullptr;
    const unsigned start = lb->start_offset % n;
    const lb_sub_worker_t *c =
        rule ? best_in_rotation<true>(lb->members, n, start, rule, states)
             : best_in_rotation<false>(lb->members, n, start, nullptr, states);
    if (!c) {
        return -1;
    }
    lb->start_offset = static_cast<unsigned>(c - lb->members) + 1;  // rotation goes on after it
    return c->index;
}

int find_bysession_route(qv_ws_service_t *s, lb_worker_t *lb, const char *route, int *states,
                         qv_logger_t *l) {
    bool uses_domain = false;
    int c = find_by_session(s, lb, route, l);
    if (c < 0) {
        uses_domain = true;
        c = find_best_bydomain(s, lb, route, states, l);
        if (c < 0) {
            return -1;
        }
    }
    lb_sub_worker_t *m = &lb->members[c];
    if (uses_domain) {
        s->route = m->domain;
    }
    if (usable_for_session(s, m, states)) {
        return c;
    }
    if (rd(lb->sticky_session_force)) {
        c = -1;
    } else if (m->redirect[0]) {
        c = find_by_session(s, lb, m->redirect, l);
        s->route = nullptr;
    } else if (m->domain[0] && !uses_domain) {
        c = find_best_bydomain(s, lb, m->domain, states, l);
        s->route = c >= 0 ? m->domain : nullptr;
    }
    if (c >= 0 && usable_for_session(s, &lb->members[c], states)) {
        return c;
    }
    return -1;
}

int find_failover_worker(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l) {
    for (unsigned i = 0; i < lb->member_count; i++) {
        if (lb->members[i].redirect[0]) {
            return find_bysession_route(s, lb, lb->members[i].redirect, states, l);
        }
    }
    return -1;
}

int find_best_worker(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l) {
    int c = find_best_byvalue(s, lb, states, l);
    if (c < 0) {
        c = find_failover_worker(s, lb, states, l);
    }
    return c;
}

lb_sub_worker_t *get_most_suitable_worker(qv_ws_service_t *s, lb_worker_t *lb, char *session_id,
                                          int *states, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (lb->member_count == 1) {
        lb_sub_worker_t *m = &lb->members[0];
        int a = effective_activation(s, m);
        if (qv_lb::snapshot_state(states, m) > QV_LB_STATE_BUSY || a == QV_LB_ACTIVATION_STOPPED) {
            return nullptr;
        }
        if (a == QV_LB_ACTIVATION_ACTIVE) {
            return m;
        }
    }
    SelectLock lock(lb, l);
    if (session_id) {
        char *part = session_id;
        while (part) {
            char *next = strchr(part, ';');
            if (next) {
                *next++ = '\0';
            }
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "searching worker for partial sessionid %s", part);
            }
            const char *dot = strchr(part, '.');
            if (dot) {
                const char *route = dot + 1;
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG, "searching worker for session route %s", route);
                }
                int r = find_bysession_route(s, lb, route, states, l);
                if (r >= 0) {
                    lock.release();
                    lb_sub_worker_t *m = &lb->members[r];
                    if (QV_IS_DEBUG_LEVEL(l)) {
                        qv_log(l, QV_LOG_DEBUG,
                               "found worker %s (%s) for route %s and partial sessionid %s",
                               m->name, m->route, route, part);
                    }
                    return m;
                }
            }
            part = next;
        }
        if (rd(lb->sticky_session_force)) {
            lock.release();
            qv_log(l, QV_LOG_INFO, "all workers are in error state for session %s", session_id);
            return nullptr;
        }
    }
    int r = find_best_worker(s, lb, states, l);
    lock.release();
    if (r >= 0) {
        lb_sub_worker_t *m = &lb->members[r];
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "found best worker %s (%s) using method '%s'", m->name,
                   m->route, qv_lb_get_method(lb, l));
        }
        return m;
    }
    return nullptr;
}
