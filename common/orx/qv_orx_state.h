// State names of an orx worker and the copying of its editable settings between this
// process and the worker's shared record.
#pragma once

#include "orx/qv_orx_records.h"

extern const char *const orx_state_type[];

const char *qv_orx_get_state(orx_worker_t *aw, qv_logger_t *l);
int qv_orx_get_state_code(const char *v);
int qv_orx_get_cping_mode(const char *m, int def);
void qv_orx_pull(orx_worker_t *aw, int locked, qv_logger_t *l);
void qv_orx_push(orx_worker_t *aw, int locked, qv_logger_t *l);
