// The orx request/reply cycle: forwards one request over a pooled connection, streams the
// request body on the back-end's demand, relays the reply and retries while it is safe.
#pragma once

#include "orx/qv_orx_records.h"

struct qv_msg_buf_t;

struct orx_operation_t {
    qv_msg_buf_t *request;
    qv_msg_buf_t *reply;
    qv_msg_buf_t *post;
    int recoverable;
    int reached;  // the request packet went out to the back-end
};

// Whether a request of this method may be sent twice without changing its effect.
bool orx_is_idempotent(const char *method);

int orx_service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status);
int orx_send_request(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, orx_endpoint_t *ae,
                     orx_operation_t *op);
int orx_get_reply(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, orx_endpoint_t *ae,
                  orx_operation_t *op);
void orx_update_stats(qv_endpoint_t *e, orx_worker_t *aw, int rc, qv_logger_t *l);
