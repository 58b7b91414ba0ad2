// The per-request service record, the worker and endpoint contracts and the worker
// types: what the host adapter fills, what every worker reads and answers through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/qv_log.h"
#include "core/qv_pool.h"

struct qv_map_t;
struct qv_msg_buf_t;
struct qv_shm_plan_t;
struct sockaddr_in;
struct qv_uri_map_t;
struct qv_ws_service_t;
struct qv_worker_t;
struct qv_endpoint_t;
struct qv_worker_env_t;

// Worker type codes.
#define QV_ORX12_WORKER_TYPE 1
#define QV_ORX13_WORKER_TYPE 2
#define QV_ORX14_WORKER_TYPE 3
#define QV_JNI_WORKER_TYPE 4
#define QV_LB_WORKER_TYPE 5
#define QV_STATUS_WORKER_TYPE 6
#define QV_LAST_WORKER_TYPE QV_STATUS_WORKER_TYPE

// Activation values of a balancer member, also used by per-rule overrides.
#define QV_LB_ACTIVATION_ACTIVE 0
#define QV_LB_ACTIVATION_DISABLED 1
#define QV_LB_ACTIVATION_STOPPED 2
#define QV_LB_ACTIVATION_UNSET 9

// States of a request's recovery buffer: none, ready to take the first body packet, holding it.
#define QV_RECOVERY_NONE 0
#define QV_RECOVERY_ARMED 1
#define QV_RECOVERY_FILLED 2

// Per-request settings taken from the matched URI rule.
struct qv_request_extension_t {
    int reply_timeout;  // ms; -1 = the worker's own
    int *activation;    // one per balancer member, or null
    int fail_on_status_count;
    int *fail_on_status;
    int use_server_errors;  // 0 = off, else status threshold
};

// The request header that carries a request's id from the client to the back-end.
#define QV_REQUEST_ID_HEADER "X-Request-Id"

typedef int (*qv_start_response_fn)(qv_ws_service_t *s, int status, const char *reason,
                                    const char *const *header_names,
                                    const char *const *header_values, unsigned num_of_headers);
typedef int (*qv_read_fn)(qv_ws_service_t *s, void *buffer, unsigned len, unsigned *actually_read);
typedef int (*qv_write_fn)(qv_ws_service_t *s, const void *buffer, unsigned len);
typedef void (*qv_flush_fn)(qv_ws_service_t *s);
typedef void (*qv_done_fn)(qv_ws_service_t *s);
typedef void (*qv_add_log_items_fn)(qv_ws_service_t *s, const char *const *log_names,
                                    const char *const *log_values, unsigned num_of_items);
typedef void *(*qv_next_vhost_fn)(void *d);
typedef void (*qv_vhost_to_text_fn)(void *d, char *buf, size_t len);
typedef qv_uri_map_t *(*qv_vhost_to_uw_map_fn)(void *d);

struct qv_ws_service_t {
    void *host_private;
    qv_pool_t *pool;

    const char *method;
    const char *protocol;
    const char *request_uri;
    const char *remote_addr;
    const char *remote_host;
    const char *remote_user;
    const char *auth_type;
    const char *query_string;
    const char *server_name;
    uint32_t server_port;
    const char *server_software;
    uint64_t content_length;
    int body_chunked;
    int body_exhausted;
    uint64_t body_bytes_read;

    int is_ssl;
    const char *ssl_cert;
    uint32_t ssl_cert_len;
    const char *ssl_cipher;
    const char *ssl_session;
    int ssl_key_bits;

    char **header_names;
    char **header_values;
    uint32_t header_count;

    char **attribute_names;
    char **attribute_values;
    uint32_t attribute_count;

    const char *route;
    const char *secret;

    // A balancer keeps the first body packet here, so that another member can be sent it.
    qv_msg_buf_t *recovery_buf;
    int recovery_status;  // QV_RECOVERY_NONE, _ARMED or _FILLED

    int flush_each_chunk;
    int flush_after_headers;

    qv_request_extension_t extension;

    int headers_sent;
    int reply_suppressed;
    int reply_status;

    qv_uri_map_t *uri_map;

    qv_start_response_fn start_response;
    qv_read_fn read;
    qv_write_fn write;
    qv_flush_fn flush;
    qv_done_fn done;

    int no_connection_reuse;

