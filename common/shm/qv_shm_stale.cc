#include "shm/qv_shm_stale.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The pid in "<base>.<pid>" or "<base>.<pid>.lock", or 0 for any other name.
pid_t owner_in_name(const char *name, const std::string &base) {
    if (std::strncmp(name, base.c_str(), base.size()) != 0) {
        return 0;
    }
    const char *p = name + base.size();
    if (*p < '1' || *p > '9') {
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 10);
    if (errno != 0 || v <= 0 || v > INT_MAX || (*end != '\0' && std::strcmp(end, ".lock") != 0)) {
        return 0;
    }
    return static_cast<pid_t>(v);
}

// When process `pid` started, in seconds since the epoch; -1 when it cannot be told.
double process_start(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) {
        return -1;
    }
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The name in parentheses may hold spaces: fields are counted after its last ')'.
    const char *p = std::strrchr(buf, ')');
    unsigned long long ticks = 0;
    for (int field = 2; p && field < 22; field++) {
        p = std::strchr(p + 1, ' ');
    }
    if (!p || std::sscanf(p + 1, "%llu", &ticks) != 1) {
        return -1;
    }
    f = std::fopen("/proc/stat", "r");
    if (!f) {
        return -1;
    }
    long long btime = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "btime %lld", &btime) == 1) {
            break;
        }
    }
    std::fclose(f);
    const long hz = sysconf(_SC_CLK_TCK);
    if (btime < 0 || hz <= 0) {
        return -1;
    }
    return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

// Whether process `pid` maps the file with inode `ino`: 1 yes, 0 no, -1 when it cannot be told.
int maps_file(pid_t pid, ino_t ino) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) {
        return -1;
    }
    int found = 0;
    char line[4096];
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*s %*s %*s %*s %llu", &inode) == 1 && inode == ino) {
            found = 1;
        }
    }
    std::fclose(f);
    return found;
}

// Whether the segment of `pid` (inode `ino`, 0 when only its lock file is left), last written
// at `written`, may still be in use by its owner. A process by that pid that neither maps the
// segment nor started before the file was written is another one that was given the same pid;
// in doubt the owner counts as alive.
bool owner_may_live(pid_t pid, ino_t ino, time_t written) {
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    // A mapping says it without the clock (which may have been set since the file was made).
    if (ino != 0 && maps_file(pid, ino) != 0) {
        return true;
    }
    const double started = process_start(pid);
    // Boot time is known to the second only.
    return started < 0 || started <= static_cast<double>(written) + 2;
}

// Whether another process holds a lock on the lock file (it is using the segment).
bool lock_held(const std::string &lock_path) {
    int fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    const bool held = fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

// Our own regular file (not a link), with its inode and the time it was last written.
bool own_file(const std::string &path, ino_t *ino, time_t *written) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return false;
    }
    *ino = st.st_ino;
    *written = st.st_mtime;
    return true;
}

// Removes the files of one owner if they are stale; how many were removed.
int remove_if_stale(const std::string &dir, const std::string &base, pid_t pid, qv_logger_t *l) {
    const std::string segment = dir + "/" + base + std::to_string(pid);
    const std::string lock = segment + ".lock";
    time_t seg_time = 0, lock_time = 0;
    ino_t seg_ino = 0, lock_ino = 0;
    const bool has_segment = own_file(segment, &seg_ino, &seg_time);
    const bool has_lock = own_file(lock, &lock_ino, &lock_time);
    if (!has_segment && !has_lock) {
        return 0;
    }
    const time_t written = has_segment ? seg_time : lock_time;
    if (owner_may_live(pid, has_segment ? seg_ino : 0, written) || (has_lock && lock_held(lock))) {
        return 0;
    }
    int removed = 0;
    for (const std::string *p : {&segment, &lock}) {
        if ((p == &segment ? has_segment : has_lock) && unlink(p->c_str()) == 0) {
            removed++;
            qv_log(l, QV_LOG_INFO,
                   "Removed stale shared memory file %s of process %d, which is gone", p->c_str(),
                   static_cast<int>(pid));
        }
    }
    return removed;
}

}  // namespace

int qv_shm_remove_stale(const char *file_name, qv_logger_t *l) {
    if (!file_name || !*file_name) {
        return 0;
    }
    const char *slash = std::strrchr(file_name, '/');
    const std::string dir =
        slash ? (slash == file_name ? "/" : std::string(file_name, slash)) : std::string(".");
    const std::string base = std::string(slash ? slash + 1 : file_name) + ".";
    DIR *d = opendir(dir.c_str());
    if (!d) {
        return 0;
    }
    // Names first: removing while reading the folder could skip entries.
    std::vector<pid_t> owners;
    while (struct dirent *e = readdir(d)) {
        pid_t pid = owner_in_name(e->d_name, base);
        if (pid > 0 && pid != getpid()) {
            owners.push_back(pid);
        }
    }
    closedir(d);
    int removed = 0;
    for (pid_t pid : owners) {
        // A segment and its lock name the same owner: the second finds nothing left.
        removed += remove_if_stale(dir, base, pid, l);
    }
    return removed;
}
