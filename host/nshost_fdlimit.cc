#include "nshost_fdlimit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace nshost {

namespace {

unsigned open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        return 64;  // unknown: a guess on the safe side
    }
    unsigned n = 0;
    while (readdir(d)) {
        n++;
    }
    closedir(d);
    return n > 3 ? n - 3 : 0;  // ".", ".." and the folder's own descriptor
}

}  // namespace

unsigned connection_budget(unsigned configured, int threads, std::string *warning) {
    warning->clear();
    const uint64_t reserve = uint64_t{open_descriptors()} +
                             uint64_t{kReservePerThread} * static_cast<uint64_t>(threads) +
                             kReserveFixed;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return configured;
    }
    const uint64_t want = reserve + configured;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want &&
        (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > rl.rlim_cur)) {
        struct rlimit raised = rl;
        raised.rlim_cur =
            rl.rlim_max == RLIM_INFINITY ? want : std::min<uint64_t>(want, rl.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            rl = raised;
        }
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) {
        return configured;
    }
    const uint64_t fit = rl.rlim_cur > reserve ? rl.rlim_cur - reserve : 1;
    *warning = "MaxConnections " + std::to_string(configured) + " does not fit in the limit of " +
               std::to_string(rl.rlim_cur) + " open files (" + std::to_string(reserve) +
               " kept for the server itself and back-end connections): at most " +
               std::to_string(fit) +
               " connections per process; raise the limit (ulimit -n) to serve more";
    return static_cast<unsigned>(fit);
}

}  // namespace nshost
