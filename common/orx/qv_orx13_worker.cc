// The orx13 worker and the lifecycle it shares with orx14.

#include "orx/qv_orx13_worker.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/qv_clock.h"
#include "core/qv_guard.h"
#include "core/qv_key_catalogue.h"
#include "core/qv_map.h"
#include "core/qv_worker_keys.h"
#include "net/qv_connect.h"
#include "orx/qv_orx_common.h"
#include "orx/qv_orx_conn.h"
#include "orx/qv_orx_engine.h"
#include "orx/qv_orx_ops.h"
#include "orx/qv_orx_shared.h"
#include "orx/qv_orx_state.h"
#include "shm/qv_shm.h"

namespace {

// Pause between two looks at the slots in orx_get_endpoint. It is also the unit in which
// acquire_timeout is used up, so a time-out of 250 ends after three pauses, at 300 ms.
constexpr int kAcquireWaitMs = 100;

// Relies on orx_worker_factory having stored the record in private_data. A null worker gives null,
// so callers test one pointer for both cases.
orx_worker_t *worker_of(qv_worker_t *w) {
    return w ? static_cast<orx_worker_t *>(w->private_data) : nullptr;
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char *dst, const char *src, size_t size) {
    // size must be at least 1, because size - 1 would wrap around for 0. With size 4 the text
    // "orx13" becomes "orx" and its terminator.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A disabled contact must not reach whatever listens on the local machine: the address
// record keeps no port either, so connecting to it fails.
void disable_contact(orx_worker_t *p, qv_logger_t *l) {
    // The port is held in three places, and all three have to be cleared together: the worker's
    // own copy, the shared record and the socket address. The host text stays for messages.
    p->port = 0;
    p->shared->port = 0;
    p->address.sin_port = 0;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "worker %s contact is disabled", p->name);
    }
}

int orx13_validate(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    return orx_validate(w, props, we, l, ORX_PROTO_13);
}

int orx13_init(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    return orx_init(w, props, we, l, ORX_PROTO_13);
}

int orx13_get_endpoint(qv_worker_t *w, qv_endpoint_t **e, qv_logger_t *l) {
    return orx_get_endpoint(w, e, l, ORX_PROTO_13);
}

int orx13_destroy(qv_worker_t **w, qv_logger_t *l) {
    return orx_destroy(w, l, ORX_PROTO_13);
}

// Under cache_lock: a free endpoint, one with a reusable connection first; endpoints whose
// connection may not be reused lose it on the way.
// Under cache_lock. A pooled connection that cannot be reused is handed out in *doomed
// (nothing returned) for the caller to close after the lock, and the caller asks again.
orx_endpoint_t *take_free_slot(orx_worker_t *aw, unsigned int *slot, qv_socket_t *doomed,
                               qv_logger_t *l) {
    // A null slot means that its endpoint is in use. Search and removal happen under one lock, so
    // two threads cannot take the same endpoint.
    qv_mutex_guard g(&aw->cache_lock);
    for (unsigned int i = 0; i < aw->pool_size; i++) {
        orx_endpoint_t *c = aw->slots[i];
        if (!c || c->socket <= 0) {
            continue;
        }
        if (c->reusable) {
            *slot = i;
            aw->slots[i] = nullptr;
            return c;
        }
        qv_log(l, QV_LOG_WARNING, "closing non reusable pool slot=%d", static_cast<int>(i));
        *doomed = c->socket;
        // The descriptor now lives in *doomed alone and is detached before the reset. The endpoint
        // stays in its slot without a connection, so the caller's next round can still hand it
        // out.
        c->socket = -1;
        orx_reset_endpoint(c, l);
        return nullptr;
    }
    // No free endpoint has an open connection at this point, as the loop above would have returned
    // it. What is left are endpoints whose user must connect first.
    for (unsigned int i = 0; i < aw->pool_size; i++) {
        if (aw->slots[i]) {
            orx_endpoint_t *c = aw->slots[i];
            *slot = i;
            aw->slots[i] = nullptr;
            return c;
        }
    }
    return nullptr;
}

