// The load-balancing worker.

#include "lb/qv_lb_worker.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>

#include "core/qv_map.h"
#include "core/qv_worker.h"
#include "net/qv_msg_buff.h"
#include "orx/qv_orx_records.h"
#include "orx/qv_orx_state.h"
#include "shm/qv_shm.h"

const char *const lb_state_type[] = {"OK/IDLE", "OK",      "ERR/REC", "ERR/FRC", "OK/BUSY",
                                     "ERR",     "ERR/PRB", "unknown", nullptr};
const char *const lb_activation_type[] = {"ACT", "DIS", "STP", "unknown", nullptr};
const char *const lb_method_type[] = {"Request",  "Traffic", "Busyness",
                                      "Sessions", "unknown", nullptr};
const char *const lb_locking_type[] = {"Optimistic", "Pessimistic", "unknown", nullptr};

const char *const lb_first_log_names[] = {"QV_LB_FIRST_NAME",        "QV_LB_FIRST_VALUE",
                                          "QV_LB_FIRST_ACCESSED",    "QV_LB_FIRST_READ",
                                          "QV_LB_FIRST_TRANSFERRED", "QV_LB_FIRST_ERRORS",
                                          "QV_LB_FIRST_BUSY",        "QV_LB_FIRST_ACTIVATION",
                                          "QV_LB_FIRST_STATE",       nullptr};
const char *const lb_last_log_names[] = {"QV_LB_LAST_NAME",        "QV_LB_LAST_VALUE",
                                         "QV_LB_LAST_ACCESSED",    "QV_LB_LAST_READ",
                                         "QV_LB_LAST_TRANSFERRED", "QV_LB_LAST_ERRORS",
                                         "QV_LB_LAST_BUSY",        "QV_LB_LAST_ACTIVATION",
                                         "QV_LB_LAST_STATE",       nullptr};

namespace {

constexpr int kStateNames = 7;
constexpr int kActivationNames = 3;
constexpr int kMethodNames = 4;
constexpr int kLockNames = 2;
constexpr int kLogSlot = 21;  // 20 digits and the terminator

time_t system_clock() {
    return time(nullptr);
}

std::atomic<qv_lb_clock_fn> lb_clock{system_clock};

// Process-local settings may be re-read by a pull on another thread while requests read them.
template <typename T>
T rd(const T &v) {
    return qv_shm_load(v);
}

void copy_name(char *dst, const char *src) {
    size_t n = src ? strnlen(src, QV_LB_NAME_MAX - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

constexpr auto to_shm = [](auto &mine, auto &shared) { qv_shm_copy_setting(shared, mine); };
constexpr auto from_shm = [](auto &mine, auto &shared) { qv_shm_copy_setting(mine, shared); };

// The settings a balancer mirrors in its shared record, listed once for push and pull;
// `sync(mine, shared)` is called for each.
template <typename Sync>
void each_lb_setting(lb_worker_t *lb, qv_shm_lb_worker_t *sh, Sync sync) {
    sync(lb->sticky_session, sh->sticky_session);
    sync(lb->sticky_session_force, sh->sticky_session_force);
    sync(lb->recover_time, sh->recover_time);
    sync(lb->error_escalation_time, sh->error_escalation_time);
    sync(lb->max_reply_timeouts, sh->max_reply_timeouts);
    sync(lb->retries, sh->retries);
    sync(lb->retry_interval, sh->retry_interval);
    sync(lb->method, sh->method);
    sync(lb->lock, sh->lock);
    sync(lb->max_packet_size, sh->max_packet_size);
    sync(lb->sequence, sh->h.sequence);
    sync(lb->session_cookie, sh->session_cookie);
    sync(lb->session_path, sh->session_path);
}

// The same for a member and its shared record.
template <typename Sync>
void each_member_setting(lb_sub_worker_t *m, qv_shm_lb_sub_worker_t *ms, Sync sync) {
    sync(m->route, ms->route);
    sync(m->domain, ms->domain);
    sync(m->redirect, ms->redirect);
    sync(m->distance, ms->distance);
    sync(m->activation, ms->activation);
    sync(m->lbfactor, ms->lbfactor);
    sync(m->lbmult, ms->lbmult);
    sync(m->sequence, ms->h.sequence);
}

// Whole seconds from `from` to `to`, clamped to the int range.
int seconds_between(qv_shm_time_t from, qv_shm_time_t to) {
    __int128 d = static_cast<__int128>(to) - static_cast<__int128>(from);
    if (d > INT_MAX)
        return INT_MAX;
    if (d < INT_MIN)
        return INT_MIN;
    return static_cast<int>(d);
}

// The member's own protocol worker record, when the member is an orx13/orx14 worker.
orx_worker_t *member_orx(const lb_sub_worker_t *m) {
    qv_worker_t *w = m->worker;
    if (!w || !w->private_data)
        return nullptr;
    if (w->type != QV_ORX13_WORKER_TYPE && w->type != QV_ORX14_WORKER_TYPE)
        return nullptr;
    return static_cast<orx_worker_t *>(w->private_data);
}

qv_shm_orx_worker_t *member_orx_shared(const lb_sub_worker_t *m) {
    orx_worker_t *aw = member_orx(m);
    return aw ? aw->shared : nullptr;
}

int effective_activation(const qv_ws_service_t *s, const lb_sub_worker_t *m) {
    if (s && s->extension.activation) {
        int a = s->extension.activation[m->index];
        if (a != QV_LB_ACTIVATION_UNSET)
            return a;
    }
    return rd(m->activation);
}

// Eligible for best-by-value and best-by-domain.
bool eligible(const qv_ws_service_t *s, const lb_sub_worker_t *m, const int *states) {
    int st = states[m->index];
    return st >= QV_LB_STATE_IDLE && st <= QV_LB_STATE_FORCE &&
           effective_activation(s, m) == QV_LB_ACTIVATION_ACTIVE;
}

// Usable for a request that names this member by its session route.
bool usable_for_session(const qv_ws_service_t *s, const lb_sub_worker_t *m, const int *states) {
    int st = states[m->index];
    return st >= QV_LB_STATE_IDLE && st <= QV_LB_STATE_BUSY &&
           effective_activation(s, m) != QV_LB_ACTIVATION_STOPPED;
}

// Whether `a` should replace the current candidate `c`.
bool better(const lb_sub_worker_t *a, const lb_sub_worker_t *c) {
    if (!c)
        return true;
    int da = rd(a->distance), dc = rd(c->distance);
    if (da < dc)
        return true;
    return da == dc && qv_shm_load(a->shared->lbvalue) < qv_shm_load(c->shared->lbvalue);
}

// Takes the shared-memory lock for its lifetime when asked to.
class ShmLock {
  public:
    explicit ShmLock(bool take) : held_(take) {
        if (held_)
            qv_shm_lock();
    }
    ~ShmLock() { release(); }
    void release() {
        if (held_)
            qv_shm_unlock();
        held_ = false;
    }
    ShmLock(const ShmLock &) = delete;
    ShmLock &operator=(const ShmLock &) = delete;

  private:
    bool held_;
};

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
            if (!ok)
                errno = rc;
        }
        if (!ok)
            qv_log(l, QV_LOG_ERROR, "locking failed (errno=%d)", errno);
    }
    ~SelectLock() { release(); }
    void release() {
        if (!held_)
            return;
        held_ = false;
        if (pessimistic_)
            qv_shm_unlock();
        else
            pthread_mutex_unlock(&lb_->select_lock);
    }
    SelectLock(const SelectLock &) = delete;
    SelectLock &operator=(const SelectLock &) = delete;

