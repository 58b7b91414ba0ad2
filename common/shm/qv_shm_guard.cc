// SIGBUS guard of the shared segment.
#include "shm/qv_shm_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Read by the signal handler: plain values written before the handler is installed.
char *guard_base = nullptr;
// Size, descriptor and name stay file-wide because a signal handler gets no argument of its own
// through which they could be passed.
size_t guard_size = 0;
int guard_fd = -1;
char guard_message[512];
size_t guard_message_len = 0;
char guard_name[256];
struct sigaction previous_action;
bool installed = false;
// Set in the handler and polled by ordinary code. The flag stays set until the next non-null
// mapping is registered.
std::atomic<bool> damaged{false};
std::atomic<bool> told{false};
std::atomic<bool> logged{false};

void on_sigbus(int sig, siginfo_t *si, void *ctx) {
    char *a = static_cast<char *>(si->si_addr);
    // The range is half-open: base 0x1000 with size 0x2000 covers 0x1000 to 0x2fff. The
    // short-circuit keeps ftruncate from running for an address outside it.
    if (guard_base && a >= guard_base && a < guard_base + guard_size &&
        ftruncate(guard_fd, static_cast<off_t>(guard_size)) == 0) {
        // The faulting access is retried on return and now finds (zeroed) pages.
        damaged.store(true);
        // exchange returns the old value, so only the first fault of a mapping writes, even when
        // threads fault together.
        if (!told.exchange(true) && write(2, guard_message, guard_message_len) < 0) {
        }
        return;
    }
    // Not ours: the earlier disposition takes the retried access.
    sigaction(SIGBUS, &previous_action, nullptr);
    (void)sig;
    (void)ctx;
}

}  // namespace

void qv_shm_guard_mapping(void *base, size_t size, int fd, const char *file_name) {
    // Clearing the base is enough to stop watching, as the handler tests it first; the handler
    // itself stays installed.
    if (!base) {
        guard_base = nullptr;
        return;
    }
    // A new segment starts whole.
    damaged.store(false);
    told.store(false);
    logged.store(false);
    guard_size = size;
    guard_fd = fd;
    snprintf(guard_name, sizeof(guard_name), "%s", file_name ? file_name : "");
    int n = snprintf(guard_message, sizeof(guard_message),
                     "tarnel: shared memory file '%s' shrank under the server: its length of %zu "
                     "bytes was restored, the shared states and counters are lost and the "
                     "processes keep their own settings until the next start\n",
                     guard_name, size);
    // snprintf returns the untruncated length, which may exceed the buffer, so the stored text is
    // measured instead.
    guard_message_len = n > 0 ? strnlen(guard_message, sizeof(guard_message)) : 0;
    // Set after the size, descriptor and message, which the handler uses once it sees a base.
    guard_base = static_cast<char *>(base);
    // Installing once keeps previous_action from being overwritten with this guard's own handler
    // on a later mapping.
    if (!installed) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        installed = sigaction(SIGBUS, &sa, &previous_action) == 0;
    }
}

bool qv_shm_damaged() {
    return damaged.load(std::memory_order_relaxed);
}

void qv_shm_report_damage(qv_logger_t *l) {
    if (damaged.load() && !logged.exchange(true)) {
        qv_log(l, QV_LOG_ERROR,
               "shared memory file '%s' shrank under the server: its length of %zu bytes was "
               "restored; shared values are no longer taken from it until the next start",
               guard_name, guard_size);
    }
}
