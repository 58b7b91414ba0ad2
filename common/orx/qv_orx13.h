// The orx13 protocol's own packets beyond the shared request/reply vocabulary.
#pragma once

#include "core/qv_log.h"
#include "orx/qv_orx_records.h"

struct qv_msg_buf_t;

// Resets the buffer and puts the shutdown message into it. No request path sends it.
int orx13_marshal_shutdown_into_msgb(qv_msg_buf_t *msg, qv_logger_t *l);
