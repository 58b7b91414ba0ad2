// The serving side of one nshost process: the listening socket, the worker threads (each
// with its own epoll set and the connections it owns), idle keep-alive connections, and the
// graceful stop on a signal.
#pragma once

#include <atomic>

#include "nshost_http.h"

namespace nshost {

// Binds and listens on 127.0.0.1:port (0 = ephemeral); -1 with `*err` set on failure.
int open_listener(int port, int *bound_port, std::string *err);

// Serves on `listen_fd` with `threads` workers until SIGTERM or SIGINT arrives (both must be
// blocked in every thread); in-flight requests finish before it returns.
void serve_process(const ServerContext &ctx, int listen_fd, int threads);

}  // namespace nshost
