// Cost of one proxied request in the plug-in alone: a balancer over two orx13 members
// served by tarnel-demo-backend processes on 127.0.0.1, driven through its endpoint with a
// client record whose callbacks only count bytes, so that no web-server cost is measured.
// Reports heap allocations per request made on the requesting thread (malloc hooks).
// TARNEL_CALLGRIND_RUNS=N runs N warm requests in proxy_requests_for_callgrind() and exits,
// for `valgrind --tool=callgrind --toggle-collect=proxy_requests_for_callgrind`.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "core/qv_worker.h"

extern "C" {
// Replaces the C allocation functions with ones that count per thread and forward to glibc's
// __libc_ entry points, then drives whole requests through a balancer worker. stack() builds one
// shared Stack on first use: it forks two back-ends, learns their ports, writes the properties and
// creates the worker. Stack::request takes a Client's record through get_endpoint, service and
// done; the benchmark and the callgrind path in main both call it after 100 warm-up rounds. main
// deletes the Stack last, which destroys the worker before the children are stopped.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// Only the benchmark thread counts; the zero-initialised thread-local needs no allocation.
thread_local long thread_allocations = 0;
}  // namespace

// operator new reaches these too (libstdc++ allocates through malloc).
extern "C" void *malloc(size_t n) {
    thread_allocations++;
    // Forwards by the __libc_ name, since a call to malloc here would come straight back to this
    // function.
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    thread_allocations++;
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    // Counts one per call, even when the block is resized in place.
    thread_allocations++;
    return __libc_realloc(p, n);
}
extern "C" void *aligned_alloc(size_t a, size_t n) {
    thread_allocations++;
    return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void **p, size_t a, size_t n) {
    thread_allocations++;
    *p = __libc_memalign(a, n);
    // posix_memalign reports failure by its return value, not through errno.
    return *p ? 0 : ENOMEM;
}
extern "C" void free(void *p) {
    __libc_free(p);
}

namespace {

std::string self_dir() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    std::string p(buf);
    // Cuts at the last slash: "/opt/b/bench" gives "/opt/b".
    return p.substr(0, p.rfind('/'));
}

// A demo back-end child on an ephemeral orx13 port.
struct Backend {
    pid_t pid = -1;
    int port = 0;

