// TCP socket layer for back-end connections: address resolution, connect with options and
// time-out, exact sends and receives, input waits, reuse checks and the graceful close.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "core/qv_log.h"
#include "core/qv_result.h"

// A socket descriptor: valid when greater than 0, -1 for none.
typedef int qv_socket_t;

#define QV_INVALID_SOCKET (-1)
#define QV_IS_VALID_SOCKET(s) ((s) > 0)

// Room the dump operations need, terminator included (the longest text has 45 characters).
#define QV_DUMP_INFO_LEN 64

// Bounds of the graceful close's drain of unread input.
#define QV_SHUTDOWN_BUF_LEN 512
#define QV_SHUTDOWN_WAIT_MS 2000
#define QV_SHUTDOWN_LAST_WAIT_MS 2
#define QV_SHUTDOWN_MAX_SECS 30

// Fills *rc for host and port; dotted text is converted without a lookup.
int qv_resolve(const char *host, int port, struct sockaddr_in *rc, qv_logger_t *l);

// A connected socket with the back-end options set, or -1 (nothing left open).
// timeout is in seconds (informational), connect_timeout in ms (0: blocking connect),
// sock_buf in bytes (0: system default).
qv_socket_t qv_open_socket(struct sockaddr_in *addr, int keepalive, int timeout,
                           int connect_timeout, int sock_buf, qv_logger_t *l);

// Plain close; -1 for an invalid handle. errno is kept.
int qv_close_socket(qv_socket_t sd, qv_logger_t *l);

// Closes at once with a reset (no lingering), for a connection whose peer failed or that
// carries nothing in flight; -1 for an invalid handle. errno is kept.
int qv_abort_socket(qv_socket_t sd, qv_logger_t *l);

// Half-closes, drains what the peer still sends (bounded) and closes; -1 for an invalid
// handle. errno is kept.
int qv_shutdown_socket(qv_socket_t sd, qv_logger_t *l);

// Send or receive exactly len bytes: len, a negated errno or QV_SOCKET_CLOSED. Any failure
// has already closed the socket; the caller must forget the handle.
int qv_tcp_socket_sendfull(qv_socket_t sd, const unsigned char *b, int len, qv_logger_t *l);
int qv_tcp_socket_recvfull(qv_socket_t sd, unsigned char *b, int len, qv_logger_t *l);

// Deadlines of back-end I/O: milliseconds of a monotonic clock, 0 for none.
typedef int64_t qv_deadline_t;
#define QV_NO_DEADLINE 0
int64_t qv_monotonic_ms(void);
// The deadline `ms` from now, or none when ms is not positive. Inline: a request takes a
// few, and most set-ups have no limit, which then costs no call.
inline qv_deadline_t qv_deadline_in(int ms) {
    return ms > 0 ? qv_monotonic_ms() + ms : QV_NO_DEADLINE;
}
// The earlier of two deadlines, either of which may be none.
qv_deadline_t qv_deadline_min(qv_deadline_t a, qv_deadline_t b);
// Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
int qv_deadline_left(qv_deadline_t d);

// The same as above within a deadline: a peer that stops reading or sending makes the call
// fail with -ETIMEDOUT (errno ETIMEDOUT) once it passes. The socket is then closed at once,
// without waiting for the peer.
int qv_tcp_socket_sendfull_by(qv_socket_t sd, const unsigned char *b, int len,
                              qv_deadline_t deadline, qv_logger_t *l);
int qv_tcp_socket_recvfull_by(qv_socket_t sd, unsigned char *b, int len, qv_deadline_t deadline,
                              qv_logger_t *l);
// Waits within the deadline until sd is readable (data or end of stream) or, with
// `writable`, until it takes more bytes. QV_TRUE, or QV_FALSE with errno ETIMEDOUT or the
// poll error; the socket is left open.
int qv_wait_socket(qv_socket_t sd, bool writable, qv_deadline_t deadline);

// "a.b.c.d:port" into buf (QV_DUMP_INFO_LEN bytes); returns buf.
char *qv_dump_hinfo(struct sockaddr_in *saddr, char *buf);
// "local -> peer" of a connected socket into buf (QV_DUMP_INFO_LEN bytes); returns buf.
char *qv_dump_sinfo(qv_socket_t sd, char *buf);

// QV_TRUE when input or the end of stream is waiting within timeout ms; else QV_FALSE
// with errno telling why (ETIMEDOUT on time-out).
int qv_is_input_event(qv_socket_t sd, int timeout, qv_logger_t *l);

// QV_TRUE if an idle pooled connection may be reused. QV_FALSE means the socket has been
// closed already and must not be closed again.
int qv_is_socket_connected(qv_socket_t sd, qv_logger_t *l);
