// The orx14 worker: the orx13 engine with version 14, a login on every new connection
// and the discovery of the back-end's contexts, which are mounted on the worker.
#pragma once

#include "orx/qv_orx_records.h"

struct qv_msg_buf_t;

int orx14_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l);

// Runs on every newly opened connection of an orx14 worker (the engine's logon hook).
int logon(orx_endpoint_t *ae, qv_logger_t *l);
// Asks the back-end for its contexts and mounts their URIs on the worker.
int discovery(orx_endpoint_t *ae, qv_worker_env_t *we, qv_logger_t *l);

// The two exchanges, on a buffer of the caller's.
int handle_logon(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l);
int handle_discovery(orx_endpoint_t *ae, qv_worker_env_t *we, qv_msg_buf_t *msg, qv_logger_t *l);
