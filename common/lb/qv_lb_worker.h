// The load-balancing worker: members, sticky-session and least-load selection, failover
// with error states and recovery, load decay, and the sync of its settings with shared memory.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "core/qv_log.h"
#include "core/qv_pool.h"
#include "core/qv_service.h"
#include "lb/qv_lb_config.h"
#include "orx/qv_msg_buff.h"

struct qv_map_t;
struct qv_shm_lb_worker_t;
struct qv_shm_lb_sub_worker_t;

#define QV_LB_NAME_MAX 64
#define QV_LB_POOL_SIZE 2048
#define QV_LB_LOG_ITEMS 9

// Member states (shared `state`).
#define QV_LB_STATE_IDLE 0
#define QV_LB_STATE_OK 1
#define QV_LB_STATE_RECOVER 2
#define QV_LB_STATE_FORCE 3
#define QV_LB_STATE_BUSY 4
#define QV_LB_STATE_ERROR 5
#define QV_LB_STATE_PROBE 6

// Name tables, indexed by code; "unknown" after the last code, then null.
extern const char *const lb_state_type[];
extern const char *const lb_activation_type[];
extern const char *const *const lb_method_type;
extern const char *const lb_locking_type[];
extern const char *const lb_first_log_names[];
extern const char *const lb_last_log_names[];

struct lb_sub_worker_t {
    // First what least-load selection reads of every member, so that a scan of many members
    // costs about one cache line of each record here.
    qv_shm_lb_sub_worker_t *shared;
    int distance;
    int activation;
    int index;
    int lbfactor;
    uint64_t lbmult;
    qv_worker_t *worker;
    char name[QV_LB_NAME_MAX];
    unsigned sequence;
    char route[QV_LB_NAME_MAX];
    char domain[QV_LB_NAME_MAX];
    char redirect[QV_LB_NAME_MAX];
};

struct lb_endpoint_t;

struct lb_worker_t {
    qv_worker_t worker;
    qv_shm_lb_worker_t *shared;
    char name[QV_LB_NAME_MAX];
    unsigned sequence;
    qv_pool_t pool;
    alignas(8) char pool_buf[QV_LB_POOL_SIZE];
    pthread_mutex_t select_lock;
    lb_sub_worker_t *members;
    unsigned member_count;
    int sticky_session;
    int sticky_session_force;
    int recover_time;           // s
    int error_escalation_time;  // s
    int max_reply_timeouts;
    int retries;
    int retry_interval;  // ms
    int method;
    int lock;
    int maintain_time;  // s, process-local
    unsigned max_packet_size;
    unsigned start_offset;  // process-local
    char session_cookie[QV_LB_NAME_MAX];
    char session_path[QV_LB_NAME_MAX];

    // Process-local extras: the secret handed to members without one, and the idle
    // endpoints kept for reuse so that a warm balancer allocates nothing per request.
    const char *secret;
    int select_lock_ready;
    pthread_mutex_t cache_lock;
    lb_endpoint_t *idle_endpoints;

    // Members by session route: an open-addressing table of member indexes, used and
    // rebuilt under the selection lock. A sync that may change routes counts `route_epoch`
    // up; the next lookup sees the table's epoch is behind and rebuilds it first.
    int32_t *route_slots;
    unsigned route_mask;   // slot count - 1 (a power of two)
    unsigned route_epoch;  // counted up by the sync, read with relaxed atomics
    unsigned route_built;  // the epoch the table was built at
};

// One per request; reused through the balancer's idle list.
struct lb_endpoint_t {
    lb_worker_t *worker;
    qv_endpoint_t endpoint;
    int *states;  // member_count + 1 entries
    // The request's recovery buffer, kept from one request to the next so that a reset
    // zeroes only what the last one used.
    qv_msg_buf_t recovery;
    unsigned char *recovery_data;
    unsigned recovery_size;
    lb_endpoint_t *next_idle;
};

