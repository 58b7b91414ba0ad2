// A request through the balancer: choose a member, account for it, call it, apply its
// result, and try the next member while the failure is recoverable.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "core/qv_clock.h"
#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_internal.h"
#include "lb/qv_lb_shared.h"
#include "orx/qv_msg_buff.h"

namespace {

using qv_lb::rd;

constexpr int kLogSlot = 21;
constexpr int kLogNumbers = 6;

// What a member's log items show, as read for a request.
struct lb_log_values_t {
    lb_sub_worker_t *member;
    uint64_t numbers[kLogNumbers];
    const char *activation;  // constant texts, one per code
    const char *state;

    bool operator==(const lb_log_values_t &) const = default;
};

// The items' texts as formatted for a request. The last member's items are most often the
// first member's, read again a moment later: when every value read is the same, so are
// the texts, and they are not formatted again.
struct lb_log_texts_t {
    lb_log_values_t values;
    const char *texts[QV_LB_LOG_ITEMS];
    char numbers[kLogNumbers][kLogSlot];  // 20 digits and the terminator each
};

lb_log_values_t read_log_values(lb_sub_worker_t *m, qv_logger_t *l) {
    qv_backend_stats_t st;
    qv_backend_stats(m->worker, &st);
    return {m,
            {qv_shm_load(m->shared->lbvalue), st.used, st.read, st.transferred,
             qv_shm_load(m->shared->errors), static_cast<uint64_t>(st.busy)},
            qv_lb_get_activation(m, l),
            qv_lb_get_state(m, l)};
}

// The member's items under `log_names`; `*kept` is what an earlier call of this request
// formatted (null before the first), and becomes this call's when the values differ.
void lb_add_log_items(qv_ws_service_t *s, const char *const *log_names, lb_sub_worker_t *m,
                      lb_log_texts_t **kept, qv_logger_t *l) {
    const lb_log_values_t now = read_log_values(m, l);
    if (*kept && (*kept)->values == now) {
        s->add_log_items(s, log_names, (*kept)->texts, QV_LB_LOG_ITEMS);
        return;
    }
    auto *t = static_cast<lb_log_texts_t *>(qv_pool_alloc(s->pool, sizeof(lb_log_texts_t)));
    if (!t) {
        return;
    }
    t->values = now;
    // Every request writes these twice; to_chars spares the formatter's cost.
    auto number = [t](int slot, auto v) {
        char *at = t->numbers[slot];
        *std::to_chars(at, at + kLogSlot - 1, v).ptr = '\0';
        return at;
    };
    const uint64_t *n = now.numbers;
    t->texts[0] = m->name;
    t->texts[1] = number(0, n[0]);
    t->texts[2] = number(1, n[1]);
    t->texts[3] = number(2, n[2]);
    t->texts[4] = number(3, n[3]);
    t->texts[5] = number(4, static_cast<unsigned>(n[4]));
    t->texts[6] = number(5, static_cast<long long>(n[5]));  // busy, an int
    t->texts[7] = now.activation;
    t->texts[8] = now.state;
    *kept = t;
    s->add_log_items(s, log_names, t->texts, QV_LB_LOG_ITEMS);
}

// A member's failure that is not its own answer: the member turns to ERROR at once when it
// has no other request in flight or escalation is due, else it stays in local error.
void note_member_error(lb_worker_t *p, lb_sub_worker_t *rec, qv_logger_t *l) {
    qv_shm_lb_sub_worker_t *sh = rec->shared;
    qv_shm_time_t now = qv_now();
    qv_shm_replace(sh->error_time, 0, now);
    qv_shm_add(sh->errors, 1u);
    int esc = rd(p->error_escalation_time);
    qv_shm_time_t et = qv_shm_load(sh->error_time);
    if (qv_shm_load(sh->busy) == 0 || esc == 0 ||
        (et > 0 && qv_lb::seconds_between(et, now) >= esc)) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "worker %s escalating local error to global error", rec->name);
        }
        qv_shm_store(sh->state, QV_LB_STATE_ERROR);
    }
}