// A free endpoint, closing the unusable connections met on the way outside cache_lock.
orx_endpoint_t *take_free_endpoint(orx_worker_t *aw, unsigned int *slot, qv_logger_t *l) {
    for (;;) {
        qv_socket_t doomed = -1;
        orx_endpoint_t *ae = take_free_slot(aw, slot, &doomed, l);
        // A null endpoint means two things, and doomed tells them apart: with a socket in it the
        // search has to go on, without one no slot is free.
        if (doomed <= 0) {
            return ae;
        }
        qv_abort_socket(doomed, l);
        orx_count_connection_closed(aw);
    }
}

}  // namespace

// Does the part of the construction that both protocols share. The version and the validate, init,
// get_endpoint and destroy entries are left unset, so the protocol's own factory has to fill them
// before the worker is used.
int orx_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!name || !w) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    auto *p = new (std::nothrow) orx_worker_t{};
    if (!p) {
        qv_log(l, QV_LOG_ERROR, "malloc of private_data failed");
        return QV_FALSE;
    }
    // The pool starts on a buffer inside the record itself, so it must be open before the shared
    // record is allocated with it and closed before the record is deleted.
    qv_open_pool(&p->pool, p->pool_buf, sizeof(p->pool_buf));
    copy_text(p->name, name, sizeof(p->name));
    p->login_info = nullptr;
    p->slots = nullptr;
    p->pool_size = 0;
    p->logon_op = nullptr;
    p->base.private_data = p;
    p->base.maintain = orx_maintain;
    p->base.backend = &orx_backend_ops;

    p->shared = qv_shm_alloc_orx_worker(&p->pool);
    if (!p->shared) {
        qv_close_pool(&p->pool);
        delete p;
        *w = nullptr;
        qv_log(l, QV_LOG_ERROR, "allocating orx worker record from shared memory");
        return QV_FALSE;
    }
    // Every process creates its workers in the same order, so each writes the same name.
    copy_text(p->shared->h.name, p->name, sizeof(p->shared->h.name));
    *w = &p->base;
    return QV_TRUE;
}

// Returns the worker type on success and 0 on failure, unlike orx_worker_factory, which returns
// QV_TRUE or QV_FALSE.
int orx13_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    if (!orx_worker_factory(w, name, l)) {
        return 0;
    }
    orx_worker_t *p = worker_of(*w);
    p->version = ORX_PROTO_13;
    p->base.validate = orx13_validate;
    p->base.init = orx13_init;
    p->base.get_endpoint = orx13_get_endpoint;
    p->base.destroy = orx13_destroy;
    return QV_ORX13_WORKER_TYPE;
}

// Settles the contact address and publishes it in the shared record; the other settings follow in
// orx_init. An unusable port or host does not fail the call: the worker is kept with its contact
// disabled.
int orx_validate(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l,
                 int proto) {
    QV_TRACE_SCOPE(l);
    if (proto != ORX_PROTO_13 && proto != ORX_PROTO_14) {
        qv_log(l, QV_LOG_ERROR, "unknown protocol %d", proto);
        return QV_FALSE;
    }
    orx_worker_t *p = worker_of(pThis);
    if (!p || !props) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    (void)we;
    // The default port is looked up by protocol name, as the two protocols do not share one.
    int port = qv_get_worker_port(
        props, p->name, qv_key_int_default("port", proto == ORX_PROTO_13 ? "orx13" : "orx14"));
    const char *host = qv_get_worker_host(props, p->name, qv_key_text_default("host"));
    if (!host) {
        host = qv_key_text_default("host");
    }
    copy_text(p->host, host, sizeof(p->host));
    p->port = port;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "worker %s contact is '%s:%d'", p->name, p->host, p->port);
    }

    // The number of bytes is the size of the shared field, so p->host must not be declared shorter
    // than that field.
    memcpy(p->shared->host, p->host, sizeof(p->shared->host));
    p->shared->port = p->port;
    // Both counters start at 0, as does address_seq of a new endpoint. orx_done therefore sees no
    // address change until the shared counter moves.
    p->address_seq = 0;
    p->shared->address_seq = 0;

    // A port below 1 is a valid way to configure a worker without a contact. No name is resolved,
    // and the address is filled in by hand so that it holds no stale bytes.
    if (p->port < 1) {
        memset(&p->address, 0, sizeof(p->address));
        p->address.sin_family = AF_INET;
        disable_contact(p, l);
        return QV_TRUE;
    }
    // The failure is logged but not returned, so one unknown host does not stop the worker from
    // being set up. With the port cleared, connecting fails instead.
    if (!qv_resolve(p->host, p->port, &p->address, l)) {
        qv_log(l, QV_LOG_ERROR, "worker %s can't resolve skelda address %s", p->name, p->host);
        disable_contact(p, l);
    }
    return QV_TRUE;
}

