/*
 * Turns a numeric address and a port into a listening TCP socket, and into the text that messages
 * show. One conversion serves both the validity check and the opening, so an address that passes
 * the check is also understood when the socket is made. No name is looked up: a host name is
 * refused.
 */
#include "nshost_listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nshost {

namespace {

// The address as a socket address; its length, 0 when it is not a numeric address.
socklen_t to_sockaddr(const std::string &address, int port, sockaddr_storage *out) {
    std::memset(out, 0, sizeof *out);
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof *v4;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *v6;
    }
    return 0;
}

}  // namespace

bool valid_listen_address(const std::string &address) {
    sockaddr_storage ss;
    return to_sockaddr(address, 0, &ss) != 0;
}

std::string listen_endpoint(const std::string &address, int port) {
    // Only IPv6 text has colons; the brackets keep them apart from the one before the port.
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

int open_listener(const std::string &address, int port, int *bound_port, std::string *err) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(address, port, &ss);
    if (len == 0) {
        *err = "cannot listen on \"" + address + "\": not an IPv4 or IPv6 address";
        return -1;
    }
    // Non-blocking, so that an accept does not hang when another process sharing the socket took
    // the connection first.
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    // Lets a restarted server bind while connections of the previous one still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 1024) != 0) {
        *err = "cannot listen on " + listen_endpoint(address, port) + ": " + std::strerror(errno);
        if (errno == EADDRINUSE) {
            *err += " (another server has the port; choose another with -p or Port)";
        }
        close(fd);
        return -1;
    }
    // With port 0 the system picks the port, so the number is read back from the socket, over the
    // address that was asked for.
    socklen_t got = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &got);
    *bound_port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                                : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return fd;
}

}  // namespace nshost
