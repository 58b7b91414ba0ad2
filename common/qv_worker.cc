// Worker types, factories and the worker table.
#include "qv_worker.h"

#include <atomic>
#include <cstring>
#include <mutex>

// Indexed by type code.
const char *const worker_type[] = {"unknown", "orx12", "orx13",  "orx14",
                                   "jni",     "lb",    "status", nullptr};

// A null factory makes its type unknown to the registry until the worker type is linked in.
const qv_worker_factory_record_t worker_factories[] = {
    {"orx12", QV_ORX12_WORKER_TYPE, nullptr},   {"orx13", QV_ORX13_WORKER_TYPE, nullptr},
    {"orx14", QV_ORX14_WORKER_TYPE, nullptr},   {"lb", QV_LB_WORKER_TYPE, nullptr},
    {"status", QV_STATUS_WORKER_TYPE, nullptr}, {nullptr, 0, nullptr},
};

namespace {

time_t system_clock() {
    return time(nullptr);
}

// Written on the start-up thread before requests run, read-only afterwards.
qv_map_t *worker_map = nullptr;

// Guards only running_maintain and the writes of last_maintain.
std::mutex worker_lock;
std::atomic<int> worker_maintain_time{QV_DEF_MAINTAIN_TIME};
// Read without the lock to let request threads pass by cheaply.
std::atomic<time_t> last_maintain{0};
// Stays true for the whole pass, also while worker_lock is released, so a thread that takes the
// lock meanwhile backs off instead of starting a second pass.
bool running_maintain = false;
std::atomic<wc_clock_fn> maintain_clock{system_clock};

time_t now() {
    return maintain_clock.load(std::memory_order_relaxed)();
}

// With an interval of 60 and a last pass at 1000, 1059 is too early and 1060 is due. A clock that
// steps back gives a negative difference, so nothing is due until it catches up.
bool due(time_t t, int interval) {
    return difftime(t, last_maintain.load(std::memory_order_relaxed)) >= interval;
}

}  // namespace

qv_worker_t *wc_get_worker_for_name(const char *name, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    if (!name) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        QV_TRACE_EXIT(l);
        return nullptr;
    }
    qv_worker_t *rc = static_cast<qv_worker_t *>(qv_map_get(worker_map, name, nullptr));
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "%s a worker %s", rc ? "found" : "did not find", name);
    }
    QV_TRACE_EXIT(l);
    return rc;
}

// Unlike wc_find_factory, this also names types whose factory is null; a code outside the table
// gives null.
const char *wc_get_name_for_type(int type, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    for (const qv_worker_factory_record_t *r = worker_factories; r->name; r++) {
        if (r->type == type) {
            qv_log(l, QV_LOG_DEBUG, "Found worker type '%s'", r->name);
            QV_TRACE_EXIT(l);
            return r->name;
        }
    }
    QV_TRACE_EXIT(l);
    return nullptr;
}

const qv_worker_factory_record_t *wc_find_factory(const char *type) {
    if (!type) {
        return nullptr;
    }
    for (const qv_worker_factory_record_t *r = worker_factories; r->name; r++) {
        if (strcmp(r->name, type) == 0) {
            return r->fac ? r : nullptr;
        }
    }
    return nullptr;
}

// Called from request threads: at most one of them runs the pass, the others return at once. An
// interval of 0 turns maintenance off.
void wc_maintain(qv_logger_t *l) {
    int interval = worker_maintain_time.load(std::memory_order_relaxed);
    if (qv_map_size(worker_map) <= 0 || interval <= 0) {
        return;
    }
    if (!due(now(), interval)) {
        return;
    }
    QV_TRACE_ENTER(l);
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        // Checked again under the lock, because another thread may have started or even finished a
        // pass since the first check.
        if (running_maintain || !due(now(), interval)) {
            QV_TRACE_EXIT(l);
            return;
        }
        running_maintain = true;
    }
    // The workers' own locks protect them; the pass runs outside worker_lock.
    int n = qv_map_size(worker_map);
    for (int i = 0; i < n; i++) {
        qv_worker_t *w = static_cast<qv_worker_t *>(qv_map_value_at(worker_map, i));
        if (w && w->maintain) {
            qv_log(l, QV_LOG_DEBUG, "Maintaining worker %s", qv_map_name_at(worker_map, i));
            // The clock is read again for each worker, so after a slow one the next still gets the
            // current time.
            w->maintain(w, now(), l);
        }
    }
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        // The interval counts from the end of a pass: at 60 seconds, a pass from 1000 to 1005
        // makes the next one due at 1065. Time and flag change under one lock, so no thread can
        // find the flag clear with the old time still in place.
        last_maintain.store(now(), std::memory_order_relaxed);
        running_maintain = false;
    }
    QV_TRACE_EXIT(l);
}

int wc_table_open(void) {
    // Opening a table that is already open fails and leaves it as it is.
    if (worker_map || !qv_map_alloc(&worker_map)) {
        return QV_FALSE;
    }
    std::lock_guard<std::mutex> guard(worker_lock);
    // Zero makes the first wc_maintain on a new table due at once by the system clock.
    last_maintain.store(0, std::memory_order_relaxed);
    running_maintain = false;
    return QV_TRUE;
}

qv_map_t *wc_table_map(void) {
    return worker_map;
}

// Lookups and maintenance read the map without a lock, so they must have stopped before this runs.
void wc_table_free(void) {
    qv_map_free(&worker_map);
}

void wc_set_maintain_time(int seconds) {
    // A negative value is stored as 0, which disables maintenance.
    worker_maintain_time.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed);
}

int wc_get_maintain_time(void) {
    return worker_maintain_time.load(std::memory_order_relaxed);
}

// Null restores the system clock. The time of the last pass is kept, so it is then compared with
// the new clock's readings.
void wc_set_clock(wc_clock_fn clock) {
    maintain_clock.store(clock ? clock : system_clock, std::memory_order_relaxed);
}
