// Cost of one GET through an orx13 worker against the scriptable back-end on 127.0.0.1,
// beside the same exchange made by hand on a plain socket. Reports heap allocations per
// request on the calling thread and overflow blocks of the endpoint's request pool.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/qv_map.h"
#include "core/qv_service.h"
#include "net/qv_connect.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_common.h"
#include "orx/qv_orx_records.h"
#include "testing/orx13_peer.h"

namespace {

// Times one GET in two forms over loopback: through a worker's endpoint, and as prebuilt bytes on
// a raw socket. Each case builds its own Setup, which starts the peer and then creates, validates
// and initialises a worker pointed at the peer's port. Both cases take their request from
// fill_request, whose callbacks discard the reply. The replaced operator new adds to a per-thread
// count only while the flag is set, so allocations on other threads stay out of the figures.
thread_local bool counting = false;
thread_local long allocations = 0;

using tarnel::peer::Orx13Peer;

int start_response(qv_ws_service_t *s, int, const char *, const char *const *, const char *const *,
                   unsigned) {
    s->headers_sent = 1;
    return QV_TRUE;
}
// Success with zero bytes tells the engine that there is no request body to send.
int read_body(qv_ws_service_t *, void *, unsigned, unsigned *got) {
    *got = 0;
    return QV_TRUE;
}
int write_body(qv_ws_service_t *, const void *, unsigned) {
    return QV_TRUE;
}

// A GET as the host adapter would fill it.
void fill_request(qv_ws_service_t *s, qv_pool_t *pool) {
    // The record is given pointers to these arrays and is used after fill_request returns, so they
    // must be static.
    static char *names[] = {const_cast<char *>("Host"), const_cast<char *>("Accept")};
    static char *values[] = {const_cast<char *>("www.example.org"), const_cast<char *>("*/*")};
    qv_init_ws_service(s);
    s->pool = pool;
    s->method = "GET";
    s->protocol = "HTTP/1.1";
    s->request_uri = "/app/index.jsp";
    s->remote_addr = "127.0.0.1";
    s->server_name = "www.example.org";
    s->header_names = names;
    s->header_values = values;
    s->header_count = 2;
    s->start_response = start_response;
    s->read = read_body;
    s->write = write_body;
}

struct Setup {
    Orx13Peer peer;
    qv_map_t *props = nullptr;
    qv_worker_env_t env{};
    qv_worker_t *w = nullptr;

    Setup() {
        peer.set_default_reply(tarnel::peer::simple_reply(200, std::string(512, 'x'),
                                                          {{"Content-Type", "text/html"}}));
        qv_map_alloc(&props);
        std::string port = std::to_string(peer.port());
        qv_map_add(props, "worker.b.host", "127.0.0.1");
        // The local string dies with the constructor, so the map gets a copy from its own pool,
        // which lasts until qv_map_free.
        qv_map_add(props, "worker.b.port", qv_pool_strdup(&props->pool, port.c_str()));
        orx13_worker_factory(&w, "b", nullptr);
        w->validate(w, props, &env, nullptr);
        w->init(w, props, &env, nullptr);
    }
    ~Setup() {
        // The worker goes first, while the map it was set up from and the peer it talked to still
        // exist.
        w->destroy(&w, nullptr);
        qv_map_free(&props);
        peer.stop();
    }
};

void BM_Orx13Get(benchmark::State &state) {
    Setup b;
    char block[4096];
    long allocs = 0, overflows = 0, failures = 0;
    bool warm = false;  // the first request sets up the endpoint's buffers
    for (auto _ : state) {
        qv_pool_t pool;
        qv_open_pool(&pool, block, sizeof block);
        qv_ws_service_t s;
        fill_request(&s, &pool);
        // Counting starts after fill_request and the pool set-up: these are timed but not counted.
        // Endpoint acquisition, service and release are both.
        counting = true;
        allocations = 0;
        qv_endpoint_t *e = nullptr;
        if (b.w->get_endpoint(b.w, &e, nullptr)) {
            int status = 500;
            if (e->service(e, &s, nullptr, &status) != QV_TRUE)
                failures++;
            // Must be read before done, which gives the endpoint back. The cast relies on the
            // worker coming from orx13_worker_factory.
            overflows +=
                static_cast<long>(static_cast<orx_endpoint_t *>(e->private_data)->pool.dyn_count);
            e->done(&e, nullptr);
        }
        counting = false;
        if (warm)
            allocs += allocations;
        warm = true;
        qv_close_pool(&pool);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_request"] = benchmark::Counter(static_cast<double>(allocs) / n);
    state.counters["pool_overflows_per_request"] =
        benchmark::Counter(static_cast<double>(overflows) / n);
    state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}

// The same packets exchanged by hand: the floor the engine is measured against.
void BM_PlainSocketExchange(benchmark::State &state) {
    Setup b;
    char block[4096];
    qv_pool_t pool;
    qv_open_pool(&pool, block, sizeof block);
    qv_ws_service_t s;
    fill_request(&s, &pool);
    static unsigned char request_bytes[8192], reply_bytes[8192];
    qv_msg_buf_t request{};
    qv_b_set_buffer(&request, request_bytes, sizeof request_bytes);
    qv_b_reset(&request);
    // The packet is marshalled once, before the loop, so the timed rounds hold socket traffic
    // only.
    orx_marshal_into_msgb(&request, &s, nullptr);
    qv_b_end(&request, ORX13_MAGIC_OUT);

    struct sockaddr_in addr;
    qv_resolve("127.0.0.1", b.peer.port(), &addr, nullptr);
    qv_socket_t sd = qv_open_socket(&addr, 0, 0, 0, 0, nullptr);
    for (auto _ : state) {
        if (qv_tcp_socket_sendfull(sd, request.data, request.length, nullptr) < 0)
            break;
        // Reads packets until the end packet. The reply must be drained completely, or the next
        // round would start in the middle of this one's packets.
        for (;;) {
            unsigned char head[4];
            if (qv_tcp_socket_recvfull(sd, head, 4, nullptr) < 0)
                return;
            // The payload length is in the last two header bytes, high byte first: 0x02 0x03 gives
            // 515.
            int len = (head[2] << 8) | head[3];
            if (qv_tcp_socket_recvfull(sd, reply_bytes, len, nullptr) < 0)
                return;
            if (reply_bytes[0] == ORX_MSG_END)
                break;
        }
    }
    qv_shutdown_socket(sd, nullptr);
    qv_close_pool(&pool);
}

}  // namespace

// Counting replacement of the global allocator (free matches the malloc below).
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n) {
    // The default array form calls this one and is counted too; direct calls to malloc are not.
    if (counting)
        allocations++;
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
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

// Real time, because the thread sleeps while the peer answers and CPU time would leave that wait
// out.
BENCHMARK(BM_Orx13Get)->UseRealTime();
BENCHMARK(BM_PlainSocketExchange)->UseRealTime();

BENCHMARK_MAIN();
