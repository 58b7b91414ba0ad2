// Maintenance of a balancer: load decay, recovery of members in error, escalation of local
// errors and the forced recovery when no member is left.

#include <climits>

#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_internal.h"
#include "lb/qv_lb_shared.h"

using qv_lb::rd;
using qv_lb::seconds_between;

// Moves members from ERROR to FORCE, which selection by load accepts but a session route does not.
// A caller with a request's snapshot passes it in `states`: the snapshot keeps the first state it
// read, so without the update that request would go on seeing ERROR.
int force_recovery(lb_worker_t *lb, int *states, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int forced = 0;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        if (qv_shm_load(m->shared->state) != QV_LB_STATE_ERROR) {
            continue;
        }
        qv_log(l, QV_LOG_INFO, "worker %s is marked for forced recovery", m->name);
        qv_backend_clear_reply_timeouts(m->worker);
        qv_shm_store(m->shared->state, QV_LB_STATE_FORCE);
        if (states) {
            states[i] = QV_LB_STATE_FORCE;
        }
        forced++;
    }
    return forced;
}

// Returns the highest load left after the decay, which recover_workers gives to members coming
// back. It stays 0 for an in-flight method, where the loads are left alone.
uint64_t decay_load(lb_worker_t *lb, unsigned exponent, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    uint64_t current_max = 0;
    const bool in_flight = qv_lb_method(rd(lb->method)).in_flight;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        if (!in_flight) {
            uint64_t v = qv_shm_load(m->shared->lbvalue);
            // Shifting a 64-bit value by 64 or more is undefined, so a very long gap gives 0
            // outright. A load of 40 with exponent 3 becomes 5.
            v = exponent >= 64 ? 0 : v >> exponent;
            qv_shm_store(m->shared->lbvalue, v);
            if (v > current_max) {
                current_max = v;
            }
        }
        qv_backend_decay_reply_timeouts(m->worker, exponent);
    }
    return current_max;
}

// Returns how many members are usable or about to be tried. Those still waiting in ERROR, or
// escalated to it in this pass, are not counted, so 0 tells maintain_workers to force recovery.
int recover_workers(lb_worker_t *lb, uint64_t current_max, time_t now, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (rd(lb->sequence) != qv_shm_load(lb->shared->h.sequence)) {
        qv_lb_pull(lb, QV_TRUE, l);
    }
    int n = 0;
    const bool in_flight = qv_lb_method(rd(lb->method)).in_flight;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        qv_shm_lb_sub_worker_t *sh = m->shared;
        qv_backend_stats_t stats;
        qv_backend_stats(m->worker, &stats);
        const uint64_t used = stats.used;
        int state = qv_shm_load(sh->state);
        qv_shm_time_t et = qv_shm_load(sh->error_time);
        if (state == QV_LB_STATE_ERROR) {
            int elapsed = seconds_between(et, now);
            // Strictly greater: with a recover_time of 60, a member is still held back at 60
            // seconds and marked at 61.
            if (elapsed > rd(lb->recover_time)) {
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG, "worker %s is marked for recovery", m->name);
                }
                if (!in_flight) {
                    // The member starts level with the most loaded one. Its old value may be far
                    // lower, and selection by least load would then send it a burst of requests.
                    qv_shm_store(sh->lbvalue, current_max);
                }
                qv_backend_clear_reply_timeouts(m->worker);
                qv_shm_store(sh->state, QV_LB_STATE_RECOVER);
                n++;
            } else if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "worker %s will recover in %d seconds", m->name,
                       rd(lb->recover_time) - elapsed);
            }
        } else if (et > 0 && state != QV_LB_STATE_RECOVER && state != QV_LB_STATE_FORCE &&
                   seconds_between(et, now) >= rd(lb->error_escalation_time)) {
            // A member waiting in RECOVER or FORCE still carries the time of the error that
            // put it there; it has to be tried before it can fail again.
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "worker %s escalating local error to global error",
                       m->name);
            }
            // The error time stays as it was, so the recovery wait runs from the error itself.
            // With an escalation time of 30 and a recover_time of 60, an error at 100 escalates
            // from 130 and can recover from 161.
            qv_shm_store(sh->state, QV_LB_STATE_ERROR);
        } else {
            n++;
            // BUSY lasts only while the member has requests in flight.
            if (state == QV_LB_STATE_BUSY && qv_shm_load(sh->busy) == 0 &&
                qv_shm_replace(sh->state, QV_LB_STATE_BUSY, QV_LB_STATE_OK)) {
                // The local copy follows the shared state so that the idle test below can take the
                // member from BUSY to IDLE in one pass.
                state = QV_LB_STATE_OK;
            }
            // An unchanged use count means the member got no work since the last pass.
            if (state == QV_LB_STATE_OK && used == qv_shm_load(sh->elected_snapshot)) {
                qv_shm_store(sh->state, QV_LB_STATE_IDLE);
            }
        }
        // Stored in every state, from the value read at the top of the loop, so a use counted
        // during this pass still shows as a difference in the next.
        qv_shm_store(sh->elected_snapshot, used);
    }
    return n;
}

// In-flight loads are left out because running requests will still subtract their share when they
// end, and the unsigned value would wrap below 0.
void reset_lb_values(lb_worker_t *lb, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!qv_lb_method(rd(lb->method)).in_flight) {
        for (unsigned i = 0; i < lb->member_count; i++) {
            qv_shm_store(lb->members[i].shared->lbvalue, 0);
        }
    }
}

int maintain_workers(qv_worker_t *w, time_t now, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!w || !w->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_TRUE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(w->private_data);
    // Members are maintained on every call, whatever the interval, and before the shared lock is
    // taken.
    for (unsigned i = 0; i < p->member_count; i++) {
        qv_worker_t *mw = p->members[i].worker;
        if (mw && mw->maintain) {
            mw->maintain(mw, now, l);
        }
    }
    // A direct call with maintenance switched off must not divide by zero.
    const int interval = p->maintain_time > 0 ? p->maintain_time : 1;
    {
        // Testing and storing the time under one lock lets one process do the shared pass for an
        // interval, while those behind it read the new time.
        qv_shm_guard lock(true);
        // The console reads the time without the lock while it shows the next maintenance.
        int delta = seconds_between(qv_shm_load(p->shared->last_maintained), now);
        // Two seconds of tolerance: with an interval of 60, a call after 58 seconds counts as due
        // instead of waiting for the next one. The test before the addition avoids overflow.
        delta = delta > INT_MAX - 2 ? INT_MAX : delta + 2;
        if (delta >= interval) {
            qv_shm_store(p->shared->last_maintained, now);
            // Counts the intervals passed, at least 1 here: 178 seconds with an interval of 60
            // gives 180 / 60 = 3, so loads are divided by 8.
            unsigned exponent = static_cast<unsigned>(delta / interval);
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "decay with 2^%d", static_cast<int>(exponent));
            }
            uint64_t current_max = decay_load(p, exponent, l);
            if (recover_workers(p, current_max, now, l) == 0) {
                force_recovery(p, nullptr, l);
            }
        }
    }
    // A pull in recovery may have found new member addresses: resolved without the lock.
    qv_lb_apply_member_addresses(p, l);
    return QV_TRUE;
}