  private:
    lb_worker_t *lb_;
    bool pessimistic_ = false;
    bool held_ = false;
};

void copy_states(lb_worker_t *lb, int *states) {
    for (unsigned i = 0; i < lb->member_count; i++)
        states[i] = qv_shm_load(lb->members[i].shared->state);
}

// --- configuration and lifecycle -------------------------------------------------------

int validate(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l);
int init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l);
int get_endpoint(qv_worker_t *pThis, qv_endpoint_t **pend, qv_logger_t *l);
int destroy(qv_worker_t **pThis, qv_logger_t *l);
int service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *is_error);
int done(qv_endpoint_t **e, qv_logger_t *l);

int validate(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!pThis || !pThis->private_data || !props) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(pThis->private_data);
    p->sticky_session = qv_get_is_sticky_session(props, p->name);
    p->sticky_session_force = qv_get_is_sticky_session_force(props, p->name);
    p->secret = qv_get_worker_secret(props, p->name);

    char **names = nullptr;
    unsigned num = 0;
    if (!qv_get_lb_worker_list(props, p->name, &names, &num) || !names || num == 0) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }

    p->max_packet_size = QV_MIN_PACKET_SIZE;
    p->members =
        static_cast<lb_sub_worker_t *>(qv_pool_alloc(&p->pool, num * sizeof(lb_sub_worker_t)));
    if (!p->members) {
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    memset(p->members, 0, num * sizeof(lb_sub_worker_t));
    for (unsigned i = 0; i < num; i++) {
        p->members[i].shared = qv_shm_alloc_lb_sub_worker(&p->pool);
        if (!p->members[i].shared) {
            qv_log(l, QV_LOG_ERROR, "allocating lb sub worker record from shared memory");
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
    }

    unsigned i = 0;
    for (; i < num; i++) {
        lb_sub_worker_t *m = &p->members[i];
        const char *mname = names[i];
        m->index = static_cast<int>(i);
        copy_name(m->name, mname);
        copy_name(m->shared->h.name, mname);
        m->sequence = 0;
        m->shared->h.sequence = 0;

        m->lbfactor = qv_get_lb_factor(props, mname);
        if (m->lbfactor < 1)
            m->lbfactor = 1;
        unsigned mps = static_cast<unsigned>(qv_get_max_packet_size(props, mname));
        if (mps > p->max_packet_size)
            p->max_packet_size = mps;
        m->distance = qv_get_distance(props, mname);
        copy_name(m->route, qv_get_worker_route(props, mname, mname));
        const char *v = qv_get_worker_domain(props, mname, nullptr);
        if (v)
            copy_name(m->domain, v);
        v = qv_get_worker_redirect(props, mname, nullptr);
        if (v)
            copy_name(m->redirect, v);

        m->shared->lbvalue = 0;
        m->shared->state = QV_LB_STATE_IDLE;
        m->shared->error_time = 0;
        m->activation = qv_get_worker_activation(props, mname);

        if (!wc_create_worker(mname, 0, props, &m->worker, we, l) || !m->worker)
            break;

        orx_worker_t *aw = member_orx(m);
        if (aw) {
            if (p->secret && !aw->secret)
                aw->secret = p->secret;
            if (aw->port == 0)
                m->activation = QV_LB_ACTIVATION_STOPPED;
        }
    }
    if (i < num) {
        qv_log(l, QV_LOG_ERROR, "Failed creating worker %s", p->members[i].name);
        close_workers(p, i, l);
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }

    for (i = 0; i < num; i++) {
        lb_sub_worker_t *m = &p->members[i];
        if (!m->domain[0]) {
            const char *dot = strchr(m->route, '.');
            if (dot) {
                size_t n = static_cast<size_t>(dot - m->route);
                memcpy(m->domain, m->route, n);
                m->domain[n] = '\0';
            }
        }
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "Balanced worker %i has name %s and route %s in domain %s",
                   static_cast<int>(i), m->name, m->route, m->domain);
    }
    p->member_count = num;
    update_mult(p, l);

    for (i = 0; i < num; i++) {
        for (unsigned j = 0; j < i; j++) {
            if (strcmp(p->members[i].route, p->members[j].route) == 0) {
                qv_log(l, QV_LOG_ERROR,
                       "Balanced workers number %i (%s) and %i (%s) share the same route %s - "
                       "aborting configuration!",
                       static_cast<int>(i), p->members[i].name, static_cast<int>(j),
                       p->members[j].name, p->members[i].route);
                QV_TRACE_EXIT(l);
                return QV_FALSE;
            }
        }
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!pThis || !pThis->private_data || !props) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(pThis->private_data);
    pThis->env = we;

    p->retries = qv_get_worker_retries(props, p->name, QV_LB_DEF_RETRIES);
    p->retry_interval = qv_get_worker_retry_interval(props, p->name, QV_LB_DEF_RETRY_INTERVAL);
    p->recover_time = qv_get_worker_recover_timeout(props, p->name, QV_LB_DEF_RECOVER_TIME);
    if (p->recover_time < 1)
        p->recover_time = 1;
    p->error_escalation_time =
        qv_get_worker_error_escalation_time(props, p->name, p->recover_time / 2);
    p->max_reply_timeouts = qv_get_worker_max_reply_timeouts(props, p->name, 0);
    p->maintain_time = qv_get_worker_maintain_time(props);
    if (p->maintain_time < 0)
        p->maintain_time = 0;

    qv_shm_time_t now = qv_lb_now();
    p->shared->last_maintained = now;
    p->shared->last_reset = now;

    p->method = qv_get_lb_method(props, p->name);
    p->lock = qv_get_lb_lock(props, p->name);
    copy_name(p->session_cookie,
              qv_get_lb_session_cookie(props, p->name, QV_LB_DEF_SESSION_COOKIE));
    copy_name(p->session_path, qv_get_lb_session_path(props, p->name, QV_LB_DEF_SESSION_PATH));
    copy_name(p->shared->session_cookie, p->session_cookie);
    copy_name(p->shared->session_path, p->session_path);

    int rc = pthread_mutex_init(&p->select_lock, nullptr);
    if (rc != 0) {
        qv_log(l, QV_LOG_ERROR, "creating thread lock (errno=%d)", rc);
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    p->select_lock_ready = 1;

    // Members are counted too, so that the shared member records carry this
    // configuration and not just the balancer's.
    p->sequence++;
    for (unsigned i = 0; i < p->member_count; i++)
        p->members[i].sequence++;
    qv_lb_push(p, QV_FALSE, l);
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

void free_endpoint(lb_endpoint_t *ep) {
    free(ep->states);
    free(ep->recovery_data);
    free(ep);
}

int get_endpoint(qv_worker_t *pThis, qv_endpoint_t **pend, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!pThis || !pThis->private_data || !pend) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(pThis->private_data);
    lb_endpoint_t *ep = nullptr;
    pthread_mutex_lock(&p->cache_lock);
    if (p->idle_endpoints) {
        ep = p->idle_endpoints;
        p->idle_endpoints = ep->next_idle;
        ep->next_idle = nullptr;
    }
    pthread_mutex_unlock(&p->cache_lock);
    if (!ep) {
        ep = static_cast<lb_endpoint_t *>(calloc(1, sizeof(lb_endpoint_t)));
        if (!ep) {
            qv_log(l, QV_LOG_ERROR, "Failed allocating private worker state memory");
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
        ep->worker = p;
        ep->endpoint.private_data = ep;
        ep->endpoint.service = service;
        ep->endpoint.done = done;
        ep->states = static_cast<int *>(calloc(p->member_count + 1, sizeof(int)));
        if (!ep->states) {
            free(ep);
            qv_log(l, QV_LOG_ERROR, "Failed allocating private worker state memory");
            QV_TRACE_EXIT(l);
            return QV_FALSE;
        }
    }
    ep->endpoint.bytes_read = 0;
    ep->endpoint.bytes_written = 0;
    *pend = &ep->endpoint;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int done(qv_endpoint_t **e, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!e || !*e || !(*e)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    lb_endpoint_t *ep = static_cast<lb_endpoint_t *>((*e)->private_data);
    lb_worker_t *p = ep->worker;
    pthread_mutex_lock(&p->cache_lock);
    ep->next_idle = p->idle_endpoints;
    p->idle_endpoints = ep;
    pthread_mutex_unlock(&p->cache_lock);
    *e = nullptr;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int destroy(qv_worker_t **pThis, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!pThis || !*pThis || !(*pThis)->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>((*pThis)->private_data);
    close_workers(p, p->member_count, l);
    if (p->select_lock_ready)
        pthread_mutex_destroy(&p->select_lock);
    while (p->idle_endpoints) {
        lb_endpoint_t *ep = p->idle_endpoints;
        p->idle_endpoints = ep->next_idle;
        free_endpoint(ep);
    }
    pthread_mutex_destroy(&p->cache_lock);
    qv_close_pool(&p->pool);
    free(p);
    *pThis = nullptr;
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

// --- session ids -------------------------------------------------------------------------

char *get_path_param(qv_ws_service_t *s, const char *name) {
    const char *uri = s->request_uri;
    size_t nl = strlen(name);
    if (!uri || nl == 0)
        return nullptr;
    for (const char *p = strstr(uri, name); p; p = strstr(p + 1, name)) {
        const char *v = p + nl;
        if (*v == '=' && v[1]) {
            char *id = qv_pool_strdup(s->pool, v + 1);
            if (!id)
                return nullptr;
            char *cut = strchr(id, '?');
            if (cut)
                *cut = '\0';
            cut = strchr(id, ';');
            if (cut)
                *cut = '\0';
            return id;
        }
    }
    return nullptr;
}

char *get_cookie(qv_ws_service_t *s, const char *name) {
    size_t nl = strlen(name);
    if (nl == 0 || !s->header_names || !s->header_values)
        return nullptr;
    char *result = nullptr;
    size_t result_len = 0;
    for (uint32_t i = 0; i < s->header_count; i++) {
        const char *hn = s->header_names[i];
        const char *hv = s->header_values[i];
        if (!hn || !hv || strcasecmp(hn, "cookie") != 0)
            continue;
        const char *p = strstr(hv, name);
        while (p) {
            bool starts = p == hv || p[-1] == ';' || p[-1] == ',' ||
                          isspace(static_cast<unsigned char>(p[-1]));
            const char *q = p + nl;
            if (starts) {
                while (isspace(static_cast<unsigned char>(*q)))
                    q++;
                if (*q == '=' && q[1]) {
                    q++;
                    size_t vl = strcspn(q, ";,");
                    size_t need = result ? result_len + 1 + vl + 1 : vl + 1;
                    char *n = static_cast<char *>(qv_pool_alloc(s->pool, need));
                    if (!n)
                        return result;
                    size_t at = 0;
                    if (result) {
                        memcpy(n, result, result_len);
                        n[result_len] = ';';
                        at = result_len + 1;
                    }
                    memcpy(n + at, q, vl);
                    n[at + vl] = '\0';
                    result = n;
                    result_len = at + vl;
                    p = strstr(q + vl, name);
                    continue;
                }
            }
            p = strstr(p + 1, name);
        }
    }
    return result;
}

// --- request service ---------------------------------------------------------------------

void lb_add_log_items(qv_ws_service_t *s, const char *const *log_names, lb_sub_worker_t *m,
                      qv_logger_t *l) {
    (void)l;
    auto **values =
        static_cast<const char **>(qv_pool_alloc(s->pool, QV_LB_LOG_ITEMS * sizeof(char *)));
    char *slots = static_cast<char *>(qv_pool_alloc(s->pool, 6 * kLogSlot));
    if (!values || !slots)
        return;
    qv_shm_orx_worker_t *aw = member_orx_shared(m);
    unsigned long long used = aw ? qv_shm_load(aw->used) : 0;
    unsigned long long rd_bytes = aw ? qv_shm_load(aw->read) : 0;
    unsigned long long wr_bytes = aw ? qv_shm_load(aw->transferred) : 0;
    int busy = aw ? qv_shm_load(aw->busy) : 0;
    values[0] = m->name;
    snprintf(slots, kLogSlot, "%llu",
             static_cast<unsigned long long>(qv_shm_load(m->shared->lbvalue)));
    values[1] = slots;
    snprintf(slots + kLogSlot, kLogSlot, "%llu", used);
    values[2] = slots + kLogSlot;
    snprintf(slots + 2 * kLogSlot, kLogSlot, "%llu", rd_bytes);
    values[3] = slots + 2 * kLogSlot;
    snprintf(slots + 3 * kLogSlot, kLogSlot, "%llu", wr_bytes);
    values[4] = slots + 3 * kLogSlot;
    snprintf(slots + 4 * kLogSlot, kLogSlot, "%u", qv_shm_load(m->shared->errors));
    values[5] = slots + 4 * kLogSlot;
    snprintf(slots + 5 * kLogSlot, kLogSlot, "%d", busy);
    values[6] = slots + 5 * kLogSlot;
    values[7] = qv_lb_get_activation(m, l);
    values[8] = qv_lb_get_state(m, l);
    s->add_log_items(s, log_names, values, QV_LB_LOG_ITEMS);
}

// Applies a member's result to its shared record and the request's snapshot (the shared
// state was already set to OK unless it is ERROR). Returns the balancer's result.
int apply_result(lb_worker_t *p, lb_sub_worker_t *rec, int *states, int member_rc, int retryable,
                 bool *recoverable, qv_logger_t *l) {
    qv_shm_lb_sub_worker_t *sh = rec->shared;
    int idx = rec->index;
    switch (member_rc) {
        case QV_TRUE:
            qv_shm_store(sh->state, QV_LB_STATE_OK);
            states[idx] = QV_LB_STATE_OK;
            qv_shm_store(sh->error_time, 0);
            *recoverable = false;
            return QV_TRUE;
        case QV_ERR_CLIENT:
            qv_shm_store(sh->state, QV_LB_STATE_OK);
            states[idx] = QV_LB_STATE_ERROR;
            qv_shm_store(sh->error_time, 0);
            *recoverable = false;
            return QV_ERR_CLIENT;
        case QV_ERR_SERVER:
        case QV_ERR_PROTOCOL:
            states[idx] = QV_LB_STATE_ERROR;
            break;
        case QV_ERR_STATUS:
            qv_shm_store(sh->state, QV_LB_STATE_OK);
            states[idx] = QV_LB_STATE_ERROR;
            qv_shm_store(sh->error_time, 0);
            break;
        case QV_ERR_STATUS_FATAL:
            qv_shm_store(sh->state, QV_LB_STATE_ERROR);
            states[idx] = QV_LB_STATE_ERROR;
            qv_shm_store(sh->error_time, qv_lb_now());
            qv_shm_add(sh->errors, 1u);
            break;
        case QV_ERR_REPLY_TIMEOUT: {
            states[idx] = QV_LB_STATE_ERROR;
            qv_shm_orx_worker_t *aw = member_orx_shared(rec);
            unsigned timeouts = aw ? qv_shm_load(aw->reply_timeouts) : 0;
            if (static_cast<long long>(timeouts) > rd(p->max_reply_timeouts)) {
                qv_shm_store(sh->state, QV_LB_STATE_ERROR);
                qv_shm_store(sh->error_time, qv_lb_now());
                qv_shm_add(sh->errors, 1u);
            }
            break;
        }
        default: {
            states[idx] = QV_LB_STATE_ERROR;
            qv_shm_time_t now = qv_lb_now();
            qv_shm_replace(sh->error_time, 0, now);
            qv_shm_add(sh->errors, 1u);
            int esc = rd(p->error_escalation_time);
            qv_shm_time_t et = qv_shm_load(sh->error_time);
            if (qv_shm_load(sh->busy) == 0 || esc == 0 ||
                (et > 0 && seconds_between(et, now) >= esc)) {
                if (QV_IS_DEBUG_LEVEL(l))
                    qv_log(l, QV_LOG_DEBUG, "worker %s escalating local error to global error",
                           rec->name);
                qv_shm_store(sh->state, QV_LB_STATE_ERROR);
            }
            break;
        }
    }
    *recoverable = retryable != 0;
    return QV_FALSE;
}

int service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *is_error) {
    QV_TRACE_ENTER(l);
    if (!e || !e->private_data || !s || !is_error) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        if (is_error)
            *is_error = 500;
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    lb_endpoint_t *ep = static_cast<lb_endpoint_t *>(e->private_data);
    lb_worker_t *p = ep->worker;
    int *states = ep->states;

    *is_error = 200;
    if (rd(p->sequence) != qv_shm_load(p->shared->h.sequence))
        qv_lb_pull(p, QV_FALSE, l);
    copy_states(p, states);

    // The recovery buffer's bytes belong to the endpoint, so a warm balancer does not
    // allocate them per request.
    qv_msg_buf_t *rb = qv_b_new(s->pool);
    if (!rb) {
        *is_error = 500;
        qv_log(l, QV_LOG_ERROR, "Failed allocating ORX message");
        QV_TRACE_EXIT(l);
        return QV_ERR_SERVER;
    }
    unsigned mps = rd(p->max_packet_size);
    if (ep->recovery_size < mps || !ep->recovery_data) {
        free(ep->recovery_data);
        ep->recovery_data = static_cast<unsigned char *>(malloc(mps));
        ep->recovery_size = ep->recovery_data ? mps : 0;
    }
    if (!ep->recovery_data || qv_b_set_buffer(rb, ep->recovery_data, static_cast<int>(mps)) < 0) {
        *is_error = 500;
        qv_log(l, QV_LOG_ERROR, "Failed allocating ORX message buffer");
        QV_TRACE_EXIT(l);
        return QV_ERR_SERVER;
    }
    qv_b_reset(rb);
    s->recovery_buf = rb;
    s->recovery_status = 1;

    char *session_id = nullptr;
    if (rd(p->sticky_session))
        session_id = get_sessionid(s, p, l);
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "service sticky_session=%d id='%s'", rd(p->sticky_session),
               session_id ? session_id : "empty");

    unsigned attempt = 0;
    int retry = 0;
    bool recoverable = true;
    int rc = QV_FALSE;
    bool forced = false;
    bool first_log = true;
    lb_sub_worker_t *last_member = nullptr;

    while (recoverable) {
        if (attempt >= p->member_count) {
            retry++;
            if (retry >= rd(p->retries))
                break;
            int interval = rd(p->retry_interval);
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "retry %d, sleeping for %d ms before retrying", retry,
                       interval);
            qv_sleep(interval);
            if (rd(p->sequence) != qv_shm_load(p->shared->h.sequence))
                qv_lb_pull(p, QV_FALSE, l);
            copy_states(p, states);
            attempt = 0;
        }
        lb_sub_worker_t *rec = get_most_suitable_worker(s, p, session_id, states, l);
        rc = QV_FALSE;
        *is_error = 503;
        if (!rec) {
            if (!forced) {
                int n;
                {
                    ShmLock lock(true);
                    n = force_recovery(p, states, l);
                }
                forced = true;
                if (n > 0) {
                    last_member = nullptr;
                    qv_log(l, QV_LOG_INFO, "Forcing recovery once for %d workers", n);
                    continue;
                }
                qv_log(l, QV_LOG_INFO,
                       "All skelda instances failed, no more workers left for recovery "
                       "(attempt=%d, retry=%d)",
                       static_cast<int>(attempt), retry);
            } else {
                qv_log(l, QV_LOG_INFO,
                       "All skelda instances failed, no more workers left (attempt=%d, retry=%d)",
                       static_cast<int>(attempt), retry);
            }
            *is_error = 503;
            rc = QV_FALSE;
            attempt++;
            continue;
        }

        const bool pess = rd(p->lock) == QV_LB_LOCK_PESSIMISTIC;
        qv_shm_lb_sub_worker_t *sh = rec->shared;
        const int idx = rec->index;
        if (!s->route)
            s->route = rec->route;
        last_member = rec;
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "service worker=%s route=%s", rec->name, s->route);

        {
            ShmLock lock(pess);
            if (qv_shm_replace(sh->state, QV_LB_STATE_RECOVER, QV_LB_STATE_PROBE))
                states[idx] = QV_LB_STATE_PROBE;
        }

        qv_endpoint_t *end = nullptr;
        if (!rec->worker->get_endpoint(rec->worker, &end, l) || !end) {
            {
                ShmLock lock(pess);
                if (qv_shm_load(sh->state) != QV_LB_STATE_ERROR) {
                    qv_shm_store(sh->state, QV_LB_STATE_BUSY);
                    states[idx] = QV_LB_STATE_BUSY;
                }
            }
            qv_log(l, QV_LOG_INFO, "could not get free endpoint for worker %s (%d retries)",
                   rec->name, retry);
        } else {
            end->bytes_read = 0;
            end->bytes_written = 0;
            end->retryable = QV_TRUE;
            const int method = rd(p->method);
            const uint64_t mult = rd(rec->lbmult);
            {
                ShmLock lock(pess);
                int busy = qv_shm_add(p->shared->busy, 1);
                qv_shm_raise(p->shared->max_busy, busy);
                qv_shm_add(sh->busy, 1);
                if (method == QV_LB_METHOD_REQUESTS || method == QV_LB_METHOD_BUSYNESS ||
                    (method == QV_LB_METHOD_SESSIONS && !session_id))
                    qv_shm_add(sh->lbvalue, mult);
            }
            int status = 200;
            int member_rc = end->service(end, s, l, &status);
            uint64_t bytes = end->bytes_read + end->bytes_written;
            int retryable = end->retryable;
            *is_error = status;
            end->done(&end, l);

            {
                ShmLock lock(pess);
                if (method == QV_LB_METHOD_TRAFFIC) {
                    qv_shm_add(sh->lbvalue, bytes * mult);
                } else if (method == QV_LB_METHOD_BUSYNESS) {
                    // A reset in between must not make the value wrap below zero.
                    uint64_t cur = qv_shm_load(sh->lbvalue);
                    while (true) {
                        uint64_t next = cur < mult ? 0 : cur - mult;
                        if (cur < mult && QV_IS_DEBUG_LEVEL(l))
                            qv_log(l, QV_LOG_DEBUG,
                                   "worker %s has load value to low (%llu < %llu) "
                                   "- correcting to 0",
                                   rec->name, static_cast<unsigned long long>(cur),
                                   static_cast<unsigned long long>(mult));
                        if (std::atomic_ref<uint64_t>(sh->lbvalue)
                                .compare_exchange_weak(cur, next, std::memory_order_relaxed))
                            break;
                    }
                }
                if (qv_shm_load(sh->state) != QV_LB_STATE_ERROR) {
                    qv_shm_store(sh->state, QV_LB_STATE_OK);
                    states[idx] = QV_LB_STATE_OK;
                }
                int b = qv_shm_load(p->shared->busy);
                while (b > 0 && !qv_shm_replace(p->shared->busy, b, b - 1))
                    b = qv_shm_load(p->shared->busy);
                b = qv_shm_load(sh->busy);
                while (b > 0 && !qv_shm_replace(sh->busy, b, b - 1))
                    b = qv_shm_load(sh->busy);
                rc = apply_result(p, rec, states, member_rc, retryable, &recoverable, l);
            }
            if (states[idx] == QV_LB_STATE_ERROR)
                qv_log(l, QV_LOG_INFO, "service failed, worker %s is in %serror state", rec->name,
                       qv_shm_load(sh->state) == QV_LB_STATE_ERROR ? "" : "local ");
        }

        if (recoverable) {
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "recoverable error... will try to recover on other worker");
        } else if (rc == QV_ERR_CLIENT) {
            qv_log(l, QV_LOG_INFO,
                   "unrecoverable error %d, request failed. Client failed in the middle of "
                   "request, we can't recover to another instance.",
                   *is_error);
        } else if (rc != QV_TRUE) {
            qv_log(l, QV_LOG_ERROR,
                   "unrecoverable error %d, request failed. Skelda failed in the middle of "
                   "request, we can't recover to another instance.",
                   *is_error);
        }
        if (first_log && s->add_log_items) {
            lb_add_log_items(s, lb_first_log_names, rec, l);
            first_log = false;
        }
        attempt++;
    }

    if (recoverable)
        qv_log(l, QV_LOG_INFO, "All skelda instances are busy or in error state");
    if (rc == QV_FALSE)
        qv_log(l, QV_LOG_ERROR, "All skelda instances failed, no more workers left");
    if (last_member && s->add_log_items)
        lb_add_log_items(s, lb_last_log_names, last_member, l);
    // The buffer's bytes go back with the endpoint.
    s->recovery_buf = nullptr;
    s->recovery_status = 0;
    QV_TRACE_EXIT(l);
    return rc;
}

