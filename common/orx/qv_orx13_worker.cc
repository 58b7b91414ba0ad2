// The orx13 worker and the lifecycle it shares with orx14.

#include "orx/qv_orx13_worker.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/qv_clock.h"
#include "core/qv_config_keys.h"
#include "core/qv_map.h"
#include "net/qv_connect.h"
#include "orx/qv_orx_common.h"
#include "orx/qv_orx_conn.h"
#include "orx/qv_orx_engine.h"
#include "shm/qv_shm.h"

namespace {

constexpr int kAcquireWaitMs = 100;

orx_worker_t *worker_of(qv_worker_t *w) {
    return w ? static_cast<orx_worker_t *>(w->private_data) : nullptr;
}

// Copies at most size - 1 characters and always terminates.
void copy_text(char *dst, const char *src, size_t size) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A disabled contact must not reach whatever listens on the local machine: the address
// record keeps no port either, so connecting to it fails.
void disable_contact(orx_worker_t *p, qv_logger_t *l) {
    p->port = 0;
    p->shared->port = 0;
    p->address.sin_port = 0;
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "worker %s contact is disabled", p->name);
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

}  // namespace

int orx_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!name || !w) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    auto *p = new (std::nothrow) orx_worker_t{};
    if (!p) {
        qv_log(l, QV_LOG_ERROR, "malloc of private_data failed");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    qv_open_pool(&p->pool, p->pool_buf, sizeof(p->pool_buf));
    copy_text(p->name, name, sizeof(p->name));
    p->login_info = nullptr;
    p->slots = nullptr;
    p->pool_size = 0;
    p->logon_op = nullptr;
    p->base.private_data = p;
    p->base.maintain = orx_maintain;

    p->shared = qv_shm_alloc_orx_worker(&p->pool);
    if (!p->shared) {
        qv_close_pool(&p->pool);
        delete p;
        *w = nullptr;
        qv_log(l, QV_LOG_ERROR, "allocating orx worker record from shared memory");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    // Every process creates its workers in the same order, so each writes the same name.
    copy_text(p->shared->h.name, p->name, sizeof(p->shared->h.name));
    *w = &p->base;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int orx13_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    if (!orx_worker_factory(w, name, l))
        return 0;
    orx_worker_t *p = worker_of(*w);
    p->version = ORX_PROTO_13;
    p->base.validate = orx13_validate;
    p->base.init = orx13_init;
    p->base.get_endpoint = orx13_get_endpoint;
    p->base.destroy = orx13_destroy;
    return QV_ORX13_WORKER_TYPE;
}

int orx_validate(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l,
                 int proto) {
    QV_TRACE_ENTER(l);
    if (proto != ORX_PROTO_13 && proto != ORX_PROTO_14) {
        qv_log(l, QV_LOG_ERROR, "unknown protocol %d", proto);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    orx_worker_t *p = worker_of(pThis);
    if (!p || !props) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    (void)we;
    int port =
        qv_get_worker_port(props, p->name, proto == ORX_PROTO_13 ? ORX13_DEF_PORT : ORX14_DEF_PORT);
    const char *host = qv_get_worker_host(props, p->name, "localhost");
    if (!host)
        host = "localhost";
    copy_text(p->host, host, sizeof(p->host));
    p->port = port;
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "worker %s contact is '%s:%d'", p->name, p->host, p->port);

    memcpy(p->shared->host, p->host, sizeof(p->shared->host));
    p->shared->port = p->port;
    p->address_seq = 0;
    p->shared->address_seq = 0;

    if (p->port < 1) {
        memset(&p->address, 0, sizeof(p->address));
        p->address.sin_family = AF_INET;
        disable_contact(p, l);
        QV_TRACE_EXIT(l);
        return QV_TRUE;
    }
    if (!qv_resolve(p->host, p->port, &p->address, l)) {
        qv_log(l, QV_LOG_ERROR, "worker %s can't resolve skelda address %s", p->name, p->host);
        disable_contact(p, l);
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int orx_init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l, int proto) {
    QV_TRACE_ENTER(l);
    orx_worker_t *p = worker_of(pThis);
    if (!p || !props || !we) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    const char *n = p->name;
    pThis->env = we;

    int size = qv_get_worker_cache_size(props, n, qv_get_worker_def_cache_size(proto));
    p->pool_size = size < 1 ? 1u : static_cast<unsigned int>(size);
    int min_size = qv_get_worker_cache_size_min(props, n, static_cast<int>((p->pool_size + 1) / 2));
    p->pool_min_size = min_size < 0 ? 0u : static_cast<unsigned int>(min_size);

    p->socket_timeout = qv_get_worker_socket_timeout(props, n, 0);
    p->socket_connect_timeout =
        qv_get_worker_socket_connect_timeout(props, n, p->socket_timeout * 1000);
    p->socket_keepalive = qv_get_worker_socket_keepalive(props, n, 0);
    p->cache_timeout = qv_get_worker_cache_timeout(props, n, 0);
    p->ping_timeout = qv_get_worker_ping_timeout(props, n, 10000);
    p->ping_mode = qv_get_worker_ping_mode(props, n, 0);
    p->connect_timeout = qv_get_worker_connect_timeout(props, n, 0);
    p->prepost_timeout = qv_get_worker_prepost_timeout(props, n, 0);
    if ((p->ping_mode & ORX_CPING_CONNECT) && p->connect_timeout == 0)
        p->connect_timeout = p->ping_timeout;
    if ((p->ping_mode & ORX_CPING_PREPOST) && p->prepost_timeout == 0)
        p->prepost_timeout = p->ping_timeout;
    p->connection_ping_interval = qv_get_worker_conn_ping_interval(props, n, 0);
    if ((p->ping_mode & ORX_CPING_INTERVAL) && p->connection_ping_interval == 0)
        p->connection_ping_interval = p->ping_timeout / 100;

    p->reply_timeout = qv_get_worker_reply_timeout(props, n, 0);
    p->recovery_options = qv_get_worker_recovery_opts(props, n, 0);
    p->retries = qv_get_worker_retries(props, n, 2);
    p->max_packet_size = qv_get_max_packet_size(props, n);
    p->socket_buffer = qv_get_worker_socket_buffer(props, n, p->max_packet_size);
    p->retry_interval = qv_get_worker_retry_interval(props, n, 100);
    p->acquire_timeout =
        qv_get_worker_cache_acquire_timeout(props, n, p->retries * p->retry_interval);
    p->fail_on_status_count =
        qv_get_worker_fail_on_status(props, n, p->fail_on_status, ORX_MAX_FAIL_ON_STATUS);

    p->maintain_interval = qv_get_worker_maintain_time(props);
    if (p->maintain_interval < 0)
        p->maintain_interval = 0;

    time_t now = time(nullptr);
    p->shared->last_maintained = now;
    p->shared->last_reset = now;

    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "setting endpoint options:");
        qv_log(l, QV_LOG_DEBUG, "keepalive:              %d", p->socket_keepalive);
        qv_log(l, QV_LOG_DEBUG, "socket timeout:         %d", p->socket_timeout);
        qv_log(l, QV_LOG_DEBUG, "socket connect timeout: %d", p->socket_connect_timeout);
        qv_log(l, QV_LOG_DEBUG, "buffer size:            %d", p->socket_buffer);
        qv_log(l, QV_LOG_DEBUG, "pool timeout:           %d", p->cache_timeout);
        qv_log(l, QV_LOG_DEBUG, "ping timeout:           %d", p->ping_timeout);
        qv_log(l, QV_LOG_DEBUG, "connect timeout:        %d", p->connect_timeout);
        qv_log(l, QV_LOG_DEBUG, "reply timeout:          %d", p->reply_timeout);
        qv_log(l, QV_LOG_DEBUG, "prepost timeout:        %d", p->prepost_timeout);
        qv_log(l, QV_LOG_DEBUG, "recovery options:       %d", p->recovery_options);
        qv_log(l, QV_LOG_DEBUG, "retries:                %d", p->retries);
        qv_log(l, QV_LOG_DEBUG, "max packet size:        %d", p->max_packet_size);
        qv_log(l, QV_LOG_DEBUG, "retry interval:         %d", p->retry_interval);
    }

    p->secret = qv_get_worker_secret(props, n);

    int rc = pthread_mutex_init(&p->cache_lock, nullptr);
    if (rc != 0) {
        qv_log(l, QV_LOG_ERROR, "creating thread lock (errno=%d)", rc);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    if (!orx_create_endpoint_cache(p, proto, l)) {
        qv_log(l, QV_LOG_ERROR, "allocating connection pool of size %u", p->pool_size);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int orx_create_endpoint_cache(orx_worker_t *p, int proto, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    p->slots = static_cast<orx_endpoint_t **>(calloc(p->pool_size, sizeof(orx_endpoint_t *)));
    if (!p->slots) {
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG,
               "setting connection pool size to %u with min %u and acquire timeout %d",
               p->pool_size, p->pool_min_size, p->acquire_timeout);
    time_t now = time(nullptr);
    for (unsigned int i = 0; i < p->pool_size; i++) {
        auto *ae = new (std::nothrow) orx_endpoint_t{};
        if (!ae) {
            qv_log(l, QV_LOG_ERROR, "allocating endpoint slot %d (errno=%d)", static_cast<int>(i),
                   errno);
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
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
        ae->last_message = ORX_MSG_END;
        ae->address_seq = 0;
        p->slots[i] = ae;
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int orx_get_endpoint(qv_worker_t *pThis, qv_endpoint_t **je, qv_logger_t *l, int proto) {
    QV_TRACE_ENTER(l);
    (void)proto;
    orx_worker_t *aw = worker_of(pThis);
    if (!aw || !je) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    *je = nullptr;
    // The slots are looked at once more after the last wait, and always at least once, so
    // that an acquire time-out of 0 still serves from a free slot.
    for (int retry = 0;; retry++) {
        int rc = pthread_mutex_lock(&aw->cache_lock);
        if (rc != 0) {
            qv_log(l, QV_LOG_ERROR, "locking thread (errno=%d)", rc);
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
        orx_endpoint_t *ae = nullptr;
        unsigned int slot = 0;
        for (unsigned int i = 0; i < aw->pool_size; i++) {
            orx_endpoint_t *c = aw->slots[i];
            if (!c || c->socket <= 0)
                continue;
            if (c->reusable) {
                ae = c;
                slot = i;
                aw->slots[i] = nullptr;
                break;
            }
            qv_log(l, QV_LOG_WARNING, "closing non reusable pool slot=%d", static_cast<int>(i));
            orx_reset_endpoint(c, l);
        }
        if (!ae) {
            for (unsigned int i = 0; i < aw->pool_size; i++) {
                if (aw->slots[i]) {
                    ae = aw->slots[i];
                    slot = i;
                    aw->slots[i] = nullptr;
                    break;
                }
            }
        }
        pthread_mutex_unlock(&aw->cache_lock);
        if (ae) {
            if (aw->cache_timeout > 0)
                ae->last_used = time(nullptr);
            *je = &ae->base;
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "acquired connection pool slot=%u after %d retries", slot,
                       retry);
            QV_TRACE_EXIT(l);
            return QV_TRUE;
        }
        if (retry * kAcquireWaitMs >= aw->acquire_timeout)
            break;
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG,
                   "could not get free endpoint for worker %s (retry %d, sleeping for %d ms)",
                   aw->name, retry, kAcquireWaitMs);
        qv_sleep(kAcquireWaitMs);
    }
    qv_log(l, QV_LOG_WARNING, "Unable to get the free endpoint for worker %s from %u slots",
           aw->name, aw->pool_size);
    QV_TRACE_EXIT(l);
    return QV_FALSE;
}

int orx_done(qv_endpoint_t **e, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!e || !*e || !(*e)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    auto *ae = static_cast<orx_endpoint_t *>((*e)->private_data);
    orx_worker_t *aw = ae->owner;
    if (aw->cache_timeout > 0)
        ae->last_used = time(nullptr);
    unsigned int shared_seq = qv_shm_load(aw->shared->address_seq);
    if (shared_seq != ae->address_seq) {
        ae->reusable = 0;
        ae->address_seq = shared_seq;
    }
    orx_reset_endpoint(ae, l);
    *e = nullptr;

    int rc = pthread_mutex_lock(&aw->cache_lock);
    if (rc != 0) {
        qv_log(l, QV_LOG_ERROR, "locking thread (errno=%d)", rc);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    int slot = -1;
    for (unsigned int i = aw->pool_size; i-- > 0;) {
        if (!aw->slots[i]) {
            aw->slots[i] = ae;
            slot = static_cast<int>(i);
            break;
        }
    }
    pthread_mutex_unlock(&aw->cache_lock);
    if (slot < 0) {
        qv_log(l, QV_LOG_ERROR, "could not find empty connection pool slot from %u for worker %s",
               aw->pool_size, aw->name);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "recycling connection pool slot=%u for worker %s",
               static_cast<unsigned int>(slot), aw->name);
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int orx_maintain(qv_worker_t *pThis, time_t mstarted, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    orx_worker_t *aw = worker_of(pThis);
    if (!aw) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    qv_shm_orx_worker_t *sh = aw->shared;

    qv_shm_lock();
    if (static_cast<long>(difftime(mstarted, sh->last_maintained)) + 2 >= aw->maintain_interval) {
        sh->last_maintained = mstarted;
        uint64_t used = qv_shm_load(sh->used);
        if (used == sh->used_at_maintain)
            qv_shm_replace(sh->state, ORX_STATE_OK, ORX_STATE_IDLE);
        sh->used_at_maintain = used;
    }
    qv_shm_unlock();

    if (aw->cache_timeout < 1 && aw->connection_ping_interval < 1) {
        QV_TRACE_EXIT(l);
        return QV_TRUE;
    }

    int rc = pthread_mutex_lock(&aw->cache_lock);
    if (rc != 0) {
        qv_log(l, QV_LOG_ERROR, "locking thread (errno=%d)", rc);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    unsigned int n = 0;
    for (unsigned int i = 0; i < aw->pool_size; i++)
        if (aw->slots[i] && aw->slots[i]->socket > 0)
            n++;
    qv_socket_t *to_close = nullptr;
    if (n > 0) {
        to_close = static_cast<qv_socket_t *>(malloc(n * sizeof(qv_socket_t)));
        if (!to_close) {
            // Nothing is closed now; the next pass tries again.
            pthread_mutex_unlock(&aw->cache_lock);
            qv_log(l, QV_LOG_ERROR, "(%s) no memory for the list of %u idle connections", aw->name,
                   n);
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
    }
    unsigned int listed = 0, recycled = 0, pinged = 0;
    // Idle times are measured against the pass's own clock, which starts at mstarted.
    const time_t real_start = time(nullptr);
    auto current = [&] { return mstarted + (time(nullptr) - real_start); };
    const time_t now = mstarted;
    auto drop_socket = [&](orx_endpoint_t *ae) {
        if (ae->socket > 0) {
            to_close[listed++] = ae->socket;
            orx_count_connection_closed(aw);
        }
        ae->socket = -1;
        ae->reusable = 0;
        orx_reset_endpoint(ae, l);
    };

    if (aw->cache_timeout >= 1 && n > 0) {
        for (unsigned int i = aw->pool_size; i-- > 0;) {
            // Keep pool_min_size idle connections open.
            if (listed + aw->pool_min_size >= n) {
                if (QV_IS_DEBUG_LEVEL(l))
                    qv_log(l, QV_LOG_DEBUG, "reached pool min size %u from %u cache slots",
                           aw->pool_min_size, aw->pool_size);
                break;
            }
            orx_endpoint_t *ae = aw->slots[i];
            if (!ae || ae->socket <= 0)
                continue;
            int elapsed = static_cast<int>(difftime(now, ae->last_used));
            if (elapsed > aw->cache_timeout) {
                drop_socket(ae);
                recycled++;
                if (QV_IS_DEBUG_LEVEL(l))
                    qv_log(l, QV_LOG_DEBUG, "cleaning pool slot=%d elapsed %d in %d",
                           static_cast<int>(i), elapsed,
                           static_cast<int>(difftime(current(), mstarted)));
            }
        }
    }
    if (aw->connection_ping_interval >= 1 && aw->ping_timeout >= 1) {
        time_t reference = now;
        for (unsigned int i = aw->pool_size; i-- > 0;) {
            orx_endpoint_t *ae = aw->slots[i];
            if (!ae || ae->socket <= 0)
                continue;
            if (difftime(reference, ae->last_used) <= aw->connection_ping_interval)
                continue;
            int sd = ae->socket;
            pinged++;
            if (orx_handle_cping_cpong(ae, aw->ping_timeout, l)) {
                reference = current();
                ae->last_used = reference;
            } else {
                qv_log(l, QV_LOG_INFO,
                       "(%s) failed sending request, socket %d keepalive cping/cpong failure "
                       "(errno=%d)",
                       aw->name, sd, ae->last_error);
                drop_socket(ae);
            }
        }
    }
    pthread_mutex_unlock(&aw->cache_lock);

    for (unsigned int i = 0; i < listed; i++)
        qv_shutdown_socket(to_close[i], l);
    free(to_close);

    if (QV_IS_DEBUG_LEVEL(l)) {
        int spent = static_cast<int>(difftime(current(), mstarted));
        if (recycled)
            qv_log(l, QV_LOG_DEBUG, "recycled %u sockets in %d seconds from %u pool slots",
                   recycled, spent, aw->pool_size);
        if (pinged)
            qv_log(l, QV_LOG_DEBUG, "pinged %u sockets in %d seconds from %u pool slots", pinged,
                   spent, aw->pool_size);
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int orx_destroy(qv_worker_t **pThis, qv_logger_t *l, int proto) {
    QV_TRACE_ENTER(l);
    (void)proto;
    orx_worker_t *aw = pThis ? worker_of(*pThis) : nullptr;
    if (!aw) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "up to %u endpoints to close", aw->pool_size);
    if (aw->slots) {
        for (unsigned int i = 0; i < aw->pool_size; i++)
            if (aw->slots[i])
                orx_close_endpoint(aw->slots[i], l);
        free(aw->slots);
        aw->slots = nullptr;
        pthread_mutex_destroy(&aw->cache_lock);
    }
    free(aw->login_info);
    qv_close_pool(&aw->pool);
    delete aw;
    *pThis = nullptr;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}
