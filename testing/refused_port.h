// A port on 127.0.0.1 that refuses connections for as long as the object lives, for tests of
// back-ends that are down.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel::peer {

// Bound but never listening: unlike a port whose listener was closed, no other program
// (a peer of a test running beside) can take it meanwhile, and no outgoing connection gets
// it as its own port and so connects to itself.
class RefusedPort {
  public:
    RefusedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~RefusedPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    // 0 when no port could be had.
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace tarnel::peer
