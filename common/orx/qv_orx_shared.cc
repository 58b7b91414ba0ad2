// The orx workers' shared record: allocation, the segment's plan, the recent-request counter.
#include "orx/qv_orx_shared.h"

#include <atomic>

static_assert(offsetof(qv_shm_orx_worker_t, h) == 0);

qv_shm_orx_worker_t *qv_shm_alloc_orx_worker(qv_pool_t *pool) {
    return reinterpret_cast<qv_shm_orx_worker_t *>(
        qv_shm_alloc_record(pool, sizeof(qv_shm_orx_worker_t), QV_SHM_ORX_RECORD_TYPE));
}

void orx_plan_shared(qv_map_t *, const char *, qv_shm_plan_t *plan, qv_logger_t *) {
    qv_shm_plan_add(plan, QV_SHM_ORX_RECORD_TYPE, QV_SHM_ORX_WORKER_SIZE, 1);
}

// Recent requests of a protocol worker.

namespace {

constexpr std::uint64_t kCountMask = 0xFFFFF;  // 20 bits
constexpr std::uint64_t kPairMask = 0xFFFFFF;  // 24 bits: the pair numbers repeat after years

std::uint64_t step_of(std::time_t t) {
    return static_cast<std::uint64_t>(t) / QV_SHM_RATE_STEP;
}

std::uint64_t pair_tag(std::uint64_t step) {
    return (step / 2) & kPairMask;
}

int count_shift(std::uint64_t step) {
    return step & 1 ? 0 : 20;
}

std::uint64_t *slot_of(qv_shm_orx_worker_t *sh, std::uint64_t step) {
    return &sh->recent_requests[(step / 2) % QV_SHM_RATE_SLOTS];
}

}  // namespace

void qv_shm_count_recent_request(qv_shm_orx_worker_t *sh, std::time_t now) {
    if (!sh || now < 0) {
        return;
    }
    const std::uint64_t step = step_of(now), tag = pair_tag(step);
    const int shift = count_shift(step);
    std::atomic_ref<std::uint64_t> word(*slot_of(sh, step));
    std::uint64_t old = word.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t next;
        if (old >> 40 == tag) {
            if ((old >> shift & kCountMask) == kCountMask) {
                return;  // full: the count must not run into its neighbour
            }
            next = old + (std::uint64_t{1} << shift);
        } else {
            // The slot's pair is over: the first request of this pair starts it afresh.
            next = tag << 40 | std::uint64_t{1} << shift;
        }
        if (word.compare_exchange_weak(old, next, std::memory_order_relaxed)) {
            return;
        }
    }
}

double qv_shm_recent_rate(const qv_shm_orx_worker_t *sh, std::time_t now) {
    if (!sh || now < 0) {
        return 0;
    }
    auto *rec = const_cast<qv_shm_orx_worker_t *>(sh);
    const std::uint64_t current = step_of(now);
    std::uint64_t first = current - 11;
    // The oldest step shares its slot with the current pair: once that has begun, the oldest
    // step is gone and the window starts a step later.
    if (pair_tag(first) != pair_tag(current) &&
        qv_shm_load(*slot_of(rec, first)) >> 40 == pair_tag(current)) {
        first++;
    }
    std::time_t start = static_cast<std::time_t>(first * QV_SHM_RATE_STEP);
    std::time_t reset = static_cast<std::time_t>(qv_shm_load(sh->last_reset));
    if (reset > start && reset <= now) {
        start = reset;  // the reset cleared the steps before it
    }
    std::uint64_t requests = 0;
    for (std::uint64_t step = first; step <= current; step++) {
        std::uint64_t word = qv_shm_load(*slot_of(rec, step));
        if (word >> 40 == pair_tag(step)) {
            requests += word >> count_shift(step) & kCountMask;
        }
    }
    return static_cast<double>(requests) / static_cast<double>(now + 1 - start);
}

void qv_shm_reset_recent_requests(qv_shm_orx_worker_t *sh) {
    if (!sh) {
        return;
    }
    for (std::uint64_t &word : sh->recent_requests) {
        qv_shm_store(word, 0);
    }
}
