// Operator messages: the plug-in log plus the host's error log while a sink is installed.
#include "core/qv_report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<qv_report_sink_fn> sink{nullptr};
std::atomic<int> errors{0};
std::atomic<int> warnings{0};
// A depth and not a flag, so that a report inside a twin scope leaves the scope quiet when it
// returns. It is per thread because lines of other threads must still be forwarded.
thread_local int quiet = 0;  // inside qv_report or a twin scope

}  // namespace

void qv_report_set_sink(qv_report_sink_fn fn) {
    sink.store(fn);
    errors.store(0);
    warnings.store(0);
}

void qv_report(qv_logger_t *l, const char *file, int line, const char *funcname, int level,
               const char *fmt, ...) {
    char msg[QV_LOG_LINE_SIZE / 2];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    if (level >= QV_LOG_ERROR_LEVEL) {
        errors.fetch_add(1);
    } else if (level >= QV_LOG_WARNING_LEVEL) {
        warnings.fetch_add(1);
    }
    quiet++;
    qv_log(l, file, line, funcname, level, "%s", msg);
    quiet--;
    // Loaded once into fn, so that a sink removed by another thread between the test and the call
    // is not called as null.
    if (qv_report_sink_fn fn = sink.load()) {
        fn(level, msg);
    }
}

// With 2 errors and 3 warnings the error level gives 2 and a lower one 5; messages below the
// warning level are not counted.
int qv_report_count(int level) {
    int n = errors.load();
    if (level < QV_LOG_ERROR_LEVEL) {
        n += warnings.load();
    }
    return n;
}

bool qv_report_forwards_line() {
    return quiet == 0;
}

qv_report_twin::qv_report_twin() {
    quiet++;
}

qv_report_twin::~qv_report_twin() {
    quiet--;
}