void mark_global_error(qv_shm_lb_sub_worker_t *sh) {
    qv_shm_store(sh->state, QV_LB_STATE_ERROR);
    qv_shm_store(sh->error_time, qv_now());
    qv_shm_add(sh->errors, 1u);
}

// Applies a member's result to its shared record and the request's snapshot (the shared
// state was already set to OK unless it is ERROR). Returns the balancer's result.
int apply_result(lb_worker_t *p, lb_sub_worker_t *rec, int *states, int member_rc, int retryable,
                 bool *recoverable, qv_logger_t *l) {
    qv_shm_lb_sub_worker_t *sh = rec->shared;
    int idx = rec->index;
    states[idx] = QV_LB_STATE_ERROR;
    switch (member_rc) {
        case QV_TRUE:
        case QV_ERR_CLIENT:
            qv_shm_store(sh->state, QV_LB_STATE_OK);
            if (member_rc == QV_TRUE) {
                states[idx] = QV_LB_STATE_OK;
            }
            qv_shm_store(sh->error_time, 0);
            *recoverable = false;
            return member_rc;
        case QV_ERR_SERVER:
        case QV_ERR_PROTOCOL:
            break;
        case QV_ERR_STATUS:
            qv_shm_store(sh->state, QV_LB_STATE_OK);
            qv_shm_store(sh->error_time, 0);
            break;
        case QV_ERR_STATUS_FATAL:
            mark_global_error(sh);
            break;
        case QV_ERR_REPLY_TIMEOUT: {
            qv_backend_stats_t st;
            qv_backend_stats(rec->worker, &st);
            if (static_cast<long long>(st.reply_timeouts) > rd(p->max_reply_timeouts)) {
                mark_global_error(sh);
            }
            break;
        }
        default:
            note_member_error(p, rec, l);
            break;
    }
    *recoverable = retryable != 0;
    return QV_FALSE;
}

// The request's recovery buffer belongs to the endpoint, so that a warm balancer neither
// allocates it nor zeroes more of it than the last request used.
bool attach_recovery_buffer(lb_endpoint_t *ep, qv_ws_service_t *s, qv_logger_t *l) {
    lb_worker_t *p = ep->worker;
    qv_msg_buf_t *rb = &ep->recovery;
    unsigned mps = rd(p->max_packet_size);
    if (ep->recovery_size < mps || !ep->recovery_data) {
        free(ep->recovery_data);
        ep->recovery_data = static_cast<unsigned char *>(malloc(mps));
        ep->recovery_size = ep->recovery_data ? mps : 0;
        if (!ep->recovery_data ||
            qv_b_set_buffer(rb, ep->recovery_data, static_cast<int>(mps)) < 0) {
            qv_log(l, QV_LOG_ERROR, "Failed allocating ORX message buffer");
            return false;
        }
    }
    qv_b_reset(rb);
    s->recovery_buf = rb;
    s->recovery_status = QV_RECOVERY_ARMED;
    return true;
}

// One request's pass over the members.
struct lb_pass_t {
    lb_worker_t *p;
    qv_ws_service_t *s;
    int *states;
    char *session_id;
    unsigned attempt = 0;
    int retry = 0;
    bool recoverable = true;
    int rc = QV_FALSE;
    bool forced = false;
    bool first_log = true;
    lb_sub_worker_t *last_member = nullptr;
    lb_log_texts_t *logged = nullptr;  // the items logged last
};

// After every member was tried: waits the retry interval and starts a new round, unless
// the retries are spent.
bool next_round(lb_pass_t &r, qv_logger_t *l) {
    r.retry++;
    if (r.retry >= rd(r.p->retries)) {
        return false;
    }
    int interval = rd(r.p->retry_interval);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "retry %d, sleeping for %d ms before retrying", r.retry, interval);
    }
    qv_sleep(interval);
    qv_lb::pull_if_stale(r.p, l);
    qv_lb::reset_states(r.p, r.states);
    r.attempt = 0;
    return true;
}

