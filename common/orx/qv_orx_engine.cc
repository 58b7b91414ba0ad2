// The orx request/reply cycle.

#include "orx/qv_orx_engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/qv_clock.h"
#include "net/qv_connect.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_common.h"
#include "orx/qv_orx_conn.h"
#include "orx/qv_orx_shared.h"
#include "orx/qv_orx_state.h"
#include "shm/qv_shm.h"

namespace {

void drop_busy(qv_shm_orx_worker_t *sh) {
    std::atomic_ref<int> busy(sh->busy);
    int seen = busy.load(std::memory_order_relaxed);
    while (seen > 0 && !busy.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
    }
}

// The three packet buffers of a request. They are kept with the endpoint from one request
// to the next and rebuilt only when the packet size changed.
orx_operation_t *get_operation(orx_endpoint_t *ae, int size) {
    if (ae->op && ae->op_capacity == size) {
        return ae->op;
    }
    qv_reset_pool(&ae->op_pool);
    ae->op = nullptr;
    ae->op_capacity = 0;
    auto *op = static_cast<orx_operation_t *>(qv_pool_alloc(&ae->op_pool, sizeof(orx_operation_t)));
    if (!op) {
        return nullptr;
    }
    qv_msg_buf_t **bufs[] = {&op->request, &op->reply, &op->post};
    for (qv_msg_buf_t **b : bufs) {
        *b = qv_b_new(&ae->op_pool);
        if (!*b || qv_b_set_buffer_size(*b, size) != 0) {
            qv_reset_pool(&ae->op_pool);
            return nullptr;
        }
    }
    ae->op = op;
    ae->op_capacity = size;
    return op;
}

bool is_method(const qv_ws_service_t *s, const char *m) {
    return s->method && strcmp(s->method, m) == 0;
}

// Whether a request whose reply failed by time-out or on receipt may be sent again. The
// HEAD and GET bits only lift the refusal of bit 1: a request that became unrecoverable
// otherwise (its body already streamed) stays so.
void apply_recovery_rule(const orx_worker_t *aw, const qv_ws_service_t *s, orx_operation_t *op,
                         bool headers) {
    const int opts = qv_shm_load(aw->settings.recovery_options);
    if (headers) {
        if (opts & ORX_RECOVER_NO_RETRY_AFTER_HEADERS) {
            op->recoverable = 0;
        }
        return;
    }
    if (!(opts & ORX_RECOVER_NO_RETRY_BEFORE_HEADERS)) {
        return;
    }
    bool exempt = false;
    if (opts & ORX_RECOVER_ALWAYS_HEAD) {
        exempt = is_method(s, "HEAD");
    } else if (opts & ORX_RECOVER_ALWAYS_GET) {
        exempt = is_method(s, "GET");
    }
    if (!exempt) {
        op->recoverable = 0;
    }
}

int send_body_packet(orx_endpoint_t *ae, qv_msg_buf_t *msg, orx_operation_t *op, bool lb_mode,
                     qv_logger_t *l) {
    int size = msg->length;
    int socket = ae->socket;
    int rc = orx_connection_tcp_send_message(ae, msg, l);
    if (rc == QV_TRUE) {
        return QV_TRUE;
    }
    if (rc == QV_ERR_FATAL) {
        op->recoverable = 0;
    }
    if (lb_mode) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) failed sending request body of size %d (lb mode) (%srecoverable), socket %d "
               "(errno=%d)",
               ae->owner->name, size, op->recoverable ? "" : "un", socket, ae->last_error);
    } else {
        qv_log(l, QV_LOG_ERROR,
               "(%s) failed sending request body of size %d (%srecoverable), socket %d (errno=%d)",
               ae->owner->name, size, op->recoverable ? "" : "un", socket, ae->last_error);
    }
    return QV_ERR_FATAL;
}

// Tallies of the pooled connections found unusable on the way to a live one.
struct conn_checks_t {
    int conn = 0;
    int cping = 0;
    int send = 0;
    int total() const { return conn + cping + send; }
};

