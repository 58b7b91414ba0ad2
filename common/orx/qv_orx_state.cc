// State names of an orx worker and the sync of its editable settings with shared memory.

#include "orx/qv_orx_state.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "core/qv_guard.h"
#include "core/qv_log.h"
#include "core/qv_worker_keys.h"
#include "net/qv_connect.h"
#include "orx/qv_orx_conn.h"
#include "orx/qv_orx_shared.h"
#include "shm/qv_shm.h"

// Turns worker states and probe modes into text or codes, and copies settings between a worker and
// its shared record. A push or pull moves the address only when the two address_seq values differ,
// while the plain settings are copied on each call. A pulled host name is parked as pending and
// resolved later by qv_orx_apply_address, outside both locks. The pull takes cache_lock while the
// shared-memory lock is held, so code that needs both must take them in that order.
const char *const orx_state_type[] = {"OK/IDLE", "OK", "ERR", "ERR/PRB", "unknown", nullptr};

namespace {

constexpr int kStateNames = QV_BACKEND_STATE_COUNT;

void copy_host(char *dst, const char *src) {
    size_t n = strnlen(src, ORX_WORKER_HOST_MAX - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The settings an orx worker mirrors in its shared record, listed once for push and pull;
// `sync(key, mine, shared)` is called for each, with the configuration key it mirrors.
template <typename Sync>
void each_orx_setting(orx_worker_t *aw, qv_shm_orx_worker_t *sh, Sync sync) {
    sync("connection_pool_timeout", aw->settings.cache_timeout, sh->cache_timeout);
    sync("connect_timeout", aw->settings.connect_timeout, sh->connect_timeout);
    sync("ping_timeout", aw->settings.ping_timeout, sh->ping_timeout);
    sync("reply_timeout", aw->settings.reply_timeout, sh->reply_timeout);
    sync("prepost_timeout", aw->settings.prepost_timeout, sh->prepost_timeout);
    sync("recovery_options", aw->settings.recovery_options, sh->recovery_options);
    sync("retries", aw->settings.retries, sh->retries);
    sync("retry_interval", aw->settings.retry_interval, sh->retry_interval);
    sync("max_packet_size", aw->settings.max_packet_size, sh->max_packet_size);
    sync("connection_ping_interval", aw->settings.connection_ping_interval,
         sh->connection_ping_interval);
}

// The idle pooled connections of the old address, taken out under cache_lock and closed
// after it; endpoints in use close theirs when they are returned.
class cached_connections {
  public:
    ~cached_connections() { free(sd_); }
    // Under cache_lock.
    void take(orx_worker_t *aw, qv_logger_t *l) {
        if (!sd_ && aw->pool_size > 0) {
            sd_ = static_cast<qv_socket_t *>(malloc(aw->pool_size * sizeof(qv_socket_t)));
        }
        for (unsigned int i = 0; i < aw->pool_size; i++) {
            orx_endpoint_t *ae = aw->slots[i];
            if (ae && ae->socket > 0) {
                qv_socket_t sd = ae->socket;
                ae->socket = -1;
                ae->address_seq = qv_shm_load(aw->address_seq);
                if (sd_ && count_ < aw->pool_size) {
                    sd_[count_++] = sd;
                } else {
                    qv_abort_socket(sd, l);  // no list: closed here, still without waiting
                    orx_count_connection_closed(aw);
                }
            }
        }
        owner_ = aw;
    }
    // After cache_lock. Nothing is in flight on an idle connection, so it is closed at
    // once: a hung peer at the old address must not hold this thread.
    void close(qv_logger_t *l) {
        for (unsigned int i = 0; i < count_; i++) {
            qv_abort_socket(sd_[i], l);
            orx_count_connection_closed(owner_);
        }
        count_ = 0;
    }

  private:
    qv_socket_t *sd_ = nullptr;
    unsigned int count_ = 0;
    orx_worker_t *owner_ = nullptr;
};

}  // namespace

const char *qv_orx_state_name(int state) {
    return orx_state_type[state >= 0 && state < kStateNames ? state : kStateNames];
}

const char *qv_orx_get_state(orx_worker_t *aw, qv_logger_t *l) {
    (void)l;
    return qv_orx_state_name(qv_shm_load(aw->shared->state));
}

// Only the first character counts, and the digits are not the state codes themselves: "4" gives
// ORX_STATE_ERROR, which is 2. Null, empty or other text gives ORX_STATE_DEF.
int qv_orx_get_state_code(const char *v) {
    if (!v) {
        return ORX_STATE_DEF;
    }
    switch (*v) {
        case 'o':
        case 'O':
        case '1':
            return ORX_STATE_OK;
        case 'e':
        case 'E':
        case '4':
            return ORX_STATE_ERROR;
        case 'p':
        case 'P':
        case '6':
            return ORX_STATE_PROBE;
        default:
            return ORX_STATE_DEF;
    }
}

// "CP" on a mode of 0 gives 1 | 2 = 3, and "CCP" gives the same. An A ends the scan with all three
// bits set, 7; unknown letters are skipped.
int qv_add_ping_mode_letters(const char *letters, int mode) {
    // Letters set bits; a repeated letter must not set a different bit.
    for (; *letters; letters++) {
        switch (*letters) {
            case 'C':
            case 'c':
                mode |= ORX_CPING_CONNECT;
                break;
            case 'P':
            case 'p':
                mode |= ORX_CPING_PREPOST;
                break;
            case 'I':
            case 'i':
                mode |= ORX_CPING_INTERVAL;
                break;
            case 'A':
            case 'a':
                return ORX_CPING_ALL;
            default:
                break;
        }
    }
    return mode;
}

// The configured letters add to def and cannot clear its bits: def 1 with "P" gives 3. In
// qv_orx_get_cping_mode the letters start from 0 instead and so replace the default.
int qv_get_worker_ping_mode(qv_map_t *m, const char *wname, int def) {
    const char *v = qv_get_worker_string(m, wname, "ping_mode", nullptr);
    return v ? qv_add_ping_mode_letters(v, def) : def;
}

int qv_orx_get_cping_mode(const char *m, int def) {
    return m ? qv_add_ping_mode_letters(m, 0) : def;
}

void qv_orx_pull(orx_worker_t *aw, int locked, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_shm_orx_worker_t *sh = aw->shared;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "syncing mem for orx worker '%s' from shm (%u -> %u) [%u->%u]",
               aw->name, qv_shm_load(aw->config_seq), qv_shm_load(sh->h.sequence),
               qv_shm_load(aw->address_seq), qv_shm_load(sh->address_seq));
    }

