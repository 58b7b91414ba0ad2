// Logging: one line per call, written whole, with a time stamp, level, source and thread.
#include "core/qv_log.h"

#include <pthread.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/qv_result.h"

// Builds each log line in one stack buffer: time stamp, process and thread, level, source
// position, then the message. qv_log passes the finished text to the logger's write_line hook,
// which make_logger points at log_to_file. The time format is prepared once, when it is set, so
// that a line only has to put its fraction digits into a copy. The text is held to kUsableSize on
// its way through, because the writer adds a newline and a NUL in place. A logger owns its stream
// from creation until it is closed.
const char *const qv_level_verbs[] = {"[trace] ", "[debug] ", "[info] ",
                                      "[warn] ",  "[error] ", "[emerg] "};

namespace {

thread_local const char *t_request_id = nullptr;

// A name's position is its level number, so the order must match the QV_LOG_*_LEVEL values and
// qv_level_verbs.
const char *const level_names[] = {"trace", "debug", "info", "warn", "error", "emerg"};
constexpr int kLevelCount = sizeof(level_names) / sizeof(level_names[0]);

// Room for the newline and the NUL that log_to_file appends.
constexpr size_t kUsableSize = QV_LOG_LINE_SIZE - 3;
constexpr size_t kStampFormatMax = sizeof(qv_logger_t::stamp_format_prepared) - 1;

constexpr int kSubsecNone = 0;
constexpr int kSubsecMilli = 1;
constexpr int kSubsecMicro = 2;

// Restores errno on scope exit: logging never disturbs the error a caller inspects.
struct errno_guard {
    int saved = errno;
    ~errno_guard() { errno = saved; }
};

// Returns the length of the stamp, or 0 when strftime cannot fit it into len bytes.
size_t set_time_str(char *str, size_t len, qv_logger_t *l) {
    struct tm tms;
    if (l->stamp_subsec_kind != kSubsecNone) {
        struct timeval tv;
        // One clock reading supplies both the seconds and the fraction, so the two cannot disagree
        // across a second boundary.
        if (gettimeofday(&tv, nullptr) == 0) {
            char fmt[sizeof(l->stamp_format_prepared)];
            // The digits go into a local copy: threads sharing the logger would otherwise
            // overwrite each other's fraction in the prepared format.
            memcpy(fmt, l->stamp_format_prepared, sizeof(fmt));
            fmt[sizeof(fmt) - 1] = '\0';
            char digits[8];
            int n;
            if (l->stamp_subsec_kind == kSubsecMilli) {
                // 7042 microseconds give 7042 / 1000 = 7, printed as "007"; the fixed width
                // matches the zeros reserved in the format.
                n = snprintf(digits, sizeof(digits), "%03d", static_cast<int>(tv.tv_usec / 1000));
            } else {
                n = snprintf(digits, sizeof(digits), "%06d", static_cast<int>(tv.tv_usec));
            }
            if (n > 0 && l->stamp_subsec_offset + n <= l->stamp_prepared_length) {
                memcpy(fmt + l->stamp_subsec_offset, digits, static_cast<size_t>(n));
            }
            time_t t = tv.tv_sec;
            localtime_r(&t, &tms);
            return strftime(str, len, fmt, &tms);
        }
    }
    time_t t = time(nullptr);
    localtime_r(&t, &tms);
    return strftime(str, len, l->stamp_format ? l->stamp_format : "", &tms);
}

// Appends formatted text when it fits in full; false leaves the buffer as it was.
bool append(char *buf, size_t &used, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool append(char *buf, size_t &used, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The extra 1 is the NUL that vsnprintf counts in its size: with used at kUsableSize - 9, nine
    // characters still fit.
    int rc = vsnprintf(buf + used, kUsableSize - used + 1, fmt, args);
    va_end(args);
    if (rc < 0 || static_cast<size_t>(rc) > kUsableSize - used) {
        // vsnprintf may already have written a cut piece, so the old end is restored.
        buf[used] = '\0';
        return false;
    }
    used += static_cast<size_t>(rc);
    return true;
}

bool is_control(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A logged value holding a newline could write a line of its own that reads like a real one
// (an audit line with another user's name): every control character of the message part
// [from, used) is written as \xHH, as far as the buffer holds. Returns the new length.
size_t escape_controls(char *buf, size_t from, size_t used) {
    // A message's own trailing newline is the line end log_to_file writes anyway.
    if (used > from && buf[used - 1] == '\n') {
        used--;
    }
    size_t src = from, dst = from;
    bool any = false;
    for (; src < used; src++) {
        size_t width = is_control(buf[src]) ? 4 : 1;
        if (dst + width > kUsableSize) {
            break;
        }
        any = any || width == 4;
        dst += width;
    }
    if (!any) {
        return src;
    }
    // Backwards, in place: the escaped text never overtakes the text still to be read.
    size_t end = dst;
    while (src > from) {
        char c = buf[--src];
        if (!is_control(c)) {
            buf[--dst] = c;
            continue;
        }
        static const char hex[] = "0123456789abcdef";
        auto u = static_cast<unsigned char>(c);
        dst -= 4;
        buf[dst] = '\\';
        buf[dst + 1] = 'x';
        buf[dst + 2] = hex[u >> 4];
        buf[dst + 3] = hex[u & 15];
    }
    return end;
}

}  // namespace

// Case is ignored, so "WARN" gives 3; null or an unknown name gives the default level.
int qv_parse_log_level(const char *name) {
    if (name) {
        for (int i = 0; i < kLevelCount; i++) {
            if (strcasecmp(name, level_names[i]) == 0) {
                return i;
            }
        }
    }
    return QV_LOG_DEF_LEVEL;
}

static int make_logger(qv_logger_t **l, FILE *f, int level) {
    qv_logger_t *rc = static_cast<qv_logger_t *>(calloc(1, sizeof(qv_logger_t)));
    if (!rc) {
        return QV_FALSE;
    }
    rc->output = f;
    rc->level = level;
    // Must be set before the time format, because qv_set_time_fmt logs a debug line through this
    // same logger.
    rc->write_line = log_to_file;
    qv_set_time_fmt(rc, nullptr);
    *l = rc;
    return QV_TRUE;
}

// A logger over f, which it then owns; f is closed when that fails.
static int adopt_stream(qv_logger_t **l, FILE *f, int level) {
    if (!f) {
        return QV_FALSE;
    }
    if (!make_logger(l, f, level)) {
        fclose(f);
        return QV_FALSE;
    }
    return QV_TRUE;
}

int qv_open_file_logger(qv_logger_t **l, const char *file, int level) {
    if (!l) {
        return QV_FALSE;
    }
    *l = nullptr;
    if (!file) {
        return QV_FALSE;
    }
    // Close-on-exec: a child the host spawns must not inherit the log. Created readable by
    // the owner and the group only: request details are no one else's business.
    int fd = open(file, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        return QV_FALSE;
    }
    FILE *f = fdopen(fd, "a+");
    if (!f) {
        close(fd);
        return QV_FALSE;
    }
    return adopt_stream(l, f, level);
}

// Once fdopen succeeds the descriptor belongs to the stream, and closing the logger closes it as
// well. If fdopen fails, fd stays open and remains the caller's.
int qv_attach_file_logger(qv_logger_t **l, int fd, int level) {
    if (!l) {
        return QV_FALSE;
    }
    *l = nullptr;
    if (fd < 0) {
        return QV_FALSE;
    }
    FILE *f = fdopen(fd, "a+");
    // A descriptor opened for writing only cannot be read; the logger only writes.
    if (!f && errno == EINVAL) {
        f = fdopen(fd, "a");
    }
    return adopt_stream(l, f, level);
}

// The caller's pointer is cleared, so a second close returns QV_FALSE. No thread may still be
// using the logger.
int qv_close_file_logger(qv_logger_t **l) {
    if (!l || !*l) {
        return QV_FALSE;
    }
    if ((*l)->output) {
        fflush((*l)->output);
        fclose((*l)->output);
    }
    free(*l);
    *l = nullptr;
    return QV_TRUE;
}

void qv_set_time_fmt(qv_logger_t *l, const char *format) {
    if (!l) {
        return;
    }
    if (!format) {
        format = QV_LOG_DEF_TIME_FORMAT;
    }
    // Only the pointer is kept, so the format text must outlive the logger or its next format
    // change.
    l->stamp_format = format;
    l->stamp_subsec_kind = kSubsecNone;
    l->stamp_subsec_offset = 0;
    l->stamp_prepared_length = 0;
    l->stamp_format_prepared[0] = '\0';

    std::string_view fmt(format);
    // "%Q" stands for milliseconds and is looked for first; "%q", for microseconds, counts only
    // when "%Q" is absent. In the default format "%Q" is at offset 19, where "000" takes its
    // place.
    size_t p = fmt.find("%Q");
    std::string_view digits = "000";
    int kind = kSubsecMilli;
    if (p == std::string_view::npos) {
        p = fmt.find("%q");
        digits = "000000";
        kind = kSubsecMicro;
    }
    if (p != std::string_view::npos && p + digits.size() <= kStampFormatMax) {
        char *out = l->stamp_format_prepared;
        size_t n = 0;
        auto put = [&](std::string_view part) {
            // The tail of a long format is cut at kStampFormatMax, while the test above has made
            // sure that the digits fit.
            size_t k = part.size() < kStampFormatMax - n ? part.size() : kStampFormatMax - n;
            memcpy(out + n, part.data(), k);
            n += k;
        };
        put(fmt.substr(0, p));
        put(digits);
        put(fmt.substr(p + 2));
        out[n] = '\0';
        l->stamp_subsec_kind = kind;
        l->stamp_subsec_offset = static_cast<int>(p);
        l->stamp_prepared_length = static_cast<int>(n);
        qv_log(l, QV_LOG_DEBUG, "Pre-processed log time stamp format is '%s'", out);
    } else {
        qv_log(l, QV_LOG_DEBUG, "Pre-processed log time stamp format is '%s'", format);
    }
}

int log_to_file(qv_logger_t *l, int level, int used, char *what) {
    if (!l || level < l->level || !l->output || !what || used < 0 ||
        static_cast<size_t>(used) > kUsableSize) {
        return QV_FALSE;
    }
    what[used++] = '\n';
    what[used] = '\0';
    // One write call per line on an append descriptor: lines of concurrent threads and
    // processes never interleave, and nothing waits in a stream buffer.
    int fd = fileno(l->output);
    const char *p = what;
    size_t left = static_cast<size_t>(used);
    while (left > 0) {
        // A short write goes on from where it stopped and an interrupted one is retried; another
        // error drops the rest of the line.
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return QV_TRUE;
}

int qv_log(qv_logger_t *l, const char *file, int line, const char *funcname, int level,
           const char *fmt, ...) {
    if (!l || !l->output || !fmt) {
        return -1;
    }
    if (level < l->level) {
        return 0;
    }
    errno_guard keep_errno;

    const char *f = file ? file : "";
    for (const char *s = f; *s; s++) {
        if (*s == '/' || *s == '\\') {
            f = s + 1;
        }
    }

    char buf[QV_LOG_LINE_SIZE];
    size_t used = set_time_str(buf, kUsableSize + 1, l);
    if (used > kUsableSize) {
        used = 0;
    }
    buf[used] = '\0';
    int verb = level >= 0 && level < kLevelCount ? level : QV_LOG_EMERG_LEVEL;
    if (!append(buf, used, "[%ld:%u] ", static_cast<long>(getpid()), qv_gettid()) ||
        !append(buf, used, "%s", qv_level_verbs[verb]) ||
        (t_request_id && !append(buf, used, "[req %s] ", t_request_id)) ||
        (funcname && !append(buf, used, "%s::", funcname)) ||
        !append(buf, used, "%s (%d): ", f, line)) {
        return 0;
    }

    va_list args;
    va_start(args, fmt);
    int rc = vsnprintf(buf + used, kUsableSize - used + 1, fmt, args);
    va_end(args);
    if (rc < 0) {
        return 0;
    }
    size_t message = used;
    if (static_cast<size_t>(rc) > kUsableSize - used) {
        used = kUsableSize;
    } else {
        used += static_cast<size_t>(rc);
    }
    used = escape_controls(buf, message, used);
    if (l->write_line) {
        l->write_line(l, level, static_cast<int>(used), buf);
    }
    return rc;
}

void qv_log_set_request_id(const char *id) {
    t_request_id = id;
}

const char *qv_log_request_id() {
    return t_request_id;
}

unsigned int qv_gettid() {
    return static_cast<unsigned int>(pthread_self());
}