    // Starts the child with its standard output on a pipe and blocks until it prints its first
    // line. The port stays 0 if that line is missing or reads differently, and Stack then creates
    // no worker.
    explicit Backend(const char *route) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string exe = self_dir() + "/tarnel-demo-backend";
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl(exe.c_str(), exe.c_str(), "--orx13-port", "0", "--route", route, nullptr);
            // _exit skips the exit handlers and stdio buffers inherited from the parent. The
            // closed pipe then ends the parent's wait.
            _exit(127);
        }
        // The parent must drop its own write end, or fgets would never see end of file when the
        // child dies without printing.
        close(fds[1]);
        FILE *f = fdopen(fds[0], "r");
        char line[128];
        if (f && fgets(line, sizeof line, f))
            sscanf(line, "orx13 listening on 127.0.0.1:%d", &port);
        if (f)
            fclose(f);
    }
    ~Backend() {
        // The guard matters: kill with a pid of -1 would signal every process this user may
        // signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The client side of a request: nothing is kept, only counted.
struct Client {
    qv_ws_service_t s;
    qv_pool_t pool;
    alignas(8) char pool_buf[4096];
    char uri[64];
    char *header_names[3] = {const_cast<char *>("Host"), const_cast<char *>("User-Agent"),
                             const_cast<char *>("Accept")};
    char *header_values[3] = {const_cast<char *>("localhost:8080"), const_cast<char *>("wrk"),
                              const_cast<char *>("*/*")};
    size_t received = 0;
    int status = 0;

    // Works only after fill has stored the Client in host_private.
    static Client *of(qv_ws_service_t *s) { return static_cast<Client *>(s->host_private); }
    static int start_response(qv_ws_service_t *s, int status, const char *, const char *const *,
                              const char *const *, unsigned) {
        s->headers_sent = 1;
        of(s)->status = status;
        return QV_TRUE;
    }
    static int read(qv_ws_service_t *, void *, unsigned, unsigned *got) {
        *got = 0;
        return QV_TRUE;
    }
    static int write(qv_ws_service_t *s, const void *, unsigned len) {
        of(s)->received += len;
        return QV_TRUE;
    }

    // What the host adapter does per request: a request pool over a stack-sized block and
    // a filled service record.
    void fill() {
        qv_init_ws_service(&s);
        qv_open_pool(&pool, pool_buf, sizeof pool_buf);
        s.pool = &pool;
        s.host_private = this;
        s.method = "GET";
        s.protocol = "HTTP/1.1";
        s.request_uri = "/bytes";
        s.query_string = uri;
        s.remote_addr = "127.0.0.1";
        s.remote_host = "127.0.0.1";
        s.server_name = "localhost";
        s.server_port = 8080;
        s.header_names = header_names;
        s.header_values = header_values;
        s.header_count = 3;
        s.start_response = &Client::start_response;
        s.read = &Client::read;
        s.write = &Client::write;
        // Cleared so that a request which never reaches start_response cannot pass on the 200 of
        // the one before.
        status = 0;
    }
};

struct Stack {
    qv_logger_t *log = nullptr;
    qv_map_t *props = nullptr;
    qv_worker_env_t env{};
    qv_worker_t *w = nullptr;
    // Members are initialised before the constructor body runs, so both children have reported
    // their ports by the time the properties are written.
    Backend b1{"node1"}, b2{"node2"};

    Stack() {
        qv_open_file_logger(&log, "/dev/null", QV_LOG_ERROR_LEVEL);
        qv_map_alloc(&props);
        env.properties = props;
        std::vector<std::string> lines = {
            "worker.maintain=60",
            "worker.lb.type=lb",
            "worker.lb.balance_workers=node1,node2",
            "worker.lb.sticky_session=false",
        };
        int ports[2] = {b1.port, b2.port};
        for (int i = 0; i < 2; i++) {
            // For i = 0 this is "worker.node1."; the names must match those in balance_workers.
            std::string n = "worker.node" + std::to_string(i + 1) + ".";
            lines.push_back(n + "type=orx13");
            lines.push_back(n + "host=127.0.0.1");
            lines.push_back(n + "port=" + std::to_string(ports[i]));
        }
        for (auto &line : lines)
            qv_map_read_property(props, nullptr, line.c_str(), QV_MAP_DUPLICATES_REPLACE, log);
        // Without both ports w stays null, which callers must check before calling request.
        if (b1.port > 0 && b2.port > 0)
            wc_create_worker("lb", 0, props, &w, &env, log);
    }
    ~Stack() {
        if (w)
            w->destroy(&w, log);
        qv_map_free(&props);
        // Closed last, because destroying the worker still logs to it.
        qv_close_file_logger(&log);
    }

    // One request as qv_service runs it; false when it did not come back as a 200.
    bool request(Client *c) {
        c->fill();
        qv_endpoint_t *e = nullptr;
        int answer_status = 0, rc = QV_FALSE;
        if (w->get_endpoint(w, &e, log)) {
            rc = e->service(e, &c->s, log, &answer_status);
            e->done(&e, log);
        }
        // Runs even when no endpoint was obtained, since fill has already opened the pool.
        qv_close_pool(&c->pool);
        return rc == QV_TRUE && c->status == 200;
    }
};

Stack *stack() {
    // Held by pointer so that main decides when it ends. The pointer is not cleared by that
    // delete, so nothing may call stack() afterwards.
    static Stack *s = new Stack;
    return s;
}

// The benchmark argument goes out as the query, so 10240 sends "n=10240", and is also the byte
// count used for throughput.
void BM_ProxiedGet(benchmark::State &state) {
    Stack *st = stack();
    if (!st->w) {
        state.SkipWithError("no balancer (demo back-ends not started?)");
        return;
    }
    Client c;
    snprintf(c.uri, sizeof c.uri, "n=%ld", static_cast<long>(state.range(0)));
    for (int i = 0; i < 100; i++)  // warm: connections open, pools grown
        st->request(&c);
    long failed = 0;
    // Sampled after the warm-up, so that connection set-up and pool growth stay out of the
    // difference.
    long before = thread_allocations;
    for (auto _ : state) {
        if (!st->request(&c))
            failed++;
    }
    long allocs = thread_allocations - before;
    double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_req"] = benchmark::Counter(static_cast<double>(allocs) / n);
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // One failure marks the whole case as an error, because the throughput above assumes that
    // every reply arrived.
    if (failed)
        state.SkipWithError("requests failed");
}
BENCHMARK(BM_ProxiedGet)->Arg(100)->Arg(10240)->Arg(1048576)->UseRealTime();

}  // namespace

// noinline and C linkage keep a separate function with a plain name, which the callgrind toggle
// needs to find it.
extern "C" __attribute__((noinline)) long proxy_requests_for_callgrind(Stack *st, Client *c,
                                                                       long runs) {
    long ok = 0;
    for (long i = 0; i < runs; i++)
        ok += st->request(c);
    return ok;
}

int main(int argc, char **argv) {
    // A write to a connection the back-end has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (const char *runs = getenv("TARNEL_CALLGRIND_RUNS")) {
        Stack *st = stack();
        if (!st->w)
            return 1;
        Client c;
        const char *n = getenv("TARNEL_CALLGRIND_BYTES");
        snprintf(c.uri, sizeof c.uri, "n=%s", n ? n : "100");
        long setup = thread_allocations;
        for (int i = 0; i < 100; i++)
            st->request(&c);
        long want = atol(runs);
        long before = thread_allocations;
        long ok = proxy_requests_for_callgrind(st, &c, want);
        // The difference is worked out as an argument, before printf runs, so anything printf
        // allocates is not in it.
        printf("setup allocations %ld; requests %ld ok %ld allocations %ld\n", setup, want, ok,
               thread_allocations - before);
        delete st;
        return ok == want ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Nothing else frees the Stack; without this the back-end children would outlive the
    // benchmark.
    delete stack();
    return 0;
}