// No member can take the request: forces the members in error into recovery, once per
// request. Returns whether there is a member to try now.
bool force_once(lb_pass_t &r, qv_logger_t *l) {
    if (r.forced) {
        qv_log(l, QV_LOG_INFO,
               "All skelda instances failed, no more workers left (attempt=%d, retry=%d)",
               static_cast<int>(r.attempt), r.retry);
        return false;
    }
    int n;
    {
        qv_shm_guard lock(true);
        n = force_recovery(r.p, r.states, l);
    }
    r.forced = true;
    if (n > 0) {
        r.last_member = nullptr;
        qv_log(l, QV_LOG_INFO, "Forcing recovery once for %d workers", n);
        return true;
    }
    qv_log(l, QV_LOG_INFO,
           "All skelda instances failed, no more workers left for recovery "
           "(attempt=%d, retry=%d)",
           static_cast<int>(r.attempt), r.retry);
    return false;
}

// The member's load before the call, by the balancer's method; what it added.
uint64_t account_start(lb_pass_t &r, lb_sub_worker_t *rec, const qv_lb_method_t &method,
                       uint64_t mult) {
    qv_shm_lb_sub_worker_t *sh = rec->shared;
    int busy = qv_shm_add(r.p->shared->busy, 1);
    qv_shm_raise(r.p->shared->max_busy, busy);
    qv_shm_add(sh->busy, 1);
    const uint64_t load = method.on_start(mult, r.session_id != nullptr);
    if (load) {
        qv_shm_add(sh->lbvalue, load);
    }
    return load;
}

// Lowers a counter by one, never below zero (a reset may have cleared it meanwhile).
void drop_one(int &counter) {
    int b = qv_shm_load(counter);
    while (b > 0 && !qv_shm_replace(counter, b, b - 1)) {
        b = qv_shm_load(counter);
    }
}

// Takes a request's share off a load that counts what is in flight. A reset in between must
// not make the value wrap below zero.
void give_back(lb_sub_worker_t *rec, uint64_t share, qv_logger_t *l) {
    qv_shm_lb_sub_worker_t *sh = rec->shared;
    uint64_t cur = qv_shm_load(sh->lbvalue);
    while (true) {
        uint64_t next = cur < share ? 0 : cur - share;
        if (cur < share && QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG,
                   "worker %s has load value to low (%llu < %llu) "
                   "- correcting to 0",
                   rec->name, static_cast<unsigned long long>(cur),
                   static_cast<unsigned long long>(share));
        }
        if (std::atomic_ref<uint64_t>(sh->lbvalue)
                .compare_exchange_weak(cur, next, std::memory_order_relaxed)) {
            break;
        }
    }
}

// The member's load after the call; `share` is what its start added.
void account_end(lb_pass_t &r, lb_sub_worker_t *rec, const qv_lb_method_t &method, uint64_t mult,
                 uint64_t share, uint64_t bytes, qv_logger_t *l) {
    qv_shm_lb_sub_worker_t *sh = rec->shared;
    if (const uint64_t load = method.on_end(mult, bytes)) {
        qv_shm_add(sh->lbvalue, load);
    }
    if (method.in_flight) {
        give_back(rec, share, l);
    }
    if (qv_shm_load(sh->state) != QV_LB_STATE_ERROR) {
        qv_shm_store(sh->state, QV_LB_STATE_OK);
        r.states[rec->index] = QV_LB_STATE_OK;
    }
    drop_one(r.p->shared->busy);
    drop_one(sh->busy);
}

