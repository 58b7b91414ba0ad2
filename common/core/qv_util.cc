// Logging, worker configuration keys and small helpers.
#include "core/qv_util.h"

#include <pthread.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/qv_map.h"

// ---------------------------------------------------------------------------------------
// Logging

const char *const qv_level_verbs[] = {"[trace] ", "[debug] ", "[info] ",
                                      "[warn] ",  "[error] ", "[emerg] "};

namespace {

// Indexed by level number in step with qv_level_verbs: qv_log uses the count of this table as the
// bound for that one, so a new level needs an entry in both.
const char *const level_names[] = {"trace", "debug", "info", "warn", "error", "emerg"};
constexpr int kLevelCount = sizeof(level_names) / sizeof(level_names[0]);

// Room for the newline and the NUL that log_to_file appends.
constexpr size_t kUsableSize = QV_LOG_LINE_SIZE - 3;
// Longest prepared format, with one byte kept for the NUL.
constexpr size_t kStampFormatMax = sizeof(qv_logger_t::stamp_format_prepared) - 1;

constexpr int kSubsecNone = 0;
constexpr int kSubsecMilli = 1;
constexpr int kSubsecMicro = 2;

// Restores errno on scope exit: logging never disturbs the error a caller inspects.
struct errno_guard {
    int saved = errno;
    ~errno_guard() { errno = saved; }
};

// Writes the time stamp and returns its length, or 0 when strftime has no room. Seconds and
// fraction come from one gettimeofday call, so they belong to the same instant.
size_t set_time_str(char *str, size_t len, qv_logger_t *l) {
    struct tm tms;
    if (l->stamp_subsec_kind != kSubsecNone) {
        struct timeval tv;
        if (gettimeofday(&tv, nullptr) == 0) {
            // Each call patches its own copy, because threads that log at the same time share the
            // prepared format in the logger.
            char fmt[sizeof(l->stamp_format_prepared)];
            memcpy(fmt, l->stamp_format_prepared, sizeof(fmt));
            fmt[sizeof(fmt) - 1] = '\0';
            char digits[8];
            int n;
            if (l->stamp_subsec_kind == kSubsecMilli) {
                n = snprintf(digits, sizeof(digits), "%03d", static_cast<int>(tv.tv_usec / 1000));
            } else {
                n = snprintf(digits, sizeof(digits), "%06d", static_cast<int>(tv.tv_usec));
            }
            // The digits replace the zeros that qv_set_time_fmt left as a placeholder. This has to
            // happen before strftime, since the offset counts characters of the format: in the
            // output "%Y" has already grown to four.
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
    // The size passed includes the NUL, hence the + 1. The caller must keep used at or below
    // kUsableSize, or the unsigned subtraction wraps round.
    int rc = vsnprintf(buf + used, kUsableSize - used + 1, fmt, args);
    va_end(args);
    if (rc < 0 || static_cast<size_t>(rc) > kUsableSize - used) {
        // vsnprintf may have written a part of the text; the NUL at the old end cuts it off again.
        buf[used] = '\0';
        return false;
    }
    used += static_cast<size_t>(rc);
    return true;
}

}  // namespace

// The result is the index in level_names. An unknown or null name gives QV_LOG_DEF_LEVEL, so the
// caller cannot tell it from that level given by name.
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

// Takes over the stream only on success; after a failure the caller still has to close f.
static int make_logger(qv_logger_t **l, FILE *f, int level) {
    qv_logger_t *rc = static_cast<qv_logger_t *>(calloc(1, sizeof(qv_logger_t)));
    if (!rc) {
        return QV_FALSE;
    }
    rc->output = f;
    rc->level = level;
    rc->write_line = log_to_file;
    // Comes after output, level and write_line are set, because qv_set_time_fmt itself logs a
    // debug line through this logger.
    qv_set_time_fmt(rc, nullptr);
    *l = rc;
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
    // Close-on-exec: a child the host spawns must not inherit the log.
    FILE *f = fopen(file, "a+e");
    if (!f) {
        return QV_FALSE;
    }
    if (!make_logger(l, f, level)) {
        fclose(f);
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Success hands fd to the logger, and qv_close_file_logger closes it. If fdopen fails, fd stays
// open with the caller; if only the logger cannot be allocated, fclose has closed it.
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
    if (!f) {
        return QV_FALSE;
    }
    if (!make_logger(l, f, level)) {
        fclose(f);
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Also clears the caller's pointer, so a second call with it returns QV_FALSE and frees nothing
// twice.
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

// Prepares the format once, so that each log line only has to put in its digits. The logger keeps
// the pointer and not a copy, so format must live as long as the logger uses it. Only the first
// "%Q" (milliseconds) is replaced, or the first "%q" (microseconds) when there is no "%Q".
// "[%H:%M:%S.%Q] " becomes "[%H:%M:%S.000] " with offset 10 and length 15.
void qv_set_time_fmt(qv_logger_t *l, const char *format) {
    if (!l) {
        return;
    }
    if (!format) {
        format = QV_LOG_DEF_TIME_FORMAT;
    }
    l->stamp_format = format;
    // Clears what an earlier format left behind; without this a new format that has no fraction
    // would still be stamped with the old prepared text.
    l->stamp_subsec_kind = kSubsecNone;
    l->stamp_subsec_offset = 0;
    l->stamp_prepared_length = 0;
    l->stamp_format_prepared[0] = '\0';

    std::string_view fmt(format);
    size_t p = fmt.find("%Q");
    std::string_view digits = "000";
    int kind = kSubsecMilli;
    if (p == std::string_view::npos) {
        p = fmt.find("%q");
        digits = "000000";
        kind = kSubsecMicro;
    }
    // The digits must fit as a whole. If they do not, the kind stays kSubsecNone and set_time_str
    // uses the format as given.
    if (p != std::string_view::npos && p + digits.size() <= kStampFormatMax) {
        char *out = l->stamp_format_prepared;
        size_t n = 0;
        auto put = [&](std::string_view part) {
            // Cuts a part to the room left. After the test above this can only shorten the text
            // behind the digits.
            size_t k = part.size() < kStampFormatMax - n ? part.size() : kStampFormatMax - n;
            memcpy(out + n, part.data(), k);
            n += k;
        };
        put(fmt.substr(0, p));
        put(digits);
        // Skips the two characters of "%Q" or "%q".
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

// Ends the line in the caller's buffer, so `what` needs two bytes beyond used. The largest
// accepted value, QV_LOG_LINE_SIZE - 3, puts the newline at that index and the NUL right after it,
// still inside a buffer of the full line size.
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
    // Goes round again only after a short write or a signal. Another error drops the rest of the
    // line, and the result is still QV_TRUE.
    while (left > 0) {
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

// Builds the whole line in a stack buffer (stamp, process and thread, level, function, file and
// line, message) and passes it to write_line in one piece. Returns -1 without a usable logger or
// format, 0 when the level is filtered out or the line cannot be built, and otherwise the full
// length of the message, even if it was cut.
int qv_log(qv_logger_t *l, const char *file, int line, const char *funcname, int level,
           const char *fmt, ...) {
    if (!l || !l->output || !fmt) {
        return -1;
    }
    if (level < l->level) {
        return 0;
    }
    // Must stand before the first call that can change errno; its destructor runs after write_line
    // on each way out.
    errno_guard keep_errno;

    const char *f = file ? file : "";
    // Keeps what follows the last separator: "core/qv_util.cc" is logged as "qv_util.cc".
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
    // strftime leaves the buffer undefined when it returns 0, so the end is set here before
    // anything is appended.
    buf[used] = '\0';
    // A level outside the table is shown as emerg and never used as an index.
    int verb = level >= 0 && level < kLevelCount ? level : QV_LOG_EMERG_LEVEL;
    // The parts run in order and stop at the first that does not fit, so a line is written with
    // its whole head or not at all.
    if (!append(buf, used, "[%ld:%u] ", static_cast<long>(getpid()), qv_gettid()) ||
        !append(buf, used, "%s", qv_level_verbs[verb]) ||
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
    // vsnprintf returns the length the text would have had. A message that is too long was cut at
    // kUsableSize, and used must say so, or log_to_file would refuse the line.
    if (static_cast<size_t>(rc) > kUsableSize - used) {
        used = kUsableSize;
    } else {
        used += static_cast<size_t>(rc);
    }
    if (l->write_line) {
        l->write_line(l, level, static_cast<int>(used), buf);
    }
    return rc;
}

// Waits with a select on no descriptors. 1500 ms becomes 1 s and 500000 us, which keeps tv_usec
// below a million as select requires. A signal can end the wait early.
void qv_sleep(int ms) {
    if (ms < 0) {
        ms = 0;
    }
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

// The pthread handle cut to an unsigned int: it helps to tell threads apart in the log but is not
// the kernel's thread id.
unsigned int qv_gettid() {
    return static_cast<unsigned int>(pthread_self());
}

// ---------------------------------------------------------------------------------------
// Worker configuration keys

namespace {

// Builds "worker.<wname>.<key>"; false when it does not fit (the key then reads as missing).
struct worker_key {
    // name() points into this buffer, so its result is valid only while the object lives.
    char buf[QV_WORKER_KEY_SIZE];
    bool ok;
    worker_key(const char *wname, const char *key) {
        // A null part gives -1 and so a key that is not ok. snprintf returns the length it needed,
        // which shows when the key was cut; a cut key must not be looked up, since it could be the
        // name of another setting. For worker "w1" and key "port" the result is "worker.w1.port".
        int n = wname && key ? snprintf(buf, sizeof(buf), "worker.%s.%s", wname, key) : -1;
        ok = n >= 0 && static_cast<size_t>(n) < sizeof(buf);
        if (!ok) {
            buf[0] = '\0';
        }
    }
    const char *name() const { return ok ? buf : nullptr; }
};

// Like get_int and get_bool below, returns def without asking the map when the key cannot be
// built.
const char *get_string(qv_map_t *m, const char *wname, const char *key, const char *def) {
    worker_key k(wname, key);
    return k.ok ? qv_map_get_string(m, k.name(), def) : def;
}

int get_int(qv_map_t *m, const char *wname, const char *key, int def) {
    worker_key k(wname, key);
    return k.ok ? qv_map_get_int(m, k.name(), def) : def;
}

int get_bool(qv_map_t *m, const char *wname, const char *key, int def) {
    worker_key k(wname, key);
    return k.ok ? qv_map_get_bool(m, k.name(), def) : def;
}

// Tells a key that is present from one that is missing, which the getters cannot do once their
// default comes back.
bool has_key(qv_map_t *m, const char *wname, const char *key) {
    worker_key k(wname, key);
    return k.ok && qv_map_get_id(m, k.name()) >= 0;
}

// Both outputs are cleared before the key is tried, so after QV_FALSE the caller finds a null list
// and a count of 0, unless an output pointer itself was null.
int get_list(qv_map_t *m, const char *wname, const char *key, char ***list, unsigned *num) {
    if (!list || !num) {
        return QV_FALSE;
    }
    *list = nullptr;
    *num = 0;
    worker_key k(wname, key);
    if (!m || !k.ok) {
        return QV_FALSE;
    }
    *list = qv_map_get_string_list(m, k.name(), num, nullptr);
    if (!*list) {
        *num = 0;
        return QV_FALSE;
    }
    return QV_TRUE;
}

// The newer key wins when present and not negative; otherwise the older one is read.
int get_int_with_fallback(qv_map_t *m, const char *wname, const char *key, const char *old_key,
                          int def) {
    // A negative value counts as not set: connection_pool_size = -1 with cachesize = 10 gives 10,
    // while connection_pool_size = 0 is taken as 0.
    int rv = has_key(m, wname, key) ? get_int(m, wname, key, -1) : -1;
    return rv >= 0 ? rv : get_int(m, wname, old_key, def);
}

// "-" switches the XML name-space items off.
const char *dash_means_empty(const char *v) {
    // Only the first character is tested, so a longer value that starts with "-" is emptied as
    // well.
    return v && *v == '-' ? "" : v;
}

// Zero or below means that no size has been set yet.
std::atomic<int> def_cache_size{-1};

}  // namespace

const char *qv_get_worker_type(qv_map_t *m, const char *wname) {
    // A name whose keys cannot be built has no type, so such a worker is never created
    // with settings that were silently not read.
    worker_key k(wname, "type");
    return k.ok ? qv_map_get_string(m, k.name(), QV_DEF_WORKER_TYPE) : "";
}

// QV_DEF_WORKER_TYPE is passed as the default list here and as the default type in
// qv_get_worker_type, so the two defaults change together.
int qv_get_worker_list(qv_map_t *m, char ***list, unsigned *num_of_workers) {
    if (!list || !num_of_workers) {
        return QV_FALSE;
    }
    *list = qv_map_get_string_list(m, "worker.list", num_of_workers, QV_DEF_WORKER_TYPE);
    if (!*list) {
        *num_of_workers = 0;
        return QV_FALSE;
    }
    return QV_TRUE;
}

int qv_get_worker_maintain_time(qv_map_t *m) {
    return qv_map_get_int(m, "worker.maintain", QV_DEF_MAINTAIN_TIME);
}

const char *qv_get_worker_host(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "host", def);
}

int qv_get_worker_port(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "port", def);
}

const char *qv_get_worker_secret(qv_map_t *m, const char *wname) {
    return get_string(m, wname, "secret", nullptr);
}

const char *qv_get_worker_secret_key(qv_map_t *m, const char *wname) {
    return get_string(m, wname, "secretkey", nullptr);
}

const char *qv_get_worker_route(qv_map_t *m, const char *wname, const char *def) {
    // "jvm_route" is read only when "route" gives null, and def applies only when neither is
    // there.
    const char *v = get_string(m, wname, "route", nullptr);
    return v ? v : get_string(m, wname, "jvm_route", def);
}

const char *qv_get_worker_domain(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "domain", def);
}

const char *qv_get_worker_redirect(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "redirect", def);
}

int qv_get_worker_cache_size(qv_map_t *m, const char *wname, int def) {
    return get_int_with_fallback(m, wname, "connection_pool_size", "cachesize", def);
}

int qv_get_worker_cache_size_min(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connection_pool_minsize", def);
}

int qv_get_worker_cache_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int_with_fallback(m, wname, "connection_pool_timeout", "cache_timeout", def);
}

int qv_get_worker_cache_acquire_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connection_acquire_timeout", def);
}

int qv_get_worker_socket_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "socket_timeout", def);
}

int qv_get_worker_socket_connect_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "socket_connect_timeout", def);
}

