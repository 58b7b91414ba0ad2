// orx12 reply streams into the line buffer and the response handler: header lines with
// the Status header, the end of headers and a body up to the close.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/qv_pool.h"
#include "core/qv_result.h"
#include "orx12/qv_orx12_worker.h"

namespace {

// A socket pair plays the back-end: the input is sent and the writing end closed before the
// handler starts, so a single thread is enough. The handler reports through the two callbacks,
// which reach this record by way of host_private and abort on a malformed head or on body data out
// of order. Its totals are compared with the handler's result afterwards.
struct Reply {
    int status = 0;
    unsigned headers = 0;
    size_t body = 0;
    int starts = 0;
};

int start_response(qv_ws_service_t *s, int status, const char *reason, const char *const *names,
                   const char *const *values, unsigned n) {
    auto *r = static_cast<Reply *>(s->host_private);
    if (status < 100 || status > 999)
        abort();
    // A reason is optional, but if given it must hold no blank, tab or line feed.
    if (reason && strpbrk(reason, " \t\n"))
        abort();
    for (unsigned i = 0; i < n; i++) {
        if (!names[i] || !values[i] || !*values[i] || strchr(values[i], '\n') ||
            strchr(names[i], ':'))
            abort();
    }
    r->status = status;
    r->headers = n;
    r->starts++;
    return QV_TRUE;
}

int write_body(qv_ws_service_t *s, const void *, unsigned len) {
    auto *r = static_cast<Reply *>(s->host_private);
    // Body bytes may only follow exactly one start of the response.
    if (r->starts != 1)
        abort();
    r->body += len;
    return QV_TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The whole stream must fit in the socket's buffer, since nobody reads concurrently.
    if (size > 65536)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    // A short send counts as failure too, since the handler would then see a different stream from
    // the input.
    if (size > 0 && send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    // Closing the writer gives the handler an end of stream after the last byte; with it open, a
    // read past the data would block forever.
    close(sv[1]);

    static orx12_endpoint_t ep;
    static orx12_worker_t owner;
    owner.name = const_cast<char *>("fuzz");
    ep.owner = &owner;
    ep.socket = sv[0];
    qv_sb_open(&ep.sockbuf, sv[0]);

    alignas(8) static char block[4096];
    qv_pool_t pool;
    qv_open_pool(&pool, block, sizeof block);
    Reply reply;
    qv_ws_service_t s;
    qv_init_ws_service(&s);
    s.pool = &pool;
    s.host_private = &reply;
    s.start_response = start_response;
    s.write = write_body;

    int rc = orxv12_handle_response(&ep, &s, nullptr);
    // Success requires exactly one started response; a failed run may have started none.
    if (rc && reply.starts != 1)
        abort();
    // Body bytes are taken from the stream, so their total cannot exceed its size.
    if (reply.body > size)
        abort();
    qv_close_pool(&pool);
    close(sv[0]);
    return 0;
}
