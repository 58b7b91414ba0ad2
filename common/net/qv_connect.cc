// TCP socket layer: every direct use of the socket interface lives here.
#include "net/qv_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "core/qv_clock.h"

// Debug line that leaves errno as it was: callers inspect it after the call.
#define QV_DEBUG_KEEP_ERRNO(l, ...)                 \
    do {                                            \
        if (QV_IS_DEBUG_LEVEL(l)) {                 \
            int saved_errno_ = errno;               \
            qv_log((l), QV_LOG_DEBUG, __VA_ARGS__); \
            errno = saved_errno_;                   \
        }                                           \
    } while (0)

// The errno in the argument list still holds the failed call's value, because it is saved and read
// before qv_log can change it. Unlike the debug macro above, this one calls qv_log without testing
// the level first.
#define QV_LOG_KEEP_ERRNO(l, level, ...) \
    do {                                 \
        int saved_errno_ = errno;        \
        qv_log((l), level, __VA_ARGS__); \
        errno = saved_errno_;            \
    } while (0)

namespace {

// Restores errno when leaving a scope, whatever the path.
struct errno_guard {
    // The value is captured where the guard is declared, so calls placed after the declaration can
    // set and test errno freely without the caller seeing it.
    int saved = errno;
    ~errno_guard() { errno = saved; }
};

// The negated error number for a failed call (the number itself if it is not positive).
inline int negated_errno() {
    // A result of 0 means that errno was not set. qv_tcp_socket_recvfull_by turns that case into
    // QV_SOCKET_CLOSED, so that it is not taken for a byte count.
    return errno > 0 ? -errno : errno;
}

// Returns 0 or the error number itself, not -1, so callers compare with 0. The current flags are
// read first so that clearing O_NONBLOCK leaves the other status flags alone.
int soblock(qv_socket_t sd) {
    int fl = fcntl(sd, F_GETFL, 0);
    if (fl == -1) {
        return errno;
    }
    if (fcntl(sd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        return errno;
    }
    return 0;
}

// Counterpart of soblock with the same return convention. nb_connect uses it to bound the connect,
// and qv_shutdown_socket uses it before giving up on the read side.
int sononblock(qv_socket_t sd) {
    int fl = fcntl(sd, F_GETFL, 0);
    if (fl == -1) {
        return errno;
    }
    if (fcntl(sd, F_SETFL, fl | O_NONBLOCK) == -1) {
        return errno;
    }
    return 0;
}

// poll rather than select: a descriptor number above FD_SETSIZE must not overflow a set.
int poll_one(qv_socket_t sd, short events, int timeout, short *revents) {
    struct pollfd fds;
    int rc;
    do {
        fds.fd = sd;
        fds.events = events;
        fds.revents = 0;
        rc = poll(&fds, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    *revents = fds.revents;
    return rc;
}

// Returns 0 once connected, or -1 with errno giving the reason. With a positive timeout the socket
// is non-blocking only while the connect is pending. The paths after the connect attempt put it
// back to blocking, which the sends and receives without a deadline depend on.
int nb_connect(qv_socket_t sd, struct sockaddr_in *addr, int timeout, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc;
    if (timeout > 0 && sononblock(sd) != 0) {
        return -1;
    }
    do {
        rc = connect(sd, reinterpret_cast<struct sockaddr *>(addr), sizeof(*addr));
    } while (rc == -1 && errno == EINTR);

    // On a non-blocking socket these two codes mean that the handshake is still under way, so the
    // outcome has to be awaited with poll.
    if (rc == -1 && (errno == EINPROGRESS || errno == EALREADY) && timeout > 0) {
        short revents = 0;
        int ready = poll_one(sd, POLLOUT, timeout, &revents);
        if (ready <= 0) {
            // poll leaves errno unset on a time-out, so ETIMEDOUT is supplied here. It is held in
            // a local because soblock may overwrite errno.
            int err = ready == 0 ? ETIMEDOUT : errno;
            soblock(sd);
            errno = err;
            return -1;
        }
        rc = 0;
        // A failed connect shows up as an error event: read the pending error either way.
        if (!(revents & (POLLOUT | POLLERR | POLLHUP))) {
            rc = -1;
        } else {
            // Writability only says that the attempt has ended. SO_ERROR tells how: 0 for a
            // connection, or for example ECONNREFUSED, which is handed on through errno.
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                if (err != 0) {
                    errno = err;
                }
                rc = -1;
            }
        }
    }
    // A connect repeated after EINTR can find that the first attempt has completed in the
    // meantime. That counts as success.
    if (rc == -1 && errno == EISCONN) {
        rc = 0;
    }
    // The fcntl calls in soblock can change errno, and qv_open_socket logs the connect error after
    // this returns.
    int err = errno;
    soblock(sd);
    errno = err;
    return rc;
}

// True if the whole text is digits and dots, which is taken as an address without lookup.
bool is_dotted(const char *host) {
    for (const char *p = host; *p; p++) {
        if (!((*p >= '0' && *p <= '9') || *p == '.')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// After a failed conversion or lookup, *rc already has its family and port set but a zero address,
// so it must be used only on QV_TRUE. With a null argument nothing is written.
int qv_resolve(const char *host, int port, struct sockaddr_in *rc, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!host || !rc) {
        return QV_FALSE;
    }
    memset(rc, 0, sizeof(*rc));
    rc->sin_family = AF_INET;
    rc->sin_port = htons(static_cast<uint16_t>(port));

    if (is_dotted(host)) {
        // inet_aton rather than inet_addr: text that is no address must not become
        // 255.255.255.255 and pass as resolved.
        struct in_addr a;
        if (inet_aton(host, &a) == 0) {
            return QV_FALSE;
        }
        rc->sin_addr = a;
    } else {
        // getaddrinfo: the lookup runs on request threads (address changes at run time),
        // where gethostbyname's static result would be shared.
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        // Naming one socket type keeps getaddrinfo from listing the same address once for each
        // type.
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            if (res) {
                freeaddrinfo(res);
            }
            return QV_FALSE;
        }
        // The first IPv4 entry wins. The address is copied out by value because freeaddrinfo
        // releases the whole list just below.
        for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addr) {
                rc->sin_addr = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr;
                break;
            }
        }
        freeaddrinfo(res);
    }
    return QV_TRUE;
}

// Options are set first and the connect comes last, so a socket that is returned has every
// requested option in place. On failure the descriptor is closed and errno still names the call
// that failed, since both the logging and qv_close_socket preserve it.
qv_socket_t qv_open_socket(struct sockaddr_in *addr, int keepalive, int timeout,
                           int connect_timeout, int sock_buf, qv_logger_t *l) {
    char buf[QV_DUMP_INFO_LEN];
    int set = 1;
    QV_TRACE_SCOPE(l);
    if (!addr) {
        errno = EINVAL;
        QV_LOG_KEEP_ERRNO(l, QV_LOG_ERROR, "NULL parameters");
        return -1;
    }

    errno = 0;
    // Close-on-exec from the start, so a fork in another thread cannot inherit it.
    qv_socket_t sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!QV_IS_VALID_SOCKET(sd)) {
        QV_LOG_KEEP_ERRNO(l, QV_LOG_ERROR, "socket() failed (errno=%d)", errno);
        return -1;
    }

    // Must be called directly after the failing call, while errno still belongs to it. The result
    // is -1, so callers can return it as the handle.
    auto fail = [&](const char *what) {
        QV_LOG_KEEP_ERRNO(l, QV_LOG_ERROR, "%s (errno=%d)", what, errno);
        qv_close_socket(sd, l);
        return -1;
    };

    int flags = fcntl(sd, F_GETFD);
    if (flags == -1 || fcntl(sd, F_SETFD, flags | FD_CLOEXEC) == -1) {
        return fail("fcntl() failed");
    }

    // Turns off Nagle's algorithm. Otherwise a small packet could be held back until earlier data
    // is acknowledged, which slows request and reply exchanges.
    if (setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &set, sizeof(set)) != 0) {
        return fail("failed setting TCP_NODELAY");
    }
    QV_DEBUG_KEEP_ERRNO(l, "socket TCP_NODELAY set to On");