// The member could not give a connection. It is BUSY only while requests of its own are in
// flight: the last of them to finish sets it back to OK, and one that finished just before
// is seen here.
void note_no_endpoint(lb_pass_t &r, lb_sub_worker_t *rec, bool pess, qv_logger_t *l) {
    {
        qv_shm_guard lock(pess);
        qv_shm_lb_sub_worker_t *sh = rec->shared;
        r.states[rec->index] = QV_LB_STATE_BUSY;  // not tried again by this request
        int state = qv_shm_load(sh->state);
        if (state != QV_LB_STATE_ERROR && qv_shm_load(sh->busy) > 0 &&
            qv_shm_replace(sh->state, state, QV_LB_STATE_BUSY) && qv_shm_load(sh->busy) == 0) {
            qv_shm_replace(sh->state, QV_LB_STATE_BUSY, QV_LB_STATE_OK);
        }
    }
    qv_log(l, QV_LOG_INFO, "could not get free endpoint for worker %s (%d retries)", rec->name,
           r.retry);
}

// Whether a member's result means that its back-end answered (or let the reply time run
// out), so that its time is the back-end's and not that of a failed connect.
bool backend_answered(int member_rc) {
    return member_rc == QV_TRUE || member_rc == QV_ERR_CLIENT || member_rc == QV_ERR_STATUS ||
           member_rc == QV_ERR_STATUS_FATAL || member_rc == QV_ERR_REPLY_TIMEOUT;
}

// Sends the request to one member and applies its result.
void call_member(lb_pass_t &r, lb_sub_worker_t *rec, int *answer_status, qv_logger_t *l) {
    const bool pess = rd(r.p->lock) == QV_LB_LOCK_PESSIMISTIC;
    qv_shm_lb_sub_worker_t *sh = rec->shared;
    const int idx = rec->index;
    // For the access log: the member tried last and its back-end.
    r.s->attempts++;
    r.s->served_by = rec->name;
    r.s->backend_usec = 0;
    if (!qv_backend_address(rec->worker, &r.s->backend_host, &r.s->backend_port)) {
        r.s->backend_host = nullptr;
    }
    {
        qv_shm_guard lock(pess);
        if (qv_shm_replace(sh->state, QV_LB_STATE_RECOVER, QV_LB_STATE_PROBE)) {
            r.states[idx] = QV_LB_STATE_PROBE;
        }
    }

    qv_endpoint_t *end = nullptr;
    if (!rec->worker->get_endpoint(rec->worker, &end, l) || !end) {
        note_no_endpoint(r, rec, pess, l);
        return;
    }
    end->bytes_read = 0;
    end->bytes_written = 0;
    end->retryable = QV_TRUE;
    const qv_lb_method_t &method = qv_lb_method(rd(r.p->method));
    const uint64_t mult = rd(rec->lbmult);
    uint64_t share;
    {
        qv_shm_guard lock(pess);
        share = account_start(r, rec, method, mult);
    }
    int status = 200;
    auto started = std::chrono::steady_clock::now();
    int member_rc = end->service(end, r.s, l, &status);
    r.s->backend_usec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count());
    if (backend_answered(member_rc)) {
        qv_shm_observe_backend_time(sh, r.s->backend_usec);
    }
    uint64_t bytes = end->bytes_read + end->bytes_written;
    int retryable = end->retryable;
    *answer_status = status;
    end->done(&end, l);
    {
        qv_shm_guard lock(pess);
        account_end(r, rec, method, mult, share, bytes, l);
        r.rc = apply_result(r.p, rec, r.states, member_rc, retryable, &r.recoverable, l);
    }
    if (r.states[idx] == QV_LB_STATE_ERROR) {
        qv_log(l, QV_LOG_INFO, "service failed, worker %s is in %serror state", rec->name,
               qv_shm_load(sh->state) == QV_LB_STATE_ERROR ? "" : "local ");
    }
}

