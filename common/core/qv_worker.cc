// Worker types, factories and the worker table.
#include "core/qv_worker.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/qv_clock.h"
#include "core/qv_config_keys.h"
#include "core/qv_result.h"
#include "lb/qv_lb_worker.h"
#include "orx/qv_orx13_worker.h"
#include "orx12/qv_orx12_worker.h"
#include "orx14/qv_orx14_worker.h"
#include "status/qv_status.h"
#include "urimap/qv_uri_worker_map.h"

// Indexed by type code.
const char *const worker_type[] = {"unknown", "orx12", "orx13",  "orx14",
                                   "jni",     "lb",    "status", nullptr};

// A null factory makes its type unknown to the registry until the worker type is linked in.
const qv_worker_factory_record_t worker_factories[] = {
    {"orx12", QV_ORX12_WORKER_TYPE, orx12_worker_factory},
    {"orx13", QV_ORX13_WORKER_TYPE, orx13_worker_factory},
    {"orx14", QV_ORX14_WORKER_TYPE, orx14_worker_factory},
    {"lb", QV_LB_WORKER_TYPE, lb_worker_factory},
    {"status", QV_STATUS_WORKER_TYPE, status_worker_factory},
    {nullptr, 0, nullptr},
};

namespace {

// Written on the start-up thread before requests run, read-only afterwards.
qv_map_t *worker_map = nullptr;

// Guards only running_maintain and the writes of last_maintain.
std::mutex worker_lock;
std::atomic<int> worker_maintain_time{QV_DEF_MAINTAIN_TIME};
// Read without the lock to let request threads pass by cheaply.
std::atomic<time_t> last_maintain{0};
bool running_maintain = false;

bool due(time_t t, int interval) {
    return difftime(t, last_maintain.load(std::memory_order_relaxed)) >= interval;
}

}  // namespace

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

const char *wc_get_name_for_type(int type, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    for (const qv_worker_factory_record_t *r = worker_factories; r->name; r++) {
        if (r->type == type) {
            qv_log(l, QV_LOG_DEBUG, "Found worker type '%s'", r->name);
            return r->name;
        }
    }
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

void wc_maintain(qv_logger_t *l) {
    int interval = worker_maintain_time.load(std::memory_order_relaxed);
    if (qv_map_size(worker_map) <= 0 || interval <= 0) {
        return;
    }
    if (!due(qv_now(), interval)) {
        return;
    }
    QV_TRACE_SCOPE(l);
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        if (running_maintain || !due(qv_now(), interval)) {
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
            w->maintain(w, qv_now(), l);
        }
    }
    {
        std::lock_guard<std::mutex> guard(worker_lock);
        last_maintain.store(qv_now(), std::memory_order_relaxed);
        running_maintain = false;
    }
}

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

void wc_set_maintain_time(int seconds) {
    worker_maintain_time.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed);
}

int wc_get_maintain_time(void) {
    return worker_maintain_time.load(std::memory_order_relaxed);
}

// ---- Registry: creating the configured workers and destroying them at shutdown.

namespace {

void destroy_registered(qv_logger_t *l) {
    qv_map_t *map = wc_table_map();
    if (!map) {
        return;
    }
    for (int i = 0; i < qv_map_size(map); i++) {
        auto *w = static_cast<qv_worker_t *>(qv_map_value_at(map, i));
        if (w) {
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "close_workers will destroy worker %s",
                       qv_map_name_at(map, i));
            }
            w->destroy(&w, l);
        }
    }
}

int build_worker_map(qv_map_t *init_data, char **worker_list, unsigned num_of_workers,
                     qv_worker_env_t *we, qv_logger_t *l) {
    for (unsigned i = 0; i < num_of_workers; i++) {
        qv_worker_t *w = nullptr;
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "creating worker %s", worker_list[i]);
        }
        if (!wc_create_worker(worker_list[i], 1, init_data, &w, we, l)) {
            qv_log(l, QV_LOG_ERROR, "failed to create worker %s", worker_list[i]);
            return QV_FALSE;
        }
        void *old = nullptr;
        if (!qv_map_put(wc_table_map(), worker_list[i], w, &old)) {
            w->destroy(&w, l);
            return QV_FALSE;
        }
        if (old) {
            // The same name listed twice: the last definition wins, in the first's place.
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "removing old %s worker", worker_list[i]);
            }
            auto *oldw = static_cast<qv_worker_t *>(old);
            oldw->destroy(&oldw, l);
        }
    }
    return QV_TRUE;
}

}  // namespace

int wc_open(qv_map_t *init_data, qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!init_data || !we) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    if (!wc_table_open()) {
        return QV_FALSE;
    }
    qv_map_dump(init_data, l);
    we->properties = init_data;
    if (!qv_get_worker_list(init_data, &we->worker_names, &we->worker_count)) {
        we->worker_names = nullptr;
        we->worker_count = 0;
        wc_table_free();
        return QV_FALSE;
    }
    wc_set_maintain_time(qv_get_worker_maintain_time(init_data));
    if (!build_worker_map(init_data, we->worker_names, we->worker_count, we, l)) {
        destroy_registered(l);
        wc_table_free();
        we->worker_names = nullptr;
        we->worker_count = 0;
        return QV_FALSE;
    }
    return QV_TRUE;
}

void wc_close(qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    destroy_registered(l);
    wc_table_free();
}

int wc_create_worker(const char *name, int use_map, qv_map_t *init_data, qv_worker_t **rc,
                     qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!rc || !name) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    *rc = nullptr;
    const char *type = qv_get_worker_type(init_data, name);
    const qv_worker_factory_record_t *fac = wc_find_factory(type);
    if (!fac) {
        qv_log(l, QV_LOG_ERROR, "Unknown worker type %s for worker %s", type, name);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "about to create instance %s of %s", name, type);
    }
    qv_worker_t *w = nullptr;
    int type_code = fac->fac(&w, name, l);
    if (type_code == 0 || !w) {
        qv_log(l, QV_LOG_ERROR, "factory for %s failed for %s", type, name);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "about to validate and init %s", name);
    }
    if (!w->validate(w, init_data, we, l)) {
        w->destroy(&w, l);
        qv_log(l, QV_LOG_ERROR, "validate failed for %s", name);
        return QV_FALSE;
    }
    if (!w->init(w, init_data, we, l)) {
        w->destroy(&w, l);
        qv_log(l, QV_LOG_ERROR, "init failed for %s", name);
        return QV_FALSE;
    }
    if (use_map) {
        char **map_names = nullptr;
        unsigned num_of_maps = 0;
        if (qv_get_worker_mount_list(init_data, name, &map_names, &num_of_maps)) {
            for (unsigned i = 0; i < num_of_maps; i++) {
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG, "mounting %s to worker %s", map_names[i], name);
                }
                if (!we->uri_map ||
                    !uri_worker_map_add(we->uri_map, map_names[i], name, QV_SOURCE_WORKERDEF, l)) {
                    w->destroy(&w, l);
                    qv_log(l, QV_LOG_ERROR, "mounting %s failed for %s", map_names[i], name);
                    return QV_FALSE;
                }
            }
        }
    }
    w->type = type_code;
    *rc = w;
    return QV_TRUE;
}

void wc_reset_table(void) {
    wc_table_free();
    wc_set_maintain_time(QV_DEF_MAINTAIN_TIME);
    qv_set_clock(nullptr);
    std::lock_guard<std::mutex> guard(worker_lock);
    last_maintain.store(0, std::memory_order_relaxed);
    running_maintain = false;
}
