// The signals nshost acts on: a graceful stop (TERM, INT, HUP, QUIT), a reopen of the logs
// (USR1, after a rotation moved them), and USR2 and ALRM, which are logged and ignored.
// Every thread blocks them; the serving loops and the master take them with sigtimedwait.
#pragma once

#include <signal.h>

namespace nshost {

enum class SignalAction { kNone, kStop, kReopen };

// The signals of the table above (without SIGCHLD, which only the master waits for).
const sigset_t &server_signals();

// What `sig` asks for. A reopen is done here, in the calling process, and logged.
SignalAction take_signal(int sig);

}  // namespace nshost