    if (keepalive) {
        set = 1;
        if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &set, sizeof(set)) != 0) {
            return fail("failed setting SO_KEEPALIVE");
        }
        QV_DEBUG_KEEP_ERRNO(l, "socket SO_KEEPALIVE set to On");
    }

    // The buffer sizes are set before the connect because TCP agrees on its window scaling during
    // the handshake. Zero or a negative size leaves the system defaults.
    if (sock_buf > 0) {
        set = sock_buf;
        if (setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &set, sizeof(set)) != 0) {
            return fail("failed setting SO_SNDBUF");
        }
        set = sock_buf;
        if (setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &set, sizeof(set)) != 0) {
            return fail("failed setting SO_RCVBUF");
        }
        QV_DEBUG_KEEP_ERRNO(l, "socket SO_SNDBUF and SO_RCVBUF set to %d", sock_buf);
    }

    // Read time-outs are the callers': a poll, or a receive time-out set per deadline.
    if (timeout > 0) {
        QV_DEBUG_KEEP_ERRNO(l, "timeout %d set for socket=%d", timeout, sd);
    }

    // No lingering in close: qv_shutdown_socket drains the peer's input itself.
    struct linger li;
    li.l_onoff = 0;
    li.l_linger = 0;
    if (setsockopt(sd, SOL_SOCKET, SO_LINGER, &li, sizeof(li)) != 0) {
        return fail("failed setting SO_LINGER");
    }

    QV_DEBUG_KEEP_ERRNO(l, "trying to connect socket %d to %s", sd, qv_dump_hinfo(addr, buf));

    // A failed connect is logged at info level, whereas the failures above are logged as errors.
    if (nb_connect(sd, addr, connect_timeout, l) == -1) {
        QV_LOG_KEEP_ERRNO(l, QV_LOG_INFO, "connect to %s failed (errno=%d)",
                          qv_dump_hinfo(addr, buf), errno);
        qv_close_socket(sd, l);
        return -1;
    }

    QV_DEBUG_KEEP_ERRNO(l, "socket %d [%s] connected", sd, qv_dump_sinfo(sd, buf));
    return sd;
}

