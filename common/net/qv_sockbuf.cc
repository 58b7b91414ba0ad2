// Socket line buffer: one 8 KB array per connection, no allocation.
#include "net/qv_sockbuf.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace {

// Waits for the socket until the operation's deadline; false once it passed.
bool wait_ready(qv_sockbuf_t *sb, bool writable, qv_deadline_t deadline) {
    if (deadline == QV_NO_DEADLINE) {
        return true;
    }
    if (qv_wait_socket(sb->socket, writable, deadline)) {
        return true;
    }
    if (errno == ETIMEDOUT) {
        sb->timed_out = 1;
    }
    return false;
}

// Sends everything or fails. A peer that has gone away must not raise SIGPIPE in the
// web server, and a send cut short by a signal is resumed rather than reported. With a
// time-out the send never blocks: each piece waits for room within it.
bool send_all(qv_sockbuf_t *sb, const char *buf, size_t len) {
    const int flags = MSG_NOSIGNAL | (sb->timeout_ms > 0 ? MSG_DONTWAIT : 0);
    const qv_deadline_t deadline = qv_deadline_in(sb->timeout_ms);
    while (len > 0) {
        if (!wait_ready(sb, true, deadline)) {
            return false;
        }
        ssize_t n = send(sb->socket, buf, len, flags);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int qv_sb_open(qv_sockbuf_t *sb, qv_socket_t sd) {
    if (sb == nullptr || sd < 0) {
        return 0;
    }
    sb->head = sb->tail = 0;
    sb->socket = sd;
    sb->timeout_ms = 0;
    sb->timed_out = 0;
    return 1;
}

int qv_sb_write(qv_sockbuf_t *sb, const void *buf, size_t sz) {
    if (sb == nullptr || buf == nullptr || sz == 0) {
        return 0;
    }
    if (sz > QV_SOCKBUF_SIZE - sb->tail) {
        if (!qv_sb_flush(sb)) {
            return 0;
        }
        if (sz > QV_SOCKBUF_SIZE) {
            return send_all(sb, static_cast<const char *>(buf), sz) ? 1 : 0;
        }
    }
    memcpy(sb->data + sb->tail, buf, sz);
    sb->tail += static_cast<unsigned>(sz);
    return 1;
}

int qv_sb_flush(qv_sockbuf_t *sb) {
    if (sb == nullptr) {
        return 0;
    }
    unsigned len = sb->tail;
    sb->head = sb->tail = 0;
    if (len == 0) {
        return 1;
    }
    return send_all(sb, sb->data, len) ? 1 : 0;
}

namespace {

int fill_by(qv_sockbuf_t *sb, qv_deadline_t deadline) {
    if (sb->head > 0) {
        unsigned unread = sb->tail - sb->head;
        memmove(sb->data, sb->data + sb->head, unread);
        sb->head = 0;
        sb->tail = unread;
    }
    if (sb->tail >= QV_SOCKBUF_SIZE) {
        return 1;
    }
    if (!wait_ready(sb, false, deadline)) {
        return -1;
    }
    ssize_t n;
    do {
        n = recv(sb->socket, sb->data + sb->tail, QV_SOCKBUF_SIZE - sb->tail, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return static_cast<int>(n);
    }
    sb->tail += static_cast<unsigned>(n);
    return 1;
}

}  // namespace

int fill_buffer(qv_sockbuf_t *sb) {
    return fill_by(sb, qv_deadline_in(sb->timeout_ms));
}

int qv_sb_read(qv_sockbuf_t *sb, char **buf, unsigned size, unsigned *ac) {
    if (sb == nullptr || buf == nullptr || ac == nullptr) {
        return 0;
    }
    if (sb->head == sb->tail) {
        sb->head = sb->tail = 0;
        if (fill_by(sb, qv_deadline_in(sb->timeout_ms)) < 0) {
            return 0;
        }
    }
    unsigned avail = sb->tail - sb->head;
    unsigned n = avail < size ? avail : size;
    *buf = sb->data + sb->head;
    *ac = n;
    sb->head += n;
    return 1;
}

int qv_sb_gets(qv_sockbuf_t *sb, char **ps) {
    if (sb == nullptr || ps == nullptr) {
        return 0;
    }
    // Bytes already searched are not searched again after a receive; the whole line
    // arrives within one time-out.
    unsigned searched = 0;
    const qv_deadline_t deadline = qv_deadline_in(sb->timeout_ms);
    for (;;) {
        char *start = sb->data + sb->head;
        unsigned unread = sb->tail - sb->head;
        auto *lf = static_cast<char *>(memchr(start + searched, '\n', unread - searched));
        if (lf != nullptr) {
            *lf = '\0';
            if (lf > start && lf[-1] == '\r') {
                lf[-1] = '\0';
            }
            *ps = start;
            sb->head = static_cast<unsigned>(lf + 1 - sb->data);
            return 1;
        }
        searched = unread;
        if (unread == QV_SOCKBUF_SIZE) {
            // A line as long as the whole buffer cannot be handed out whole; cutting it
            // would turn its rest into a line of its own, so it is refused.
            return 0;
        }
        int rc = fill_by(sb, deadline);
        if (rc < 0) {
            return 0;
        }
        if (rc == 0) {
            if (unread == 0) {
                return 0;
            }
            // The peer has closed: the rest is the last line.
            // (The buffer cannot be full here: a full buffer was refused above.)
            sb->data[sb->tail] = '\0';
            *ps = sb->data + sb->head;
            sb->head = sb->tail;
            return 1;
        }
    }
}