    qv_add_log_items_fn add_log_items;
    qv_next_vhost_fn next_virtual_host;
    qv_vhost_to_text_fn virtual_host_name;
    qv_vhost_to_uw_map_fn virtual_host_uri_map;

    // The request's id, forwarded to the back-end as X-Request-Id unless a header of that
    // name is among the request headers already; null: none.
    const char *request_id;
    // What served the request, for the access log: the balancer sets them for the member it
    // tried last (`attempts` members tried in all); 0 attempts: no balancer was involved.
    const char *served_by;
    const char *backend_host;
    int backend_port;
    unsigned attempts;
    uint64_t backend_usec;
};

void qv_init_ws_service(qv_ws_service_t *s);

// What makes a back-end's reply head unfit to pass on, or null when it is fit: a status that
// is not final (below 200) or above 999, or a Content-Length that is not one non-negative
// decimal integer within 63 bits (several equal ones are fine).
// Whether a header carries credentials (Cookie, Set-Cookie, Authorization and their kin): its
// value is never written to a log.
bool qv_header_is_secret(const char *name);
// The value as logs may show it: masked for a secret header.
const char *qv_loggable_value(const char *name, const char *value);

const char *qv_reply_head_problem(int status, const char *const *names, const char *const *values,
                                  unsigned count);

// Environment handed to every worker's validate and init; one per process.
// Creates and starts the worker `name` (wc_create_worker).
typedef int (*qv_create_worker_fn)(const char *name, int use_map, qv_map_t *init_data,
                                   qv_worker_t **rc, qv_worker_env_t *we, qv_logger_t *l);

struct qv_worker_env_t {
    qv_map_t *properties;
    qv_uri_map_t *uri_map;
    uint32_t worker_count;
    char **worker_names;
    const char *server_name;
    const char *virtual_host;
    void *pool;
    // Set by the registry before a worker is validated: a balancer makes its members with
    // it without depending on the registry.
    qv_create_worker_fn create_worker;
};

// Endpoint contract: one endpoint serves one request at a time.
struct qv_endpoint_t {
    uint64_t bytes_read;
    uint64_t bytes_written;
    int retryable;
    void *private_data;
    int (*service)(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status);
    int (*done)(qv_endpoint_t **e, qv_logger_t *l);
};

// Whether a service call has its endpoint, request and status slot; if not, logs "NULL
// parameters" at the caller's position (pass QV_LOG_ERROR) and sets the status to 500.
bool qv_service_args_ok(qv_endpoint_t *e, qv_ws_service_t *s, int *answer_status, qv_logger_t *l,
                        const char *file, int line, const char *func, int level);

// The shared counters of a back-end worker, summed over all processes.
struct qv_backend_stats_t {
    uint64_t used;
    uint64_t read;
    uint64_t transferred;
    int busy;
    unsigned reply_timeouts;
};

// The settings of a worker that forwards to a back-end which the console shows and edits
// (times in ms unless noted). The worker holds them as one record; request threads of every
// process read them, so they are read and written with qv_shm_load/qv_shm_store.
struct qv_backend_settings_t {
    int cache_timeout;             // seconds
    int connect_timeout;           // ms
    int reply_timeout;             // ms
    int prepost_timeout;           // ms
    int connection_ping_interval;  // seconds
    int ping_timeout;              // ms
    int recovery_options;
    int retries;
    int max_packet_size;
    int retry_interval;  // ms
};

// The states of such a worker as its shared record keeps them (QV_BACKEND_STATE_COUNT names).
#define QV_BACKEND_STATE_IDLE 0
#define QV_BACKEND_STATE_OK 1
#define QV_BACKEND_STATE_ERROR 2
#define QV_BACKEND_STATE_PROBE 3
#define QV_BACKEND_STATE_COUNT 4

// Its shared record as the console shows it, summed over all processes.
struct qv_backend_view_t {
    uint64_t used;
    uint64_t read;
    uint64_t transferred;
    unsigned errors;
    unsigned client_errors;
    unsigned reply_timeouts;
    int busy;
    int max_busy;
    int connected;
    int state;  // QV_BACKEND_STATE_*, or another number for a state not known
    int64_t last_reset;
    int64_t error_time;
    double recent_rate;  // requests/s over the last minute, or < 0
};