// Here def is a lower limit and not the default: a missing key gives 0. With def = 8192 a setting
// of 4096 is raised to 8192 and 65536 stays, while 0 and negative values are returned as they are.
int qv_get_worker_socket_buffer(qv_map_t *m, const char *wname, int def) {
    int i = get_int(m, wname, "socket_buffer", 0);
    if (i > 0 && i < def) {
        i = def;
    }
    return i;
}

int qv_get_worker_socket_keepalive(qv_map_t *m, const char *wname, int def) {
    return get_bool(m, wname, "socket_keepalive", def);
}

int qv_get_worker_conn_ping_interval(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connection_ping_interval", def);
}

int qv_get_worker_connect_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connect_timeout", def);
}

int qv_get_worker_prepost_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "prepost_timeout", def);
}

int qv_get_worker_ping_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "ping_timeout", def);
}

// Adds the letters' bits to mode: "CP" on 0 gives QV_CPING_CONNECT | QV_CPING_PREPOST. An "A" ends
// the scan and gives QV_CPING_ALL whatever came before it; other characters are skipped.
int qv_add_ping_mode_letters(const char *letters, int mode) {
    // Letters set bits; a repeated letter must not set a different bit.
    for (; *letters; letters++) {
        switch (*letters) {
            case 'C':
            case 'c':
                mode |= QV_CPING_CONNECT;
                break;
            case 'P':
            case 'p':
                mode |= QV_CPING_PREPOST;
                break;
            case 'I':
            case 'i':
                mode |= QV_CPING_INTERVAL;
                break;
            case 'A':
            case 'a':
                return QV_CPING_ALL;
            default:
                break;
        }
    }
    return mode;
}