int lb_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l);

// Name and code functions.
const char *qv_lb_get_lock(lb_worker_t *lb, qv_logger_t *l);
const char *qv_lb_get_method(lb_worker_t *lb, qv_logger_t *l);
const char *qv_lb_get_state(lb_sub_worker_t *member, qv_logger_t *l);
const char *qv_lb_get_activation(lb_sub_worker_t *member, qv_logger_t *l);
const char *qv_lb_get_activation_direct(int activation, qv_logger_t *l);
int qv_lb_get_lock_code(const char *v);
int qv_lb_get_method_code(const char *v);
int qv_lb_get_state_code(const char *v);
int qv_lb_get_activation_code(const char *v);

uint64_t gcd(uint64_t a, uint64_t b);
uint64_t scm(uint64_t a, uint64_t b);
void update_mult(lb_worker_t *lb, qv_logger_t *l);
void close_workers(lb_worker_t *lb, unsigned count, qv_logger_t *l);

// Selection. `states` is the request's snapshot of member states, indexed by member index.
char *get_sessionid(qv_ws_service_t *s, lb_worker_t *lb, qv_logger_t *l);
lb_sub_worker_t *get_most_suitable_worker(qv_ws_service_t *s, lb_worker_t *lb, char *session_id,
                                          int *states, qv_logger_t *l);
int find_by_session(qv_ws_service_t *s, lb_worker_t *lb, const char *route, qv_logger_t *l);
// Tells selection that members' routes may have changed (their table is rebuilt before its
// next use); lb_free_routes releases the table.
void lb_routes_changed(lb_worker_t *lb);
// A member's route, domain or redirect (`field`, one of its QV_LB_NAME_MAX texts) set, or
// copied out, where request threads read them: under the selection lock; a new text tells
// the route table.
void qv_lb_set_member_text(lb_worker_t *lb, char *field, const char *value);
void qv_lb_copy_member_text(lb_worker_t *lb, const char *field, char *out);
void lb_free_routes(lb_worker_t *lb);
int find_best_bydomain(qv_ws_service_t *s, lb_worker_t *lb, const char *route_or_domain,
                       int *states, qv_logger_t *l);
int find_best_byvalue(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l);
int find_bysession_route(qv_ws_service_t *s, lb_worker_t *lb, const char *route, int *states,
                         qv_logger_t *l);
int find_failover_worker(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l);
int find_best_worker(qv_ws_service_t *s, lb_worker_t *lb, int *states, qv_logger_t *l);

// Maintenance and recovery; decay_load, recover_workers, reset_lb_values and force_recovery
// expect the caller to hold the shared-memory lock. `states` may be null.
int maintain_workers(qv_worker_t *w, time_t now, qv_logger_t *l);
uint64_t decay_load(lb_worker_t *lb, unsigned exponent, qv_logger_t *l);
int recover_workers(lb_worker_t *lb, uint64_t current_max, time_t now, qv_logger_t *l);
int force_recovery(lb_worker_t *lb, int *states, qv_logger_t *l);
void reset_lb_values(lb_worker_t *lb, qv_logger_t *l);

// Settings between this process and the shared records; `locked`: the caller holds the
// shared-memory lock. A pull that takes the lock itself copies nothing when the counters
// are equal by then (another thread of this process pulled first).
void qv_lb_push(lb_worker_t *lb, int locked, qv_logger_t *l);
void qv_lb_pull(lb_worker_t *lb, int locked, qv_logger_t *l);
// Resolves the new addresses that a pull under the caller's lock found for members; call it
// once the shared-memory lock is released.
void qv_lb_apply_member_addresses(lb_worker_t *lb, qv_logger_t *l);

// Member access for the URI map's per-rule activation overrides; a worker that is not a
// balancer has no members (count 0, name null).
int qv_lb_member_count(qv_worker_t *w);
const char *qv_lb_member_name(qv_worker_t *w, int index);
