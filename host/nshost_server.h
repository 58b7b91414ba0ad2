// The serving side of one nshost process: the listening socket, the worker threads (each
// with its own epoll set and the connections it owns), idle keep-alive connections, and the
// graceful stop on a signal.
#pragma once

#include <atomic>

#include "nshost_http.h"

namespace nshost {

// Serves on `listen_fd` with `threads` workers until a stop signal arrives (server_signals(),
// blocked in every thread); in-flight requests finish before it returns.
void serve_process(const ServerContext &ctx, int listen_fd, int threads);

}  // namespace nshost
