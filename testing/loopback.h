// Listening sockets on 127.0.0.1 for the back-end peers and the demo back-end, and a listener
// that serves every connection on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnel::peer {

// A socket listening on 127.0.0.1:`port` (0 picks a free port) with the given backlog;
// the port it is bound to goes to *bound. -1 when any step fails.
int listen_loopback(int port, int backlog, int *bound);
// The same on the IPv4 address `addr` (network byte order), for peers on test hosts of their
// own.
int listen_tcp(uint32_t addr, int port, int backlog, int *bound);

// A peer's listener: each accepted connection is served on its own thread until stop(). The
// peer keeps its records under mu_, which the listener holds while it accepts and stops.
class LoopbackServer {
  public:
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    // Stops listening, ends every connection and joins every thread; idempotent. A peer
    // calls it from its own destructor, while what its threads use still exists.
    void stop();

  protected:
    LoopbackServer() = default;
    ~LoopbackServer() = default;

    // Listens and accepts on a thread; called once the peer is fully built.
    void start(int backlog);
    // The work for a connection just accepted (the peer closes it with untrack_and_close);
    // runs under mu_.
    virtual std::function<void()> accepted(int fd) = 0;
    // Runs under mu_ when stop() begins, after stopping_ is set.
    virtual void on_stop() {}

    // Another socket stop() must wake; false once stopping (the caller closes it then).
    bool track(int fd);
    void untrack_and_close(int fd);

    mutable std::mutex mu_;
    std::atomic<bool> stopping_{false};

  private:
    void accept_loop();

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

}  // namespace tarnel::peer