void report_attempt(lb_pass_t &r, lb_sub_worker_t *rec, int answer_status, qv_logger_t *l) {
    if (r.recoverable) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "recoverable error... will try to recover on other worker");
        }
    } else if (r.rc == QV_ERR_CLIENT) {
        qv_log(l, QV_LOG_INFO,
               "unrecoverable error %d, request failed. Client failed in the middle of "
               "request, we can't recover to another instance.",
               answer_status);
    } else if (r.rc != QV_TRUE) {
        qv_log(l, QV_LOG_ERROR,
               "unrecoverable error %d, request failed. Skelda failed in the middle of "
               "request, we can't recover to another instance.",
               answer_status);
    }
    if (r.first_log && r.s->add_log_items) {
        lb_add_log_items(r.s, lb_first_log_names, rec, &r.logged, l);
        r.first_log = false;
    }
}

// The route the request carries: the member's (or the one selection chose) copied into the
// request's pool, since the console may change the member's text during the request.
const char *request_route(lb_pass_t &r, lb_sub_worker_t *rec) {
    const char *route = r.s->route ? r.s->route : rec->route;
    const char *first = reinterpret_cast<const char *>(r.p->members);
    const char *end = first + sizeof(lb_sub_worker_t) * r.p->member_count;
    std::less<const char *> before;
    if (before(route, first) || !before(route, end) || !r.s->pool) {
        return route;  // not a member's text
    }
    char *copy = static_cast<char *>(qv_pool_alloc(r.s->pool, QV_LB_NAME_MAX));
    if (!copy) {
        return route;
    }
    qv_lb_copy_member_text(r.p, route, copy);
    return copy;
}

// Tries the members until one answers or the failure is not recoverable.
void run_pass(lb_pass_t &r, int *answer_status, qv_logger_t *l) {
    while (r.recoverable) {
        if (r.attempt >= r.p->member_count && !next_round(r, l)) {
            break;
        }
        lb_sub_worker_t *rec = get_most_suitable_worker(r.s, r.p, r.session_id, r.states, l);
        r.rc = QV_FALSE;
        *answer_status = 503;
        if (!rec) {
            if (!force_once(r, l)) {
                r.attempt++;
            }
            continue;
        }
        r.s->route = request_route(r, rec);
        r.last_member = rec;
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "service worker=%s route=%s", rec->name, r.s->route);
        }
        call_member(r, rec, answer_status, l);
        report_attempt(r, rec, *answer_status, l);
        r.attempt++;
    }
}

}  // namespace

int qv_lb::service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status) {
    QV_TRACE_SCOPE(l);
    if (!qv_service_args_ok(e, s, answer_status, l, QV_LOG_ERROR)) {
        return QV_FALSE;
    }
    lb_endpoint_t *ep = static_cast<lb_endpoint_t *>(e->private_data);
    lb_worker_t *p = ep->worker;

    *answer_status = 200;
    pull_if_stale(p, l);
    reset_states(p, ep->states);
    if (!attach_recovery_buffer(ep, s, l)) {
        *answer_status = 500;
        return QV_ERR_SERVER;
    }

    lb_pass_t r{p, s, ep->states, nullptr};
    if (rd(p->sticky_session)) {
        r.session_id = get_sessionid(s, p, l);
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "service sticky_session=%d id='%s'", rd(p->sticky_session),
               r.session_id ? r.session_id : "empty");
    }

    run_pass(r, answer_status, l);

    if (r.recoverable) {
        qv_log(l, QV_LOG_INFO, "All skelda instances are busy or in error state");
    }
    if (r.rc == QV_FALSE) {
        qv_log(l, QV_LOG_ERROR, "All skelda instances failed, no more workers left");
    }
    if (r.last_member && s->add_log_items) {
        lb_add_log_items(s, lb_last_log_names, r.last_member, &r.logged, l);
    }
    // The buffer's bytes go back with the endpoint.
    s->recovery_buf = nullptr;
    s->recovery_status = QV_RECOVERY_NONE;
    return r.rc;
}
