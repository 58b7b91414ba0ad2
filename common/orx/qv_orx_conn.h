// Back-end connections of an orx endpoint: open, probe, hand over, give up, and send or
// receive whole packets.
#pragma once

#include "orx/qv_orx_records.h"

struct qv_msg_buf_t;

int orx_connect_to_endpoint(orx_endpoint_t *ae, qv_logger_t *l);
int orx_handle_cping_cpong(orx_endpoint_t *ae, int timeout, qv_logger_t *l);
int orx_next_connection(orx_endpoint_t *ae, qv_logger_t *l);
void orx_abort_endpoint(orx_endpoint_t *ae, int shutdn, qv_logger_t *l);
// Abort after the back-end let a time-out pass: the socket is closed at once, since a
// graceful close would wait seconds more on the request's thread for a peer that is not
// answering.
void orx_abort_unanswered(orx_endpoint_t *ae, qv_logger_t *l);
void orx_reset_endpoint(orx_endpoint_t *ae, qv_logger_t *l);
void orx_close_endpoint(orx_endpoint_t *ae, qv_logger_t *l);
int orx_connection_tcp_send_message(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l);
// The same without the packet dump, for packets that carry key material.
int orx_connection_tcp_send_secret_message(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l);
int orx_connection_tcp_get_message(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_logger_t *l);

// Whether reply bytes of the endpoint's socket wait in its read-ahead buffer.
int orx_has_buffered_input(const orx_endpoint_t *ae);
// Waits for input like qv_is_input_event, but returns at once while bytes are buffered.
int orx_wait_for_input(orx_endpoint_t *ae, int timeout, qv_logger_t *l);

// Drops one open connection from the shared count of all processes.
void orx_count_connection_closed(orx_worker_t *aw);
