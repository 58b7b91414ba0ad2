// Records of an orx13/orx14 protocol worker and of one of its pooled endpoints.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "core/qv_log.h"
#include "core/qv_pool.h"
#include "core/qv_service.h"

struct qv_shm_orx_worker_t;
struct qv_login_service_t;
struct orx_endpoint_t;
struct orx_operation_t;

typedef int qv_socket_t;

// What a connection last carried, as the reply loop, the probes and the pool judge whether it
// is in step. The values are the wire's message types (ORX_MSG_*).
enum class orx_msg_t : int {
    request = 2,     // a request went out; its reply has not begun
    body_chunk = 3,  // a piece of the reply's body
    headers = 4,     // the reply's head
    end = 5,         // the reply ended: the connection is clean
    get_body = 6,    // the back-end asked for a piece of the request body
    pong = 9,        // a probe was answered: the connection is clean
    broken = -1,     // the reply was cut short by an error
};

#define ORX_WORKER_NAME_MAX 64
#define ORX_WORKER_HOST_MAX 64
#define ORX_WORKER_POOL_SIZE 2048
#define ORX_ENDPOINT_POOL_SIZE 8192
#define ORX_READ_AHEAD_SIZE 8192
#define ORX_MAX_FAIL_ON_STATUS 32

// Protocol versions of an orx worker (their default ports are in the key catalogue).
#define ORX_PROTO_13 13
#define ORX_PROTO_14 14

// Probe-mode bits of ping_mode.
#define ORX_CPING_CONNECT 1
#define ORX_CPING_PREPOST 2
#define ORX_CPING_INTERVAL 4
#define ORX_CPING_ALL 7

// Bits of recovery_options.
#define ORX_RECOVER_NO_RETRY_BEFORE_HEADERS 1
#define ORX_RECOVER_NO_RETRY_AFTER_HEADERS 2
#define ORX_RECOVER_CLOSE_ON_CLIENT_ERROR 4
#define ORX_RECOVER_ALWAYS_HEAD 8
#define ORX_RECOVER_ALWAYS_GET 16
// A request that is not idempotent is sent again after it reached the back-end.
#define ORX_RECOVER_RESEND_NON_IDEMPOTENT 32

// Shared worker state codes.
#define ORX_STATE_IDLE QV_BACKEND_STATE_IDLE
#define ORX_STATE_OK QV_BACKEND_STATE_OK
#define ORX_STATE_ERROR QV_BACKEND_STATE_ERROR
#define ORX_STATE_PROBE QV_BACKEND_STATE_PROBE
#define ORX_STATE_DEF ORX_STATE_IDLE

typedef int (*orx_logon_fn)(orx_endpoint_t *ae, qv_logger_t *l);

struct orx_worker_t {
    qv_worker_t base;
    qv_shm_orx_worker_t *shared;
    char name[ORX_WORKER_NAME_MAX];
    unsigned int config_seq;

    qv_pool_t pool;
    char pool_buf[ORX_WORKER_POOL_SIZE];

    pthread_mutex_t cache_lock;

    struct sockaddr_in address;
    char host[ORX_WORKER_HOST_MAX];
    int port;
    unsigned int address_seq;
    // An address a pull found under the shared-memory lock, resolved after it (cache_lock).
    char pending_host[ORX_WORKER_HOST_MAX];
    int pending_port;
    int address_pending;
    // Counts address changes, so that a lookup finished after a newer change is dropped.
    unsigned address_gen;

    int maintain_interval;  // seconds
    unsigned int pool_size;
    unsigned int pool_min_size;
    int acquire_timeout;  // ms

    orx_endpoint_t **slots;  // null entry: that endpoint is in use
    // Probes of idle connections run on this endpoint, outside cache_lock, one pass at a time.
    orx_endpoint_t *probe;
    int probing;  // set while a pass probes (through std::atomic_ref)

    int version;                     // ORX_PROTO_13 or ORX_PROTO_14
    qv_login_service_t *login_info;  // malloc'd; freed by orx_destroy
    const char *secret;
    orx_logon_fn logon_op;

    int socket_timeout;          // seconds
    int socket_connect_timeout;  // ms
    int socket_keepalive;
    int socket_buffer;

    // What the console shows and edits (the worker contract's record).
    qv_backend_settings_t settings;
    int ping_mode;

    int fail_on_status_count;
    int fail_on_status[ORX_MAX_FAIL_ON_STATUS];
};

struct orx_endpoint_t {
    orx_worker_t *owner;

    qv_pool_t pool;
    char pool_buf[ORX_ENDPOINT_POOL_SIZE];

    int version;
    qv_socket_t socket;
    int reusable;

    qv_endpoint_t base;

    uint64_t body_remaining;
    time_t last_used;
    int last_error;
    orx_msg_t last_message;
    unsigned int address_seq;

    // The request's packet buffers outlive the request, so that a warm endpoint serves
    // requests without heap allocation; rebuilt only when max_packet_size changes.
    qv_pool_t op_pool;
    orx_operation_t *op;
    int op_capacity;

    // Reply bytes received but not yet served as packets: one recv takes whatever the
    // kernel holds. They belong to the socket, so they are dropped or moved with it.
    int rbuf_pos;
    int rbuf_len;
    unsigned char rbuf[ORX_READ_AHEAD_SIZE];
    // The socket's receive time-out as last set (ms, 0: none, -1: not known), so that a
    // read blocks within its deadline without a poll before it; it moves with the socket.
    int rcv_timeout_ms;
};