int qv_get_worker_ping_mode(qv_map_t *m, const char *wname, int def) {
    const char *v = get_string(m, wname, "ping_mode", nullptr);
    // The letters are added to def and do not replace it, so a bit set in def stays set beside C,
    // P or I.
    return v ? qv_add_ping_mode_letters(v, def) : def;
}

int qv_get_worker_reply_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "reply_timeout", def);
}

int qv_get_worker_recycle_timeout(qv_map_t *, const char *, int def) {
    return def;
}

// The result is at least 1, even when def itself is smaller.
int qv_get_worker_retries(qv_map_t *m, const char *wname, int def) {
    int rv = get_int(m, wname, "retries", def);
    return rv < 1 ? 1 : rv;
}

int qv_get_worker_recovery_opts(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "recovery_options", def);
}

int qv_get_worker_recover_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "recover_time", def);
}

int qv_get_worker_error_escalation_time(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "error_escalation_time", def);
}

int qv_get_worker_max_reply_timeouts(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "max_reply_timeouts", def);
}

int qv_get_worker_retry_interval(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "retry_interval", def);
}

// Rounds up to a multiple of 1024 and then applies the limits, so 9000 becomes 9216 if that lies
// between them. The sum is taken in long long because adding 1023 to an int near its maximum would
// overflow.
int qv_get_max_packet_size(qv_map_t *m, const char *wname) {
    long long sz = get_int(m, wname, "max_packet_size", QV_MIN_PACKET_SIZE);
    sz = (sz + 1023) & ~1023LL;
    if (sz < QV_MIN_PACKET_SIZE) {
        sz = QV_MIN_PACKET_SIZE;
    } else if (sz > QV_MAX_PACKET_SIZE) {
        sz = QV_MAX_PACKET_SIZE;
    }
    return static_cast<int>(sz);
}

