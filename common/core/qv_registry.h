// The registry: the worker factories, and the workers of "worker.list" created into the
// worker table at start-up (with their mounts) and destroyed at shutdown. It knows every
// worker type, so nothing below the host adapter includes it.
#pragma once

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_service.h"

extern const qv_worker_factory_record_t worker_factories[];

const char *wc_get_name_for_type(int type, qv_logger_t *l);

// The factory row for a type name (exact, case-sensitive); null when the name is unknown
// or its type has no factory (such a worker cannot be created).
const qv_worker_factory_record_t *wc_find_factory(const char *type);

// Creates the workers of "worker.list" into the worker table at start-up (with
// their mounts) and destroys them at shutdown. wc_create_worker also makes a balancer's
// members (without mounts and without registering them).
int wc_open(qv_map_t *init_data, qv_worker_env_t *we, qv_logger_t *l);
void wc_close(qv_logger_t *l);

// Usable shared-memory size needed by the workers configured in `properties`: each listed
// worker's type row plans its records (`plan_shared`). 0 if the worker list cannot be read.
unsigned qv_shm_calculate_size(qv_map_t *properties, qv_logger_t *l);
int wc_create_worker(const char *name, int use_map, qv_map_t *init_data, qv_worker_t **rc,
                     qv_worker_env_t *we, qv_logger_t *l);