const char *name_of(const char *const *table, int count, int code) {
    if (code < 0 || code >= count)
        code = count;
    return table[code];
}

}  // namespace

// --- public API ------------------------------------------------------------------------------

void qv_lb_set_clock(qv_lb_clock_fn clock) {
    lb_clock.store(clock ? clock : system_clock);
}

time_t qv_lb_now(void) {
    return lb_clock.load()();
}

int lb_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!name || !w) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return 0;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(calloc(1, sizeof(lb_worker_t)));
    if (!p) {
        QV_TRACE_EXIT(l);
        return 0;
    }
    qv_open_pool(&p->pool, p->pool_buf, sizeof(p->pool_buf));
    p->shared = qv_shm_alloc_lb_worker(&p->pool);
    if (!p->shared) {
        qv_close_pool(&p->pool);
        free(p);
        QV_TRACE_EXIT(l);
        return 0;
    }
    pthread_mutex_init(&p->cache_lock, nullptr);
    copy_name(p->name, name);
    copy_name(p->shared->h.name, name);
    p->members = nullptr;
    p->member_count = 0;
    p->worker.private_data = p;
    p->worker.validate = validate;
    p->worker.init = init;
    p->worker.get_endpoint = get_endpoint;
    p->worker.destroy = destroy;
    p->worker.maintain = maintain_workers;
    p->recover_time = QV_LB_DEF_RECOVER_TIME;
    p->error_escalation_time = p->recover_time / 2;
    p->max_reply_timeouts = 0;
    p->sequence = 0;
    p->shared->h.sequence = 0;
    p->start_offset = 0;
    *w = &p->worker;
    QV_TRACE_EXIT(l);
    return QV_LB_WORKER_TYPE;
}

