// The orx13/orx14 workers' back-end operations (the worker contract's qv_backend_ops_t): what a
// balancer and the console read of them and do to them, without knowing their records.
#pragma once

#include <netinet/in.h>

#include "core/qv_log.h"
#include "core/qv_service.h"

// The table every orx worker's `backend` points at (orx_worker_factory sets it).
extern const qv_backend_ops_t orx_backend_ops;

// Sets a resolved address and port under the pool's lock; the caller pushes it to the
// shared record. Connections to the old address close on their next use.
void qv_orx_set_address(qv_worker_t *w, const char *host, int port, const struct sockaddr_in *addr);