// Whether the endpoint's pooled connection may carry a request; an unusable one is closed.
bool usable_idle_connection(orx_endpoint_t *ae, conn_checks_t &checks, qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    int socket = ae->socket;
    if (orx_has_buffered_input(ae)) {
        // An idle connection holds bytes nobody asked for: it is out of step.
        qv_log(l, QV_LOG_INFO, "(%s) unexpected bytes buffered on idle socket %d, closing it",
               aw->name, socket);
        orx_abort_endpoint(ae, 1, l);
        checks.conn++;
        return false;
    }
    if (!qv_is_socket_connected(ae->socket, l)) {
        ae->last_error = errno;
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG,
                   "(%s) failed sending request, socket %d is not connected any more "
                   "(errno=%d)",
                   aw->name, socket, ae->last_error);
        }
        // The check has closed the socket already.
        orx_abort_endpoint(ae, 0, l);
        checks.conn++;
        return false;
    }
    if (qv_shm_load(aw->settings.prepost_timeout) > 0 &&
        !orx_handle_cping_cpong(ae, qv_shm_load(aw->settings.prepost_timeout), l)) {
        qv_log(l, QV_LOG_INFO,
               "(%s) failed sending request, socket %d prepost cping/cpong failure "
               "(errno=%d)",
               aw->name, socket, ae->last_error);
        checks.cping++;
        return false;
    }
    return true;
}

// Sends the request on the first live pooled connection. Returns QV_TRUE once sent,
// QV_ERR_FATAL when the send failed, QV_FALSE when no pooled connection is left.
int send_on_pooled_connection(orx_endpoint_t *ae, orx_operation_t *op, conn_checks_t &checks,
                              qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    while (ae->socket > 0) {
        if (usable_idle_connection(ae, checks, l)) {
            int rc = orx_connection_tcp_send_message(ae, op->request, l);
            if (rc == QV_TRUE) {
                ae->last_message = orx_msg_t::request;
                op->reached = 1;
                return QV_TRUE;
            }
            checks.send++;
            if (rc == QV_ERR_FATAL) {
                op->recoverable = 0;
            }
            qv_log(l, QV_LOG_INFO, "(%s) failed sending request (%srecoverable) (errno=%d)",
                   aw->name, op->recoverable ? "" : "un", ae->last_error);
            return QV_ERR_FATAL;
        }
        // A probe that went unanswered means a hung back-end or a path that drops packets:
        // the other idle connections would each wait out the same time-out, so a new
        // connection is tried instead.
        if (ae->socket <= 0 && ae->last_error == ETIMEDOUT) {
            break;
        }
        if (!orx_next_connection(ae, l)) {
            break;
        }
    }
    return QV_FALSE;
}

// Opens a new connection and sends the request on it.
int send_on_fresh_connection(orx_endpoint_t *ae, orx_operation_t *op, const conn_checks_t &checks,
                             qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    if (checks.total() > 0) {
        qv_log(l, QV_LOG_INFO,
               "(%s) all endpoints are disconnected, detected by connect check (%d), cping "
               "(%d), send (%d)",
               aw->name, checks.conn, checks.cping, checks.send);
    } else if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "(%s) all endpoints are disconnected.", aw->name);
    }

    if (!orx_connect_to_endpoint(ae, l)) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) connecting to backend failed. Skelda is probably not started or is "
               "listening on the wrong port (errno=%d)",
               aw->name, ae->last_error);
        return QV_ERR_FATAL;
    }
    int socket = ae->socket;
    if (qv_shm_load(aw->settings.connect_timeout) <= 0 &&
        qv_shm_load(aw->settings.prepost_timeout) > 0 &&
        !orx_handle_cping_cpong(ae, qv_shm_load(aw->settings.prepost_timeout), l)) {
        qv_log(l, QV_LOG_INFO,
               "(%s) failed sending request, socket %d prepost cping/cpong failure "
               "(errno=%d)",
               aw->name, socket, ae->last_error);
        return QV_ERR_FATAL;
    }
    int rc = orx_connection_tcp_send_message(ae, op->request, l);
    if (rc != QV_TRUE) {
        if (rc == QV_ERR_FATAL) {
            op->recoverable = 0;
        }
        qv_log(l, QV_LOG_ERROR,
               "(%s) failed sending request on a fresh connection (%srecoverable), socket %d "
               "(errno=%d)",
               aw->name, op->recoverable ? "" : "un", socket, ae->last_error);
        return QV_ERR_FATAL;
    }
    ae->last_message = orx_msg_t::request;
    op->reached = 1;
    return QV_TRUE;
}

