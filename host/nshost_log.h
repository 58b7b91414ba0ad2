// The server's error log (its own messages and the plug-ins' log_error lines), the access
// log writer and the cached date texts both use.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace nshost {

// Opens the error log (empty path: standard error); false with `*err` set.
bool open_error_log(const std::string &path, std::string *err);
// Opens the access log (empty path: none); false with `*err` set.
bool open_access_log(const std::string &path, std::string *err);
int access_log_fd();
// Opens both logs again under their names, onto the same descriptors (after a rotation
// moved the files away); false with `*err` set, the old files kept.
bool reopen_logs(std::string *err);
// While on (start-up, a check), warnings and errors written to an error log file are
// written to standard error too, so that whoever started the server sees why it stopped.
void echo_to_stderr(bool on);
// The error log's file name; empty when it is standard error.
const std::string &error_log_path();

void host_log(const char *level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void host_vlog(const char *level, const char *func, const char *fmt, va_list ap);

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current second (thread-local cache).
const char *http_date();
// "20/Dec/2026:22:30:00 +0000" for the current second (thread-local cache).
const char *clf_date();

// A per-thread buffer of access log lines, written out when it fills and when its thread
// has been idle for a moment, so that a busy server makes one write for many requests.
class AccessLogBuffer {
  public:
    AccessLogBuffer() = default;
    AccessLogBuffer(const AccessLogBuffer &) = delete;
    AccessLogBuffer &operator=(const AccessLogBuffer &) = delete;
    ~AccessLogBuffer() { flush(); }
    bool enabled() const { return access_log_fd() >= 0; }
    // Room for one line; commit() with the bytes used.
    char *reserve(size_t n);
    // Counts the line in; writes the buffer out once its oldest line is a second old.
    void commit(size_t n);
    bool pending() const { return len_ > 0; }
    void flush();

  private:
    static constexpr size_t kCap = 32768;
    char buf_[kCap];
    size_t len_ = 0;
    long long first_ms_ = 0;  // when the oldest buffered line was added
};

}  // namespace nshost
