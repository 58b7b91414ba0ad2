// Worker type names and the worker table: lookup and the maintenance pass.
#include "core/qv_worker.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "core/qv_clock.h"
#include "core/qv_key_catalogue.h"
#include "core/qv_result.h"
#include "core/qv_worker_keys.h"

// Indexed by type code.
const char *const worker_type[] = {"unknown", "orx12", "orx13",  "orx14",
                                   "jni",     "lb",    "status", nullptr};

namespace {

// Written on the start-up thread before requests run, read-only afterwards.
qv_map_t *worker_map = nullptr;

// Guards only running_maintain and the writes of last_maintain.
std::mutex worker_lock;
// Signalled when a pass ends, for the shutdown that must not destroy workers under it.
// Never destroyed: a pass on a detached thread may still signal it while the process exits.
std::condition_variable &maintain_ended = *new std::condition_variable;
// Request threads read this without a lock. Relaxed order is enough because no other data is
// published through it; 0 switches maintenance off.
std::atomic<int> worker_maintain_time{qv_key_int_default("maintain")};
// Read without the lock to let request threads pass by cheaply.
std::atomic<time_t> last_maintain{0};
// True from a successful claim until wc_run_maintain ends, so it also covers a claimed pass that
// has not started yet. A claim that is never run would block all later claims and leave
// wc_wait_maintain waiting.
bool running_maintain = false;

// With interval 60 and a last pass at 1000, 1059 is too early and 1060 is due. A last_maintain of
// 0 lies so far back that the first check on the system clock is due at once.
bool due(time_t t, int interval) {
    return difftime(t, last_maintain.load(std::memory_order_relaxed)) >= interval;
}

}  // namespace

// Returns the pointer held in the table, not a copy, and null for a name that is not there. The
// caller must not use it once the workers are destroyed.
qv_worker_t *wc_get_worker_for_name(const char *name, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!name) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return nullptr;
    }
    qv_worker_t *rc = static_cast<qv_worker_t *>(qv_map_get(worker_map, name, nullptr));
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "%s a worker %s", rc ? "found" : "did not find", name);
    }
    return rc;
}

// Checks twice: first without the lock, so that nearly every request leaves cheaply, then under it
// to pick one winner. A caller that gets QV_TRUE owes a call of wc_run_maintain.
int wc_maintain_claim(qv_logger_t *l) {
    int interval = worker_maintain_time.load(std::memory_order_relaxed);
    if (qv_map_size(worker_map) <= 0 || interval <= 0) {
        return QV_FALSE;
    }
    if (!due(qv_now(), interval)) {
        return QV_FALSE;
    }
    QV_TRACE_SCOPE(l);
    std::lock_guard<std::mutex> guard(worker_lock);
    // Both conditions may have changed while this thread waited for the lock. Another thread may
    // have claimed the pass, or even finished it and moved last_maintain, and without this second
    // look the pass would run twice in one interval.
    if (running_maintain || !due(qv_now(), interval)) {
        return QV_FALSE;
    }
    running_maintain = true;
    return QV_TRUE;
}

// Must follow a successful wc_maintain_claim, since it clears running_maintain without checking
// who set it.
void wc_run_maintain(qv_logger_t *l) {
    // No trace scope: its closing line would be written after the pass is released, when
    // shutdown may already be closing the log.
    // The workers' own locks protect them; the pass runs outside worker_lock.
    int n = qv_map_size(worker_map);
    for (int i = 0; i < n; i++) {
        qv_worker_t *w = static_cast<qv_worker_t *>(qv_map_value_at(worker_map, i));
        // A worker need not have a maintain function; those without one are skipped.
        if (w && w->maintain) {
            qv_log(l, QV_LOG_DEBUG, "Maintaining worker %s", qv_map_name_at(worker_map, i));
            // The clock is read again for each worker, as the ones before it may have taken a
            // while.
            w->maintain(w, qv_now(), l);
        }
    }
    {
        // The interval counts from the end of a pass: one that starts at 1000 and takes 5 seconds
        // is next due at 1065 with interval 60. Time and flag change under one lock, so a claimer
        // that sees the flag cleared also sees the new time.
        std::lock_guard<std::mutex> guard(worker_lock);
        last_maintain.store(qv_now(), std::memory_order_relaxed);
        running_maintain = false;
    }
    maintain_ended.notify_all();
}

void wc_maintain(qv_logger_t *l) {
    if (wc_maintain_claim(l)) {
        wc_run_maintain(l);
    }
}

// The predicate makes this return at once when nothing runs and go on waiting after a spurious
// wake-up. It does not bar a later claim, so requests must have stopped before shutdown relies on
// it.
void wc_wait_maintain(void) {
    std::unique_lock<std::mutex> guard(worker_lock);
    maintain_ended.wait(guard, [] { return !running_maintain; });
}

// A table that is already open is left as it is, with its maintenance state. Resetting
// last_maintain to 0 makes the first request after start-up find a pass due.
int wc_table_open(void) {
    if (worker_map || !qv_map_alloc(&worker_map)) {
        return QV_FALSE;
    }
    std::lock_guard<std::mutex> guard(worker_lock);
    last_maintain.store(0, std::memory_order_relaxed);
    running_maintain = false;
    return QV_TRUE;
}

qv_map_t *wc_table_map(void) {
    return worker_map;
}

