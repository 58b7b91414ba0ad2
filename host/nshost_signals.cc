#include "nshost_signals.h"

#include <string>

#include "nshost_log.h"

namespace nshost {

namespace {

// SIGHUP stops like SIGTERM: a restart that re-reads the configuration is a stop and a start
// (systemd's Restart, or the rotation's postrotate); a hang-up never kills the server
// without its shutdown, which removes the shared-memory files.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Signals whose default would end the server on the spot, and that mean nothing to it: taken
// and logged, so that a stray one neither kills it nor leaves its files behind.
constexpr int kIgnoredSignals[] = {SIGUSR2, SIGALRM};

sigset_t make_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        sigaddset(&set, sig);
    }
    for (int sig : kIgnoredSignals) {
        sigaddset(&set, sig);
    }
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

const sigset_t &server_signals() {
    static const sigset_t set = make_set();
    return set;
}

SignalAction take_signal(int sig) {
    if (sig == SIGUSR1) {
        std::string err;
        if (reopen_logs(&err)) {
            host_log("info", "signal %d: logs reopened", sig);
        } else {
            host_log("error", "signal %d: %s; writing on to the old files", sig, err.c_str());
        }
        return SignalAction::kReopen;
    }
    for (int stop : kStopSignals) {
        if (sig == stop) {
            return SignalAction::kStop;
        }
    }
    for (int ignored : kIgnoredSignals) {
        if (sig == ignored) {
            host_log("info", "signal %d means nothing to nshost: ignored", sig);
        }
    }
    return SignalAction::kNone;
}

}  // namespace nshost