// Codes may be negative; is_http_status_fail reads the sign. A null list or a size of zero gives 0
// without a look at the map.
int qv_get_worker_fail_on_status(qv_map_t *m, const char *wname, int *list, unsigned list_size) {
    worker_key k(wname, "fail_on_status");
    if (!k.ok || !list || !list_size) {
        return 0;
    }
    return qv_map_get_int_list(m, k.name(), list, list_size, nullptr);
}

int qv_get_lb_worker_list(qv_map_t *m, const char *lb_wname, char ***list,
                          unsigned *num_of_workers) {
    // Presence alone decides: when "balance_workers" exists but yields no list, the call fails and
    // "balanced_workers" is not tried. get_int_with_fallback differs here, as it falls back on a
    // negative value too.
    if (has_key(m, lb_wname, "balance_workers")) {
        return get_list(m, lb_wname, "balance_workers", list, num_of_workers);
    }
    return get_list(m, lb_wname, "balanced_workers", list, num_of_workers);
}

int qv_get_lb_factor(qv_map_t *m, const char *wname) {
    return get_int(m, wname, "lbfactor", 1);
}

int qv_get_distance(qv_map_t *m, const char *wname) {
    return get_int(m, wname, "distance", 0);
}

int qv_get_is_sticky_session(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "sticky_session", 1);
}