int qv_close_socket(qv_socket_t sd, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!QV_IS_VALID_SOCKET(sd)) {
        return -1;
    }
    // The guard also covers the retry loop, which tests errno itself. The caller gets back the
    // value from before the close, so an earlier I/O error survives the clean-up.
    errno_guard keep;
    int rc;
    // Linux releases the descriptor even when close reports EINTR; a second close could
    // hit a descriptor another thread has just opened, so only EAGAIN is retried.
    do {
        rc = close(sd);
    } while (rc == -1 && errno == EAGAIN);
    return rc;
}

int qv_abort_socket(qv_socket_t sd, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!QV_IS_VALID_SOCKET(sd)) {
        return -1;
    }
    errno_guard keep;
    struct linger li;
    li.l_onoff = 1;
    li.l_linger = 0;
    setsockopt(sd, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
    return qv_close_socket(sd, l);
}

// Sends the end of stream first, then reads and drops what the peer still has in flight. Closing
// with unread input would make TCP send a reset, which can destroy data the peer has not read yet.
// The descriptor is closed on every path past the validity check, so the handle is dead
// afterwards.
int qv_shutdown_socket(qv_socket_t sd, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!QV_IS_VALID_SOCKET(sd)) {
        return -1;
    }
    errno_guard keep;
    char info[QV_DUMP_INFO_LEN];
    // Without debug logging the text is never filled in, so it has to start as a valid empty
    // string.
    info[0] = '\0';
    bool debug = QV_IS_DEBUG_LEVEL(l);
    if (debug) {
        qv_dump_sinfo(sd, info);
        QV_DEBUG_KEEP_ERRNO(l, "About to shutdown socket %d [%s]", sd, info);
    }

    // A half-close that fails, for instance because the connection is already gone, leaves nothing
    // to drain, so the socket is closed directly.
    if (shutdown(sd, SHUT_WR) != 0) {
        int rc = qv_close_socket(sd, l);
        QV_DEBUG_KEEP_ERRNO(l, "Failed sending SHUT_WR for socket %d [%s]", sd, info);
        return rc;
    }

    unsigned char dummy[QV_SHUTDOWN_BUF_LEN];
    int wait = QV_SHUTDOWN_WAIT_MS;
    int total = 0;
    time_t start = qv_now();
    // The time limit is tested after each pass, so at least one wait takes place. A peer that
    // keeps sending is cut off once QV_SHUTDOWN_MAX_SECS have gone by.
    do {
        if (!qv_is_input_event(sd, wait, l)) {
            break;
        }
        ssize_t n;
        do {
            n = recv(sd, dummy, sizeof(dummy), 0);
        } while (n < 0 && (errno == EINTR || errno == EAGAIN));
        if (n < 0) {
            break;
        }
        total += static_cast<int>(n);
        // A full buffer suggests that more is coming, so the long wait applies again. The first
        // short read cuts the wait from 2000 ms to 2 ms, and a second one in a row ends the drain.
        // End of stream reads as 0 bytes and takes the same two steps, the second without delay
        // because the socket stays readable.
        if (n == static_cast<ssize_t>(sizeof(dummy))) {
            wait = QV_SHUTDOWN_WAIT_MS;
        } else if (wait > QV_SHUTDOWN_LAST_WAIT_MS) {
            wait = QV_SHUTDOWN_LAST_WAIT_MS;
        } else {
            if (sononblock(sd) != 0) {
                int rc = qv_close_socket(sd, l);
                QV_DEBUG_KEEP_ERRNO(l, "error setting socket %d [%s] to nonblocking", sd, info);
                return rc;
            }
            QV_DEBUG_KEEP_ERRNO(l, "shutting down the read side of socket %d [%s]", sd, info);
            shutdown(sd, SHUT_RD);
            break;
        }
    } while (difftime(qv_now(), start) < QV_SHUTDOWN_MAX_SECS);

    int rc = qv_close_socket(sd, l);
    QV_DEBUG_KEEP_ERRNO(l, "Shutdown socket %d [%s] and read %d lingering bytes in %d sec.", sd,
                        info, total, static_cast<int>(difftime(qv_now(), start)));
    return rc;
}