const char *qv_lb_get_lock(lb_worker_t *lb, qv_logger_t *l) {
    (void)l;
    return name_of(lb_locking_type, kLockNames, rd(lb->lock));
}

const char *qv_lb_get_method(lb_worker_t *lb, qv_logger_t *l) {
    (void)l;
    return name_of(lb_method_type, kMethodNames, rd(lb->method));
}

const char *qv_lb_get_state(lb_sub_worker_t *member, qv_logger_t *l) {
    (void)l;
    return name_of(lb_state_type, kStateNames, qv_shm_load(member->shared->state));
}

const char *qv_lb_get_activation(lb_sub_worker_t *member, qv_logger_t *l) {
    (void)l;
    return name_of(lb_activation_type, kActivationNames, rd(member->activation));
}

const char *qv_lb_get_activation_direct(int activation, qv_logger_t *l) {
    (void)l;
    return name_of(lb_activation_type, kActivationNames, activation);
}

int qv_lb_get_lock_code(const char *v) {
    return qv_lb_lock_of(v);
}

int qv_lb_get_method_code(const char *v) {
    return qv_lb_method_of(v);
}

int qv_lb_get_state_code(const char *v) {
    if (!v)
        return QV_LB_STATE_IDLE;
    switch (*v) {
        case 'o':
        case 'O':
        case '1':
            return QV_LB_STATE_OK;
        case 'r':
        case 'R':
        case '2':
            return QV_LB_STATE_RECOVER;
        case 'f':
        case 'F':
        case '3':
            return QV_LB_STATE_FORCE;
        case 'b':
        case 'B':
        case '4':
            return QV_LB_STATE_BUSY;
        case 'e':
        case 'E':
        case '5':
            return QV_LB_STATE_ERROR;
        case 'p':
        case 'P':
        case '6':
            return QV_LB_STATE_PROBE;
        default:
            return QV_LB_STATE_IDLE;
    }
}

