// The orx request/reply cycle.

#include "orx/qv_orx_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "net/qv_connect.h"
#include "net/qv_msg_buff.h"
#include "orx/qv_orx_common.h"
#include "orx/qv_orx_conn.h"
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
    if (ae->op && ae->op_capacity == size)
        return ae->op;
    qv_reset_pool(&ae->op_pool);
    ae->op = nullptr;
    ae->op_capacity = 0;
    auto *op = static_cast<orx_operation_t *>(qv_pool_alloc(&ae->op_pool, sizeof(orx_operation_t)));
    if (!op)
        return nullptr;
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
    const int opts = aw->recovery_options;
    if (headers) {
        if (opts & ORX_RECOVER_NO_RETRY_AFTER_HEADERS)
            op->recoverable = 0;
        return;
    }
    if (!(opts & ORX_RECOVER_NO_RETRY_BEFORE_HEADERS))
        return;
    bool exempt = false;
    if (opts & ORX_RECOVER_ALWAYS_HEAD)
        exempt = is_method(s, "HEAD");
    else if (opts & ORX_RECOVER_ALWAYS_GET)
        exempt = is_method(s, "GET");
    if (!exempt)
        op->recoverable = 0;
}

int send_body_packet(orx_endpoint_t *ae, qv_msg_buf_t *msg, orx_operation_t *op, bool lb_mode,
                     qv_logger_t *l) {
    int size = msg->length;
    int socket = ae->socket;
    int rc = orx_connection_tcp_send_message(ae, msg, l);
    if (rc == QV_TRUE)
        return QV_TRUE;
    if (rc == QV_ERR_FATAL)
        op->recoverable = 0;
    if (lb_mode)
        qv_log(l, QV_LOG_ERROR,
               "(%s) failed sending request body of size %d (lb mode) (%srecoverable), socket %d "
               "(errno=%d)",
               ae->owner->name, size, op->recoverable ? "" : "un", socket, ae->last_error);
    else
        qv_log(l, QV_LOG_ERROR,
               "(%s) failed sending request body of size %d (%srecoverable), socket %d (errno=%d)",
               ae->owner->name, size, op->recoverable ? "" : "un", socket, ae->last_error);
    return QV_ERR_FATAL;
}

}  // namespace