int qv_get_is_sticky_session_force(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "sticky_session_force", 0);
}

const char *qv_get_lb_session_cookie(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "session_cookie", def);
}

const char *qv_get_lb_session_path(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "session_path", def);
}

// Looks only at the first character, so "Traffic", "t" and "1" mean the same. Null, empty and
// unknown values give QV_LB_METHOD_REQUESTS.
int qv_lb_method_of(const char *v) {
    switch (v ? *v : '\0') {
        case 't':
        case 'T':
        case '1':
            return QV_LB_METHOD_TRAFFIC;
        case 'b':
        case 'B':
        case '2':
            return QV_LB_METHOD_BUSYNESS;
        case 's':
        case 'S':
        case '3':
            return QV_LB_METHOD_SESSIONS;
        default:
            return QV_LB_METHOD_REQUESTS;
    }
}

// As with the method, the first character decides, and what is not recognised gives the default,
// here QV_LB_LOCK_OPTIMISTIC.
int qv_lb_lock_of(const char *v) {
    if (v && (*v == 'p' || *v == 'P' || *v == '1')) {
        return QV_LB_LOCK_PESSIMISTIC;
    }
    return QV_LB_LOCK_OPTIMISTIC;
}

// The results 0, 1 and 2 are the values of QV_LB_ACTIVATION_ACTIVE, _DISABLED and _STOPPED and
// have to change with them. An unknown word counts as active.
int qv_lb_activation_of(const char *v) {
    switch (v ? *v : '\0') {
        case 'd':
        case 'D':
        case '1':
            return 1;
        case 's':
        case 'S':
        case '2':
            return 2;
        default:
            return 0;
    }
}

int qv_get_lb_method(qv_map_t *m, const char *wname) {
    return qv_lb_method_of(get_string(m, wname, "method", nullptr));
}

int qv_get_lb_lock(qv_map_t *m, const char *wname) {
    return qv_lb_lock_of(get_string(m, wname, "lock", nullptr));
}