// The monotonic clock does not jump when the system time is set, so deadlines stay correct. Its
// origin is arbitrary, so values can only be compared with each other. For example, 12 s and
// 345678901 ns give 12345.
int64_t qv_monotonic_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// QV_NO_DEADLINE is 0 and would win a plain comparison, so it is sorted out first. Thus 0 and 5000
// give 5000, 7000 and 5000 give 5000, and two absent deadlines give none.
qv_deadline_t qv_deadline_min(qv_deadline_t a, qv_deadline_t b) {
    if (a == QV_NO_DEADLINE) {
        return b;
    }
    if (b == QV_NO_DEADLINE) {
        return a;
    }
    return a < b ? a : b;
}

int qv_deadline_left(qv_deadline_t d) {
    if (d == QV_NO_DEADLINE) {
        return -1;
    }
    // A deadline that has passed must give 0 and not the negative difference, which poll would
    // take as an unlimited wait. With the clock at 9000, a deadline of 9250 leaves 250, and one of
    // 8900 leaves 0.
    int64_t left = d - qv_monotonic_ms();
    if (left <= 0) {
        return 0;
    }
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// An error or hang-up event also counts as ready. The send or receive that follows then runs into
// the condition and reports the real error.
int qv_wait_socket(qv_socket_t sd, bool writable, qv_deadline_t deadline) {
    for (;;) {
        int left = qv_deadline_left(deadline);
        short revents = 0;
        int rc = poll_one(sd, writable ? POLLOUT : POLLIN, left, &revents);
        if (rc > 0) {
            return QV_TRUE;
        }
        if (rc < 0) {
            return QV_FALSE;
        }
        // The remaining time handed to poll is capped at INT32_MAX, so a poll that times out is
        // not proof that the deadline has passed. The clock decides, and otherwise the loop waits
        // again.
        if (qv_deadline_left(deadline) == 0) {
            errno = ETIMEDOUT;
            return QV_FALSE;
        }
    }
}

namespace {

// A peer that let the deadline pass is not waited for: the socket closes at once.
int timed_out(qv_socket_t sd, qv_logger_t *l) {
    QV_DEBUG_KEEP_ERRNO(l, "deadline passed on socket %d, closing it", sd);
    qv_close_socket(sd, l);
    // Set last, so that errno and the returned code agree whatever the logging and closing did.
    errno = ETIMEDOUT;
    return -ETIMEDOUT;
}

}  // namespace

int qv_tcp_socket_sendfull(qv_socket_t sd, const unsigned char *b, int len, qv_logger_t *l) {
    return qv_tcp_socket_sendfull_by(sd, b, len, QV_NO_DEADLINE, l);
}

int qv_tcp_socket_sendfull_by(qv_socket_t sd, const unsigned char *b, int len,
                              qv_deadline_t deadline, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!QV_IS_VALID_SOCKET(sd)) {
        errno = EBADF;
        return -EBADF;
    }
    errno = 0;
    int sent = 0;
    // Without a deadline the send blocks; with one it never does, so that the wait for
    // room in the socket is bounded by poll. The socket has room nearly always, so the
    // wait comes only after a send found none.
    const int flags = MSG_NOSIGNAL | (deadline != QV_NO_DEADLINE ? MSG_DONTWAIT : 0);
    bool full = false;
    while (sent < len) {
        if (full && !qv_wait_socket(sd, true, deadline)) {
            if (errno == ETIMEDOUT) {
                int rc = timed_out(sd, l);
                return rc;
            }
        }
        // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE in the server.
        ssize_t wr;
        do {
            wr = send(sd, b + sent, static_cast<size_t>(len - sent), flags);
        } while (wr < 0 && (errno == EINTR || (errno == EAGAIN && deadline == QV_NO_DEADLINE)));
        full = wr < 0 && errno == EAGAIN;
        if (full) {
            continue;
        }
        // The peer failed: nothing to linger for.
        if (wr < 0) {
            int rc = negated_errno();
            qv_abort_socket(sd, l);
            return rc;
        }
        if (wr == 0) {
            qv_abort_socket(sd, l);
            return QV_SOCKET_CLOSED;
        }
        sent += static_cast<int>(wr);
    }
    return sent;
}

