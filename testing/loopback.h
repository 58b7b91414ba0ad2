// Listening sockets on 127.0.0.1 for the back-end peers and the demo back-end.
#pragma once

namespace tarnel::peer {

// A socket listening on 127.0.0.1:`port` (0 picks a free port) with the given backlog;
// the port it is bound to goes to *bound. -1 when any step fails.
int listen_loopback(int port, int backlog, int *bound);

}  // namespace tarnel::peer