// What a balancer (for its members) and the console may read of a worker that forwards to a
// back-end, and do to it. A worker type that forwards fills one table; others leave the
// worker's `backend` null, and callers go through the qv_backend_* helpers
// (core/qv_worker.h), which treat a missing table as "nothing to read, nothing to do".
struct qv_backend_ops_t {
    // False (and zeros) when the worker has no shared counters.
    bool (*stats)(qv_worker_t *w, qv_backend_stats_t *st);
    // Reply time-outs count toward an error state; maintenance halves them per interval
    // (`exponent` halvings, all of them from 32 on) and recovery clears them.
    void (*decay_reply_timeouts)(qv_worker_t *w, unsigned exponent);
    void (*clear_reply_timeouts)(qv_worker_t *w);
    // A balancer's secret for a member that has none of its own.
    void (*adopt_secret)(qv_worker_t *w, const char *secret);
    // The back-end's host text and port.
    bool (*address)(qv_worker_t *w, const char **host, int *port);
    // No contact (port 0): the worker must not be tried.
    bool (*contact_disabled)(qv_worker_t *w);
    // Restarts the idle clock of the pooled connections, so that a cache time-out switched on
    // now does not close them at once.
    void (*touch_idle_connections)(qv_worker_t *w);
    // Sets a resolved address and port; the caller pushes it to the shared record.
    // Connections to the old address close on their next use.
    void (*set_address)(qv_worker_t *w, const char *host, int port, const sockaddr_in *addr);
    // Settings between this process and the shared record; `locked`: the caller holds the
    // shared-memory lock.
    void (*push)(qv_worker_t *w, int locked, qv_logger_t *l);
    void (*pull)(qv_worker_t *w, int locked, qv_logger_t *l);
    // Resolves an address that a pull under the caller's lock found, once it is released.
    void (*apply_pending_address)(qv_worker_t *w, qv_logger_t *l);

    // For the console.
    const char *(*name)(qv_worker_t *w);
    qv_backend_settings_t *(*settings)(qv_worker_t *w);
    // False (and zeros) when the worker has no shared record.
    bool (*view)(qv_worker_t *w, time_t now, qv_backend_view_t *v);
    // The name of a state code; a code not known has one name of its own.
    const char *(*state_name)(int state);
    // "a.b.c.d:port" of the address in use, or why there is none, into buf
    // (QV_BACKEND_ADDRESS_TEXT bytes).
    void (*address_text)(qv_worker_t *w, char *buf);
    // The address an edit compares with: one pulled under the caller's lock but not looked
    // up yet is newer than the one in use. Returns the port.
    int (*latest_address)(qv_worker_t *w, char *host, size_t size);
    // Takes the settings another process changed since this one last took or gave them.
    void (*pull_if_changed)(qv_worker_t *w, int locked, qv_logger_t *l);
    // Counts a change of the address, or of the settings (then pushed, the caller holding the
    // lock), so that every process takes it.
    void (*address_changed)(qv_worker_t *w);
    void (*settings_changed)(qv_worker_t *w, qv_logger_t *l);
    // Starts the traffic counters again; `errors`: the error count too.
    void (*reset_counters)(qv_worker_t *w, time_t now, bool errors);
};

#define QV_BACKEND_ADDRESS_TEXT 64

// Worker contract. A worker type embeds this record and points private_data at its own.
struct qv_worker_t {
    qv_worker_env_t *env;
    void *private_data;
    int type;
    int (*validate)(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l);
    int (*init)(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l);
    int (*get_endpoint)(qv_worker_t *w, qv_endpoint_t **pend, qv_logger_t *l);
    int (*destroy)(qv_worker_t **w, qv_logger_t *l);
    int (*maintain)(qv_worker_t *w, time_t now, qv_logger_t *l);  // optional
    const qv_backend_ops_t *backend;                              // optional
};

// Creates a worker record for a name; returns the worker type code, 0 on failure.
typedef int (*qv_worker_factory_t)(qv_worker_t **w, const char *name, qv_logger_t *l);

// What the workers of a type take from the shared segment, asked before the segment exists:
// adds the records of the worker `name` configured in `props` to the plan (shm/qv_shm.h).
typedef void (*qv_plan_shared_fn)(qv_map_t *props, const char *name, qv_shm_plan_t *plan,
                                  qv_logger_t *l);

struct qv_worker_factory_record_t {
    const char *name;
    int type;
    qv_worker_factory_t fac;
    qv_plan_shared_fn plan_shared;  // null: the type keeps nothing in the segment
};

// Type names indexed by type code.
extern const char *const worker_type[];
