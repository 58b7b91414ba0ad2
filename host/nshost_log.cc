/*
 * Writes the error log line by line and the access log in batches, and keeps the date texts for
 * both. An error message is built in one stack buffer, cleaned of control characters, then written
 * at once. Access log lines gather in a buffer until it lacks room, is a second old at a commit,
 * or is flushed. The descriptors and file names are plain globals without a lock, so the logs must
 * be opened before other threads use them; a reopen keeps the descriptor numbers.
 */
#include "nshost_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace nshost {

namespace {

// Standard error until a file is opened; for the access log, -1 means that there is none.
int g_error_fd = 2;
int g_access_fd = -1;
// Kept for a reopen: the names as configured (absolute, since the server changes folder).
std::string g_error_path, g_access_path;
std::atomic<bool> g_echo{false};

// Goes on after a short write or an interruption. Any other error drops the rest, as a failing log
// has nowhere to report it.
void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

int open_append(const std::string &path, std::string *err) {
    // Append mode puts each write at the file's current end, so processes and threads sharing the
    // log do not overwrite one another.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        *err = path + ": cannot open for writing (" + std::strerror(errno) + ")";
    }
    return fd;
}

bool is_control(char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 text through.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A message holding a newline (a plug-in's value, a client's text) must not write a line of
// its own: control characters of line[from, n) become \xHH as far as `cap` holds.
size_t escape_controls(char *line, size_t from, size_t n, size_t cap) {
    // The first pass only measures: "a", a newline and "b" need 1 + 4 + 1 = 6 bytes. It stops
    // before a character whose full escape would pass `cap`, so no escape is cut in half.
    size_t src = from, dst = from;
    bool any = false;
    for (; src < n; src++) {
        size_t width = is_control(line[src]) ? 4 : 1;
        if (dst + width > cap) {
            break;
        }
        any = any || width == 4;
        dst += width;
    }
    if (!any) {
        return src;
    }
    size_t end = dst;
    // The text only grows, so filling from the end never overwrites a character not yet read.
    while (src > from) {  // backwards, in place
        char c = line[--src];
        if (is_control(c)) {
            static const char hex[] = "0123456789abcdef";
            auto u = static_cast<unsigned char>(c);
            dst -= 4;
            line[dst] = '\\';
            line[dst + 1] = 'x';
            line[dst + 2] = hex[u >> 4];
            line[dst + 3] = hex[u & 15];
        } else {
            line[--dst] = c;
        }
    }
    return end;
}

struct DateCache {
    // No current time equals -1, so a thread's first call fills both texts.
    time_t sec = -1;
    char http[40];
    char clf[40];
};
// One per thread, so no lock is needed; a returned pointer stays good in its thread, but its text
// changes when a later call finds a new second.
thread_local DateCache t_date;

void refresh_date() {
    time_t now = std::time(nullptr);
    if (now == t_date.sec) {
        return;
    }
    t_date.sec = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(t_date.http, sizeof t_date.http, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::strftime(t_date.clf, sizeof t_date.clf, "%d/%b/%Y:%H:%M:%S +0000", &tm);
}

// No path keeps the log where it is; a path that cannot be opened leaves it too.
bool open_log(const std::string &path, int *fd, std::string *err) {
    if (path.empty()) {
        return true;
    }
    int opened = open_append(path, err);
    if (opened < 0) {
        return false;
    }
    *fd = opened;
    return true;
}

// The file under the name now onto the descriptor the writers use, so that no writer ever
// sees a closed or changed descriptor number.
bool reopen(const std::string &path, int fd, std::string *err) {
    if (path.empty() || fd < 0) {
        return true;
    }
    int fresh = open_append(path, err);
    if (fresh < 0) {
        return false;
    }
    // dup2 swaps the file in one step; if it fails, the old file stays in use.
    bool ok = dup2(fresh, fd) >= 0;
    if (!ok) {
        *err = path + ": cannot reopen (" + std::strerror(errno) + ")";
    }
    close(fresh);
    return ok;
}

// Messages a user starting the server must see; the others stay in the error log.
bool worth_echoing(const char *level) {
    for (const char *quiet : {"info", "verbose"}) {
        if (std::strcmp(level, quiet) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool open_error_log(const std::string &path, std::string *err) {
    if (!open_log(path, &g_error_fd, err)) {
        return false;
    }
    // Noted only after the opening worked, so a reopen never turns to a name that failed.
    if (!path.empty()) {
        g_error_path = path;
    }
    return true;
}

bool open_access_log(const std::string &path, std::string *err) {
    if (!open_log(path, &g_access_fd, err)) {
        return false;
    }
    if (!path.empty()) {
        g_access_path = path;
    }
    return true;
}

bool reopen_logs(std::string *err) {
    bool ok = reopen(g_error_path, g_error_fd, err);
    std::string access_err;
    // Tried even when the error log failed; both reasons then go into one message.
    if (!reopen(g_access_path, g_access_fd, &access_err)) {
        *err = ok ? access_err : *err + "; " + access_err;
        ok = false;
    }
    return ok;
}

const std::string &error_log_path() {
    return g_error_path;
}

void echo_to_stderr(bool on) {
    g_echo.store(on, std::memory_order_relaxed);
}

int access_log_fd() {
    return g_access_fd;
}

void host_vlog(const char *level, const char *func, const char *fmt, va_list ap) {
    char line[4096];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    size_t n = std::strftime(line, sizeof line, "[%Y-%m-%d %H:%M:%S", &tm);
    int k =
        std::snprintf(line + n, sizeof line - n, ".%03ld] [%d:%ld] %s: %s%s", ts.tv_nsec / 1000000,
                      static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), level,
                      func ? func : "", func ? ": " : "");
    if (k > 0) {
        n += static_cast<size_t>(k);
    }
    // Where the message starts: only what follows is escaped. Two bytes stay free at the end, for
    // vsnprintf's null and the newline, so the text ends by 4094 of 4096.
    const size_t message = n < sizeof line - 2 ? n : sizeof line - 2;
    if (n < sizeof line - 2) {
        int m = std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
        if (m > 0) {
            n += static_cast<size_t>(m);
        }
    }
    // vsnprintf returns the length it wanted, not what it wrote, so a long message must be cut
    // here.
    if (n > sizeof line - 2) {
        n = sizeof line - 2;
    }
    // A caller's own final newline is dropped, or it would show as \x0a.
    if (n > message && line[n - 1] == '\n') {
        n--;
    }
    n = escape_controls(line, message, n, sizeof line - 2);
    line[n++] = '\n';
    write_all(g_error_fd, line, n);
    // When the log is standard error itself, an echo would print the line twice.
    if (g_echo.load(std::memory_order_relaxed) && g_error_fd != 2 && worth_echoing(level)) {
        write_all(2, line, n);
    }
}

void host_log(const char *level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    host_vlog(level, nullptr, fmt, ap);
    va_end(ap);
}

const char *http_date() {
    refresh_date();
    return t_date.http;
}

const char *clf_date() {
    refresh_date();
    return t_date.clf;
}

// Null when the line could never fit. With 32700 bytes held, asking for 100 leaves too little of
// 32768, so the buffer is written out first. Commit no more than was reserved.
char *AccessLogBuffer::reserve(size_t n) {
    if (n > kCap) {
        return nullptr;
    }
    if (kCap - len_ < n) {
        flush();
    }
    return buf_ + len_;
}

void AccessLogBuffer::commit(size_t n) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    long long now = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (len_ == 0) {
        first_ms_ = now;
    }
    len_ += n;
    // Age is checked only when a line is added; an idle thread must call flush itself.
    if (now - first_ms_ >= 1000) {
        flush();
    }
}

void AccessLogBuffer::flush() {
    // Without an access log the lines are simply discarded.
    if (len_ && g_access_fd >= 0) {
        write_all(g_access_fd, buf_, len_);
    }
    len_ = 0;
}

}  // namespace nshost