// Reads the settings, then creates the lock and the endpoints. The order of the reads matters,
// because several defaults are computed from values read earlier.
int orx_init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l, int proto) {
    QV_TRACE_SCOPE(l);
    orx_worker_t *p = worker_of(pThis);
    if (!p || !props || !we) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    const char *n = p->name;
    pThis->env = we;

    // At least one slot is kept, whatever was configured, so the cache is never allocated with a
    // size of 0.
    int size = qv_get_worker_cache_size(props, n, qv_get_worker_def_cache_size(proto));
    p->pool_size = size < 1 ? 1u : static_cast<unsigned int>(size);
    // The default minimum is half the pool, rounded up: a pool of 5 keeps 3 connections open and a
    // pool of 1 keeps 1. A negative setting counts as 0.
    int min_size = qv_get_worker_cache_size_min(props, n, static_cast<int>((p->pool_size + 1) / 2));
    p->pool_min_size = min_size < 0 ? 0u : static_cast<unsigned int>(min_size);

    p->socket_timeout =
        qv_get_worker_socket_timeout(props, n, qv_key_int_default("socket_timeout"));
    // The default comes from socket_timeout, scaled by 1000, so that value has to be read first:
    // 30 there gives 30000 here.
    p->socket_connect_timeout =
        qv_get_worker_socket_connect_timeout(props, n, p->socket_timeout * 1000);
    p->socket_keepalive =
        qv_get_worker_socket_keepalive(props, n, qv_key_int_default("socket_keepalive"));
    p->settings.cache_timeout =
        qv_get_worker_cache_timeout(props, n, qv_key_int_default("connection_pool_timeout"));
    p->settings.ping_timeout =
        qv_get_worker_ping_timeout(props, n, qv_key_int_default("ping_timeout"));
    p->ping_mode = qv_get_worker_ping_mode(props, n, 0);
    p->settings.connect_timeout =
        qv_get_worker_connect_timeout(props, n, qv_key_int_default("connect_timeout"));
    p->settings.prepost_timeout =
        qv_get_worker_prepost_timeout(props, n, qv_key_int_default("prepost_timeout"));
    // The ping mode switches a check on, and ping_timeout supplies its time-out only where none
    // was configured. An explicit value other than 0 is kept. The same holds for the prepost check
    // below.
    if ((p->ping_mode & ORX_CPING_CONNECT) && p->settings.connect_timeout == 0) {
        p->settings.connect_timeout = p->settings.ping_timeout;
    }
    if ((p->ping_mode & ORX_CPING_PREPOST) && p->settings.prepost_timeout == 0) {
        p->settings.prepost_timeout = p->settings.ping_timeout;
    }
    p->settings.connection_ping_interval =
        qv_get_worker_conn_ping_interval(props, n, qv_key_int_default("connection_ping_interval"));
    // The interval is compared with whole seconds of idle time. A ping_timeout of 10000 gives 100
    // seconds, while one below 100 gives 0, which leaves probing off in orx_maintain.
    if ((p->ping_mode & ORX_CPING_INTERVAL) && p->settings.connection_ping_interval == 0) {
        p->settings.connection_ping_interval = p->settings.ping_timeout / 100;
    }

    p->settings.reply_timeout =
        qv_get_worker_reply_timeout(props, n, qv_key_int_default("reply_timeout"));
    p->settings.recovery_options =
        qv_get_worker_recovery_opts(props, n, qv_key_int_default("recovery_options"));
    p->settings.retries = qv_get_worker_retries(props, n, qv_key_int_default("retries"));
    // Read before the socket buffer size, for which it is the default.
    p->settings.max_packet_size = qv_get_max_packet_size(props, n);
    p->socket_buffer = qv_get_worker_socket_buffer(props, n, p->settings.max_packet_size);
    p->settings.retry_interval =
        qv_get_worker_retry_interval(props, n, qv_key_int_default("retry_interval"));
    // By default a request waits for an endpoint as long as its retries would take: 2 retries at
    // an interval of 100 give 200 ms, which means three looks at the slots.
    p->acquire_timeout = qv_get_worker_cache_acquire_timeout(
        props, n, p->settings.retries * p->settings.retry_interval);
    p->fail_on_status_count =
        qv_get_worker_fail_on_status(props, n, p->fail_on_status, ORX_MAX_FAIL_ON_STATUS);

    // No worker name is passed here: the maintenance interval comes from the properties as a
    // whole.
    p->maintain_interval = qv_get_worker_maintain_time(props);

    // Starting from the present time makes the first idle check in mark_idle_state wait for about
    // one interval instead of running at once.
    time_t now = qv_now();
    p->shared->last_maintained = now;
    p->shared->last_reset = now;

    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "setting endpoint options:");
        qv_log(l, QV_LOG_DEBUG, "keepalive:              %d", p->socket_keepalive);
        qv_log(l, QV_LOG_DEBUG, "socket timeout:         %d", p->socket_timeout);
        qv_log(l, QV_LOG_DEBUG, "socket connect timeout: %d", p->socket_connect_timeout);
        qv_log(l, QV_LOG_DEBUG, "buffer size:            %d", p->socket_buffer);
        qv_log(l, QV_LOG_DEBUG, "pool timeout:           %d", p->settings.cache_timeout);
        qv_log(l, QV_LOG_DEBUG, "ping timeout:           %d", p->settings.ping_timeout);
        qv_log(l, QV_LOG_DEBUG, "connect timeout:        %d", p->settings.connect_timeout);
        qv_log(l, QV_LOG_DEBUG, "reply timeout:          %d", p->settings.reply_timeout);
        qv_log(l, QV_LOG_DEBUG, "prepost timeout:        %d", p->settings.prepost_timeout);
        qv_log(l, QV_LOG_DEBUG, "recovery options:       %d", p->settings.recovery_options);
        qv_log(l, QV_LOG_DEBUG, "retries:                %d", p->settings.retries);
        qv_log(l, QV_LOG_DEBUG, "max packet size:        %d", p->settings.max_packet_size);
        qv_log(l, QV_LOG_DEBUG, "retry interval:         %d", p->settings.retry_interval);
    }

    p->secret = qv_get_worker_secret(props, n);

    // The lock must exist before slots is set, since orx_destroy takes a non-null slots as the
    // sign that there is a lock to destroy.
    int rc = pthread_mutex_init(&p->cache_lock, nullptr);
    if (rc != 0) {
        qv_log(l, QV_LOG_ERROR, "creating thread lock (errno=%d)", rc);
        return QV_FALSE;
    }
    if (!orx_create_endpoint_cache(p, proto, l)) {
        qv_log(l, QV_LOG_ERROR, "allocating connection pool of size %u", p->pool_size);
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Allocates the slot array and the endpoints, none of them connected yet. After a failure part way
// the remaining slots are null, which orx_destroy skips, so a partly built cache can be torn down.
int orx_create_endpoint_cache(orx_worker_t *p, int proto, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    p->slots = static_cast<orx_endpoint_t **>(calloc(p->pool_size, sizeof(orx_endpoint_t *)));
    if (!p->slots) {
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "setting connection pool size to %u with min %u and acquire timeout %d",
               p->pool_size, p->pool_min_size, p->acquire_timeout);
    }
    time_t now = qv_now();
    // Runs one step beyond the slots on purpose: with a pool_size of 3, rounds 0 to 2 fill the
    // slots and round 3 creates the probe endpoint, which is never handed to a request.
    for (unsigned int i = 0; i <= p->pool_size; i++) {
        auto *ae = new (std::nothrow) orx_endpoint_t{};
        if (!ae) {
            qv_log(l, QV_LOG_ERROR, "allocating endpoint slot %d (errno=%d)", static_cast<int>(i),
                   errno);
            return QV_FALSE;
        }
        // A descriptor counts as open only when it is above 0. The record is zeroed, but -1 says
        // plainly that there is no connection.
        ae->socket = -1;
        ae->reusable = 0;
        ae->last_used = now;
        qv_open_pool(&ae->pool, ae->pool_buf, sizeof(ae->pool_buf));
        qv_open_pool(&ae->op_pool, nullptr, 0);
        ae->owner = p;
        ae->base.private_data = ae;
        ae->version = proto;
        ae->base.service = orx_service;
        ae->base.done = orx_done;
        ae->last_message = orx_msg_t::end;
        ae->address_seq = 0;
        if (i < p->pool_size) {
            p->slots[i] = ae;
        } else {
            p->probe = ae;
        }
    }
    return QV_TRUE;
}