int qv_tcp_socket_recvfull(qv_socket_t sd, unsigned char *b, int len, qv_logger_t *l) {
    return qv_tcp_socket_recvfull_by(sd, b, len, QV_NO_DEADLINE, l);
}

int qv_tcp_socket_recvfull_by(qv_socket_t sd, unsigned char *b, int len, qv_deadline_t deadline,
                              qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!QV_IS_VALID_SOCKET(sd)) {
        errno = EBADF;
        return -EBADF;
    }
    errno = 0;
    int rdlen = 0;
    while (rdlen < len) {
        if (deadline != QV_NO_DEADLINE && !qv_wait_socket(sd, false, deadline) &&
            errno == ETIMEDOUT) {
            int rc = timed_out(sd, l);
            return rc;
        }
        ssize_t rd;
        do {
            rd = recv(sd, b + rdlen, static_cast<size_t>(len - rdlen), 0);
        } while (rd < 0 && errno == EINTR);
        if (rd < 0) {
            int rc = negated_errno();
            qv_abort_socket(sd, l);
            return rc == 0 ? QV_SOCKET_CLOSED : rc;
        }
        if (rd == 0) {
            qv_abort_socket(sd, l);
            return QV_SOCKET_CLOSED;
        }
        rdlen += static_cast<int>(rd);
    }
    return rdlen;
}

char *qv_dump_hinfo(struct sockaddr_in *saddr, char *buf) {
    if (!buf) {
        return buf;
    }
    if (!saddr) {
        buf[0] = '\0';
        return buf;
    }
    uint32_t a = ntohl(saddr->sin_addr.s_addr);
    snprintf(buf, QV_DUMP_INFO_LEN, "%d.%d.%d.%d:%d", static_cast<int>((a >> 24) & 0xFF),
             static_cast<int>((a >> 16) & 0xFF), static_cast<int>((a >> 8) & 0xFF),
             static_cast<int>(a & 0xFF), static_cast<int>(ntohs(saddr->sin_port)));
    return buf;
}

