// The balancer's shared records: the balancer's own settings and counters, and one record per
// member (its state, load, routing texts and back-end time), as every process sees them; and
// what a balancer takes from the segment.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/qv_pool.h"
#include "shm/qv_shm.h"

struct qv_map_t;

#define QV_SHM_LB_WORKER_SIZE 320
#define QV_SHM_LB_SUB_WORKER_SIZE 384
// A member is a worker of its own too: the segment holds, beside its member record, room for
// the record its own (protocol) worker takes.
#define QV_SHM_LB_MEMBER_WORKER_SIZE 320

// The records' kinds in their heads.
#define QV_SHM_LB_RECORD_TYPE 5
#define QV_SHM_LB_SUB_RECORD_TYPE 7

// Upper bounds (microseconds) of the back-end time histogram in the member records; one more
// bucket counts what lies above the last bound.
#define QV_SHM_TIME_BUCKETS 12
inline constexpr std::uint64_t qv_shm_time_bounds_us[QV_SHM_TIME_BUCKETS - 1] = {
    5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

struct qv_shm_lb_worker_t {
    qv_shm_worker_header_t h;
    int busy;
    int max_busy;
    int sticky_session;
    int sticky_session_force;
    int recover_time;           // s
    int error_escalation_time;  // s
    int max_reply_timeouts;
    int retries;
    int retry_interval;  // ms
    int method;          // 0 Request, 1 Traffic, 2 Busyness, 3 Sessions
    int lock;            // 0 Optimistic, 1 Pessimistic
    unsigned max_packet_size;
    int reserved0;
    qv_shm_time_t last_reset;
    qv_shm_time_t last_maintained;
    char session_cookie[QV_SHM_STR_SIZ];
    char session_path[QV_SHM_STR_SIZ];
    char reserved[48];
};

struct qv_shm_lb_sub_worker_t {
    qv_shm_worker_header_t h;
    char route[QV_SHM_STR_SIZ];
    char domain[QV_SHM_STR_SIZ];
    char redirect[QV_SHM_STR_SIZ];
    int busy;
    int distance;
    int activation;  // 0 ACT, 1 DIS, 2 STP
    int state;       // 0 OK/IDLE, 1 OK, 2 ERR/REC, 3 ERR/FRC, 4 OK/BUSY, 5 ERR, 6 ERR/PRB
    int lbfactor;
    std::uint64_t lbmult;
    std::uint64_t lbvalue;
    qv_shm_time_t error_time;  // start of the current error episode, 0 = none
    std::uint64_t elected_snapshot;
    unsigned errors;
    int reserved0;
    // Back-end time of the member's requests through this balancer, for every process: a
    // histogram of QV_SHM_TIME_BUCKETS counts (the last one past the highest bound) and the
    // sum. The counts are 32 bits wide to fit the record; a count that wraps reads as a
    // counter reset to a scraper.
    std::uint64_t backend_time_sum_us;
    unsigned backend_time_buckets[QV_SHM_TIME_BUCKETS];
};

// Every process of an installation maps these records; their layout is fixed.
static_assert(std::is_standard_layout_v<qv_shm_lb_worker_t>);
static_assert(std::is_standard_layout_v<qv_shm_lb_sub_worker_t>);
static_assert(sizeof(qv_shm_lb_worker_t) == QV_SHM_LB_WORKER_SIZE);
static_assert(offsetof(qv_shm_lb_worker_t, busy) == 76);
static_assert(offsetof(qv_shm_lb_worker_t, max_packet_size) == 120);
static_assert(offsetof(qv_shm_lb_worker_t, last_reset) == 128);
static_assert(offsetof(qv_shm_lb_worker_t, last_maintained) == 136);
static_assert(offsetof(qv_shm_lb_worker_t, session_cookie) == 144);
static_assert(offsetof(qv_shm_lb_worker_t, session_path) == 208);

static_assert(sizeof(qv_shm_lb_sub_worker_t) == QV_SHM_LB_SUB_WORKER_SIZE);
static_assert(offsetof(qv_shm_lb_sub_worker_t, route) == 76);
static_assert(offsetof(qv_shm_lb_sub_worker_t, redirect) == 204);
static_assert(offsetof(qv_shm_lb_sub_worker_t, busy) == 268);
static_assert(offsetof(qv_shm_lb_sub_worker_t, lbfactor) == 284);
static_assert(offsetof(qv_shm_lb_sub_worker_t, lbmult) == 288);
static_assert(offsetof(qv_shm_lb_sub_worker_t, error_time) == 304);
static_assert(offsetof(qv_shm_lb_sub_worker_t, elected_snapshot) == 312);
static_assert(offsetof(qv_shm_lb_sub_worker_t, errors) == 320);
static_assert(offsetof(qv_shm_lb_sub_worker_t, backend_time_sum_us) == 328);
static_assert(offsetof(qv_shm_lb_sub_worker_t, backend_time_buckets) == 336);

// Zeroed records with their ids and kinds, from the segment or, without one, from `pool`.
qv_shm_lb_worker_t *qv_shm_alloc_lb_worker(qv_pool_t *pool);
qv_shm_lb_sub_worker_t *qv_shm_alloc_lb_sub_worker(qv_pool_t *pool);

// The balancer's record and, per member of "balance_workers", a member record with room for
// the member's own worker record (the worker type table asks it before the segment exists).
void lb_plan_shared(qv_map_t *props, const char *name, qv_shm_plan_t *plan, qv_logger_t *l);

// Counts one back-end time into a member record's histogram.
inline void qv_shm_observe_backend_time(qv_shm_lb_sub_worker_t *m, std::uint64_t us) {
    unsigned b = 0;
    while (b < QV_SHM_TIME_BUCKETS - 1 && us > qv_shm_time_bounds_us[b]) {
        b++;
    }
    std::atomic_ref<unsigned>(m->backend_time_buckets[b]).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<std::uint64_t>(m->backend_time_sum_us).fetch_add(us, std::memory_order_relaxed);
}

inline void qv_shm_reset_backend_time(qv_shm_lb_sub_worker_t *m) {
    for (unsigned &b : m->backend_time_buckets) {
        std::atomic_ref<unsigned>(b).store(0, std::memory_order_relaxed);
    }
    std::atomic_ref<std::uint64_t>(m->backend_time_sum_us).store(0, std::memory_order_relaxed);
}
