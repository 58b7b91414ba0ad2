// The registry: the worker factories, and the workers of "worker.list" created at start-up
// (with their mounts) and destroyed at shutdown.
#include "core/qv_registry.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_shared.h"
#include "orx12/qv_orx12_worker.h"
#include "orx14/qv_orx14_worker.h"
#include "shm/qv_shm.h"
#include "status/qv_status.h"
#include "urimap/qv_uri_worker_map.h"

// A null factory makes its type unknown to the registry until the worker type is linked in.
const qv_worker_factory_record_t worker_factories[] = {
    {"orx12", QV_ORX12_WORKER_TYPE, orx12_worker_factory, nullptr},
    {"orx13", QV_ORX13_WORKER_TYPE, orx13_worker_factory, orx_plan_shared},
    {"orx14", QV_ORX14_WORKER_TYPE, orx14_worker_factory, orx_plan_shared},
    {"lb", QV_LB_WORKER_TYPE, lb_worker_factory, lb_plan_shared},
    {"status", QV_STATUS_WORKER_TYPE, status_worker_factory, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// The segment file's size formula gives each balancer member room for a protocol worker's
// record, whatever the member's type.
static_assert(QV_SHM_LB_MEMBER_WORKER_SIZE == QV_SHM_ORX_WORKER_SIZE);

// Goes by the type code alone, so a row with a null factory is still named. A code without a row,
// such as QV_JNI_WORKER_TYPE, gives null.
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

// A row whose factory is null is answered like an unknown name, so callers may call `fac` on a
// non-null result without checking it.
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

// Runs over the same worker list that wc_open creates from, but only reads the configuration: no
// worker is made here.
unsigned qv_shm_calculate_size(qv_map_t *properties, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    char **workers = nullptr;
    unsigned num_of_workers = 0;
    if (!qv_get_worker_list(properties, &workers, &num_of_workers)) {
        qv_log(l, QV_LOG_ERROR, "Could not get worker list from map");
        return 0;
    }
    qv_shm_plan_t plan{};
    for (unsigned i = 0; i < num_of_workers; i++) {
        const qv_worker_factory_record_t *r =
            wc_find_factory(qv_get_worker_type(properties, workers[i]));
        // An unknown type is passed over without an error here; wc_create_worker is what rejects
        // it. A type without plan_shared adds nothing to the plan.
        if (r && r->plan_shared) {
            r->plan_shared(properties, workers[i], &plan, l);
        }
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "shared memory will contain %d orx workers of size %d and %d lb workers of size "
               "%d with %d members of size %d+%d",
               static_cast<int>(plan.records[QV_SHM_ORX_RECORD_TYPE]), QV_SHM_ORX_WORKER_SIZE,
               static_cast<int>(plan.records[QV_SHM_LB_RECORD_TYPE]), QV_SHM_LB_WORKER_SIZE,
               static_cast<int>(plan.records[QV_SHM_LB_SUB_RECORD_TYPE]), QV_SHM_LB_SUB_WORKER_SIZE,
               QV_SHM_LB_MEMBER_WORKER_SIZE);
    }
    return qv_shm_plan_size(&plan, l);
}

namespace {

// Destroys the workers but leaves their entries in the table: `w` is a local copy, so the slots
// still hold the old pointers. The caller must therefore free the table right after, as wc_open
// and wc_close do.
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

// Creates and registers in list order and stops at the first failure. Workers registered by then
// stay in the table, and wc_open destroys them through destroy_registered.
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
        // A worker that did not get into the table is out of reach of destroy_registered, so it is
        // destroyed here.
        if (!qv_map_put(wc_table_map(), worker_list[i], w, &old)) {
            w->destroy(&w, l);
            return QV_FALSE;
        }
        // With the list "a,b,a" the third pass creates a second "a" before the first is destroyed,
        // so for a moment both exist. The table no longer refers to the first one, which makes
        // this the place to release it.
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

// The order matters: the table must be open before workers are put into it, and the URI map must
// know its resolver before mounts are added. A failure after the table is opened frees it again
// and empties the worker list in `we`, so wc_close is needed only after success.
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
    // Set before build_worker_map, because creating a worker adds its mounts to this map. The
    // record is static, so its address stays valid after wc_open returns.
    if (we->uri_map) {
        // Rules name workers and, in activation overrides, balancer members.
        static const uri_worker_map_workers_t resolve = {wc_get_worker_for_name, qv_lb_member_count,
                                                         qv_lb_member_name};
        uri_worker_map_set_workers(we->uri_map, &resolve);
    }
    // The workers go first, since destroy_registered finds them through the table that is freed
    // next.
    if (!build_worker_map(init_data, we->worker_names, we->worker_count, we, l)) {
        destroy_registered(l);
        wc_table_free();
        we->worker_names = nullptr;
        we->worker_count = 0;
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Waits on maintenance before any worker is destroyed, and frees the table last because
// destroy_registered walks it.
void wc_close(qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    wc_wait_maintain();
    destroy_registered(l);
    wc_table_free();
}

// Takes a worker through factory, validate, init and, with use_map, its mounts; each step needs
// the one before. On failure the worker made so far is destroyed and `*rc` stays null, so the
// caller has nothing to release. On success the caller owns the worker: putting it into the table
// is left to build_worker_map.
int wc_create_worker(const char *name, int use_map, qv_map_t *init_data, qv_worker_t **rc,
                     qv_worker_env_t *we, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!rc || !name) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    *rc = nullptr;
    // Set ahead of validate and init, which receive `we` and may already need to create members.
    if (we) {
        // A balancer makes its members through this.
        we->create_worker = wc_create_worker;
    }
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
    // Either sign of failure counts: a type code of 0 or no worker record.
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
        // A false result means there is nothing to mount, which is no error: the worker is then
        // created without rules of its own.
        if (qv_get_worker_mount_list(init_data, name, &map_names, &num_of_maps)) {
            for (unsigned i = 0; i < num_of_maps; i++) {
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG, "mounting %s to worker %s", map_names[i], name);
                }
                // "/app/*;reply_timeout=300": the rule's settings follow the pattern, as they
                // follow the worker name in a mapping file.
                std::string_view entry(map_names[i]);
                size_t semi = entry.find(';');
                std::string pattern(entry.substr(0, semi));
                // The test for npos is needed because substr throws when its start lies beyond the
                // end of the text.
                std::string value =
                    std::string(name) + std::string(semi == entry.npos ? "" : entry.substr(semi));
                // A configured mount that cannot be added, also for lack of a URI map, fails the
                // whole worker instead of leaving it without that rule.
                if (!we->uri_map || !uri_worker_map_add(we->uri_map, pattern.c_str(), value.c_str(),
                                                        QV_SOURCE_WORKERDEF, l)) {
                    w->destroy(&w, l);
                    qv_log(l, QV_LOG_ERROR, "mounting %s failed for %s", map_names[i], name);
                    return QV_FALSE;
                }
            }
        }
    }
    // Written from the factory's return value only once every step has succeeded, so validate and
    // init cannot rely on it.
    w->type = type_code;
    *rc = w;
    return QV_TRUE;
}
