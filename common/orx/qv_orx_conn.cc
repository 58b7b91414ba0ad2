// Back-end connections of an orx endpoint.

#include "orx/qv_orx_conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/qv_clock.h"
#include "core/qv_guard.h"
#include "net/qv_connect.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_common.h"
#include "orx/qv_orx_shared.h"
#include "shm/qv_shm.h"

namespace {

// Probe buffers hold one small packet; anything larger is out of step with the probe.
constexpr int kProbeBufferSize = 16;

// The shared count is raised once for each socket opened and lowered again through
// orx_count_connection_closed. Handing a socket from one endpoint to another changes nothing.
void count_connection_opened(orx_worker_t *aw) {
    qv_shm_add(aw->shared->connected, 1);
}

// Buffered bytes belong to the socket they were read from, so this has to accompany each change of
// ae->socket. Otherwise the next reply would be parsed from the old connection's bytes.
void drop_read_ahead(orx_endpoint_t *ae) {
    ae->rbuf_pos = 0;
    ae->rbuf_len = 0;
}

// The kernel rounds a receive time-out up to its clock tick (4 ms at 250 Hz).
constexpr int kReceiveTimeoutSlackMs = 5;

// Sets the socket's receive time-out so that a blocking read ends by the deadline; it is
// left alone while it still fits, so that most reads need no extra call. False when too
// little time is left for the coarse time-out to be exact.
bool arm_receive_timeout(orx_endpoint_t *ae, qv_deadline_t deadline) {
    int want = 0;
    if (deadline == QV_NO_DEADLINE) {
        if (ae->rcv_timeout_ms == 0) {
            return true;
        }
    } else {
        int latest = qv_deadline_left(deadline) - kReceiveTimeoutSlackMs;
        if (latest <= kReceiveTimeoutSlackMs) {
            return false;
        }
        int cur = ae->rcv_timeout_ms;
        if (cur > 0 && cur <= latest && cur >= latest - latest / 8) {
            return true;
        }
        want = latest;
    }
    struct timeval tv;
    tv.tv_sec = want / 1000;
    tv.tv_usec = (want % 1000) * 1000;
    if (setsockopt(ae->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        ae->rcv_timeout_ms = -1;
        return false;
    }
    ae->rcv_timeout_ms = want;
    return true;
}

// One readv that returns by the deadline (-1 with ETIMEDOUT after it). It blocks in the
// read itself under the receive time-out instead of polling first: one call per refill.
// Kept out of line, so that serving packets from the read-ahead stays as lean as it was.
[[gnu::noinline]] ssize_t read_within(orx_endpoint_t *ae, struct iovec *iov,
                                      qv_deadline_t deadline) {
    for (;;) {
        if (!arm_receive_timeout(ae, deadline) && !qv_wait_socket(ae->socket, false, deadline) &&
            errno == ETIMEDOUT) {
            return -1;
        }
        ssize_t rd = readv(ae->socket, iov, 2);
        if (rd >= 0) {
            return rd;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (deadline != QV_NO_DEADLINE && qv_deadline_left(deadline) == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// The read of a refill. Without a deadline and with no receive time-out on the socket it is
// the plain blocking readv, here in line (the default set-up pays no call for the time-out
// handling); anything else goes to read_within.
inline ssize_t refill_read(orx_endpoint_t *ae, struct iovec *iov, qv_deadline_t deadline) {
    if (deadline != QV_NO_DEADLINE || ae->rcv_timeout_ms != 0) {
        return read_within(ae, iov, deadline);
    }
    for (;;) {
        ssize_t rd = readv(ae->socket, iov, 2);
        if (rd >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return rd;
        }
    }
}

// buffered_recv below when the read-ahead does not hold the whole of it: copies what it has,
// then refills. Out of line, as one read usually brings a whole small reply.
[[gnu::noinline]] int refill_recv(orx_endpoint_t *ae, unsigned char *dst, int len,
                                  qv_deadline_t deadline, qv_logger_t *l, int *received) {
    if (!QV_IS_VALID_SOCKET(ae->socket)) {
        errno = EBADF;
        return -EBADF;
    }
    errno = 0;
    int got = 0;
    while (got < len) {
        int avail = ae->rbuf_len - ae->rbuf_pos;
        if (avail > 0) {
            int n = std::min(avail, len - got);
            memcpy(dst + got, ae->rbuf + ae->rbuf_pos, static_cast<size_t>(n));
            ae->rbuf_pos += n;
            got += n;
            continue;
        }
        drop_read_ahead(ae);
        // The rest of this packet straight into place, and what follows it into the
        // read-ahead: a large reply then takes half the reads and one copy less.
        const size_t want = static_cast<size_t>(len - got);
        struct iovec iov[2] = {{dst + got, want}, {ae->rbuf, sizeof(ae->rbuf)}};
        ssize_t rd = refill_read(ae, iov, deadline);
        if (rd < 0 && errno == ETIMEDOUT) {
            qv_close_socket(ae->socket, l);
            if (received) {
                *received = got;
            }
            errno = ETIMEDOUT;
            return -ETIMEDOUT;
        }
        if (rd <= 0) {
            int rc = rd < 0 && errno != 0 ? -errno : QV_SOCKET_CLOSED;
            int err = errno;
            qv_abort_socket(ae->socket, l);
            errno = err;
            return rc;
        }
        if (static_cast<size_t>(rd) <= want) {
            got += static_cast<int>(rd);
        } else {
            got = len;
            ae->rbuf_len = static_cast<int>(static_cast<size_t>(rd) - want);
        }
    }
    if (ae->rbuf_pos == ae->rbuf_len) {
        drop_read_ahead(ae);
    }
    return got;
}

// Fills dst with len bytes, served from the read-ahead buffer; each refill is one read
// of whatever the kernel holds, within the deadline. Errors as qv_tcp_socket_recvfull_by:
// the socket is shut (closed at once after a time-out). `received` (if given) tells, after
// a time-out, how many bytes had come.
inline int buffered_recv(orx_endpoint_t *ae, unsigned char *dst, int len, qv_deadline_t deadline,
                         qv_logger_t *l, int *received = nullptr) {
    if (len > 0 && ae->rbuf_len - ae->rbuf_pos >= len && QV_IS_VALID_SOCKET(ae->socket)) {
        memcpy(dst, ae->rbuf + ae->rbuf_pos, static_cast<size_t>(len));
        ae->rbuf_pos += len;
        if (ae->rbuf_pos == ae->rbuf_len) {
            drop_read_ahead(ae);
        }
        return len;
    }
    return refill_recv(ae, dst, len, deadline, l, received);
}

const char *socket_suffix(const orx_endpoint_t *ae) {
    return ae->reusable ? "" : " (socket shutdown)";
}

}  // namespace

// This touches the count alone. The caller must set the endpoint's socket to -1 afterwards, or a
// later abort or close would subtract the same connection twice.
void orx_count_connection_closed(orx_worker_t *aw) {
    qv_shm_sub(aw->shared->connected, 1);
}

// Gives up the endpoint's connection. The shared count follows the sockets actually
// held, so an endpoint without a socket changes nothing. The connection failed, so it is
// closed at once: lingering would hold the thread for a peer that may not answer.
void orx_abort_endpoint(orx_endpoint_t *ae, int shutdn, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (ae->socket > 0) {
        if (shutdn) {
            qv_abort_socket(ae->socket, l);
        }
        orx_count_connection_closed(ae->owner);
    }
    ae->socket = -1;
    drop_read_ahead(ae);
    ae->last_message = orx_msg_t::end;
}

// The socket is closed first, and the abort then runs with shutdn 0, so it corrects the count and
// clears the state without starting the graceful shutdown.
void orx_abort_unanswered(orx_endpoint_t *ae, qv_logger_t *l) {
    if (ae->socket > 0) {
        qv_close_socket(ae->socket, l);
    }
    orx_abort_endpoint(ae, 0, l);
}

qv_deadline_t orx_write_deadline(const orx_worker_t *aw) {
    int st = qv_shm_load(aw->socket_timeout);
    return st > 0 ? qv_deadline_in(st * 1000)
                  : qv_deadline_in(qv_shm_load(aw->settings.reply_timeout));
}

qv_deadline_t orx_read_deadline(const orx_worker_t *aw) {
    int rt = qv_shm_load(aw->settings.reply_timeout);
    return rt > 0 ? qv_deadline_in(rt) : qv_deadline_in(qv_shm_load(aw->socket_timeout) * 1000);
}

int orx_has_buffered_input(const orx_endpoint_t *ae) {
    return ae->socket > 0 && ae->rbuf_len > ae->rbuf_pos ? QV_TRUE : QV_FALSE;
}

int orx_wait_for_input(orx_endpoint_t *ae, int timeout, qv_logger_t *l) {
    // Bytes in the read-ahead have left the kernel, so a wait on the socket would not notice them
    // and could time out with the reply already here.
    if (orx_has_buffered_input(ae)) {
        return QV_TRUE;
    }
    return qv_is_input_event(ae->socket, timeout, l);
}

void orx_reset_endpoint(orx_endpoint_t *ae, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "(%s) resetting endpoint with socket %d%s", ae->owner->name,
               ae->socket, socket_suffix(ae));
    }
    if (!ae->reusable) {
        // A reply that ended without reuse: the peer is well, so it may finish its side.
        if (ae->socket > 0) {
            qv_shutdown_socket(ae->socket, l);
        }
        orx_abort_endpoint(ae, 0, l);
    }
    qv_reset_pool(&ae->pool);
}

// Ends the endpoint's life whatever the state of reusable. The pointer is invalid afterwards, and
// so are the packet buffers, which live in op_pool.
void orx_close_endpoint(orx_endpoint_t *ae, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "(%s) closing endpoint with socket %d%s", ae->owner->name,
               ae->socket, socket_suffix(ae));
    }
    if (ae->socket > 0) {
        qv_shutdown_socket(ae->socket, l);
        orx_count_connection_closed(ae->owner);
    }
    ae->socket = -1;
    drop_read_ahead(ae);
    qv_close_pool(&ae->pool);
    qv_close_pool(&ae->op_pool);
    delete ae;
}

int orx_connect_to_endpoint(orx_endpoint_t *ae, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = ae->owner;
    ae->last_error = 0;
    drop_read_ahead(ae);
    // A pull may be storing a new address right now; it does so under cache_lock.
    struct sockaddr_in address;
    {
        qv_mutex_guard g(&aw->cache_lock);
        address = aw->address;
    }
    ae->socket = qv_open_socket(&address, aw->socket_keepalive, aw->socket_timeout,
                                aw->socket_connect_timeout, aw->socket_buffer, l);
    ae->rcv_timeout_ms = 0;  // a new socket waits without a limit
    if (ae->socket <= 0) {
        ae->last_error = errno;
        ae->socket = -1;
        char buf[QV_DUMP_INFO_LEN];
        qv_log(l, QV_LOG_INFO, "Failed opening socket to (%s) (errno=%d)",
               qv_dump_hinfo(&address, buf), ae->last_error);
        return QV_FALSE;
    }
    count_connection_opened(aw);
    if (qv_shm_load(aw->settings.cache_timeout) > 0) {
        ae->last_used = qv_now();
    }

    if (aw->logon_op) {
        if (!aw->logon_op(ae, l)) {
            qv_log(l, QV_LOG_ERROR, "(%s) orx14 worker logon to the backend server failed",
                   aw->name);
            orx_abort_endpoint(ae, 1, l);
            return QV_FALSE;
        }
    } else if (qv_shm_load(aw->settings.connect_timeout) > 0) {
        if (!orx_handle_cping_cpong(ae, qv_shm_load(aw->settings.connect_timeout), l)) {
            qv_log(l, QV_LOG_ERROR,
                   "(%s) cping/cpong after connecting to the backend server failed (errno=%d)",
                   aw->name, ae->last_error);
            return QV_FALSE;
        }
    }
    return QV_TRUE;
}

int orx_handle_cping_cpong(orx_endpoint_t *ae, int timeout, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    ae->last_error = 0;
    // The probe packet lives on the stack: probes of idle connections must not fill
    // the endpoint's request pool between requests.
    unsigned char data[kProbeBufferSize];
    qv_msg_buf_t msg{};
    qv_b_set_buffer(&msg, data, kProbeBufferSize);
    qv_b_reset(&msg);
    qv_b_append_byte(&msg, ORX_MSG_PING);

    // The whole probe, send and answer, has `timeout` ms.
    const qv_deadline_t deadline = qv_deadline_in(timeout);
    if (orx_send_message_by(ae, &msg, deadline, l) != QV_TRUE) {
        qv_log(l, QV_LOG_INFO, "can't send cping query");
        return QV_FALSE;
    }
    for (int i = 0; i < 2; i++) {
        if (!orx_wait_for_input(ae, qv_deadline_left(deadline), l)) {
            ae->last_error = errno;
            qv_log(l, QV_LOG_INFO, "timeout in reply cpong");
            orx_abort_unanswered(ae, l);
            return QV_FALSE;
        }
        if (orx_get_message_by(ae, &msg, deadline, l) != QV_TRUE) {
            qv_log(l, QV_LOG_INFO, "awaited reply cpong, not received");
            return QV_FALSE;
        }
        int cmd = qv_b_get_byte(&msg);
        if (cmd == ORX_MSG_PONG && orx_has_buffered_input(ae)) {
            // A back-end sends nothing after its pong: the connection is out of step.
            qv_log(l, QV_LOG_WARNING, "(%s) bytes after cpong on socket %d. Closing connection",
                   ae->owner->name, ae->socket);
            break;
        }
        if (cmd == ORX_MSG_PONG) {
            ae->last_message = orx_msg_t::pong;
            return QV_TRUE;
        }
        // A leftover of an unfinished reply may sit in front of the pong, once.
        if (i == 0 && ae->last_message != orx_msg_t::end && cmd >= ORX_MSG_BODY_CHUNK &&
            cmd <= ORX_MSG_PONG) {
            qv_log(l, QV_LOG_INFO, "awaited reply cpong, received %d instead. Retrying next packet",
                   cmd);
            continue;
        }
        qv_log(l, QV_LOG_WARNING, "awaited reply cpong, received %d instead. Closing connection",
               cmd);
        break;
    }
    orx_abort_endpoint(ae, 1, l);
    return QV_FALSE;
}

int orx_next_connection(orx_endpoint_t *ae, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    orx_worker_t *aw = ae->owner;
    if (ae->socket > 0) {
        qv_shutdown_socket(ae->socket, l);
        orx_count_connection_closed(aw);
    }
    ae->socket = -1;
    drop_read_ahead(ae);

    int taken = -1;
    qv_mutex_guard g(&aw->cache_lock);
    for (unsigned int i = 0; i < aw->pool_size; i++) {
        orx_endpoint_t *donor = aw->slots[i];
        if (donor && donor->socket > 0) {
            ae->socket = donor->socket;
            ae->rcv_timeout_ms = donor->rcv_timeout_ms;
            ae->last_message = donor->last_message;
            int pending = donor->rbuf_len - donor->rbuf_pos;
            if (pending > 0) {
                memcpy(ae->rbuf, donor->rbuf + donor->rbuf_pos, static_cast<size_t>(pending));
                ae->rbuf_len = pending;
            }
            drop_read_ahead(donor);
            donor->socket = -1;
            donor->last_message = orx_msg_t::end;
            taken = static_cast<int>(i);
            break;
        }
    }
    g.release();
    if (taken >= 0) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "(%s) Will try pooled connection socket %d from slot %d",
                   aw->name, ae->socket, taken);
        }
        return QV_TRUE;
    }
    return QV_FALSE;
}

