// File-backed shared memory segment that holds the run-time state of the protocol workers,
// balancers and balancer members for every process of the server, and its global lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "core/qv_guard.h"
#include "core/qv_key_catalogue.h"
#include "core/qv_log.h"
#include "core/qv_pool.h"
#include "shm/qv_shm_guard.h"

struct qv_map_t;

#define QV_SHM_MAGIC "!QVSHM13"
#define QV_SHM_MAGIC_SIZE 8
#define QV_SHM_ALIGNMENT 64
#define QV_SHM_HEADER_SIZE 64
#define QV_SHM_STR_SIZ 64  // names and texts in records: at most 63 characters and a NUL
// Longest segment file name: the lock file name adds ".lock" within 256 bytes.
#define QV_SHM_MAX_NAME 250

#define QV_SHM_ORX_WORKER_SIZE 320
#define QV_SHM_LB_WORKER_SIZE 320
#define QV_SHM_LB_SUB_WORKER_SIZE 384

// Record kinds stored in a record's `type` (0 when the record lives in process memory).
#define QV_SHM_ORX_RECORD_TYPE 2
#define QV_SHM_LB_RECORD_TYPE 5
#define QV_SHM_LB_SUB_RECORD_TYPE 7

// Upper bounds (microseconds) of the back-end time histogram in the member records; one more
// bucket counts what lies above the last bound.
#define QV_SHM_TIME_BUCKETS 12
inline constexpr std::uint64_t qv_shm_time_bounds_us[QV_SHM_TIME_BUCKETS - 1] = {
    5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

// The current request rate covers the last minute in steps of QV_SHM_RATE_STEP seconds: the
// eleven steps before the current one and the current one. Two steps share a slot.
#define QV_SHM_RATE_STEP 5
#define QV_SHM_RATE_SLOTS 6

// Times in records are whole seconds since the epoch, 64 bits wide on every platform.
typedef std::int64_t qv_shm_time_t;

struct qv_shm_header_t {
    char magic[QV_SHM_MAGIC_SIZE];  // "!QVSHM13", no NUL
    unsigned size;                  // usable bytes of the record area
    unsigned pos;                   // bytes of the record area handed out
    unsigned attached_count;        // opens and attaches minus closes
    unsigned workers;               // records handed out, also the last id
    qv_shm_time_t modified;         // workers configuration time stamp
    char reserved[32];
};

// Common head of every record.
struct qv_shm_worker_header_t {
    int id;  // from 1 in the segment; -1 in process memory
    int type;
    char name[QV_SHM_STR_SIZ];
    unsigned sequence;  // settings change counter
};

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
static_assert(std::is_standard_layout_v<qv_shm_header_t>);
static_assert(std::is_standard_layout_v<qv_shm_orx_worker_t>);
static_assert(std::is_standard_layout_v<qv_shm_lb_worker_t>);
static_assert(std::is_standard_layout_v<qv_shm_lb_sub_worker_t>);
static_assert(sizeof(qv_shm_header_t) == QV_SHM_HEADER_SIZE);
static_assert(offsetof(qv_shm_header_t, modified) == 24);
static_assert(sizeof(qv_shm_worker_header_t) == 76);
static_assert(offsetof(qv_shm_worker_header_t, sequence) == 72);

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

// Usable size needed by the workers configured in `properties`; 0 if the worker list
// cannot be read.
unsigned qv_shm_calculate_size(qv_map_t *properties, qv_logger_t *l);

// Create the segment "<file_name>.<pid>" (owner-only file and lock file), or attach to the
// segment this process inherited from its creator. A null file_name selects process memory.
// 0 or an errno value.
int qv_shm_open(const char *file_name, size_t size, qv_logger_t *l);
int qv_shm_attach(const char *file_name, size_t size, qv_logger_t *l);

// Detach; the creating process also removes the segment file and the lock file.
void qv_shm_close();

// Record space from the segment (64-byte granular), or from `pool` without a segment.
void *qv_shm_alloc(qv_pool_t *pool, size_t size);
qv_shm_orx_worker_t *qv_shm_alloc_orx_worker(qv_pool_t *pool);
qv_shm_lb_worker_t *qv_shm_alloc_lb_worker(qv_pool_t *pool);
qv_shm_lb_sub_worker_t *qv_shm_alloc_lb_sub_worker(qv_pool_t *pool);

// Segment file name; null before any open, "memory" in process-memory mode.
const char *qv_shm_name();

// The one global lock over threads and processes; not re-entrant. 1 on success, 0 on failure.
int qv_shm_lock();
int qv_shm_unlock();

// qv_shm_guard g; holds the lock to the end of the scope (see core/qv_guard.h).
using qv_shm_guard = qv_scoped_lock<qv_shm_lock, qv_shm_unlock>;

qv_shm_time_t qv_shm_get_workers_time();
void qv_shm_set_workers_time(qv_shm_time_t t);
int qv_shm_is_modified();
void qv_shm_sync_access_time();

// Lock-free access to record counters (busy, used, read, state, ...) shared with other threads
// and processes. Relaxed: each value stands alone, none orders other memory.
template <typename T>
inline T qv_shm_load(const T &field) {
    static_assert(std::is_integral_v<T>);
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <typename T>
inline void qv_shm_store(T &field, std::type_identity_t<T> value) {
    static_assert(std::is_integral_v<T>);
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// One setting mirrored between a process's copy and a shared record, from `src` to `dst`: a
// number with relaxed atomics, converted to the destination's type; a name as text cut to fit.
template <typename D, typename S>
inline void qv_shm_copy_setting(D &dst, const S &src) {
    if constexpr (std::is_array_v<D>) {
        static_assert(std::is_same_v<std::remove_extent_t<D>, char> && sizeof(D) > 0);
        size_t n = strnlen(src, sizeof(D) - 1);
        // Request threads read the names without a lock while a pull copies them all: a name
        // that did not change is left untouched rather than written over with the same bytes.
        if (memcmp(dst, src, n) == 0 && dst[n] == '\0') {
            return;
        }
        memcpy(dst, src, n);
        dst[n] = '\0';
    } else {
        qv_shm_store(dst, static_cast<D>(qv_shm_load(src)));
    }
}

// A pull that takes a mirrored number only within the range of the configuration key it
// mirrors (`key` null: any value): a corrupted or foreign segment must not hand requests a
// retry count of a billion. A refused value is logged and the process keeps its own.
class qv_shm_checked_pull {
  public:
    qv_shm_checked_pull(const char *worker, qv_logger_t *l) : worker_(worker), l_(l) {}
    template <typename D, typename S>
    void operator()(const char *key, D &mine, const S &shared) const {
        if (qv_shm_damaged()) {
            qv_shm_report_damage(l_);
            return;
        }
        if constexpr (std::is_array_v<D>) {
            qv_shm_copy_setting(mine, shared);
        } else {
            long long v = static_cast<long long>(qv_shm_load(shared));
            if (key && !qv_conf_value_in_range(key, v)) {
                qv_log(l_, QV_LOG_ERROR,
                       "shared memory holds %s=%lld for worker '%s', outside its range: "
                       "keeping %lld (is the segment corrupt?)",
                       key, v, worker_, static_cast<long long>(qv_shm_load(mine)));
                return;
            }
            qv_shm_store(mine, static_cast<D>(v));
        }
    }

  private:
    const char *worker_;
    qv_logger_t *l_;
};

// Both return the new value; like the atomic operation itself, they wrap instead of
// overflowing.
template <typename T>
inline T qv_shm_add(T &field, std::type_identity_t<T> delta) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    T old = std::atomic_ref<T>(field).fetch_add(delta, std::memory_order_relaxed);
    return static_cast<T>(static_cast<U>(old) + static_cast<U>(delta));
}

// Counts one request of a protocol worker at `now` into its recent-requests steps: lock-free,
// no allocation, safe from every thread and process.
void qv_shm_count_recent_request(qv_shm_orx_worker_t *sh, std::time_t now);
// Requests per second at `now` over the last minute (55 to 60 s, by the steps; since the
// last reset when that is shorter).
double qv_shm_recent_rate(const qv_shm_orx_worker_t *sh, std::time_t now);
void qv_shm_reset_recent_requests(qv_shm_orx_worker_t *sh);

template <typename T>
inline T qv_shm_sub(T &field, std::type_identity_t<T> delta) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    T old = std::atomic_ref<T>(field).fetch_sub(delta, std::memory_order_relaxed);
    return static_cast<T>(static_cast<U>(old) - static_cast<U>(delta));
}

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

// Raises `field` to at least `value` (for the max_busy high-water marks).
template <typename T>
inline void qv_shm_raise(T &field, std::type_identity_t<T> value) {
    static_assert(std::is_integral_v<T>);
    std::atomic_ref<T> ref(field);
    T seen = ref.load(std::memory_order_relaxed);
    while (seen < value && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Replaces `expected` with `desired` only if the field still holds `expected`; true if so.
template <typename T>
inline bool qv_shm_replace(T &field, std::type_identity_t<T> expected,
                           std::type_identity_t<T> desired) {
    static_assert(std::is_integral_v<T>);
    return std::atomic_ref<T>(field).compare_exchange_strong(expected, desired,
                                                             std::memory_order_relaxed);
}