// Takes an endpoint out of the cache and lends it to the caller, who must give it back with
// orx_done; until then its slot stays empty. On failure *je is null.
int orx_get_endpoint(qv_worker_t *pThis, qv_endpoint_t **je, qv_logger_t *l, int proto) {
    QV_TRACE_SCOPE(l);
    (void)proto;
    orx_worker_t *aw = worker_of(pThis);
    if (!aw || !je) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    *je = nullptr;
    // The slots are looked at once more after the last wait, and always at least once, so
    // that an acquire time-out of 0 still serves from a free slot.
    for (int retry = 0;; retry++) {
        unsigned int slot = 0;
        orx_endpoint_t *ae = take_free_endpoint(aw, &slot, l);
        if (ae) {
            if (qv_shm_load(aw->settings.cache_timeout) > 0) {
                ae->last_used = qv_now();
            }
            *je = &ae->base;
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "acquired connection pool slot=%u after %d retries", slot,
                       retry);
            }
            return QV_TRUE;
        }
        // Tested after the look at the slots, not before it. With a time-out of 200 the looks
        // happen at about 0, 100 and 200 ms, and the last one is followed by no sleep.
        if (retry * kAcquireWaitMs >= aw->acquire_timeout) {
            break;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG,
                   "could not get free endpoint for worker %s (retry %d, sleeping for %d ms)",
                   aw->name, retry, kAcquireWaitMs);
        }
        // cache_lock is not held while sleeping, so orx_done can put an endpoint back in the
        // meantime.
        qv_sleep(kAcquireWaitMs);
    }
    qv_log(l, QV_LOG_WARNING, "Unable to get the free endpoint for worker %s from %u slots",
           aw->name, aw->pool_size);
    return QV_FALSE;
}

