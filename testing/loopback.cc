/*
 * Opens listening TCP sockets and runs a server with one accepting thread and one worker thread
 * per connection. Accepted and tracked sockets are listed in open_fds_ under mu_, so that stop()
 * can wake threads blocked on them. stop() sets stopping_, ends and joins the acceptor, shuts the
 * listed sockets down and then joins the workers; joining the acceptor first means workers_ no
 * longer grows.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarnel::peer {

int listen_loopback(int port, int backlog, int *bound) {
    return listen_tcp(htonl(INADDR_LOOPBACK), port, backlog, bound);
}

int listen_tcp(uint32_t addr, int port, int backlog, int *bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = addr;
    socklen_t len = sizeof a;
    // getsockname() reads the address back, so that port 0 yields the port the system picked.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

void LoopbackServer::start(int backlog) {
    listen_fd_ = listen_loopback(0, backlog, &port_);
    if (listen_fd_ >= 0)
        acceptor_ = std::thread([this] { accept_loop(); });
}

void LoopbackServer::stop() {
    if (listen_fd_ < 0)
        return;
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        on_stop();
    }
    shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    acceptor_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    {
        // Only shut down here, since each worker closes its own socket. The lock must be released
        // before the joins, because untrack_and_close() takes it.
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : open_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : workers_)
        t.join();
    workers_.clear();
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        // Catches a connection accepted while stop() was starting.
        if (stopping_) {
            close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back(accepted(fd));
    }
}

bool LoopbackServer::track(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_)
        return false;
    open_fds_.push_back(fd);
    return true;
}

// Removing and closing under one lock keeps stop() from shutting down a descriptor number that has
// since been reused.
void LoopbackServer::untrack_and_close(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it) {
        if (*it == fd) {
            open_fds_.erase(it);
            break;
        }
    }
    close(fd);
}

}  // namespace tarnel::peer
