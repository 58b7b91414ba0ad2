// What one context switch costs on this machine: the floor under a request whose thread
// sleeps while its back-end answers, as a blocking service function's does.
//
// Both cases run on one core and make the same four pipe system calls per round. Alone, one
// thread writes and reads its own bytes and never sleeps; in ping-pong it hands a byte to a
// second thread and sleeps until the byte comes back, which is two switches per round. Half
// the difference between the two is the cost of a switch.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace {

struct Pipes {
    int there[2] = {-1, -1};
    int back[2] = {-1, -1};
    Pipes() {
        if (pipe(there) != 0 || pipe(back) != 0) {
            there[0] = -1;
        }
    }
    ~Pipes() {
        for (int fd : {there[0], there[1], back[0], back[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ok() const { return there[0] >= 0; }
};

// The core the calling thread runs on now; every thread of a case stays there.
int pin_here() {
    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu < 0 ? 0 : cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    return cpu < 0 ? 0 : cpu;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

bool pass(int to, int from, char *c) {
    return write(to, c, 1) == 1 && read(from, c, 1) == 1;
}

void BM_PipeRoundAlone(benchmark::State &state) {
    pin_here();
    Pipes p;
    char c = 'x';
    for (auto _ : state) {
        if (!p.ok() || !pass(p.there[1], p.there[0], &c) || !pass(p.back[1], p.back[0], &c)) {
            state.SkipWithError("pipe");
            break;
        }
    }
}
BENCHMARK(BM_PipeRoundAlone)->UseRealTime();

void BM_PipeRoundPingPong(benchmark::State &state) {
    const int cpu = pin_here();
    Pipes p;
    if (!p.ok()) {
        state.SkipWithError("pipe");
        return;
    }
    std::thread peer([&] {
        pin_to(cpu);
        char c;
        while (read(p.there[0], &c, 1) == 1 && c != 'q' && write(p.back[1], &c, 1) == 1) {
        }
    });
    char c = 'x';
    for (auto _ : state) {
        if (!pass(p.there[1], p.back[0], &c)) {
            state.SkipWithError("pipe");
            break;
        }
    }
    c = 'q';
    if (write(p.there[1], &c, 1) != 1) {
        close(p.there[1]);
        p.there[1] = -1;
    }
    peer.join();
}
BENCHMARK(BM_PipeRoundPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
