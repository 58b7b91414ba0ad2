// Arbitrary bytes from a back-end, read by the orx13 request/reply cycle as its reply.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/qv_map.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_records.h"

namespace {

struct Client {
    size_t body_left = 0;
};

int start_response(qv_ws_service_t *s, int, const char *, const char *const *, const char *const *,
                   unsigned) {
    s->headers_sent = 1;
    return QV_TRUE;
}

int read_body(qv_ws_service_t *s, void *buf, unsigned len, unsigned *got) {
    auto *c = static_cast<Client *>(s->host_private);
    size_t n = len < c->body_left ? len : c->body_left;
    memset(buf, 'b', n);
    c->body_left -= n;
    *got = static_cast<unsigned>(n);
    return QV_TRUE;
}

int write_body(qv_ws_service_t *, const void *, unsigned) {
    return QV_TRUE;
}

qv_worker_t *make_worker() {
    static qv_map_t *props = nullptr;
    qv_map_alloc(&props);
    // No back-end listens on port 1: a retry on a fresh connection fails at once.
    qv_map_add(props, "worker.f.host", "127.0.0.1");
    qv_map_add(props, "worker.f.port", "1");
    qv_map_add(props, "worker.f.retries", "1");
    static qv_worker_env_t env{};
    qv_worker_t *w = nullptr;
    if (!orx13_worker_factory(&w, "f", nullptr))
        return nullptr;
    if (!w->validate(w, props, &env, nullptr) || !w->init(w, props, &env, nullptr))
        return nullptr;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static qv_worker_t *w = make_worker();
    // The whole reply must fit into the socket buffer, written before the request runs.
    if (!w || size == 0 || size > 60000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (write(sv[1], data, size) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    // The back-end side takes whatever the engine sends (answers to body requests, probes):
    // unread, those packets would fill the socket and block the engine's send for good.
    std::thread drain([fd = sv[1]] {
        char sink[65536];
        while (read(fd, sink, sizeof sink) > 0) {
        }
    });

    qv_endpoint_t *e = nullptr;
    if (!w->get_endpoint(w, &e, nullptr)) {
        close(sv[0]);
        drain.join();
        close(sv[1]);
        return 0;
    }
    auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
    ae->socket = sv[0];
    ae->reusable = 1;

    Client c;
    c.body_left = data[0] * 97u;
    qv_ws_service_t s;
    qv_init_ws_service(&s);
    char pool_buf[4096];
    qv_pool_t pool;
    qv_open_pool(&pool, pool_buf, sizeof pool_buf);
    s.pool = &pool;
    s.host_private = &c;
    s.method = (data[0] & 1) ? "POST" : "GET";
    s.request_uri = "/fuzz";
    s.content_length = c.body_left;
    s.body_chunked = (data[0] & 2) ? 1 : 0;
    if (s.body_chunked)
        s.content_length = 0;
    s.extension.use_server_errors = (data[0] & 4) ? 400 : 0;
    s.start_response = start_response;
    s.read = read_body;
    s.write = write_body;
    int status = 0;
    e->service(e, &s, nullptr, &status);
    // Whatever came back, the connection is not kept for the next input.
    ae->reusable = 0;
    e->done(&e, nullptr);
    qv_close_pool(&pool);
    // done closed the engine's side unless the endpoint still holds it.
    if (ae->socket == sv[0]) {
        close(sv[0]);
        ae->socket = -1;
    }
    shutdown(sv[1], SHUT_RD);
    drain.join();
    close(sv[1]);
    return 0;
}
