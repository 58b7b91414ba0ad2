// State names of an orx worker and the copying of its editable settings between this
// process and the worker's shared record.
#pragma once

#include "orx/qv_orx_records.h"
#include "orx/qv_orx_shared.h"

extern const char *const orx_state_type[];

// The name of a state code; a code not known is "unknown".
const char *qv_orx_state_name(int state);
const char *qv_orx_get_state(orx_worker_t *aw, qv_logger_t *l);
int qv_orx_get_state_code(const char *v);
int qv_orx_get_cping_mode(const char *m, int def);
// The probe bits named by `letters` (C connect, P prepost, I interval, A all) added to mode.
int qv_add_ping_mode_letters(const char *letters, int mode);
// "worker.<wname>.ping_mode" as probe bits; def when unset.
int qv_get_worker_ping_mode(qv_map_t *m, const char *wname, int def);
// A pull that finds a new address resolves it outside the shared-memory lock: at once when
// it took the lock itself, else in qv_orx_apply_address, which the holder of the lock (or the
// worker's next request) calls once the lock is released.
void qv_orx_pull(orx_worker_t *aw, int locked, qv_logger_t *l);
void qv_orx_apply_address(orx_worker_t *aw, qv_logger_t *l);
void qv_orx_push(orx_worker_t *aw, int locked, qv_logger_t *l);
// Pulls only when another process changed the settings since this one last took or gave them.
inline void qv_orx_pull_if_changed(orx_worker_t *aw, int locked, qv_logger_t *l) {
    if (qv_shm_load(aw->config_seq) != qv_shm_load(aw->shared->h.sequence)) {
        qv_orx_pull(aw, locked, l);
    }
}