// The payload bytes of a built packet.
int payload_of(const qv_msg_buf_t *msg) {
    return msg->length > QV_MSG_HEADER_LEN ? msg->length - QV_MSG_HEADER_LEN : 0;
}

// The request-body bytes of a built body packet (behind its length int).
int body_bytes_of(const qv_msg_buf_t *msg) {
    return payload_of(msg) > 2 ? payload_of(msg) - 2 : 0;
}

// Reads the first body piece from the client and sends it; a balancer's recovery buffer
// keeps a copy for the next member.
int send_first_body_piece(orx_endpoint_t *ae, qv_ws_service_t *s, orx_operation_t *op,
                          qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    unsigned int len =
        static_cast<unsigned int>(std::min<uint64_t>(ae->body_remaining, ORX_MAX_BODY_PIECE));
    int rdlen = orx_read_into_msg_buff(ae, s, op->post, static_cast<int>(len), l);
    if (rdlen <= 0) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "(%s) browser stop sending data, no need to recover", aw->name);
        }
        op->recoverable = 0;
        qv_b_reset(op->post);
        qv_b_append_int(op->post, 0);
        orx_connection_tcp_send_message(ae, op->post, l);
        return QV_ERR_CLIENT_READ;
    }
    if (s->recovery_status == QV_RECOVERY_ARMED && s->recovery_buf) {
        if (qv_b_copy(op->post, s->recovery_buf) >= 0) {
            s->recovery_status = QV_RECOVERY_FILLED;
        }
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "(%s) sending %d bytes of request body", aw->name, rdlen);
    }
    s->body_bytes_read = static_cast<uint64_t>(rdlen);
    return send_body_packet(ae, op->post, op, false, l) == QV_TRUE ? QV_TRUE : QV_ERR_FATAL;
}

// The first body packet behind the request: the one kept from an earlier attempt of this
// worker or of the balancer, else the first piece read from the client.
int send_request_body(orx_endpoint_t *ae, qv_ws_service_t *s, orx_operation_t *op, qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "(%s) request body to send %llu - request body to resend %d",
               aw->name, static_cast<unsigned long long>(ae->body_remaining), payload_of(op->post));
    }

    if (payload_of(op->post) > 0) {
        if (send_body_packet(ae, op->post, op, false, l) != QV_TRUE) {
            return QV_ERR_FATAL;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Resent the request body (%d)", op->post->length);
        }
    } else if (s->recovery_status == QV_RECOVERY_FILLED) {
        if (s->recovery_buf && payload_of(s->recovery_buf) > 0) {
            if (send_body_packet(ae, s->recovery_buf, op, true, l) != QV_TRUE) {
                return QV_ERR_FATAL;
            }
            // The client sent these bytes to an earlier member: they are not asked again.
            uint64_t resent = static_cast<uint64_t>(body_bytes_of(s->recovery_buf));
            if (!s->body_chunked) {
                ae->body_remaining -= std::min(resent, ae->body_remaining);
            }
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "Resent the request body (lb mode) (%d)",
                       s->recovery_buf->length);
            }
        }
    } else if (ae->body_remaining) {
        return send_first_body_piece(ae, s, op, l);
    }
    return QV_TRUE;
}

}  // namespace

bool orx_is_idempotent(const char *method) {
    static const char *const kIdempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    if (!method) {
        return false;
    }
    for (const char *m : kIdempotent) {
        if (strcmp(method, m) == 0) {
            return true;
        }
    }
    return false;
}

int orx_send_request(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, orx_endpoint_t *ae,
                     orx_operation_t *op) {
    (void)e;
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = ae->owner;
    ae->last_error = 0;
    op->recoverable = 1;
    op->reached = 0;

    if (ae->last_message != orx_msg_t::end && ae->last_message != orx_msg_t::pong) {
        qv_log(l, QV_LOG_INFO, "(%s) did not receive END_RESPONSE, closing socket %d", aw->name,
               ae->socket);
        orx_abort_endpoint(ae, 1, l);
    }

    conn_checks_t checks;
    int rc = send_on_pooled_connection(ae, op, checks, l);
    if (rc == QV_FALSE) {
        rc = send_on_fresh_connection(ae, op, checks, l);
    } else if (rc == QV_TRUE && QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "(%s) Statistics about invalid connections: connect check (%d), cping (%d), send "
               "(%d)",
               aw->name, checks.conn, checks.cping, checks.send);
    }
    if (rc == QV_TRUE) {
        rc = send_request_body(ae, s, op, l);
    }
    return rc;
}

