// What other subsystems may read of a protocol worker and do to it, so that they need not
// know its records. A worker that is not an orx13/orx14 worker has none of it: the reads
// report false and the operations do nothing.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/qv_log.h"
#include "core/qv_service.h"

struct orx_worker_t;

struct qv_orx_member_stats_t {
    uint64_t used;
    uint64_t read;
    uint64_t transferred;
    int busy;
    unsigned reply_timeouts;
};

// The worker's orx record, or null when it is none.
orx_worker_t *qv_orx_of(qv_worker_t *w);

// The shared counters of all processes; zeros when the worker is not an orx worker.
bool qv_orx_member_stats(qv_worker_t *w, qv_orx_member_stats_t *st);

// Reply time-outs count toward an error state; maintenance halves them per interval
// (`exponent` halvings, all of them from 32 on) and recovery clears them.
void qv_orx_decay_reply_timeouts(qv_worker_t *w, unsigned exponent);
void qv_orx_clear_reply_timeouts(qv_worker_t *w);

// A balancer's secret for a member that has none of its own.
void qv_orx_adopt_secret(qv_worker_t *w, const char *secret);

// The back-end the worker forwards to (its host text and port); false when the worker is not
// an orx worker.
bool qv_orx_backend(qv_worker_t *w, const char **host, int *port);

// Whether the worker has no contact (port 0) and must not be tried.
bool qv_orx_contact_disabled(qv_worker_t *w);

// Restarts the idle clock of the pooled connections, so that a cache time-out switched on
// now does not close them at once.
void qv_orx_touch_idle_connections(qv_worker_t *w);

// Sets a resolved address and port under the pool's lock; the caller pushes it to the
// shared record. Connections to the old address close on their next use.
void qv_orx_set_address(qv_worker_t *w, const char *host, int port, const struct sockaddr_in *addr);

// Settings between this process and the shared record; `locked`: the caller holds the
// shared-memory lock.
void qv_orx_push_worker(qv_worker_t *w, int locked, qv_logger_t *l);
void qv_orx_pull_worker(qv_worker_t *w, int locked, qv_logger_t *l);
// Resolves an address that a pull under the caller's shared-memory lock found; call it once
// the lock is released.
void qv_orx_apply_pending_address(qv_worker_t *w, qv_logger_t *l);
