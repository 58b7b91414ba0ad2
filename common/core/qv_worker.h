// The worker type and factory tables, and the process's worker table: lookup by name and
// the periodic maintenance pass that request threads run when it is due.
#pragma once

#include <ctime>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_service.h"

// Request threads.
qv_worker_t *wc_get_worker_for_name(const char *name, qv_logger_t *l);
const char *wc_get_name_for_type(int type, qv_logger_t *l);
void wc_maintain(qv_logger_t *l);

// The factory row for a type name (exact, case-sensitive); null when the name is unknown
// or its type has no factory (such a worker cannot be created).
const qv_worker_factory_record_t *wc_find_factory(const char *type);

// Worker table upkeep, for the registry on the start-up thread and at shutdown.
// wc_table_open makes an empty table (false when allocation fails or a table is open) and
// starts the maintenance bookkeeping afresh; the registry then fills wc_table_map() with
// qv_map_put (name -> qv_worker_t *). wc_table_free drops the table without destroying the
// workers in it: the registry destroys them first.
int wc_table_open(void);
qv_map_t *wc_table_map(void);
void wc_table_free(void);

// Maintenance interval in seconds from "worker.maintain"; a negative value becomes 0 (off).
void wc_set_maintain_time(int seconds);
int wc_get_maintain_time(void);

// Registry: creates the workers of "worker.list" into the worker table at start-up (with
// their mounts) and destroys them at shutdown. wc_create_worker also makes a balancer's
// members (without mounts and without registering them).
int wc_open(qv_map_t *init_data, qv_worker_env_t *we, qv_logger_t *l);
void wc_close(qv_logger_t *l);
int wc_create_worker(const char *name, int use_map, qv_map_t *init_data, qv_worker_t **rc,
                     qv_worker_env_t *we, qv_logger_t *l);

// Back to the state before start-up: no table, interval 60 seconds, the system clock.
// For tests; the workers in the table are not destroyed.
void wc_reset_table(void);