// An "activation" key overrides the "stopped" and "disabled" flags, even if its text is unknown
// and so means active. Without it the flags are read, and a worker that has both set is stopped.
int qv_get_worker_activation(qv_map_t *m, const char *wname) {
    const char *v = get_string(m, wname, "activation", nullptr);
    if (!v) {
        if (qv_get_is_worker_stopped(m, wname)) {
            return 2;
        }
        return qv_get_is_worker_disabled(m, wname) ? 1 : 0;
    }
    return qv_lb_activation_of(v);
}

int qv_get_is_worker_disabled(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "disabled", 0);
}

int qv_get_is_worker_stopped(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "stopped", 0);
}

int qv_get_worker_mount_list(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "mount", list, num);
}

int qv_get_worker_user_list(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "user", list, num);
}

int qv_get_worker_good_rating(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "good", list, num);
}

int qv_get_worker_bad_rating(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "bad", list, num);
}

int qv_get_worker_user_case_insensitive(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "user_case_insensitive", 0);
}

int qv_get_is_read_only(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "read_only", 0);
}

const char *qv_get_worker_style_sheet(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "css", def);
}

const char *qv_get_worker_name_space(qv_map_t *m, const char *wname, const char *def) {
    // The dash is handled after the default is applied, so a def of "-" switches the item off as
    // well.
    return dash_means_empty(get_string(m, wname, "ns", def));
}

const char *qv_get_worker_xmlns(qv_map_t *m, const char *wname, const char *def) {
    return dash_means_empty(get_string(m, wname, "xmlns", def));
}

const char *qv_get_worker_xml_doctype(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "doctype", def);
}

const char *qv_get_worker_prop_prefix(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "prefix", def);
}

// The argument is ignored. When no positive size is stored, 1 is stored and returned, so later
// calls see the same size. Relaxed order is enough because the number guards no other data.
int qv_get_worker_def_cache_size(int) {
    int sz = def_cache_size.load(std::memory_order_relaxed);
    if (sz <= 0) {
        def_cache_size.store(1, std::memory_order_relaxed);
        return 1;
    }
    return sz;
}

// One size for the whole process, whatever the first argument. Zero or a negative size makes the
// next read go back to 1.
void qv_set_worker_def_cache_size(int, int sz) {
    def_cache_size.store(sz, std::memory_order_relaxed);
}

// Returns 1 when the status is listed as it is, -1 when it is listed negated and 0 when it is
// absent. With the codes 503 and -500, status 503 gives 1, 500 gives -1 and 404 gives 0. The first
// entry that fits decides, so order matters if a code is listed with both signs.
int is_http_status_fail(unsigned count, const int *codes, int status) {
    for (unsigned i = 0; codes && i < count; i++) {
        if (codes[i] == status) {
            return 1;
        }
        if (codes[i] == -status) {
            return -1;
        }
    }
    return 0;
}

// Returns 0 for a match, 1 for a mismatch and -1 when str ended before the pattern did, so callers
// must compare with 0 and not use the result as a truth value. "?" stands for one character and
// "*" for any run, also an empty one. A null argument counts as a mismatch.
int qv_wildchar_match(const char *str, const char *exp, int icase) {
    if (!str || !exp) {
        return 1;
    }
    int x, y;
    for (x = 0, y = 0; exp[y]; ++y, ++x) {
        // A star is let through at the end of str because it may stand for nothing: "abc" matches
        // "abc*".
        if (!str[x] && exp[y] != '*') {
            return -1;
        }
        if (exp[y] == '*') {
            // A run of stars works as one, which saves a level of recursion for each extra star.
            while (exp[++y] == '*') {
            }
            if (!exp[y]) {
                return 0;
            }
            while (str[x]) {
                int ret = qv_wildchar_match(&str[x++], &exp[y], icase);
                if (ret != 1) {
                    return ret;
                }
            }
            return -1;
        }
        if (exp[y] != '?') {
            // tolower is undefined for negative values other than EOF, so bytes above 127 are made
            // unsigned first.
            unsigned char a = static_cast<unsigned char>(str[x]);
            unsigned char b = static_cast<unsigned char>(exp[y]);
            if (icase ? tolower(a) != tolower(b) : a != b) {
                return 1;
            }
        }
    }
    // The pattern is used up, so text left over is a mismatch: "abcd" against "abc" gives 1.
    return str[x] != '\0';
}
