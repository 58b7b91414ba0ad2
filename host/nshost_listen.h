// The listening socket: an IPv4 or IPv6 address (Listen, -l) and a port.
#pragma once

#include <string>

namespace nshost {

// Binds and listens on address:port (port 0: an ephemeral one); the port bound in
// `*bound_port`. -1 with `*err` set on failure.
int open_listener(const std::string &address, int port, int *bound_port, std::string *err);

// True when `address` is a numeric IPv4 or IPv6 address.
bool valid_listen_address(const std::string &address);

// "127.0.0.1:8080", "[::1]:8080".
std::string listen_endpoint(const std::string &address, int port);

}  // namespace nshost