int qv_lb_get_activation_code(const char *v) {
    static_assert(QV_LB_ACTIVATION_ACTIVE == 0 && QV_LB_ACTIVATION_DISABLED == 1 &&
                  QV_LB_ACTIVATION_STOPPED == 2);
    return qv_lb_activation_of(v);
}

uint64_t gcd(uint64_t a, uint64_t b) {
    if (b > a) {
        uint64_t t = a;
        a = b;
        b = t;
    }
    while (b > 0) {
        uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

uint64_t scm(uint64_t a, uint64_t b) {
    uint64_t g = gcd(a, b);
    return g ? a * b / g : 0;
}

void update_mult(lb_worker_t *lb, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    auto factor = [](const lb_sub_worker_t &w) {
        return static_cast<uint64_t>(w.lbfactor < 1 ? 1 : w.lbfactor);
    };
    uint64_t m = 1;
    bool exact = true;
    for (unsigned i = 0; i < lb->member_count && exact; i++) {
        uint64_t f = factor(lb->members[i]);
        uint64_t step = f / gcd(m, f);
        exact = !__builtin_mul_overflow(m, step, &m);
    }
    if (!exact) {
        // Many distinct factors can have a common multiple beyond 64 bits. The largest
        // factor times 2^16 as numerator keeps every share within 2^-16 of its proportion
        // and leaves the load values room to grow.
        uint64_t largest = 1;
        for (unsigned i = 0; i < lb->member_count; i++)
            largest = std::max(largest, factor(lb->members[i]));
        m = largest << 16;
        qv_log(l, QV_LOG_WARNING,
               "lb worker %s: the common multiple of the lbfactors does not fit in 64 bits, "
               "using approximate multiplicities",
               lb->name);
    }
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *w = &lb->members[i];
        uint64_t mult = m / factor(*w);
        if (mult == 0)
            mult = 1;
        qv_shm_store(w->lbmult, mult);
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "worker %s gets multiplicity %llu", w->name,
                   static_cast<unsigned long long>(mult));
    }
    QV_TRACE_EXIT(l);
}