namespace {

// The reply packet's deadline: the request's reply time-out, else the worker's, else the
// socket time-out; 0 ms for none.
int reply_wait_ms(const orx_worker_t *aw, const qv_ws_service_t *s) {
    int timeout = s->extension.reply_timeout;
    if (timeout < 0) {
        timeout = qv_shm_load(aw->settings.reply_timeout);
    }
    return timeout;
}

// Receives the next reply packet within its deadline.
int receive_reply_packet(qv_ws_service_t *s, orx_endpoint_t *ae, orx_operation_t *op, bool headers,
                         qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    const int timeout = reply_wait_ms(aw, s);
    const qv_deadline_t deadline =
        timeout > 0 ? qv_deadline_in(timeout) : qv_deadline_in(aw->socket_timeout * 1000);
    // Only a wait that ran out is a time-out: a back-end that closed or reset the
    // connection is a failed read, which the read reports as such. The read itself waits
    // (no poll before it).
    int unanswered = 0;
    int rc = timeout > 0 ? orx_await_message_by(ae, op->reply, deadline, &unanswered, l)
                         : orx_get_message_by(ae, op->reply, deadline, l);
    if (unanswered) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) Timeout with waiting reply from skelda. Skelda is down, stopped or "
               "network problems (errno=%d)",
               aw->name, ae->last_error);
        return QV_ERR_REPLY_TIMEOUT;
    }
    if (rc == QV_TRUE || rc == QV_ERR_REPLY_TIMEOUT) {
        return rc;
    }
    if (rc == QV_ERR_PROTOCOL) {
        qv_log(l, QV_LOG_ERROR, "(%s) malformed reply packet from skelda, %s", aw->name,
               headers ? "part of the response has already been sent to the client"
                       : "no response has been sent to the client (yet)");
    } else if (headers) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) Skelda is down or network problems. Part of the response has "
               "already been sent to the client",
               aw->name);
    } else {
        qv_log(l, QV_LOG_ERROR,
               "(%s) Skelda is down or refused connection. No response has been sent "
               "to the client (yet)",
               aw->name);
    }
    return rc;
}

// The request path's result code for a packet that ends the reply with a failure of the
// client or of the reply's status.
int result_of(orx_cb_t cb) {
    switch (cb) {
        case orx_cb_t::status_fatal:
            return QV_ERR_STATUS_FATAL;
        case orx_cb_t::status_soft:
            return QV_ERR_STATUS;
        case orx_cb_t::client_write:
            return QV_ERR_CLIENT_WRITE;
        case orx_cb_t::client_read:
            return QV_ERR_CLIENT_READ;
        default:
            return QV_ERR_FATAL;
    }
}

// A back-end sends nothing after the end of a reply; a connection with bytes left over is
// out of step and must not serve another request.
void close_if_out_of_step(orx_endpoint_t *ae, qv_logger_t *l) {
    if (orx_has_buffered_input(ae)) {
        qv_log(l, QV_LOG_WARNING,
               "(%s) bytes left after the end of the reply on socket %d, closing it",
               ae->owner->name, ae->socket);
        orx_abort_endpoint(ae, 1, l);
    }
}

