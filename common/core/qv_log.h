// Logging: the logger record, levels, the qv_log call and the trace enter/exit lines.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Log levels.
#define QV_LOG_TRACE_LEVEL 0
#define QV_LOG_DEBUG_LEVEL 1
#define QV_LOG_INFO_LEVEL 2
#define QV_LOG_WARNING_LEVEL 3
#define QV_LOG_ERROR_LEVEL 4
#define QV_LOG_EMERG_LEVEL 5

#define QV_LOG_DEF_LEVEL QV_LOG_INFO_LEVEL
#define QV_LOG_DEF_VERB "info"
#define QV_LOG_DEF_TIME_FORMAT "[%a %b %d %H:%M:%S.%Q %Y] "
#define QV_LOG_LINE_SIZE 8192

// Source position arguments of qv_log: qv_log(l, QV_LOG_DEBUG, "fmt", ...).
#define QV_LOG_TRACE __FILE__, __LINE__, __func__, QV_LOG_TRACE_LEVEL
#define QV_LOG_DEBUG __FILE__, __LINE__, __func__, QV_LOG_DEBUG_LEVEL
#define QV_LOG_INFO __FILE__, __LINE__, __func__, QV_LOG_INFO_LEVEL
#define QV_LOG_WARNING __FILE__, __LINE__, __func__, QV_LOG_WARNING_LEVEL
#define QV_LOG_ERROR __FILE__, __LINE__, __func__, QV_LOG_ERROR_LEVEL
#define QV_LOG_EMERG __FILE__, __LINE__, __func__, QV_LOG_EMERG_LEVEL

struct qv_logger_t;
typedef int (*qv_log_write_fn)(qv_logger_t *l, int level, int used, char *what);

struct qv_logger_t {
    FILE *output;
    int level;
    const char *stamp_format;
    char stamp_format_prepared[64];
    int stamp_subsec_kind;
    int stamp_subsec_offset;
    int stamp_prepared_length;
    qv_log_write_fn write_line;
};

extern const char *const qv_level_verbs[];

int qv_parse_log_level(const char *name);
int qv_open_file_logger(qv_logger_t **l, const char *file, int level);
int qv_attach_file_logger(qv_logger_t **l, int fd, int level);
int qv_close_file_logger(qv_logger_t **l);
void qv_set_time_fmt(qv_logger_t *l, const char *format);
int qv_log(qv_logger_t *l, const char *file, int line, const char *funcname, int level,
           const char *fmt, ...) __attribute__((format(printf, 6, 7)));
int log_to_file(qv_logger_t *l, int level, int used, char *what);

unsigned int qv_gettid();

// The id of the request the calling thread serves (null: none). While set, every line the
// thread writes carries it as "[req ID] " after the level, so that a request's lines can be
// found from its access log line. The id must outlive the setting (it lives in the request
// pool); nothing is copied or allocated.
void qv_log_set_request_id(const char *id);
const char *qv_log_request_id();

// Clears the thread's request id when a request's service ends, by whichever return.
class qv_log_request_scope {
  public:
    qv_log_request_scope() = default;
    qv_log_request_scope(const qv_log_request_scope &) = delete;
    qv_log_request_scope &operator=(const qv_log_request_scope &) = delete;
    ~qv_log_request_scope() { qv_log_set_request_id(nullptr); }
};

// Level tests, made before building expensive log arguments.
#define QV_IS_TRACE_LEVEL(l) ((l) && (l)->level <= QV_LOG_TRACE_LEVEL)
#define QV_IS_DEBUG_LEVEL(l) ((l) && (l)->level <= QV_LOG_DEBUG_LEVEL)

// "enter"/"exit" trace lines never change errno: callers may be about to inspect it.
#define QV_TRACE_LINE(l, what)                     \
    do {                                           \
        if (QV_IS_TRACE_LEVEL(l)) {                \
            int tmp_errno = errno;                 \
            qv_log((l), QV_LOG_TRACE, "%s", what); \
            errno = tmp_errno;                     \
        }                                          \
    } while (0)
#define QV_TRACE_ENTER(l) QV_TRACE_LINE(l, "enter")
#define QV_TRACE_EXIT(l) QV_TRACE_LINE(l, "exit")

// Writes "enter" now and "exit" when the enclosing scope ends, by whichever return; neither
// line changes errno. Use QV_TRACE_SCOPE(l) as a function's first statement.
class qv_trace_scope {
  public:
    qv_trace_scope(qv_logger_t *l, const char *file, int line, const char *func)
        : l_(l), file_(file), func_(func), line_(line) {
        write("enter");
    }
    ~qv_trace_scope() { write("exit"); }
    qv_trace_scope(const qv_trace_scope &) = delete;
    qv_trace_scope &operator=(const qv_trace_scope &) = delete;

  private:
    void write(const char *what) {
        if (QV_IS_TRACE_LEVEL(l_)) {
            int saved = errno;
            qv_log(l_, file_, line_, func_, QV_LOG_TRACE_LEVEL, "%s", what);
            errno = saved;
        }
    }
    qv_logger_t *l_;
    const char *file_;
    const char *func_;
    int line_;
};

#define QV_TRACE_SCOPE(l) qv_trace_scope qv_trace_scope_((l), __FILE__, __LINE__, __func__)