    bool address_change = false;
    char host[ORX_WORKER_HOST_MAX];
    int port = 0;
    qv_shm_guard lock(!locked);
    each_orx_setting(aw, sh, qv_shm_checked_pull(aw->name, l));
    qv_shm_store(aw->config_seq, qv_shm_load(sh->h.sequence));
    if (qv_shm_load(aw->address_seq) != qv_shm_load(sh->address_seq)) {
        address_change = true;
        // Taking over the number now keeps the next pull from treating the same address as new
        // while its lookup is still pending.
        qv_shm_store(aw->address_seq, qv_shm_load(sh->address_seq));
        copy_host(host, sh->host);
        port = qv_shm_load(sh->port);
    }
    if (address_change) {
        // The new name is resolved outside the shared-memory lock: a caller that holds it
        // leaves the lookup to the next request or to its own end (qv_orx_apply_address).
        qv_mutex_guard g(&aw->cache_lock);
        copy_host(aw->pending_host, host);
        aw->pending_port = port;
        aw->address_gen++;
        qv_shm_store(aw->address_pending, 1);
    }
    lock.release();
    if (!locked) {
        qv_orx_apply_address(aw, l);
    }
}

void qv_orx_apply_address(orx_worker_t *aw, qv_logger_t *l) {
    if (!qv_shm_load(aw->address_pending)) {
        return;
    }
    char host[ORX_WORKER_HOST_MAX];
    int port;
    unsigned gen;
    {
        qv_mutex_guard g(&aw->cache_lock);
        if (!qv_shm_load(aw->address_pending)) {
            return;
        }
        qv_shm_store(aw->address_pending, 0);
        copy_host(host, aw->pending_host);
        port = aw->pending_port;
        gen = aw->address_gen;
    }
    struct sockaddr_in addr;
    if (!qv_resolve(host, port, &addr, l)) {
        qv_log(l, QV_LOG_ERROR, "Failed resolving address '%s:%d' for worker '%s'.", host, port,
               aw->name);
        return;
    }
    cached_connections old;
    {
        qv_mutex_guard g(&aw->cache_lock);
        if (aw->address_gen != gen) {
            return;  // a newer address was set or pulled meanwhile
        }
        old.take(aw, l);
        qv_shm_store(aw->port, port);
        copy_host(aw->host, host);
        aw->address = addr;
    }
    old.close(l);
}

void qv_orx_push(orx_worker_t *aw, int locked, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_shm_orx_worker_t *sh = aw->shared;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "syncing shm for orx worker '%s' from mem (%u -> %u) [%u->%u]",
               aw->name, qv_shm_load(sh->h.sequence), qv_shm_load(aw->config_seq),
               qv_shm_load(sh->address_seq), qv_shm_load(aw->address_seq));
    }

    bool address_change = false;
    qv_shm_guard lock(!locked);
    each_orx_setting(
        aw, sh, [](const char *, auto &mine, auto &shared) { qv_shm_copy_setting(shared, mine); });
    qv_shm_store(sh->h.sequence, qv_shm_load(aw->config_seq));
    if (qv_shm_load(sh->address_seq) != qv_shm_load(aw->address_seq)) {
        copy_host(sh->host, aw->host);
        qv_shm_store(sh->port, qv_shm_load(aw->port));
        qv_shm_store(sh->address_seq, qv_shm_load(aw->address_seq));
        address_change = true;
    }
    lock.release();

    if (address_change) {
        cached_connections old;
        {
            qv_mutex_guard g(&aw->cache_lock);
            old.take(aw, l);
        }
        old.close(l);
    }
}
