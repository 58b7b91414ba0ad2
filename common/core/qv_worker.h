// The process's worker table: lookup by name and the periodic maintenance pass that request
// threads run when it is due. The registry (core/qv_registry.h) fills it.
#pragma once

#include <ctime>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_service.h"

// Request threads.
qv_worker_t *wc_get_worker_for_name(const char *name, qv_logger_t *l);
void wc_maintain(qv_logger_t *l);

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

// Back to the state before start-up: no table, interval 60 seconds, the system clock.
// For tests; the workers in the table are not destroyed.
void wc_reset_table(void);