namespace {

// The debug dump of a packet, with the values of credential headers masked in a copy.
void dump_packet(qv_logger_t *l, const char *what, qv_msg_buf_t *msg, int payload_at) {
    // Masking overwrites bytes, and msg->data is still to be sent or parsed, so it is done on a
    // copy.
    unsigned char *copy = static_cast<unsigned char *>(malloc(static_cast<size_t>(msg->length)));
    if (!copy) {
        qv_log(l, QV_LOG_DEBUG, "%s %d bytes (not shown: no memory for the masked copy)", what,
               msg->length);
        return;
    }
    memcpy(copy, msg->data, static_cast<size_t>(msg->length));
    // Packets being sent start with the packet header, which the header parser must skip; received
    // ones hold the payload alone and pass 0.
    if (msg->length > payload_at) {
        orx_mask_secret_headers(copy + payload_at, msg->length - payload_at);
    }
    // Copying the struct keeps the other fields of msg, while data and capacity are pointed at the
    // masked copy. msg itself stays unchanged.
    qv_msg_buf_t shown = *msg;
    shown.data = copy;
    shown.capacity = msg->length;
    qv_dump_buff(l, QV_LOG_DEBUG, what, &shown);
    free(copy);
}

// The one path by which packets leave. Any result but QV_TRUE means that the connection has been
// given up: after a partial send the back-end could not tell where the next packet starts.
int send_message(orx_endpoint_t *ae, qv_msg_buf_t *msg, bool dump, qv_deadline_t deadline,
                 qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    ae->last_error = 0;
    // A worker's shared secret travels in its request packets: they are never dumped.
    if (aw->secret) {
        dump = false;
    }
    if (ae->version == ORX_PROTO_13) {
        // Retries send the same buffer again, so a packet can pass through qv_b_end more than once
        // and must come out the same each time.
        qv_b_end(msg, ORX13_MAGIC_OUT);
        if (dump && QV_IS_DEBUG_LEVEL(l)) {
            dump_packet(l, "sending to orx13", msg, QV_MSG_HEADER_LEN);
        } else if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "(%s) sending to orx13 %d bytes (not shown)", aw->name,
                   msg->length);
        }
    } else if (ae->version == ORX_PROTO_14) {
        qv_b_end(msg, ORX14_MAGIC);
        if (dump && QV_IS_DEBUG_LEVEL(l)) {
            dump_packet(l, "sending to orx14", msg, QV_MSG_HEADER_LEN);
        } else if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "(%s) sending to orx14 %d bytes (not shown)", aw->name,
                   msg->length);
        }
    } else {
        qv_log(l, QV_LOG_ERROR, "(%s) unknown protocol %d, supported are ORX13/ORX14", aw->name,
               ae->version);
        orx_abort_endpoint(ae, 1, l);
        // Another attempt would meet the same unknown version, so this gets its own result, on
        // which the engine marks the request unrecoverable. QV_FALSE leaves that mark alone.
        return QV_ERR_FATAL;
    }
    int rc = qv_tcp_socket_sendfull_by(ae->socket, msg->data, msg->length, deadline, l);
    if (rc > 0) {
        ae->base.bytes_written += static_cast<uint64_t>(rc);
        return QV_TRUE;
    }
    ae->last_error = errno;
    if (rc == -ETIMEDOUT) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) time-out sending %d bytes to skelda on socket %d: skelda does not read",
               aw->name, msg->length, ae->socket);
    } else {
        qv_log(l, QV_LOG_INFO, "sendfull for socket %d returned %d (errno=%d)", ae->socket, rc,
               ae->last_error);
    }
    // The socket layer has closed the socket already.
    orx_abort_endpoint(ae, 0, l);
    return rc == -ETIMEDOUT ? QV_ERR_REPLY_TIMEOUT : QV_FALSE;
}

}  // namespace

