// The orx12 worker: the older text-framed protocol, one new connection per request, the
// request as marked length-prefixed strings and the reply as header lines and a body.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include "core/qv_log.h"
#include "core/qv_service.h"
#include "net/qv_sockbuf.h"

// Marks of the request stream.
#define ORX12_MARK_START 1
#define ORX12_MARK_HEADER 3
#define ORX12_MARK_END 4
#define ORX12_MARK_ATTRIBUTE 5
// Number of positional strings after the start mark.
#define ORX12_REQUEST_STRINGS 25
// Idle endpoint records a worker keeps for reuse.
#define ORX12_ENDPOINT_CACHE 16

struct orx12_endpoint_t;

struct orx12_worker_t {
    struct sockaddr_in address;
    unsigned connect_attempts;
    char *name;
    // Every send waits at most socket_timeout (else reply_timeout) for the back-end, every
    // read of the reply reply_timeout (else socket_timeout); 0: no bound.
    int write_timeout_ms;
    int read_timeout_ms;
    qv_worker_t base;

    // Endpoint records of finished requests, reused so that a warm worker does not
    // allocate per request. Guarded by cache_lock.
    pthread_mutex_t cache_lock;
    orx12_endpoint_t *cache[ORX12_ENDPOINT_CACHE];
    unsigned cached;
};

struct orx12_endpoint_t {
    orx12_worker_t *owner;
    qv_socket_t socket;
    qv_sockbuf_t sockbuf;
    qv_endpoint_t base;

    // How the last reply went, for the result that service reports.
    int response_started;
    int client_write_failed;
    int unfit_reply;  // a reply head that cannot be passed on (status or Content-Length)
};

int orx12_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l);

// Writers through the endpoint's line buffer; 1 on success, 0 when the buffer fails.
int orxv12_mark(orx12_endpoint_t *p, unsigned char type);
int orxv12_sendstring(orx12_endpoint_t *p, const char *buffer);
int orxv12_sendint(orx12_endpoint_t *p, int d);
int orxv12_sendnbytes(orx12_endpoint_t *p, const char *buffer, int bufferlen);
int orxv12_flush(orx12_endpoint_t *p);

int orxv12_handle_request(orx12_endpoint_t *p, qv_ws_service_t *s, qv_logger_t *l);
int orxv12_handle_response(orx12_endpoint_t *p, qv_ws_service_t *s, qv_logger_t *l);
