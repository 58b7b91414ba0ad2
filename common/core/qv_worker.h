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

// A worker's back-end operations (qv_backend_ops_t), for the balancer and the console: a null
// worker, or one without the table, has nothing to report (false, zeros) and ignores the rest.
bool qv_backend_stats(qv_worker_t *w, qv_backend_stats_t *st);
void qv_backend_decay_reply_timeouts(qv_worker_t *w, unsigned exponent);
void qv_backend_clear_reply_timeouts(qv_worker_t *w);
void qv_backend_adopt_secret(qv_worker_t *w, const char *secret);
bool qv_backend_address(qv_worker_t *w, const char **host, int *port);
bool qv_backend_contact_disabled(qv_worker_t *w);
void qv_backend_touch_idle_connections(qv_worker_t *w);
void qv_backend_set_address(qv_worker_t *w, const char *host, int port, const sockaddr_in *addr);
void qv_backend_push(qv_worker_t *w, int locked, qv_logger_t *l);
void qv_backend_pull(qv_worker_t *w, int locked, qv_logger_t *l);
void qv_backend_apply_pending_address(qv_worker_t *w, qv_logger_t *l);
// The console's: without the table, no name, no settings (null), no view (false), an empty
// address text and host, port 0.
const char *qv_backend_name(qv_worker_t *w);
qv_backend_settings_t *qv_backend_settings(qv_worker_t *w);
bool qv_backend_view(qv_worker_t *w, time_t now, qv_backend_view_t *v);
const char *qv_backend_state_name(qv_worker_t *w, int state);
void qv_backend_address_text(qv_worker_t *w, char *buf);
int qv_backend_latest_address(qv_worker_t *w, char *host, size_t size);
void qv_backend_pull_if_changed(qv_worker_t *w, int locked, qv_logger_t *l);
void qv_backend_address_changed(qv_worker_t *w);
void qv_backend_settings_changed(qv_worker_t *w, qv_logger_t *l);
void qv_backend_reset_counters(qv_worker_t *w, time_t now, bool errors);

// Back to the state before start-up: no table, interval 60 seconds, the system clock.
// For tests; the workers in the table are not destroyed.
void wc_reset_table(void);