void close_workers(lb_worker_t *lb, unsigned count, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    for (unsigned i = 0; i < count; i++) {
        qv_worker_t *w = lb->members[i].worker;
        if (w && w->destroy)
            w->destroy(&w, l);
        lb->members[i].worker = nullptr;
    }
    QV_TRACE_EXIT(l);
}

char *get_sessionid(qv_ws_service_t *s, lb_worker_t *lb, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!s || !lb) {
        QV_TRACE_EXIT(l);
        return nullptr;
    }
    char *id = get_path_param(s, lb->session_path);
    if (!id)
        id = get_cookie(s, lb->session_cookie);
    if (id && !*id) {
        qv_log(l, QV_LOG_INFO, "Detected empty session identifier.");
        id = nullptr;
    }
    QV_TRACE_EXIT(l);
    return id;
}

int find_by_session(qv_ws_service_t *s, lb_worker_t *lb, const char *route, qv_logger_t *l) {
    (void)s;
    (void)l;
    for (unsigned i = 0; i < lb->member_count; i++) {
        if (strcmp(lb->members[i].route, route) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

int find_best_bydomain(qv_ws_service_t *s, lb_worker_t *lb, const char *route_or_domain,
                       int *states, qv_logger_t *l) {
    (void)l;
    const char *dot = strchr(route_or_domain, '.');
    size_t dl = dot ? static_cast<size_t>(dot - route_or_domain) : strlen(route_or_domain);
    lb_sub_worker_t *c = nullptr;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        if (!m->domain[0] || strlen(m->domain) != dl ||
            strncmp(m->domain, route_or_domain, dl) != 0)
            continue;
        if (!eligible(s, m, states))
            continue;
        if (better(m, c))
            c = m;
    }
    return c ? c->index : -1;
}

int find_best_byvalue(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l) {
    (void)l;
    const unsigned n = lb->member_count;
    if (n == 0)
        return -1;
    lb_sub_worker_t *c = nullptr;
    const unsigned start = lb->start_offset % n;
    for (unsigned j = 0; j < n; j++) {
        unsigned i = start + j;
        if (i >= n)
            i -= n;
        lb_sub_worker_t *m = &lb->members[i];
        if (!eligible(s, m, states))
            continue;
        if (better(m, c)) {
            c = m;
            lb->start_offset = i + 1;
        }
    }
    return c ? c->index : -1;
}

int find_bysession_route(qv_ws_service_t *s, lb_worker_t *lb, const char *route, int *states,
                         qv_logger_t *l) {
    bool uses_domain = false;
    int c = find_by_session(s, lb, route, l);
    if (c < 0) {
        uses_domain = true;
        c = find_best_bydomain(s, lb, route, states, l);
        if (c < 0)
            return -1;
    }
    lb_sub_worker_t *m = &lb->members[c];
    if (uses_domain)
        s->route = m->domain;
    if (usable_for_session(s, m, states))
        return c;
    if (rd(lb->sticky_session_force)) {
        c = -1;
    } else if (m->redirect[0]) {
        c = find_by_session(s, lb, m->redirect, l);
        s->route = nullptr;
    } else if (m->domain[0] && !uses_domain) {
        c = find_best_bydomain(s, lb, m->domain, states, l);
        s->route = c >= 0 ? m->domain : nullptr;
    }
    if (c >= 0 && usable_for_session(s, &lb->members[c], states))
        return c;
    return -1;
}

int find_failover_worker(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l) {
    for (unsigned i = 0; i < lb->member_count; i++) {
        if (lb->members[i].redirect[0])
            return find_bysession_route(s, lb, lb->members[i].redirect, states, l);
    }
    return -1;
}

int find_best_worker(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l) {
    int c = find_best_byvalue(s, lb, states, l);
    if (c < 0)
        c = find_failover_worker(s, lb, states, l);
    return c;
}

lb_sub_worker_t *get_most_suitable_worker(qv_ws_service_t *s, lb_worker_t *lb, char *session_id,
                                          int *states, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (lb->member_count == 1) {
        lb_sub_worker_t *m = &lb->members[0];
        int a = effective_activation(s, m);
        if (states[0] > QV_LB_STATE_BUSY || a == QV_LB_ACTIVATION_STOPPED) {
            QV_TRACE_EXIT(l);
            return nullptr;
        }
        if (a == QV_LB_ACTIVATION_ACTIVE) {
            QV_TRACE_EXIT(l);
            return m;
        }
    }
    SelectLock lock(lb, l);
    if (session_id) {
        char *part = session_id;
        while (part) {
            char *next = strchr(part, ';');
            if (next)
                *next++ = '\0';
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "searching worker for partial sessionid %s", part);
            const char *dot = strchr(part, '.');
            if (dot) {
                const char *route = dot + 1;
                if (QV_IS_DEBUG_LEVEL(l))
                    qv_log(l, QV_LOG_DEBUG, "searching worker for session route %s", route);
                int r = find_bysession_route(s, lb, route, states, l);
                if (r >= 0) {
                    lock.release();
                    lb_sub_worker_t *m = &lb->members[r];
                    if (QV_IS_DEBUG_LEVEL(l))
                        qv_log(l, QV_LOG_DEBUG,
                               "found worker %s (%s) for route %s and partial sessionid %s",
                               m->name, m->route, route, part);
                    QV_TRACE_EXIT(l);
                    return m;
                }
            }
            part = next;
        }
        if (rd(lb->sticky_session_force)) {
            lock.release();
            qv_log(l, QV_LOG_INFO, "all workers are in error state for session %s", session_id);
            QV_TRACE_EXIT(l);
            return nullptr;
        }
    }
    int r = find_best_worker(s, lb, states, l);
    lock.release();
    if (r >= 0) {
        lb_sub_worker_t *m = &lb->members[r];
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "found best worker %s (%s) using method '%s'", m->name,
                   m->route, qv_lb_get_method(lb, l));
        QV_TRACE_EXIT(l);
        return m;
    }
    QV_TRACE_EXIT(l);
    return nullptr;
}

