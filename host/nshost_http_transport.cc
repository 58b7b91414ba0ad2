// The connection's transport over a socket: reads and gathered writes with a time-out.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nshost_http.h"

namespace nshost {

// Gives the bytes read, 0 once the peer has closed its side, -1 on an error or a time-out, and -2
// when `timeout_ms` is 0 and nothing has arrived yet. The time-out needs a non-blocking
// descriptor, as the read would otherwise wait by itself, and it starts afresh with each wait.
ssize_t FdTransport::recv(char *buf, size_t n, int timeout_ms) {
    for (;;) {
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r >= 0) {
            return r;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (timeout_ms == 0) {
            return -2;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, timeout_ms);
        if (pr == 0) {
            return -1;
        }
        if (pr < 0 && errno != EINTR) {
            return -1;
        }
    }
}

// Ends only the sending side: the peer sees the end of the stream, while recv can still take what
// it sends.
void FdTransport::shutdown_write() {
    ::shutdown(fd, SHUT_WR);
}

// True once the kernel has taken every byte; on false, some may already have gone, so the same
// data cannot simply be sent again. The time-out bounds each wait, not the whole send.
bool FdTransport::sendv(const struct iovec *iov_in, int iovcnt, int timeout_ms) {
    if (iovcnt > 8) {
        return false;
    }
    // Mostly all of it goes at once: the caller's array is copied only to step past a part
    // that went.
    struct iovec copy[8];
    struct iovec *iov = const_cast<struct iovec *>(iov_in);
    int first = 0;
    while (first < iovcnt) {
        struct msghdr mh {};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = static_cast<size_t>(iovcnt - first);
        ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            struct pollfd pfd = {fd, POLLOUT, 0};
            int pr = ::poll(&pfd, 1, timeout_ms);
            if (pr == 0) {
                return false;
            }
            if (pr < 0 && errno != EINTR) {
                return false;
            }
            continue;
        }
        size_t left = static_cast<size_t>(w);
        // With parts of 10 and 20 bytes and 15 sent, the first part is passed and 5 bytes of the
        // second are left to skip. Empty parts are passed too.
        while (first < iovcnt && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            first++;
        }
        if (first < iovcnt) {
            // Copied at the first partly sent part only; later rounds adjust the copy, so the
            // caller's array is never written.
            if (iov != copy) {
                std::memcpy(copy, iov_in, sizeof(struct iovec) * static_cast<size_t>(iovcnt));
                iov = copy;
            }
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace nshost
