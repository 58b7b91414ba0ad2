// The process's worker table: lookup by name and the periodic maintenance pass that the
// first request after the interval starts. The registry (core/qv_registry.h) fills it.
#pragma once

#include <ctime>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_service.h"

// Request threads.
qv_worker_t *wc_get_worker_for_name(const char *name, qv_logger_t *l);
// wc_maintain_claim is true for the one caller per process that is to run the due pass;
// that caller runs it with wc_run_maintain, on its own or on another thread (a host hands
// it to a server thread, so that no request waits for probes of other back-ends).
// wc_maintain claims and runs in one call.
int wc_maintain_claim(qv_logger_t *l);
void wc_run_maintain(qv_logger_t *l);
void wc_maintain(qv_logger_t *l);
// Returns once no pass is running; shutdown calls it before destroying the workers.
void wc_wait_maintain(void);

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