// What the reply loop does with one packet's callback result: keep reading (1) or end with
// the result in *rc.
bool reply_continues(orx_cb_t cb, orx_endpoint_t *ae, qv_ws_service_t *s, orx_operation_t *op,
                     bool *headers, int *rc, qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    switch (cb) {
        case orx_cb_t::end:
            close_if_out_of_step(ae, l);
            *rc = QV_TRUE;
            return false;
        case orx_cb_t::headers:
            if (*headers) {
                qv_log(l, QV_LOG_ERROR, "(%s) Skelda already send headers", aw->name);
                op->recoverable = 0;
                *rc = QV_FALSE;
                return false;
            }
            *headers = true;
            return true;
        case orx_cb_t::send_body: {
            // The client's body has been consumed: it cannot be sent again.
            op->recoverable = 0;
            int sent = orx_connection_tcp_send_message(ae, op->post, l);
            if (sent == QV_TRUE) {
                return true;
            }
            qv_log(l, QV_LOG_ERROR, "(%s) Skelda is down or network problems", aw->name);
            *rc = sent == QV_ERR_REPLY_TIMEOUT ? QV_ERR_REPLY_TIMEOUT : QV_FALSE;
            return false;
        }
        case orx_cb_t::status_fatal:
        case orx_cb_t::status_soft:
            qv_log(l, QV_LOG_INFO, "(%s) request failed%s, because of response status %d, ",
                   aw->name, cb == orx_cb_t::status_soft ? " (soft)" : "", s->reply_status);
            *rc = result_of(cb);
            return false;
        case orx_cb_t::client_write:
        case orx_cb_t::client_read:
            *rc = result_of(cb);
            return false;
        case orx_cb_t::chunk_too_long:
        case orx_cb_t::error:
            // The callback has said what was wrong with the packet. A back-end that speaks
            // out of turn is broken, not busy: the balancer counts it as the member's error.
            *rc = QV_ERR_FATAL;
            return false;
        case orx_cb_t::body_written:
        case orx_cb_t::request_flush:
            return true;
    }
    return true;
}

}  // namespace

int orx_get_reply(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, orx_endpoint_t *ae,
                  orx_operation_t *op) {
    (void)e;
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = ae->owner;
    bool headers = false;
    ae->last_error = 0;
    for (;;) {
        int rc = receive_reply_packet(s, ae, op, headers, l);
        if (rc != QV_TRUE) {
            apply_recovery_rule(aw, s, op, headers);
            return rc;
        }
        orx_cb_t cb = orx_process_callback(op->reply, op->post, ae, s, l);
        ae->last_message = orx_message_after(cb);
        if (!reply_continues(cb, ae, s, op, &headers, &rc, l)) {
            return rc;
        }
    }
}

void orx_update_stats(qv_endpoint_t *e, orx_worker_t *aw, int rc, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_shm_orx_worker_t *sh = aw->shared;
    qv_shm_add(sh->read, e->bytes_read);
    qv_shm_add(sh->transferred, e->bytes_written);
    drop_busy(sh);
    if (rc == QV_TRUE || rc == QV_ERR_CLIENT) {
        qv_shm_store(sh->state, ORX_STATE_OK);
    } else {
        qv_shm_store(sh->state, ORX_STATE_ERROR);
        qv_shm_add(sh->errors, 1);
        qv_shm_store(sh->error_time, qv_now());
    }
}