// Takes back an endpoint lent by orx_get_endpoint. The caller's pointer is cleared and the
// endpoint must not be touched afterwards, as another thread may already have taken it from the
// slots.
int orx_done(qv_endpoint_t **e, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!e || !*e || !(*e)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    auto *ae = static_cast<orx_endpoint_t *>((*e)->private_data);
    orx_worker_t *aw = ae->owner;
    if (qv_shm_load(aw->settings.cache_timeout) > 0) {
        ae->last_used = qv_now();
    }
    // A moved counter means that the worker's address changed while this endpoint was in use. Its
    // connection may lead to the old address, so it is marked as not reusable before the reset.
    unsigned int shared_seq = qv_shm_load(aw->shared->address_seq);
    if (shared_seq != ae->address_seq) {
        ae->reusable = 0;
        ae->address_seq = shared_seq;
    }
    // The reset comes before the endpoint goes into a slot: until then this thread alone uses it,
    // and no lock is needed.
    orx_reset_endpoint(ae, l);
    *e = nullptr;

    int slot = -1;
    {
        qv_mutex_guard g(&aw->cache_lock);
        // An endpoint is not tied to the slot it came from. If slots 0 and 1 were emptied, the
        // first one returned goes into slot 1.
        for (unsigned int i = aw->pool_size; i-- > 0;) {
            if (!aw->slots[i]) {
                aw->slots[i] = ae;
                slot = static_cast<int>(i);
                break;
            }
        }
    }
    if (slot < 0) {
        qv_log(l, QV_LOG_ERROR, "could not find empty connection pool slot from %u for worker %s",
               aw->pool_size, aw->name);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "recycling connection pool slot=%u for worker %s",
               static_cast<unsigned int>(slot), aw->name);
    }
    return QV_TRUE;
}

