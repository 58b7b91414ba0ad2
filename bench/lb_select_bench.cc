// Cost of choosing a balancer member, by member count: least load without a session, and
// a sticky session whose route names the last member (found through the route table, so it
// should not grow with the count). Reports heap allocations per pick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lb/qv_lb_internal.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "shm/qv_shm.h"

namespace {

std::atomic<long> allocations{0};

// A balancer whose members exist only as records: selection needs nothing more.
struct BareBalancer {
    lb_worker_t lb{};
    std::vector<lb_sub_worker_t> members;
    std::vector<qv_shm_lb_sub_worker_t> shared;
    qv_shm_lb_worker_t lb_shared{};
    std::vector<int> states;

    explicit BareBalancer(unsigned n) : members(n), shared(n), states(n + 1, QV_LB_STATE_OK) {
        pthread_mutex_init(&lb.select_lock, nullptr);
        lb.shared = &lb_shared;
        lb.members = members.data();
        lb.member_count = n;
        lb.sticky_session = 1;
        for (unsigned i = 0; i < n; i++) {
            memset(&members[i], 0, sizeof members[i]);
            memset(&shared[i], 0, sizeof shared[i]);
            members[i].shared = &shared[i];
            members[i].index = static_cast<int>(i);
            members[i].lbfactor = 1;
            members[i].lbmult = 1;
            snprintf(members[i].name, sizeof members[i].name, "node%u", i);
            snprintf(members[i].route, sizeof members[i].route, "node%u", i);
        }
    }
    ~BareBalancer() {
        lb_free_routes(&lb);
        pthread_mutex_destroy(&lb.select_lock);
    }
};

// Second argument 1: each pick starts a new snapshot, as a request does; 0: the states were
// read by an earlier pick, which leaves the scan alone.
void BM_SelectByLoad(benchmark::State &state) {
    BareBalancer b(static_cast<unsigned>(state.range(0)));
    const bool fresh = state.range(1) != 0;
    qv_ws_service_t s;
    qv_init_ws_service(&s);
    long before = allocations.load();
    for (auto _ : state) {
        if (fresh) {
            qv_lb::reset_states(&b.lb, b.states.data());
        }
        lb_sub_worker_t *m = get_most_suitable_worker(&s, &b.lb, nullptr, b.states.data(), nullptr);
        m->shared->lbvalue += m->lbmult;
        benchmark::DoNotOptimize(m);
    }
    state.counters["allocs_per_pick"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
    state.SetComplexityN(state.range(0));
}

void BM_SelectBySessionRoute(benchmark::State &state) {
    unsigned n = static_cast<unsigned>(state.range(0));
    BareBalancer b(n);
    qv_ws_service_t s;
    qv_init_ws_service(&s);
    char id[80];
    snprintf(id, sizeof id, "ABCDEF.node0");
    get_most_suitable_worker(&s, &b.lb, id, b.states.data(), nullptr);  // builds the route table
    long before = allocations.load();
    char want[80];
    int len = snprintf(want, sizeof want, "ABCDEF.node%u", n - 1);
    for (auto _ : state) {
        // Selection cuts the id at its separators, so it gets a fresh copy each time.
        memcpy(id, want, static_cast<size_t>(len) + 1);
        s.route = nullptr;
        qv_lb::reset_states(&b.lb, b.states.data());  // as every request does
        lb_sub_worker_t *m = get_most_suitable_worker(&s, &b.lb, id, b.states.data(), nullptr);
        benchmark::DoNotOptimize(m);
    }
    state.counters["allocs_per_pick"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
    state.SetComplexityN(state.range(0));
}

}  // namespace

// Counting replacement of the global allocator (free matches the malloc below).
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

BENCHMARK(BM_SelectByLoad)->ArgsProduct({{2, 10, 100, 1000}, {1, 0}});
BENCHMARK(BM_SelectBySessionRoute)->Arg(2)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::o1);

BENCHMARK_MAIN();