int force_recovery(lb_worker_t *lb, int *states, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    int forced = 0;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        if (qv_shm_load(m->shared->state) != QV_LB_STATE_ERROR)
            continue;
        qv_log(l, QV_LOG_INFO, "worker %s is marked for forced recovery", m->name);
        qv_shm_orx_worker_t *aw = member_orx_shared(m);
        if (aw)
            qv_shm_store(aw->reply_timeouts, 0u);
        qv_shm_store(m->shared->state, QV_LB_STATE_FORCE);
        if (states)
            states[i] = QV_LB_STATE_FORCE;
        forced++;
    }
    QV_TRACE_EXIT(l);
    return forced;
}

uint64_t decay_load(lb_worker_t *lb, unsigned exponent, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    uint64_t current_max = 0;
    const bool busyness = rd(lb->method) == QV_LB_METHOD_BUSYNESS;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        if (!busyness) {
            uint64_t v = qv_shm_load(m->shared->lbvalue);
            v = exponent >= 64 ? 0 : v >> exponent;
            qv_shm_store(m->shared->lbvalue, v);
            if (v > current_max)
                current_max = v;
        }
        qv_shm_orx_worker_t *aw = member_orx_shared(m);
        if (aw) {
            unsigned t = qv_shm_load(aw->reply_timeouts);
            qv_shm_store(aw->reply_timeouts, exponent >= 32 ? 0u : t >> exponent);
        }
    }
    QV_TRACE_EXIT(l);
    return current_max;
}

