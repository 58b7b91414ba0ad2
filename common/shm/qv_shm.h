// File-backed shared memory segment that holds the run-time state of the workers for every
// process of the server, and its global lock. It knows records only by their common head, their
// size and their kind: each worker type defines its own record (orx/qv_orx_shared.h,
// lb/qv_lb_shared.h) and tells the worker type table how many it takes.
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

#define QV_SHM_MAGIC "!QVSHM13"
#define QV_SHM_MAGIC_SIZE 8
#define QV_SHM_ALIGNMENT 64
#define QV_SHM_HEADER_SIZE 64
#define QV_SHM_STR_SIZ 64  // names and texts in records: at most 63 characters and a NUL
// Longest segment file name: the lock file name adds ".lock" within 256 bytes.
#define QV_SHM_MAX_NAME 250
// Record kinds a plan counts apart (a record's `type` is below this).
#define QV_SHM_RECORD_KINDS 8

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

// Every process of an installation maps these records; their layout is fixed.
static_assert(std::is_standard_layout_v<qv_shm_header_t>);
static_assert(sizeof(qv_shm_header_t) == QV_SHM_HEADER_SIZE);
static_assert(offsetof(qv_shm_header_t, modified) == 24);
static_assert(sizeof(qv_shm_worker_header_t) == 76);
static_assert(offsetof(qv_shm_worker_header_t, sequence) == 72);

// What the configured workers will take from the segment, counted before it is made: each
// worker type adds its records (the worker type table's `plan_shared`).
struct qv_shm_plan_t {
    std::uint64_t records[QV_SHM_RECORD_KINDS];  // records counted, by kind
    std::uint64_t bytes;
};

// Adds `count` records of `size` bytes of `kind`.
void qv_shm_plan_add(qv_shm_plan_t *plan, int kind, std::uint64_t size, std::uint64_t count);
// The usable size the plan needs; 0 when the segment could not address it (logged).
unsigned qv_shm_plan_size(const qv_shm_plan_t *plan, qv_logger_t *l);

// Create the segment "<file_name>.<pid>" (owner-only file and lock file), or attach to the
// segment this process inherited from its creator. A null file_name selects process memory.
// 0 or an errno value.
int qv_shm_open(const char *file_name, size_t size, qv_logger_t *l);
int qv_shm_attach(const char *file_name, size_t size, qv_logger_t *l);

// Detach; the creating process also removes the segment file and the lock file.
void qv_shm_close();

// Record space from the segment (64-byte granular), or from `pool` without a segment.
void *qv_shm_alloc(qv_pool_t *pool, size_t size);
// A zeroed record of `size` bytes (a record head and what follows it) with the next id and
// `kind` in its head; from `pool` without a segment (id -1, kind 0). Null when out of room.
qv_shm_worker_header_t *qv_shm_alloc_record(qv_pool_t *pool, size_t size, int kind);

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

template <typename T>
inline T qv_shm_sub(T &field, std::type_identity_t<T> delta) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    T old = std::atomic_ref<T>(field).fetch_sub(delta, std::memory_order_relaxed);
    return static_cast<T>(static_cast<U>(old) - static_cast<U>(delta));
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
