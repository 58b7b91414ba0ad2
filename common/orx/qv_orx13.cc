/*
 * Builds the shutdown message as a single type byte behind the space kept for the header, which
 * stays unwritten until qv_b_end is called on the buffer.
 */
#include "orx/qv_orx13.h"

#include "core/qv_log.h"
#include "core/qv_result.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_common.h"

int orx13_marshal_shutdown_into_msgb(qv_msg_buf_t *msg, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!msg) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_b_reset(msg);
    if (qv_b_append_byte(msg, ORX_MSG_SHUTDOWN)) {
        qv_log(l, QV_LOG_ERROR, "failed appending shutdown message");
        return QV_FALSE;
    }
    return QV_TRUE;
}
