// Messages about the configuration that the operator must see where the server was started:
// written to the plug-in's log and, while the host adapter has installed a sink (start-up and
// the configuration check), also to the web server's error log.
#pragma once

#include "core/qv_log.h"

// Receives one finished message line (no position prefix, no newline) and its log level.
typedef void (*qv_report_sink_fn)(int level, const char *msg);

// Null removes the sink. Counts start again from zero.
void qv_report_set_sink(qv_report_sink_fn fn);
// Writes the message to `l` (if any) at `level` and hands it to the sink (if any).
void qv_report(qv_logger_t *l, const char *file, int line, const char *funcname, int level,
               const char *fmt, ...) __attribute__((format(printf, 6, 7)));
// How many messages at or above `level` were reported since the sink was last set.
int qv_report_count(int level);

// A host that forwards the plug-in's other log lines too (warnings and errors logged while
// starting) asks this first: false inside qv_report itself and inside a twin scope, whose
// lines say what a report beside them says again for the operator.
bool qv_report_forwards_line();
class qv_report_twin {
  public:
    qv_report_twin();
    ~qv_report_twin();
    qv_report_twin(const qv_report_twin &) = delete;
    qv_report_twin &operator=(const qv_report_twin &) = delete;
};