char *qv_dump_sinfo(qv_socket_t sd, char *buf) {
    if (!buf) {
        return buf;
    }
    struct sockaddr_in laddr, raddr;
    socklen_t llen = sizeof(laddr), rlen = sizeof(raddr);
    memset(&laddr, 0, sizeof(laddr));
    memset(&raddr, 0, sizeof(raddr));
    // If either end cannot be read, as for a socket without a peer, the text is the error number
    // in place of the addresses. errno may change here, which is why callers in this layer wrap
    // the call in a macro that restores it.
    if (getsockname(sd, reinterpret_cast<struct sockaddr *>(&laddr), &llen) != 0 ||
        getpeername(sd, reinterpret_cast<struct sockaddr *>(&raddr), &rlen) != 0) {
        snprintf(buf, QV_DUMP_INFO_LEN, "error=%d", errno);
        return buf;
    }
    uint32_t la = ntohl(laddr.sin_addr.s_addr), ra = ntohl(raddr.sin_addr.s_addr);
    snprintf(buf, QV_DUMP_INFO_LEN, "%d.%d.%d.%d:%d -> %d.%d.%d.%d:%d",
             static_cast<int>((la >> 24) & 0xFF), static_cast<int>((la >> 16) & 0xFF),
             static_cast<int>((la >> 8) & 0xFF), static_cast<int>(la & 0xFF),
             static_cast<int>(ntohs(laddr.sin_port)), static_cast<int>((ra >> 24) & 0xFF),
             static_cast<int>((ra >> 16) & 0xFF), static_cast<int>((ra >> 8) & 0xFF),
             static_cast<int>(ra & 0xFF), static_cast<int>(ntohs(raddr.sin_port)));
    return buf;
}

// A positive result promises only that a receive will not have to wait; that receive may still
// return 0 for the end of stream. A timeout of 0 just looks, and a negative one waits without
// limit.
int qv_is_input_event(qv_socket_t sd, int timeout, qv_logger_t *l) {
    char info[QV_DUMP_INFO_LEN];
    QV_TRACE_SCOPE(l);
    if (!QV_IS_VALID_SOCKET(sd)) {
        errno = EBADF;
        return QV_FALSE;
    }
    errno = 0;
    short revents = 0;
    int rc = poll_one(sd, POLLIN, timeout, &revents);
    if (rc == 0) {
        QV_DEBUG_KEEP_ERRNO(l, "timeout during poll on socket %d [%s] (timeout=%d)", sd,
                            qv_dump_sinfo(sd, info), timeout);
        errno = ETIMEDOUT;
        return QV_FALSE;
    }
    if (rc < 0) {
        // The error is copied because qv_dump_sinfo, evaluated among the log arguments, may change
        // errno before the message is written.
        int err = errno;
        QV_DEBUG_KEEP_ERRNO(l, "error during poll on socket %d [%s] (errno=%d)", sd,
                            qv_dump_sinfo(sd, info), err);
        errno = err;
        return QV_FALSE;
    }
    // A hang-up that still has the readable bit (both directions shut, for instance after
    // our own half-close) is the end of stream, which the reader has to see.
    int bad = revents & (POLLERR | POLLHUP | POLLNVAL);
    // POLLIN with POLLHUP passes, so remaining data and the end of stream can still be read.
    // POLLHUP alone fails, and so does POLLERR or POLLNVAL even when POLLIN is set.
    if (bad && !((revents & POLLIN) && !(revents & (POLLERR | POLLNVAL)))) {
        QV_DEBUG_KEEP_ERRNO(l, "error event during poll on socket %d [%s] (event=%d)", sd,
                            qv_dump_sinfo(sd, info), bad);
        errno = bad;
        return QV_FALSE;
    }
    errno = 0;
    return QV_TRUE;
}

int qv_is_socket_connected(qv_socket_t sd, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!QV_IS_VALID_SOCKET(sd)) {
        errno = EBADF;
        return QV_FALSE;
    }
    errno = 0;
    short revents = 0;
    // A timeout of 0 makes this a look without waiting. Only the answer "no event" keeps the
    // connection, and a failing poll closes it just as readable input does.
    int rc = poll_one(sd, POLLIN, 0, &revents);
    if (rc == 0) {
        return QV_TRUE;
    }
    // An idle connection has nothing to say: readable bytes are a stale reply that would
    // reach the next client, and the end of stream means the peer has gone.
    QV_DEBUG_KEEP_ERRNO(l, "idle socket %d is readable (events %d), closing it", sd,
                        static_cast<int>(revents));
    qv_close_socket(sd, l);
    errno = ECONNRESET;
    return QV_FALSE;
}