namespace {

// An idle worker (no request since the last pass) turns from OK to IDLE.
void mark_idle_state(orx_worker_t *aw, time_t mstarted) {
    // The times and counters are shared between processes, hence the shared memory lock. The first
    // process to pass the test moves last_maintained on, so others arriving shortly after skip the
    // work. The 2 seconds absorb timer jitter: an interval of 60 is accepted from 58 on.
    qv_shm_orx_worker_t *sh = aw->shared;
    qv_shm_guard g;
    // The console reads the time without the lock while it shows the next maintenance.
    if (static_cast<long>(difftime(mstarted, qv_shm_load(sh->last_maintained))) + 2 >=
        aw->maintain_interval) {
        qv_shm_store(sh->last_maintained, mstarted);
        uint64_t used = qv_shm_load(sh->used);
        if (used == sh->used_at_maintain) {
            qv_shm_replace(sh->state, ORX_STATE_OK, ORX_STATE_IDLE);
        }
        sh->used_at_maintain = used;
    }
}

// Sockets taken out of the cache under its lock, closed or probed after it is released.
struct socket_list_t {
    qv_socket_t *sd = nullptr;
    orx_msg_t *last_message = nullptr;
    unsigned count = 0;
    // Reserves room for n connections. For n of 0 malloc may return null, which is no failure. If
    // one of the two arrays is missing, the destructor frees the other.
    bool alloc(unsigned n) {
        sd = static_cast<qv_socket_t *>(malloc(n * sizeof(qv_socket_t)));
        last_message = static_cast<orx_msg_t *>(malloc(n * sizeof(orx_msg_t)));
        return n == 0 || (sd && last_message);
    }
    // Frees the arrays but closes no socket; each listed connection must be closed or given back
    // before the list goes away.
    ~socket_list_t() {
        free(sd);
        free(last_message);
    }
    // Moves the endpoint's connection into the list; the endpoint stays in its slot.
    void take(orx_endpoint_t *ae) {
        // There is no check against the reserved size. It holds because the connections are
        // counted and taken under one hold of cache_lock, and a taken endpoint no longer counts as
        // open.
        sd[count] = ae->socket;
        last_message[count++] = ae->last_message;
        ae->socket = -1;
        ae->reusable = 0;
        ae->last_message = orx_msg_t::end;
        // Bytes still buffered belong to the connection that leaves, and must not be read as part
        // of the next one's reply.
        ae->rbuf_pos = ae->rbuf_len = 0;
    }
};

// Needs cache_lock. Endpoints in use have left their slots and are not counted.
unsigned open_idle_sockets(const orx_worker_t *aw) {
    unsigned n = 0;
    for (unsigned int i = 0; i < aw->pool_size; i++) {
        if (aw->slots[i] && aw->slots[i]->socket > 0) {
            n++;
        }
    }
    return n;
}

// Under cache_lock: the idle connections past the cache time-out, down to pool_min_size.
unsigned select_expired(orx_worker_t *aw, time_t now, unsigned n, socket_list_t *out,
                        qv_logger_t *l) {
    unsigned recycled = 0;
    // With 10 open idle connections and a minimum of 4 the loop stops once 6 are listed. If the
    // minimum is at or above the number of open ones, nothing expires.
    for (unsigned int i = aw->pool_size; i-- > 0;) {
        // Keep pool_min_size idle connections open.
        if (out->count + aw->pool_min_size >= n) {
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "reached pool min size %u from %u cache slots",
                       aw->pool_min_size, aw->pool_size);
            }
            break;
        }
        orx_endpoint_t *ae = aw->slots[i];
        if (!ae || ae->socket <= 0) {
            continue;
        }
        int elapsed = static_cast<int>(difftime(now, ae->last_used));
        if (elapsed > qv_shm_load(aw->settings.cache_timeout)) {
            // Taken before the reset, so that the reset finds no connection on the endpoint and
            // the shutdown can wait until the lock is released.
            out->take(ae);
            orx_reset_endpoint(ae, l);
            recycled++;
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "cleaning pool slot=%d elapsed %d", static_cast<int>(i),
                       elapsed);
            }
        }
    }
    return recycled;
}