int orx_send_request(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, orx_endpoint_t *ae,
                     orx_operation_t *op) {
    (void)e;
    QV_TRACE_ENTER(l);
    orx_worker_t *aw = ae->owner;
    int err_conn = 0, err_cping = 0, err_send = 0;

    ae->last_error = 0;
    op->recoverable = 1;

    if (ae->last_message != ORX_MSG_END && ae->last_message != ORX_MSG_PONG) {
        qv_log(l, QV_LOG_INFO, "(%s) did not receive END_RESPONSE, closing socket %d", aw->name,
               ae->socket);
        orx_abort_endpoint(ae, 1, l);
    }

    while (ae->socket > 0) {
        bool failed = false;
        int socket = ae->socket;
        if (orx_has_buffered_input(ae)) {
            // An idle connection holds bytes nobody asked for: it is out of step.
            qv_log(l, QV_LOG_INFO, "(%s) unexpected bytes buffered on idle socket %d, closing it",
                   aw->name, socket);
            orx_abort_endpoint(ae, 1, l);
            err_conn++;
            failed = true;
        } else if (!qv_is_socket_connected(ae->socket, l)) {
            ae->last_error = errno;
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG,
                       "(%s) failed sending request, socket %d is not connected any more "
                       "(errno=%d)",
                       aw->name, socket, ae->last_error);
            // The check has closed the socket already.
            orx_abort_endpoint(ae, 0, l);
            err_conn++;
            failed = true;
        } else if (aw->prepost_timeout > 0 && !orx_handle_cping_cpong(ae, aw->prepost_timeout, l)) {
            qv_log(l, QV_LOG_INFO,
                   "(%s) failed sending request, socket %d prepost cping/cpong failure "
                   "(errno=%d)",
                   aw->name, socket, ae->last_error);
            err_cping++;
            failed = true;
        }
        if (!failed) {
            int rc = orx_connection_tcp_send_message(ae, op->request, l);
            if (rc == QV_TRUE) {
                ae->last_message = ORX_MSG_REQUEST;
                break;
            }
            err_send++;
            if (rc == QV_ERR_FATAL)
                op->recoverable = 0;
            qv_log(l, QV_LOG_INFO, "(%s) failed sending request (%srecoverable) (errno=%d)",
                   aw->name, op->recoverable ? "" : "un", ae->last_error);
            QV_TRACE_EXIT(l);
            return QV_ERR_FATAL;
        }
        if (!orx_next_connection(ae, l))
            break;
    }

    if (ae->socket <= 0) {
        if (err_conn + err_cping + err_send > 0)
            qv_log(l, QV_LOG_INFO,
                   "(%s) all endpoints are disconnected, detected by connect check (%d), cping "
                   "(%d), send (%d)",
                   aw->name, err_conn, err_cping, err_send);
        else if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "(%s) all endpoints are disconnected.", aw->name);

        if (!orx_connect_to_endpoint(ae, l)) {
            qv_log(l, QV_LOG_ERROR,
                   "(%s) connecting to backend failed. Skelda is probably not started or is "
                   "listening on the wrong port (errno=%d)",
                   aw->name, ae->last_error);
            QV_TRACE_EXIT(l);
            return QV_ERR_FATAL;
        }
        if (aw->connect_timeout <= 0 && aw->prepost_timeout > 0) {
            int socket = ae->socket;
            if (!orx_handle_cping_cpong(ae, aw->prepost_timeout, l)) {
                qv_log(l, QV_LOG_INFO,
                       "(%s) failed sending request, socket %d prepost cping/cpong failure "
                       "(errno=%d)",
                       aw->name, socket, ae->last_error);
                QV_TRACE_EXIT(l);
                return QV_ERR_FATAL;
            }
        }
        int socket = ae->socket;
        int rc = orx_connection_tcp_send_message(ae, op->request, l);
        if (rc != QV_TRUE) {
            if (rc == QV_ERR_FATAL)
                op->recoverable = 0;
            qv_log(l, QV_LOG_ERROR,
                   "(%s) failed sending request on a fresh connection (%srecoverable), socket %d "
                   "(errno=%d)",
                   aw->name, op->recoverable ? "" : "un", socket, ae->last_error);
            QV_TRACE_EXIT(l);
            return QV_ERR_FATAL;
        }
        ae->last_message = ORX_MSG_REQUEST;
    } else if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "(%s) Statistics about invalid connections: connect check (%d), cping (%d), send "
               "(%d)",
               aw->name, err_conn, err_cping, err_send);
    }

    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "(%s) request body to send %llu - request body to resend %d",
               aw->name, static_cast<unsigned long long>(ae->body_remaining),
               op->post->length > 4 ? op->post->length - 4 : 0);

    if (op->post->length > 4) {
        if (send_body_packet(ae, op->post, op, false, l) != QV_TRUE) {
            QV_TRACE_EXIT(l);
            return QV_ERR_FATAL;
        }
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "Resent the request body (%d)", op->post->length);
    } else if (s->recovery_status == 2) {
        if (s->recovery_buf && s->recovery_buf->length > 4) {
            if (send_body_packet(ae, s->recovery_buf, op, true, l) != QV_TRUE) {
                QV_TRACE_EXIT(l);
                return QV_ERR_FATAL;
            }
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "Resent the request body (lb mode) (%d)",
                       s->recovery_buf->length);
        }
    } else if (ae->body_remaining) {
        unsigned int len =
            static_cast<unsigned int>(std::min<uint64_t>(ae->body_remaining, ORX_MAX_BODY_PIECE));
        int rdlen = orx_read_into_msg_buff(ae, s, op->post, len, l);
        if (rdlen <= 0) {
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "(%s) browser stop sending data, no need to recover",
                       aw->name);
            op->recoverable = 0;
            qv_b_reset(op->post);
            qv_b_append_int(op->post, 0);
            orx_connection_tcp_send_message(ae, op->post, l);
            QV_TRACE_EXIT(l);
            return QV_ERR_CLIENT_READ;
        }
        if (s->recovery_status == 1 && s->recovery_buf) {
            if (qv_b_copy(op->post, s->recovery_buf) >= 0)
                s->recovery_status = 2;
        }
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "(%s) sending %d bytes of request body", aw->name, rdlen);
        s->body_bytes_read = static_cast<uint64_t>(rdlen);
        if (send_body_packet(ae, op->post, op, false, l) != QV_TRUE) {
            QV_TRACE_EXIT(l);
            return QV_ERR_FATAL;
        }
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int orx_get_reply(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, orx_endpoint_t *ae,
                  orx_operation_t *op) {
    (void)e;
    QV_TRACE_ENTER(l);
    orx_worker_t *aw = ae->owner;
    bool headers = false;
    ae->last_error = 0;

    for (;;) {
        int timeout = s->extension.reply_timeout;
        if (timeout < 0)
            timeout = aw->reply_timeout;
        if (timeout > 0 && !orx_wait_for_input(ae, timeout, l)) {
            ae->last_error = errno;
            qv_log(l, QV_LOG_ERROR,
                   "(%s) Timeout with waiting reply from skelda. Skelda is down, stopped or "
                   "network problems (errno=%d)",
                   aw->name, ae->last_error);
            orx_abort_endpoint(ae, 1, l);
            apply_recovery_rule(aw, s, op, headers);
            QV_TRACE_EXIT(l);
            return QV_ERR_REPLY_TIMEOUT;
        }
        int rc = orx_connection_tcp_get_message(ae, op->reply, l);
        if (rc != QV_TRUE) {
            if (headers)
                qv_log(l, QV_LOG_ERROR,
                       "(%s) Skelda is down or network problems. Part of the response has "
                       "already been sent to the client",
                       aw->name);
            else
                qv_log(l, QV_LOG_ERROR,
                       "(%s) Skelda is down or refused connection. No response has been sent "
                       "to the client (yet)",
                       aw->name);
            apply_recovery_rule(aw, s, op, headers);
            QV_TRACE_EXIT(l);
            return rc;
        }

        rc = orx_process_callback(op->reply, op->post, ae, s, l);
        ae->last_message = rc;
        switch (rc) {
            case ORX_MSG_END:
                // A back-end sends nothing after the end of a reply; a connection with
                // bytes left over is out of step and must not serve another request.
                if (orx_has_buffered_input(ae)) {
                    qv_log(l, QV_LOG_WARNING,
                           "(%s) bytes left after the end of the reply on socket %d, closing it",
                           aw->name, ae->socket);
                    orx_abort_endpoint(ae, 1, l);
                }
                QV_TRACE_EXIT(l);
                return QV_TRUE;
            case ORX_MSG_HEADERS:
                if (headers) {
                    qv_log(l, QV_LOG_ERROR, "(%s) Skelda already send headers", aw->name);
                    op->recoverable = 0;
                    QV_TRACE_EXIT(l);
                    return QV_FALSE;
                }
                headers = true;
                break;
            case ORX_CB_SEND_BODY:
                // The client's body has been consumed: it cannot be sent again.
                op->recoverable = 0;
                if (orx_connection_tcp_send_message(ae, op->post, l) != QV_TRUE) {
                    qv_log(l, QV_LOG_ERROR, "(%s) Skelda is down or network problems", aw->name);
                    QV_TRACE_EXIT(l);
                    return QV_FALSE;
                }
                break;
            case QV_ERR_STATUS_FATAL:
            case QV_ERR_STATUS:
                qv_log(l, QV_LOG_INFO, "(%s) request failed%s, because of response status %d, ",
                       aw->name, rc == QV_ERR_STATUS ? " (soft)" : "", s->reply_status);
                QV_TRACE_EXIT(l);
                return rc;
            case QV_ERR_CLIENT_WRITE:
            case QV_ERR_CLIENT_READ:
                QV_TRACE_EXIT(l);
                return rc;
            case ORX_CB_CHUNK_TOO_LONG:
            case ORX_CB_ERROR:
                QV_TRACE_EXIT(l);
                return QV_ERR_FATAL;
            default:
                if (rc < 0) {
                    op->recoverable = 0;
                    qv_log(l, QV_LOG_ERROR, "(%s) Callback returns with unknown value %d", aw->name,
                           rc);
                    QV_TRACE_EXIT(l);
                    return QV_FALSE;
                }
                break;
        }
    }
}

