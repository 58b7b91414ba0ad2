// The orx13 worker: creation, configuration, the endpoint cache, maintenance and
// destruction, shared with the orx14 worker through the version argument.
#pragma once

#include "orx/qv_orx_records.h"

struct qv_map_t;

int orx13_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l);

int orx_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l);
int orx_validate(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l,
                 int proto);
int orx_init(qv_worker_t *pThis, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l, int proto);
int orx_create_endpoint_cache(orx_worker_t *p, int proto, qv_logger_t *l);
int orx_get_endpoint(qv_worker_t *pThis, qv_endpoint_t **je, qv_logger_t *l, int proto);
int orx_done(qv_endpoint_t **e, qv_logger_t *l);
int orx_maintain(qv_worker_t *pThis, time_t mstarted, qv_logger_t *l);
int orx_destroy(qv_worker_t **pThis, qv_logger_t *l, int proto);