int orx_send_message_by(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_deadline_t deadline,
                        qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = send_message(ae, msg, true, deadline, l);
    return rc;
}

int orx_connection_tcp_send_message(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = send_message(ae, msg, true, orx_write_deadline(ae->owner), l);
    return rc;
}

int orx_connection_tcp_send_secret_message(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = send_message(ae, msg, false, orx_write_deadline(ae->owner), l);
    return rc;
}

int orx_connection_tcp_get_message(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l) {
    return orx_get_message_by(ae, msg, orx_read_deadline(ae->owner), l);
}

namespace {

// Says why the header or the body of a reply packet was not received and gives the
// connection up; a time-out is QV_ERR_REPLY_TIMEOUT, anything else `result`.
int receive_failed(orx_endpoint_t *ae, int rc, const char *part, int level, int result,
                   qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    char buf[QV_DUMP_INFO_LEN];
    // Taken first, since formatting the peer address and logging may both change errno.
    ae->last_error = errno;
    const char *peer = qv_dump_hinfo(&aw->address, buf);
    if (rc == -ETIMEDOUT) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) time-out receiving the %s of a reply packet from skelda (%s) on socket %d",
               aw->name, part, peer, ae->socket);
    } else if (rc == QV_SOCKET_CLOSED) {
        // The level is a run-time argument here, so the source position is passed by hand instead
        // of through a QV_LOG_ constant.
        qv_log(l, __FILE__, __LINE__, __func__, level,
               "(%s) can't receive the response %s message from skelda, skelda (%s) has forced a "
               "connection close for socket %d",
               aw->name, part, peer, ae->socket);
    } else {
        qv_log(l, __FILE__, __LINE__, __func__, level,
               "(%s) can't receive the response %s message from skelda, network problems or "
               "skelda (%s) is down (errno=%d)",
               aw->name, part, peer, ae->last_error);
    }
    // buffered_recv has already shut or closed the socket, hence shutdn 0.
    orx_abort_endpoint(ae, 0, l);
    return rc == -ETIMEDOUT ? QV_ERR_REPLY_TIMEOUT : result;
}

