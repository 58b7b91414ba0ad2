// The sync of a balancer's and its members' settings between this process and the shared
// records.

#include "core/qv_guard.h"
#include "core/qv_worker.h"
#include "lb/qv_lb_internal.h"
#include "lb/qv_lb_shared.h"

namespace {

using qv_lb::rd;

constexpr auto to_shm = [](const char *, auto &mine, auto &shared) {
    qv_shm_copy_setting(shared, mine);
};

// The settings a balancer mirrors in its shared record, listed once for push and pull;
// `sync(key, mine, shared)` is called for each, with the configuration key it mirrors.
template <typename Sync>
void each_lb_setting(lb_worker_t *lb, qv_shm_lb_worker_t *sh, Sync sync) {
    sync("sticky_session", lb->sticky_session, sh->sticky_session);
    sync("sticky_session_force", lb->sticky_session_force, sh->sticky_session_force);
    sync("recover_time", lb->recover_time, sh->recover_time);
    sync("error_escalation_time", lb->error_escalation_time, sh->error_escalation_time);
    sync("max_reply_timeouts", lb->max_reply_timeouts, sh->max_reply_timeouts);
    sync("retries", lb->retries, sh->retries);
    sync("retry_interval", lb->retry_interval, sh->retry_interval);
    sync("method", lb->method, sh->method);
    sync("lock", lb->lock, sh->lock);
    sync("max_packet_size", lb->max_packet_size, sh->max_packet_size);
    sync(nullptr, lb->sequence, sh->h.sequence);
    sync("session_cookie", lb->session_cookie, sh->session_cookie);
    sync("session_path", lb->session_path, sh->session_path);
}

// The same for a member and its shared record.
template <typename Sync>
void each_member_setting(lb_sub_worker_t *m, qv_shm_lb_sub_worker_t *ms, Sync sync) {
    sync("route", m->route, ms->route);
    sync("domain", m->domain, ms->domain);
    sync("redirect", m->redirect, ms->redirect);
    sync("distance", m->distance, ms->distance);
    sync("activation", m->activation, ms->activation);
    sync("lbfactor", m->lbfactor, ms->lbfactor);
    sync(nullptr, m->lbmult, ms->lbmult);
    sync(nullptr, m->sequence, ms->h.sequence);
}

// Copies the members whose change counters differ, with their protocol workers, to the
// shared records (push) or from them; whether any was copied.
bool sync_members(lb_worker_t *lb, bool push, qv_logger_t *l) {
    bool synced = false;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        qv_shm_lb_sub_worker_t *ms = m->shared;
        if (rd(m->sequence) == qv_shm_load(ms->h.sequence)) {
            continue;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            if (push) {
                qv_log(l, QV_LOG_DEBUG, "syncing shm for member '%s' of lb '%s' from mem", m->name,
                       lb->name);
            } else {
                qv_log(l, QV_LOG_DEBUG, "syncing mem for member '%s' of lb '%s' from shm", m->name,
                       lb->name);
            }
        }
        if (push) {
            qv_backend_push(m->worker, QV_TRUE, l);
            each_member_setting(m, ms, to_shm);
        } else {
            qv_backend_pull(m->worker, QV_TRUE, l);
            each_member_setting(m, ms, qv_shm_checked_pull(m->name, l));
        }
        synced = true;
    }
    return synced;
}

}  // namespace

void qv_lb_push(lb_worker_t *lb, int locked, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_shm_lb_worker_t *sh = lb->shared;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "syncing shm for lb '%s' from mem (%u->%u)", lb->name,
               qv_shm_load(sh->h.sequence), rd(lb->sequence));
    }
    qv_shm_guard lock(!locked);
    each_lb_setting(lb, sh, to_shm);
    bool synced = sync_members(lb, true, l);
    // A console edit changed this process's copy before the push.
    if (synced) {
        lb_routes_changed(lb);
    }
    lock.release();
}

void qv_lb_pull(lb_worker_t *lb, int locked, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_shm_lb_worker_t *sh = lb->shared;
    qv_shm_guard lock(!locked);
    // Threads that found the copy stale at the same time queue on the lock: the first one
    // pulls, the others find the counters equal and have nothing left to do.
    if (!locked && rd(lb->sequence) == qv_shm_load(sh->h.sequence)) {
        lock.release();
        return;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "syncing mem for lb '%s' from shm (%u->%u)", lb->name,
               rd(lb->sequence), qv_shm_load(sh->h.sequence));
    }
    each_lb_setting(lb, sh, qv_shm_checked_pull(lb->name, l));
    // Selection reads the members' names under its lock (in pessimistic mode that is the
    // shared-memory lock, held here anyway); their copy waits for it.
    qv_mutex_guard selecting(&lb->select_lock, lb->select_lock_ready != 0);
    bool synced = sync_members(lb, false, l);
    if (synced) {
        lb_routes_changed(lb);
    }
    selecting.release();
    lock.release();
    // New member addresses are resolved once the lock is released; a caller that holds it
    // leaves them to the members' next requests.
    if (synced && !locked) {
        qv_lb_apply_member_addresses(lb, l);
    }
}

void qv_lb_apply_member_addresses(lb_worker_t *lb, qv_logger_t *l) {
    for (unsigned i = 0; i < lb->member_count; i++) {
        qv_backend_apply_pending_address(lb->members[i].worker, l);
    }
}