void orx_update_stats(qv_endpoint_t *e, orx_worker_t *aw, int rc, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_shm_orx_worker_t *sh = aw->shared;
    qv_shm_add(sh->read, e->bytes_read);
    qv_shm_add(sh->transferred, e->bytes_written);
    drop_busy(sh);
    if (rc == QV_TRUE || rc == QV_ERR_CLIENT) {
        qv_shm_store(sh->state, ORX_STATE_OK);
    } else {
        qv_shm_store(sh->state, ORX_STATE_ERROR);
        qv_shm_add(sh->errors, 1);
        qv_shm_store(sh->error_time, time(nullptr));
    }
    QV_TRACE_EXIT(l);
}

int orx_service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *is_error) {
    QV_TRACE_ENTER(l);
    if (!e || !e->private_data || !s || !is_error) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        if (is_error)
            *is_error = 500;
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    auto *ae = static_cast<orx_endpoint_t *>(e->private_data);
    orx_worker_t *aw = ae->owner;
    qv_shm_orx_worker_t *sh = aw->shared;

    if (qv_shm_load(aw->config_seq) != qv_shm_load(sh->h.sequence))
        qv_orx_pull(aw, 0, l);
    qv_shm_add(sh->used, 1);
    *is_error = 500;
    // The counters describe this request only.
    e->bytes_read = 0;
    e->bytes_written = 0;

    orx_operation_t *op = get_operation(ae, aw->max_packet_size);
    if (!op) {
        qv_log(l, QV_LOG_ERROR, "Failed allocating ORX message buffer");
        QV_TRACE_EXIT(l);
        return QV_ERR_SERVER;
    }
    qv_b_reset(op->request);
    qv_b_reset(op->post);

    *is_error = 200;
    op->recoverable = 1;
    ae->body_remaining = s->content_length;
    ae->reusable = 0;
    s->secret = aw->secret;

    if (!orx_marshal_into_msgb(op->request, s, l)) {
        *is_error = 413;
        qv_log(l, QV_LOG_INFO, "Creating ORX message failed, without recovery");
        qv_shm_add(sh->client_errors, 1);
        // Too large for any back-end: another worker would fail the same way.
        e->retryable = 0;
        QV_TRACE_EXIT(l);
        return QV_ERR_CLIENT;
    }

    if (QV_IS_DEBUG_LEVEL(l))
        qv_log(l, QV_LOG_DEBUG, "processing %s with %d retries", aw->name, aw->retries);
    int busy = qv_shm_add(sh->busy, 1);
    qv_shm_replace(sh->state, ORX_STATE_ERROR, ORX_STATE_PROBE);
    qv_shm_raise(sh->max_busy, busy);

    const int retry_interval = aw->retry_interval;
    int rc = QV_FALSE;
    int i;
    for (i = 0; i < aw->retries; i++) {
        const char *err = "";
        qv_b_reset(op->reply);
        if (i > 0 && retry_interval >= 0) {
            if (QV_IS_DEBUG_LEVEL(l))
                qv_log(l, QV_LOG_DEBUG, "retry %d, sleeping for %d ms before retrying", i,
                       retry_interval);
            qv_sleep(retry_interval);
            if (qv_shm_load(aw->config_seq) != qv_shm_load(sh->h.sequence))
                qv_orx_pull(aw, 0, l);
        }

        // Nothing of a suppressed reply reached the client; the next reply stands alone.
        s->reply_suppressed = 0;
        rc = orx_send_request(e, s, l, ae, op);
        e->retryable = op->recoverable;
        bool client_failure = false;
        if (rc == QV_ERR_CLIENT_READ) {
            *is_error = 400;
            err = "because of client read error";
            qv_shm_add(sh->client_errors, 1);
            rc = QV_ERR_CLIENT;
            op->recoverable = 0;
            e->retryable = 0;
            client_failure = true;
            if (aw->recovery_options & ORX_RECOVER_CLOSE_ON_CLIENT_ERROR)
                ae->reusable = 0;
        } else if (rc == QV_ERR_FATAL) {
            *is_error = 503;
            err = "because of error during request sending";
            if (!op->recoverable) {
                *is_error = 500;
                err = "because of protocol error during request sending";
            }
        } else if (rc == QV_TRUE && op->recoverable) {
            rc = orx_get_reply(e, s, l, ae, op);
            // Once the client holds part of a reply, whatever failed, sending the request
            // again would append a second reply to it.
            if (rc != QV_TRUE && s->headers_sent)
                op->recoverable = 0;
            e->retryable = op->recoverable;
            switch (rc) {
                case QV_TRUE:
                    *is_error = 200;
                    orx_update_stats(e, aw, QV_TRUE, l);
                    QV_TRACE_EXIT(l);
                    return QV_TRUE;
                case QV_ERR_CLIENT_READ:
                case QV_ERR_CLIENT_WRITE:
                    if (rc == QV_ERR_CLIENT_READ) {
                        *is_error = 400;
                        err = "because of client read error";
                    } else {
                        *is_error = 200;
                        err = "because of client write error";
                    }
                    qv_shm_add(sh->client_errors, 1);
                    rc = QV_ERR_CLIENT;
                    op->recoverable = 0;
                    e->retryable = 0;
                    client_failure = true;
                    if (aw->recovery_options & ORX_RECOVER_CLOSE_ON_CLIENT_ERROR)
                        ae->reusable = 0;
                    break;
                case QV_ERR_FATAL:
                    *is_error = 500;
                    err = "because of server error";
                    break;
                case QV_ERR_REPLY_TIMEOUT:
                    *is_error = 504;
                    err = "because of reply timeout";
                    qv_shm_add(sh->reply_timeouts, 1);
                    break;
                case QV_ERR_STATUS:
                case QV_ERR_STATUS_FATAL:
                    *is_error = 503;
                    err = "because of response status";
                    break;
                case QV_ERR_PROTOCOL:
                    *is_error = 502;
                    err = "because of protocol error";
                    break;
                default:
                    *is_error = 502;
                    err = "";
                    rc = QV_FALSE;
                    break;
            }
        } else {
            qv_log(l, QV_LOG_ERROR, "(%s) unexpected condition err=%d recoverable=%d", aw->name, rc,
                   op->recoverable);
            *is_error = 500;
            err = "because of an unknown reason";
            rc = QV_ERR_FATAL;
            op->recoverable = 0;
            e->retryable = 0;
        }

        if (op->recoverable || client_failure)
            qv_log(l, QV_LOG_INFO,
                   "(%s) sending request to skelda failed (%srecoverable), %s (attempt=%d)",
                   aw->name, op->recoverable ? "" : "un", err, i + 1);
        else
            qv_log(l, QV_LOG_ERROR,
                   "(%s) sending request to skelda failed (unrecoverable), %s (attempt=%d)",
                   aw->name, err, i + 1);
        if (!op->recoverable)
            break;
        orx_next_connection(ae, l);
    }
    if (i >= aw->retries)
        qv_log(l, QV_LOG_ERROR, "(%s) connecting to skelda failed.", aw->name);
    orx_update_stats(e, aw, rc, l);
    QV_TRACE_EXIT(l);
    return rc;
}
