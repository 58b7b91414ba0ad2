// The shared record of an orx13/orx14 worker: its settings and counters as every process of
// the server sees them, the recent-request counter the console's rate reads, and what the
// worker takes from the segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "core/qv_pool.h"
#include "shm/qv_shm.h"

struct qv_map_t;

#define QV_SHM_ORX_WORKER_SIZE 320
// The record's kind in its head.
#define QV_SHM_ORX_RECORD_TYPE 2

// The current request rate covers the last minute in steps of QV_SHM_RATE_STEP seconds: the
// eleven steps before the current one and the current one. Two steps share a slot.
#define QV_SHM_RATE_STEP 5
#define QV_SHM_RATE_SLOTS 6

struct qv_shm_orx_worker_t {
    qv_shm_worker_header_t h;
    char host[QV_SHM_STR_SIZ];
    int port;
    unsigned address_seq;
    int cache_timeout;    // s
    int connect_timeout;  // ms
    int ping_timeout;     // ms
    int reply_timeout;    // ms
    int prepost_timeout;  // ms
    unsigned recovery_options;
    int retries;
    int retry_interval;  // ms
    unsigned max_packet_size;
    int state;      // 0 OK/IDLE, 1 OK, 2 ERR, 3 ERR/PRB
    int connected;  // open back-end connections of all processes
    int busy;
    int max_busy;
    qv_shm_time_t error_time;
    std::uint64_t read;
    std::uint64_t transferred;
    std::uint64_t used;
    std::uint64_t used_at_maintain;
    unsigned errors;
    unsigned reply_timeouts;
    unsigned client_errors;
    int connection_ping_interval;  // s
    qv_shm_time_t last_reset;
    qv_shm_time_t last_maintained;
    // The requests of the recent past, for the console's current rate, counted by every
    // process without a lock: one word per pair of steps, with the pair's number (time / 2
    // steps, low 24 bits) in bits 40-63 and the counts of its first and second step (20 bits
    // each) in bits 20-39 and 0-19.
    std::uint64_t recent_requests[QV_SHM_RATE_SLOTS];
};

// Every process of an installation maps these records; their layout is fixed.
static_assert(std::is_standard_layout_v<qv_shm_orx_worker_t>);
static_assert(sizeof(qv_shm_orx_worker_t) == QV_SHM_ORX_WORKER_SIZE);
static_assert(offsetof(qv_shm_orx_worker_t, host) == 76);
static_assert(offsetof(qv_shm_orx_worker_t, port) == 140);
static_assert(offsetof(qv_shm_orx_worker_t, max_packet_size) == 180);
static_assert(offsetof(qv_shm_orx_worker_t, state) == 184);
static_assert(offsetof(qv_shm_orx_worker_t, max_busy) == 196);
static_assert(offsetof(qv_shm_orx_worker_t, error_time) == 200);
static_assert(offsetof(qv_shm_orx_worker_t, read) == 208);
static_assert(offsetof(qv_shm_orx_worker_t, used_at_maintain) == 232);
static_assert(offsetof(qv_shm_orx_worker_t, errors) == 240);
static_assert(offsetof(qv_shm_orx_worker_t, client_errors) == 248);
static_assert(offsetof(qv_shm_orx_worker_t, last_reset) == 256);
static_assert(offsetof(qv_shm_orx_worker_t, last_maintained) == 264);
static_assert(offsetof(qv_shm_orx_worker_t, recent_requests) == 272);

// A zeroed record with its id and kind, from the segment or, without one, from `pool`.
qv_shm_orx_worker_t *qv_shm_alloc_orx_worker(qv_pool_t *pool);

// One record per orx13/orx14 worker (the worker type table asks it before the segment exists).
void orx_plan_shared(qv_map_t *props, const char *name, qv_shm_plan_t *plan, qv_logger_t *l);

// Counts one request of a protocol worker at `now` into its recent-requests steps: lock-free,
// no allocation, safe from every thread and process.
void qv_shm_count_recent_request(qv_shm_orx_worker_t *sh, std::time_t now);
// Requests per second at `now` over the last minute (55 to 60 s, by the steps; since the
// last reset when that is shorter).
double qv_shm_recent_rate(const qv_shm_orx_worker_t *sh, std::time_t now);
void qv_shm_reset_recent_requests(qv_shm_orx_worker_t *sh);
