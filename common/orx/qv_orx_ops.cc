// The orx workers' back-end operations.

#include "orx/qv_orx_ops.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/qv_clock.h"
#include "core/qv_guard.h"
#include "net/qv_connect.h"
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
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the explicit zero. With 12
    // time-outs an exponent of 2 leaves 3; a count of 1 drops to 0 at the first halving.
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
        // Only the pointer is stored, so the string must outlive the worker's use of it.
        aw->secret = secret;
    }
}

// Both outputs stay untouched on false. The host pointer aims into the worker's record, so a later
// address change alters the text behind it.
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
    // A lookup still running in qv_orx_apply_address compares this count and then drops its
    // result.
    aw->address_gen++;
    qv_shm_store(aw->port, port);
    // Longer names are cut to 63 characters, which leaves room for the terminator.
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

const char *qv_orx_name(qv_worker_t *w) {
    orx_worker_t *aw = qv_orx_of(w);
    return aw ? aw->name : nullptr;
}

qv_backend_settings_t *qv_orx_settings(qv_worker_t *w) {
    orx_worker_t *aw = qv_orx_of(w);
    return aw ? &aw->settings : nullptr;
}

bool qv_orx_view(qv_worker_t *w, time_t now, qv_backend_view_t *v) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw || !aw->shared) {
        return false;
    }
    const qv_shm_orx_worker_t *sh = aw->shared;
    v->used = qv_shm_load(sh->used);
    v->read = qv_shm_load(sh->read);
    v->transferred = qv_shm_load(sh->transferred);
    v->errors = qv_shm_load(sh->errors);
    v->client_errors = qv_shm_load(sh->client_errors);
    v->reply_timeouts = qv_shm_load(sh->reply_timeouts);
    v->busy = qv_shm_load(sh->busy);
    v->max_busy = qv_shm_load(sh->max_busy);
    v->connected = qv_shm_load(sh->connected);
    v->state = qv_shm_load(sh->state);
    v->last_reset = qv_shm_load(sh->last_reset);
    v->error_time = qv_shm_load(sh->error_time);
    v->recent_rate = qv_shm_recent_rate(sh, now);
    return true;
}

void qv_orx_address_text(qv_worker_t *w, char *buf) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw) {
        return;
    }
    if (qv_shm_load(aw->port) > 0) {
        qv_dump_hinfo(&aw->address, buf);
        return;
    }
    strcpy(buf, qv_shm_load(aw->address_seq) == qv_shm_load(aw->shared->address_seq)
                    ? "invalid"
                    : "unresolved");
}

int qv_orx_latest_address(qv_worker_t *w, char *host, size_t size) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw) {
        return 0;
    }
    qv_mutex_guard g(&aw->cache_lock, aw->slots != nullptr);
    const bool pending = qv_shm_load(aw->address_pending) != 0;
    snprintf(host, size, "%s", pending ? aw->pending_host : aw->host);
    return pending ? aw->pending_port : qv_shm_load(aw->port);
}

void qv_orx_pull_worker_if_changed(qv_worker_t *w, int locked, qv_logger_t *l) {
    if (orx_worker_t *aw = qv_orx_of(w)) {
        qv_orx_pull_if_changed(aw, locked, l);
    }
}

void qv_orx_address_changed(qv_worker_t *w) {
    if (orx_worker_t *aw = qv_orx_of(w)) {
        qv_shm_add(aw->address_seq, 1u);
    }
}

void qv_orx_settings_changed(qv_worker_t *w, qv_logger_t *l) {
    if (orx_worker_t *aw = qv_orx_of(w)) {
        qv_shm_add(aw->config_seq, 1u);
        qv_orx_push(aw, QV_TRUE, l);
    }
}

void qv_orx_reset_counters(qv_worker_t *w, time_t now, bool errors) {
    orx_worker_t *aw = qv_orx_of(w);
    if (!aw || !aw->shared) {
        return;
    }
    qv_shm_orx_worker_t *sh = aw->shared;
    if (errors) {
        qv_shm_store(sh->errors, 0u);
    }
    qv_shm_store(sh->used, 0);
    qv_shm_store(sh->client_errors, 0u);
    qv_shm_store(sh->reply_timeouts, 0u);
    qv_shm_store(sh->transferred, 0);
    qv_shm_store(sh->read, 0);
    qv_shm_store(sh->max_busy, 0);
    qv_shm_reset_recent_requests(sh);
    qv_shm_store(sh->last_reset, static_cast<qv_shm_time_t>(now));
}

}  // namespace

static_assert(QV_BACKEND_ADDRESS_TEXT >= QV_DUMP_INFO_LEN);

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
    qv_orx_name,
    qv_orx_settings,
    qv_orx_view,
    qv_orx_state_name,
    qv_orx_address_text,
    qv_orx_latest_address,
    qv_orx_pull_worker_if_changed,
    qv_orx_address_changed,
    qv_orx_settings_changed,
    qv_orx_reset_counters,
};