void wc_table_free(void) {
    qv_map_free(&worker_map);
}

// The new interval takes effect at the next claim, measured from the last pass that ended.
void wc_set_maintain_time(int seconds) {
    worker_maintain_time.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed);
}

int wc_get_maintain_time(void) {
    return worker_maintain_time.load(std::memory_order_relaxed);
}

// Clears the running flag without waiting for a pass, so none may be under way when this is
// called.
void wc_reset_table(void) {
    wc_table_free();
    wc_set_maintain_time(qv_key_int_default("maintain"));
    qv_set_clock(nullptr);
    std::lock_guard<std::mutex> guard(worker_lock);
    last_maintain.store(0, std::memory_order_relaxed);
    running_maintain = false;
}

// Back-end operations.

namespace {

// Calls w's operation `op`; without a worker or a table, does nothing and gives R{} (false,
// null, 0).
template <typename F, typename... A>
auto call(qv_worker_t *w, F *qv_backend_ops_t::*op, A... a) {
    using R = std::invoke_result_t<F *, qv_worker_t *, A...>;
    // Only the worker and its table are tested, not the single operation. A back-end that supplies
    // a table must therefore fill in each operation that can be called through it.
    const qv_backend_ops_t *o = w ? w->backend : nullptr;
    // A void operation has no R{} to return, so the two cases need separate branches at compile
    // time.
    if constexpr (std::is_void_v<R>) {
        if (o) {
            (o->*op)(w, a...);
        }
    } else {
        return o ? (o->*op)(w, a...) : R{};
    }
}

}  // namespace

bool qv_backend_stats(qv_worker_t *w, qv_backend_stats_t *st) {
    *st = {};
    return call(w, &qv_backend_ops_t::stats, st);
}

void qv_backend_decay_reply_timeouts(qv_worker_t *w, unsigned exponent) {
    call(w, &qv_backend_ops_t::decay_reply_timeouts, exponent);
}

void qv_backend_clear_reply_timeouts(qv_worker_t *w) {
    call(w, &qv_backend_ops_t::clear_reply_timeouts);
}

void qv_backend_adopt_secret(qv_worker_t *w, const char *secret) {
    call(w, &qv_backend_ops_t::adopt_secret, secret);
}

// Without a table, *host and *port are not written, so the caller must look at the result before
// using them.
bool qv_backend_address(qv_worker_t *w, const char **host, int *port) {
    return call(w, &qv_backend_ops_t::address, host, port);
}

bool qv_backend_contact_disabled(qv_worker_t *w) {
    return call(w, &qv_backend_ops_t::contact_disabled);
}

void qv_backend_touch_idle_connections(qv_worker_t *w) {
    call(w, &qv_backend_ops_t::touch_idle_connections);
}

void qv_backend_set_address(qv_worker_t *w, const char *host, int port, const sockaddr_in *addr) {
    call(w, &qv_backend_ops_t::set_address, host, port, addr);
}

void qv_backend_push(qv_worker_t *w, int locked, qv_logger_t *l) {
    call(w, &qv_backend_ops_t::push, locked, l);
}

void qv_backend_pull(qv_worker_t *w, int locked, qv_logger_t *l) {
    call(w, &qv_backend_ops_t::pull, locked, l);
}

void qv_backend_apply_pending_address(qv_worker_t *w, qv_logger_t *l) {
    call(w, &qv_backend_ops_t::apply_pending_address, l);
}

const char *qv_backend_name(qv_worker_t *w) {
    return call(w, &qv_backend_ops_t::name);
}

qv_backend_settings_t *qv_backend_settings(qv_worker_t *w) {
    return call(w, &qv_backend_ops_t::settings);
}

bool qv_backend_view(qv_worker_t *w, time_t now, qv_backend_view_t *v) {
    *v = {};
    // Set before the call, so that a worker without a view shows -1 here and not a rate of 0.
    v->recent_rate = -1;
    return call(w, &qv_backend_ops_t::view, now, v);
}

// Does not go through call() because state_name takes no worker argument, only the state.
const char *qv_backend_state_name(qv_worker_t *w, int state) {
    const qv_backend_ops_t *o = w ? w->backend : nullptr;
    return o ? o->state_name(state) : nullptr;
}

void qv_backend_address_text(qv_worker_t *w, char *buf) {
    // Ends the text first, so that buf is a valid empty string when no operation runs. It must
    // have room for at least one byte.
    buf[0] = '\0';
    call(w, &qv_backend_ops_t::address_text, buf);
}

int qv_backend_latest_address(qv_worker_t *w, char *host, size_t size) {
    // With size 0 there is no room even for the NUL, so host is left alone.
    if (size) {
        host[0] = '\0';
    }
    return call(w, &qv_backend_ops_t::latest_address, host, size);
}

void qv_backend_pull_if_changed(qv_worker_t *w, int locked, qv_logger_t *l) {
    call(w, &qv_backend_ops_t::pull_if_changed, locked, l);
}

void qv_backend_address_changed(qv_worker_t *w) {
    call(w, &qv_backend_ops_t::address_changed);
}

void qv_backend_settings_changed(qv_worker_t *w, qv_logger_t *l) {
    call(w, &qv_backend_ops_t::settings_changed, l);
}

void qv_backend_reset_counters(qv_worker_t *w, time_t now, bool errors) {
    call(w, &qv_backend_ops_t::reset_counters, now, errors);
}