int recover_workers(lb_worker_t *lb, uint64_t current_max, time_t now, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (rd(lb->sequence) != qv_shm_load(lb->shared->h.sequence))
        qv_lb_pull(lb, QV_TRUE, l);
    int n = 0;
    const bool busyness = rd(lb->method) == QV_LB_METHOD_BUSYNESS;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        qv_shm_lb_sub_worker_t *sh = m->shared;
        qv_shm_orx_worker_t *aw = member_orx_shared(m);
        uint64_t used = aw ? qv_shm_load(aw->used) : 0;
        int state = qv_shm_load(sh->state);
        qv_shm_time_t et = qv_shm_load(sh->error_time);
        if (state == QV_LB_STATE_ERROR) {
            int elapsed = seconds_between(et, now);
            if (elapsed > rd(lb->recover_time)) {
                if (QV_IS_DEBUG_LEVEL(l))
                    qv_log(l, QV_LOG_DEBUG, "worker %s is marked for recovery", m->name);
                if (!busyness)
                    qv_shm_store(sh->lbvalue, current_max);
                if (aw)
                    qv_shm_store(aw->reply_timeouts, 0u);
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
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "worker %s escalating local error to global error",
                       m->name);
            qv_shm_store(sh->state, QV_LB_STATE_ERROR);
        } else {
            n++;
            if (state == QV_LB_STATE_OK && used == qv_shm_load(sh->elected_snapshot))
                qv_shm_store(sh->state, QV_LB_STATE_IDLE);
        }
        qv_shm_store(sh->elected_snapshot, used);
    }
    QV_TRACE_EXIT(l);
    return n;
}

void reset_lb_values(lb_worker_t *lb, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (rd(lb->method) != QV_LB_METHOD_BUSYNESS) {
        for (unsigned i = 0; i < lb->member_count; i++)
            qv_shm_store(lb->members[i].shared->lbvalue, 0);
    }
    QV_TRACE_EXIT(l);
}

int maintain_workers(qv_worker_t *w, time_t now, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!w || !w->private_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return QV_TRUE;
    }
    lb_worker_t *p = static_cast<lb_worker_t *>(w->private_data);
    for (unsigned i = 0; i < p->member_count; i++) {
        qv_worker_t *mw = p->members[i].worker;
        if (mw && mw->maintain)
            mw->maintain(mw, now, l);
    }
    // A direct call with maintenance switched off must not divide by zero.
    const int interval = p->maintain_time > 0 ? p->maintain_time : 1;
    ShmLock lock(true);
    int delta = seconds_between(p->shared->last_maintained, now);
    delta = delta > INT_MAX - 2 ? INT_MAX : delta + 2;
    if (delta >= interval) {
        p->shared->last_maintained = now;
        unsigned exponent = static_cast<unsigned>(delta / interval);
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "decay with 2^%d", static_cast<int>(exponent));
        uint64_t current_max = decay_load(p, exponent, l);
        if (recover_workers(p, current_max, now, l) == 0)
            force_recovery(p, nullptr, l);
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

void qv_lb_push(lb_worker_t *lb, int locked, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_shm_lb_worker_t *sh = lb->shared;
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "syncing shm for lb '%s' from mem (%u->%u)", lb->name,
               qv_shm_load(sh->h.sequence), rd(lb->sequence));
    ShmLock lock(!locked);
    each_lb_setting(lb, sh, to_shm);
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        qv_shm_lb_sub_worker_t *ms = m->shared;
        if (rd(m->sequence) == qv_shm_load(ms->h.sequence))
            continue;
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "syncing shm for member '%s' of lb '%s' from mem", m->name,
                   lb->name);
        if (orx_worker_t *aw = member_orx(m))
            qv_orx_push(aw, QV_TRUE, l);
        each_member_setting(m, ms, to_shm);
    }
    lock.release();
    QV_TRACE_EXIT(l);
}

void qv_lb_pull(lb_worker_t *lb, int locked, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_shm_lb_worker_t *sh = lb->shared;
    ShmLock lock(!locked);
    // Threads that found the copy stale at the same time queue on the lock: the first one
    // pulls, the others find the counters equal and have nothing left to do.
    if (!locked && rd(lb->sequence) == qv_shm_load(sh->h.sequence)) {
        lock.release();
        QV_TRACE_EXIT(l);
        return;
    }
    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "syncing mem for lb '%s' from shm (%u->%u)", lb->name,
               rd(lb->sequence), qv_shm_load(sh->h.sequence));
    each_lb_setting(lb, sh, from_shm);
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *m = &lb->members[i];
        qv_shm_lb_sub_worker_t *ms = m->shared;
        if (rd(m->sequence) == qv_shm_load(ms->h.sequence))
            continue;
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "syncing mem for member '%s' of lb '%s' from shm", m->name,
                   lb->name);
        if (orx_worker_t *aw = member_orx(m))
            qv_orx_pull(aw, QV_TRUE, l);
        each_member_setting(m, ms, from_shm);
    }
    lock.release();
    QV_TRACE_EXIT(l);
}

int qv_lb_member_count(qv_worker_t *w) {
    // The type is set only once the registry has created the worker; the operation table
    // tells a balancer apart before that too.
    if (!w || !w->private_data || (w->type != QV_LB_WORKER_TYPE && w->validate != validate))
        return 0;
    return static_cast<int>(static_cast<lb_worker_t *>(w->private_data)->member_count);
}

const char *qv_lb_member_name(qv_worker_t *w, int index) {
    if (index < 0 || index >= qv_lb_member_count(w))
        return nullptr;
    return static_cast<lb_worker_t *>(w->private_data)->members[index].name;
}