// Under cache_lock: the idle connections due for a probe.
void select_for_probe(orx_worker_t *aw, time_t now, socket_list_t *out) {
    // Runs after select_expired, whose endpoints have lost their socket, so no connection lands in
    // both lists. The endpoints stay available to requests, which can open new connections while
    // the old ones are probed.
    for (unsigned int i = aw->pool_size; i-- > 0;) {
        orx_endpoint_t *ae = aw->slots[i];
        if (!ae || ae->socket <= 0) {
            continue;
        }
        if (difftime(now, ae->last_used) <= qv_shm_load(aw->settings.connection_ping_interval)) {
            continue;
        }
        out->take(ae);
    }
}

// Gives a probed connection back to an idle endpoint without one, or closes it when none
// is free or the address changed meanwhile. Returns false when it was not taken back.
bool give_back(orx_worker_t *aw, qv_socket_t sd, unsigned address_seq, time_t now) {
    // The caller read address_seq before the probe. A different value now means the connection may
    // lead to an old address.
    if (address_seq != qv_shm_load(aw->shared->address_seq)) {
        return false;
    }
    // Any unconnected endpoint will do, as the one the connection came from may be in use or
    // connected again by now.
    for (unsigned int i = aw->pool_size; i-- > 0;) {
        orx_endpoint_t *ae = aw->slots[i];
        if (ae && ae->socket <= 0) {
            ae->socket = sd;
            ae->rcv_timeout_ms = -1;  // the probe may have set it
            ae->reusable = 1;
            ae->last_message = orx_msg_t::pong;
            // Idle time starts anew, for the cache time-out as well as for the next probe.
            ae->last_used = now;
            ae->rbuf_pos = ae->rbuf_len = 0;
            return true;
        }
    }
    return false;
}

// Probes the listed connections one after another on the worker's probe endpoint, outside
// cache_lock: requests go on while a probe waits, each within ping_timeout.
unsigned probe_taken(orx_worker_t *aw, socket_list_t *taken, time_t mstarted, qv_logger_t *l) {
    orx_endpoint_t *pe = aw->probe;
    const time_t real_start = qv_now();
    unsigned kept = 0;
    for (unsigned i = 0; i < taken->count; i++) {
        // The probe endpoint is borrowed for one connection after another, so whatever the
        // previous one left in it is overwritten first.
        pe->socket = taken->sd[i];
        pe->rcv_timeout_ms = -1;
        pe->last_message = taken->last_message[i];
        pe->rbuf_pos = pe->rbuf_len = 0;
        // Read before the probe starts, so that an address change during the wait is noticed in
        // give_back.
        unsigned seq = qv_shm_load(aw->shared->address_seq);
        if (!orx_handle_cping_cpong(pe, qv_shm_load(aw->settings.ping_timeout), l)) {
            qv_log(l, QV_LOG_INFO,
                   "(%s) failed sending request, socket %d keepalive cping/cpong failure "
                   "(errno=%d)",
                   aw->name, taken->sd[i], pe->last_error);
            orx_abort_endpoint(pe, 1, l);
            continue;
        }
        bool back;
        {
            qv_mutex_guard g(&aw->cache_lock);
            // The time stamp continues the clock of mstarted, with which later passes compare it:
            // a pass started at 1000 whose probe ends 3 seconds later stores 1003.
            back = give_back(aw, pe->socket, seq, mstarted + (qv_now() - real_start));
        }
        if (back) {
            // The connection belongs to a cached endpoint now and may already be in use, so the
            // probe endpoint has to let go of it without closing it.
            pe->socket = -1;
            kept++;
        } else {
            orx_abort_endpoint(pe, 1, l);
        }
    }
    pe->socket = -1;
    return kept;
}