// Both entries below in one body, built into each: the plain one pays nothing for the other.
[[gnu::always_inline]] inline int get_message(orx_endpoint_t *ae, qv_msg_buf_t *msg,
                                              qv_deadline_t deadline, int *unanswered,
                                              qv_logger_t *l) {
    orx_worker_t *aw = ae->owner;
    unsigned char head[QV_MSG_HEADER_LEN];
    char buf[QV_DUMP_INFO_LEN];
    ae->last_error = 0;

    int received = 0;
    int rc = buffered_recv(ae, head, QV_MSG_HEADER_LEN, deadline, l, &received);
    if (rc < 0) {
        if (unanswered && rc == -ETIMEDOUT && received == 0) {
            *unanswered = 1;
            ae->last_error = ETIMEDOUT;
            orx_abort_endpoint(ae, 0, l);  // closed at once already
            return QV_ERR_REPLY_TIMEOUT;
        }
        return receive_failed(ae, rc, "header", QV_LOG_INFO_LEVEL, QV_FALSE, l);
    }
    ae->base.bytes_read += QV_MSG_HEADER_LEN;

    int magic = (head[0] << 8) | head[1];
    bool magic_ok = true;
    if (ae->version == ORX_PROTO_14) {
        if (magic != ORX14_MAGIC) {
            magic_ok = false;
            if (magic == ORX13_MAGIC_IN) {
                qv_log(l, QV_LOG_ERROR, "received ORX13 reply on an ORX14 connection from %s",
                       qv_dump_hinfo(&aw->address, buf));
            } else {
                qv_log(l, QV_LOG_ERROR, "wrong message format 0x%04x from %s", magic,
                       qv_dump_hinfo(&aw->address, buf));
            }
        }
    } else if (magic != ORX13_MAGIC_IN) {
        magic_ok = false;
        if (magic == ORX14_MAGIC) {
            qv_log(l, QV_LOG_ERROR, "received ORX14 reply on an ORX13 connection from %s",
                   qv_dump_hinfo(&aw->address, buf));
        } else {
            qv_log(l, QV_LOG_ERROR, "wrong message format 0x%04x from %s", magic,
                   qv_dump_hinfo(&aw->address, buf));
        }
    }
    if (!magic_ok) {
        orx_abort_endpoint(ae, 1, l);
        return QV_ERR_PROTOCOL;
    }

    int len = (head[2] << 8) | head[3];
    if (len > msg->capacity) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) wrong message size %d %d from %s: the back-end sends packets larger than "
               "max_packet_size %d of worker %s; raise worker.%s.max_packet_size to at least %d",
               aw->name, len, msg->capacity, qv_dump_hinfo(&aw->address, buf), msg->capacity,
               aw->name, aw->name, len + QV_MSG_HEADER_LEN);
        orx_abort_endpoint(ae, 1, l);
        return QV_ERR_PROTOCOL;
    }
    qv_b_set_received(msg, len);
    if (len > 0) {
        rc = buffered_recv(ae, msg->data, len, deadline, l);
        if (rc < 0) {
            return receive_failed(ae, rc, "body", QV_LOG_ERROR_LEVEL, QV_ERR_PROTOCOL, l);
        }
    }
    ae->base.bytes_read += static_cast<uint64_t>(len);
    if (QV_IS_DEBUG_LEVEL(l)) {
        dump_packet(l, ae->version == ORX_PROTO_14 ? "received from orx14" : "received from orx13",
                    msg, 0);
    }
    return QV_TRUE;
}

}  // namespace

int orx_get_message_by(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_deadline_t deadline,
                       qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    return get_message(ae, msg, deadline, nullptr, l);
}

int orx_await_message_by(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_deadline_t deadline,
                         int *unanswered, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    return get_message(ae, msg, deadline, unanswered, l);
}