namespace {

// What one attempt's result means for the client and for the retries.
struct attempt_outcome_t {
    int rc;           // the send or reply step's result
    int status;       // HTTP status for the client
    const char *why;  // the log line's reason
    int result;       // the worker's result
    bool client;      // the client failed, not the back-end
};

constexpr attempt_outcome_t kReplyOutcomes[] = {
    {QV_TRUE, 200, "", QV_TRUE, false},
    {QV_ERR_CLIENT_READ, 400, "because of client read error", QV_ERR_CLIENT, true},
    {QV_ERR_CLIENT_WRITE, 200, "because of client write error", QV_ERR_CLIENT, true},
    {QV_ERR_FATAL, 502, "because of server error", QV_ERR_FATAL, false},
    {QV_ERR_REPLY_TIMEOUT, 504, "because of reply timeout", QV_ERR_REPLY_TIMEOUT, false},
    {QV_ERR_STATUS, 503, "because of response status", QV_ERR_STATUS, false},
    {QV_ERR_STATUS_FATAL, 503, "because of response status", QV_ERR_STATUS_FATAL, false},
    {QV_ERR_PROTOCOL, 502, "because of protocol error", QV_ERR_PROTOCOL, false},
};
constexpr attempt_outcome_t kOtherReply = {QV_FALSE, 502, "", QV_FALSE, false};

constexpr attempt_outcome_t kClientReadOnSend = {
    QV_ERR_CLIENT_READ, 400, "because of client read error", QV_ERR_CLIENT, true};
constexpr attempt_outcome_t kSendFailed = {
    QV_ERR_FATAL, 503, "because of error during request sending", QV_ERR_FATAL, false};
constexpr attempt_outcome_t kSendProtocolError = {
    QV_ERR_FATAL, 500, "because of protocol error during request sending", QV_ERR_FATAL, false};
constexpr attempt_outcome_t kSendTimedOut = {QV_ERR_REPLY_TIMEOUT, 504,
                                             "because of a time-out sending to skelda",
                                             QV_ERR_REPLY_TIMEOUT, false};
constexpr attempt_outcome_t kUnexpected = {QV_FALSE, 500, "because of an unknown reason",
                                           QV_ERR_FATAL, false};

const attempt_outcome_t &reply_outcome(int rc) {
    for (const attempt_outcome_t &o : kReplyOutcomes) {
        if (o.rc == rc) {
            return o;
        }
    }
    return kOtherReply;
}

// The client failed: nothing of this is the back-end's fault and nothing may be resent.
void note_client_failure(qv_endpoint_t *e, orx_endpoint_t *ae, orx_operation_t *op) {
    orx_worker_t *aw = ae->owner;
    qv_shm_add(aw->shared->client_errors, 1);
    op->recoverable = 0;
    e->retryable = 0;
    if (qv_shm_load(aw->settings.recovery_options) & ORX_RECOVER_CLOSE_ON_CLIENT_ERROR) {
        ae->reusable = 0;
    }
}

// One attempt: send the request and, once it went out, relay the reply.
const attempt_outcome_t &attempt(qv_endpoint_t *e, qv_ws_service_t *s, orx_endpoint_t *ae,
                                 orx_operation_t *op, qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    // Nothing of a suppressed reply reached the client; the next reply stands alone.
    s->reply_suppressed = 0;
    int rc = orx_send_request(e, s, l, ae, op);
    e->retryable = op->recoverable;
    if (rc == QV_ERR_CLIENT_READ) {
        return kClientReadOnSend;
    }
    if (rc == QV_ERR_REPLY_TIMEOUT) {
        qv_shm_add(aw->shared->reply_timeouts, 1);
        return kSendTimedOut;
    }
    if (rc == QV_ERR_FATAL) {
        return op->recoverable ? kSendFailed : kSendProtocolError;
    }
    if (rc != QV_TRUE || !op->recoverable) {
        qv_log(l, QV_LOG_ERROR, "(%s) unexpected condition err=%d recoverable=%d", aw->name, rc,
               op->recoverable);
        op->recoverable = 0;
        e->retryable = 0;
        return kUnexpected;
    }
    rc = orx_get_reply(e, s, l, ae, op);
    // Once the client holds part of a reply, whatever failed, sending the request again
    // would append a second reply to it.
    if (rc != QV_TRUE && s->headers_sent) {
        op->recoverable = 0;
    }
    e->retryable = op->recoverable;
    if (rc == QV_ERR_REPLY_TIMEOUT) {
        qv_shm_add(aw->shared->reply_timeouts, 1);
    }
    return reply_outcome(rc);
}

// A back-end failure once the request reached it: a request that is not idempotent is not
// sent again unless the worker allows it, and a reply that has begun ends the client's
// connection (the status is then what the access log shows: 502).
void settle_backend_failure(qv_endpoint_t *e, const qv_ws_service_t *s, orx_endpoint_t *ae,
                            orx_operation_t *op, const attempt_outcome_t &o, int *answer_status,
                            qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    if (s->headers_sent) {
        *answer_status = 502;
        return;
    }
    if (!op->reached || !op->recoverable || orx_is_idempotent(s->method) ||
        (qv_shm_load(aw->settings.recovery_options) & ORX_RECOVER_RESEND_NON_IDEMPOTENT)) {
        return;
    }
    op->recoverable = 0;
    e->retryable = 0;
    // A status the back-end chose itself stays; a failure in between is a bad gateway.
    if (o.rc != QV_ERR_REPLY_TIMEOUT && o.rc != QV_ERR_STATUS && o.rc != QV_ERR_STATUS_FATAL) {
        *answer_status = 502;
    }
    qv_log(l, QV_LOG_ERROR,
           "(%s) %s request reached skelda and failed; it is not idempotent and is not sent "
           "again (recovery_options bit %d allows it)",
           aw->name, s->method ? s->method : "(no method)", ORX_RECOVER_RESEND_NON_IDEMPOTENT);
}

void log_failed_attempt(const orx_worker_t *aw, const orx_operation_t *op,
                        const attempt_outcome_t &o, int attempt_no, qv_logger_t *l) {
    if (op->recoverable || o.client) {
        qv_log(l, QV_LOG_INFO,
               "(%s) sending request to skelda failed (%srecoverable), %s (attempt=%d)", aw->name,
               op->recoverable ? "" : "un", o.why, attempt_no);
    } else {
        qv_log(l, QV_LOG_ERROR,
               "(%s) sending request to skelda failed (unrecoverable), %s (attempt=%d)", aw->name,
               o.why, attempt_no);
    }
}

// Brings the request's buffers and counters to the start of a request. Returns false
// with the status and result set when the request cannot be sent at all.
bool prepare(qv_endpoint_t *e, qv_ws_service_t *s, orx_endpoint_t *ae, orx_operation_t **pop,
             int *answer_status, int *result, qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    qv_shm_orx_worker_t *sh = aw->shared;
    qv_orx_pull_if_changed(aw, 0, l);
    qv_orx_apply_address(aw, l);
    qv_shm_add(sh->used, 1);
    qv_shm_count_recent_request(sh, qv_now());
    *answer_status = 500;
    // The counters describe this request only.
    e->bytes_read = 0;
    e->bytes_written = 0;

    orx_operation_t *op = get_operation(ae, qv_shm_load(aw->settings.max_packet_size));
    if (!op) {
        qv_log(l, QV_LOG_ERROR, "Failed allocating ORX message buffer");
        *result = QV_ERR_SERVER;
        return false;
    }
    qv_b_reset(op->request);
    qv_b_reset(op->post);

    *answer_status = 200;
    op->recoverable = 1;
    ae->body_remaining = s->content_length;
    ae->reusable = 0;
    s->secret = aw->secret;

    if (!orx_marshal_into_msgb(op->request, s, l)) {
        *answer_status = 413;
        qv_log(l, QV_LOG_INFO, "Creating ORX message failed, without recovery");
        qv_shm_add(sh->client_errors, 1);
        // Too large for any back-end: another worker would fail the same way.
        e->retryable = 0;
        *result = QV_ERR_CLIENT;
        return false;
    }
    *pop = op;
    return true;
}

}  // namespace