// Must be called without cache_lock, since shutting down a socket can take time. The endpoints
// were already detached from these sockets by take.
void close_listed(orx_worker_t *aw, const socket_list_t &list, qv_logger_t *l) {
    for (unsigned i = 0; i < list.count; i++) {
        qv_shutdown_socket(list.sd[i], l);
        orx_count_connection_closed(aw);
    }
}

}  // namespace

// One maintenance pass: updates the idle state, then lists expired and probe-worthy connections
// under cache_lock, and closes or probes them after releasing it, so that requests are not held up
// by the network.
int orx_maintain(qv_worker_t *pThis, time_t mstarted, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = worker_of(pThis);
    if (!aw) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    mark_idle_state(aw, mstarted);
    const bool expire = qv_shm_load(aw->settings.cache_timeout) >= 1;
    // There is a single probe endpoint, so one thread at a time may probe. The exchange stands
    // last: the flag is claimed only when all other conditions hold, and a pass that finds it set
    // goes on without probing.
    const bool probe = qv_shm_load(aw->settings.connection_ping_interval) >= 1 &&
                       qv_shm_load(aw->settings.ping_timeout) >= 1 && aw->probe &&
                       std::atomic_ref<int>(aw->probing).exchange(1) == 0;
    if (!expire && !probe) {
        return QV_TRUE;
    }
    socket_list_t expired, taken;
    unsigned recycled = 0;
    bool ok;
    {
        qv_mutex_guard g(&aw->cache_lock);
        // Counted under the same lock as the selection below, so n is enough room for either list.
        unsigned n = open_idle_sockets(aw);
        ok = expired.alloc(n) && taken.alloc(n);
        if (ok && expire && n > 0) {
            recycled = select_expired(aw, mstarted, n, &expired, l);
        }
        if (ok && probe) {
            select_for_probe(aw, mstarted, &taken);
        }
    }
    // Connections are shut down and probed after the lock is released.
    close_listed(aw, expired, l);
    // After a failed allocation nothing was taken and this does no rounds, but the call path still
    // reaches the release of the probing flag. The failure is reported only after that.
    unsigned kept = probe ? probe_taken(aw, &taken, mstarted, l) : 0;
    if (probe) {
        std::atomic_ref<int>(aw->probing).store(0);
    }
    if (!ok) {
        qv_log(l, QV_LOG_ERROR, "(%s) no memory for the list of idle connections", aw->name);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        if (recycled) {
            qv_log(l, QV_LOG_DEBUG, "recycled %u sockets from %u pool slots", recycled,
                   aw->pool_size);
        }
        if (taken.count) {
            qv_log(l, QV_LOG_DEBUG, "pinged %u sockets (%u kept) from %u pool slots", taken.count,
                   kept, aw->pool_size);
        }
    }
    return QV_TRUE;
}

// Closes the endpoints lying in the slots, then the probe endpoint, and frees the worker. An
// endpoint still lent out is not found here, so requests must have finished with orx_done and no
// maintenance pass may be running.
int orx_destroy(qv_worker_t **pThis, qv_logger_t *l, int proto) {
    QV_TRACE_SCOPE(l);
    (void)proto;
    orx_worker_t *aw = pThis ? worker_of(*pThis) : nullptr;
    if (!aw) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "up to %u endpoints to close", aw->pool_size);
    }
    if (aw->slots) {
        for (unsigned int i = 0; i < aw->pool_size; i++) {
            if (aw->slots[i]) {
                orx_close_endpoint(aw->slots[i], l);
            }
        }
        free(aw->slots);
        aw->slots = nullptr;
        // Null when creating the cache stopped before its last round.
        if (aw->probe) {
            orx_close_endpoint(aw->probe, l);
        }
        aw->probe = nullptr;
        pthread_mutex_destroy(&aw->cache_lock);
    }
    free(aw->login_info);
    // The pool goes before the record, because its first buffer is part of the record.
    qv_close_pool(&aw->pool);
    delete aw;
    *pThis = nullptr;
    return QV_TRUE;
}
