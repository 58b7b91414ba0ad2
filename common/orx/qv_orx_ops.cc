// The orx workers' back-end operations.

#include "orx/qv_orx_ops.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

#include "core/qv_clock.h"
#include "core/qv_guard.h"
#include "orx/qv_orx_records.h"
#include "orx/qv_orx_shared.h"
#include "orx/qv_orx_state.h"
#include "shm/qv_shm.h"

namespace {

// Only orx workers carry this table, so the worker's private data is its orx record.
orx_worker_t *qv_orx_of(qv_worker_t *w) {
    return w ? static_cast<orx_worker_t *>(w->private_data) : nullptr;
}

bool qv_orx_member_stats(qv_worker_t *w, qv_backend_stats_t *st) {
    *st = {};
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw || !aw->shared) {
        return false;
    }
    const qv_shm_orx_worker_t *sh = aw->shared;
    st->used = qv_shm_load(sh->used);
    st->read = qv_shm_load(sh->read);
    st->transferred = qv_shm_load(sh->transferred);
    st->busy = qv_shm_load(sh->busy);
    st->reply_timeouts = qv_shm_load(sh->reply_timeouts);
    return true;
}

void qv_orx_decay_reply_timeouts(qv_worker_t *w, unsigned exponent) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw || !aw->shared) {
        return;
    }
    unsigned t = qv_shm_load(aw->shared->reply_timeouts);
    qv_shm_store(aw->shared->reply_timeouts, exponent >= 32 ? 0u : t >> exponent);
}

void qv_orx_clear_reply_timeouts(qv_worker_t *w) {
    orx_worker_t *aw = qv_orx_of(w);
    if (aw && aw->shared) {
        qv_shm_store(aw->shared->reply_timeouts, 0u);
    }
}

void qv_orx_adopt_secret(qv_worker_t *w, const char *secret) {
    orx_worker_t *aw = qv_orx_of(w);
    if (aw && secret && !aw->secret) {
        aw->secret = secret;
    }
}

bool qv_orx_backend(qv_worker_t *w, const char **host, int *port) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw) {
        return false;
    }
    *host = aw->host;
    *port = qv_shm_load(aw->port);
    return true;
}

bool qv_orx_contact_disabled(qv_worker_t *w) {
    orx_worker_t *aw = qv_orx_of(w);
    return aw && qv_shm_load(aw->port) == 0;
}

void qv_orx_touch_idle_connections(qv_worker_t *w) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw || !aw->slots) {
        return;
    }
    qv_mutex_guard g(&aw->cache_lock);
    time_t now = qv_now();
    for (unsigned i = 0; i < aw->pool_size; i++) {
        if (aw->slots[i]) {
            aw->slots[i]->last_used = now;
        }
    }
}

}  // namespace

void qv_orx_set_address(qv_worker_t *w, const char *host, int port,
                        const struct sockaddr_in *addr) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw) {
        return;
    }
    qv_mutex_guard g(&aw->cache_lock, aw->slots != nullptr);
    // An address pulled earlier but not yet looked up is older than this one.
    qv_shm_store(aw->address_pending, 0);
    aw->address_gen++;
    qv_shm_store(aw->port, port);
    size_t n = strnlen(host, ORX_WORKER_HOST_MAX - 1);
    memcpy(aw->host, host, n);
    aw->host[n] = '\0';
    aw->address = *addr;
}

namespace {

void qv_orx_push_worker(qv_worker_t *w, int locked, qv_logger_t *l) {
    if (orx_worker_t *aw = qv_orx_of(w)) {
        qv_orx_push(aw, locked, l);
    }
}

void qv_orx_pull_worker(qv_worker_t *w, int locked, qv_logger_t *l) {
    if (orx_worker_t *aw = qv_orx_of(w)) {
        qv_orx_pull(aw, locked, l);
    }
}

void qv_orx_apply_pending_address(qv_worker_t *w, qv_logger_t *l) {
    if (orx_worker_t *aw = qv_orx_of(w)) {
        qv_orx_apply_address(aw, l);
    }
}

}  // namespace

const qv_backend_ops_t orx_backend_ops = {
    qv_orx_member_stats,
    qv_orx_decay_reply_timeouts,
    qv_orx_clear_reply_timeouts,
    qv_orx_adopt_secret,
    qv_orx_backend,
    qv_orx_contact_disabled,
    qv_orx_touch_idle_connections,
    qv_orx_set_address,
    qv_orx_push_worker,
    qv_orx_pull_worker,
    qv_orx_apply_pending_address,
};