int orx_service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status) {
    QV_TRACE_SCOPE(l);
    if (!qv_service_args_ok(e, s, answer_status, l, QV_LOG_ERROR)) {
        return QV_FALSE;
    }
    auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
    orx_worker_t *aw = ae->owner;
    qv_shm_orx_worker_t *sh = aw->shared;
    orx_operation_t *op = nullptr;
    int rc = QV_FALSE;
    if (!prepare(e, s, ae, &op, answer_status, &rc, l)) {
        return rc;
    }

    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "processing %s with %d retries", aw->name,
               qv_shm_load(aw->settings.retries));
    }
    int busy = qv_shm_add(sh->busy, 1);
    qv_shm_replace(sh->state, ORX_STATE_ERROR, ORX_STATE_PROBE);
    qv_shm_raise(sh->max_busy, busy);

    const int retry_interval = qv_shm_load(aw->settings.retry_interval);
    int i;
    for (i = 0; i < qv_shm_load(aw->settings.retries); i++) {
        qv_b_reset(op->reply);
        if (i > 0 && retry_interval >= 0) {
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "retry %d, sleeping for %d ms before retrying", i,
                       retry_interval);
            }
            qv_sleep(retry_interval);
            qv_orx_pull_if_changed(aw, 0, l);
        }
        const attempt_outcome_t &o = attempt(e, s, ae, op, l);
        *answer_status = o.status;
        rc = o.result;
        if (rc == QV_TRUE) {
            orx_update_stats(e, aw, QV_TRUE, l);
            return QV_TRUE;
        }
        if (o.client) {
            note_client_failure(e, ae, op);
        } else {
            settle_backend_failure(e, s, ae, op, o, answer_status, l);
        }
        log_failed_attempt(aw, op, o, i + 1, l);
        if (!op->recoverable) {
            break;
        }
        orx_next_connection(ae, l);
    }
    if (i >= qv_shm_load(aw->settings.retries)) {
        qv_log(l, QV_LOG_ERROR, "(%s) connecting to skelda failed.", aw->name);
    }
    orx_update_stats(e, aw, rc, l);
    return rc;
}
