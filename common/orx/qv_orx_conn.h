// Back-end connections of an orx endpoint: open, probe, hand over, give up, and send or
// receive whole packets.
#pragma once

#include "net/qv_connect.h"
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

// The same within a deadline. A packet that is not sent or received whole by then fails
// with QV_ERR_REPLY_TIMEOUT, its socket closed at once.
int orx_send_message_by(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_deadline_t deadline,
                        qv_logger_t *l);
int orx_get_message_by(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_deadline_t deadline,
                       qv_logger_t *l);
// The same for a packet awaited from the back-end: when the deadline passes before any byte
// of it arrived, *unanswered is set and nothing is logged (the caller says that the back-end
// did not answer); the connection is closed at once.
int orx_await_message_by(orx_endpoint_t *ae, qv_msg_buf_t *msg, qv_deadline_t deadline,
                         int *unanswered, qv_logger_t *l);
// The deadlines of one packet from now: a send has socket_timeout (else reply_timeout), a
// receive reply_timeout (else socket_timeout); the plain send and receive above use them.
qv_deadline_t orx_write_deadline(const orx_worker_t *aw);
qv_deadline_t orx_read_deadline(const orx_worker_t *aw);

// Whether reply bytes of the endpoint's socket wait in its read-ahead buffer.
int orx_has_buffered_input(const orx_endpoint_t *ae);
// Waits for input like qv_is_input_event, but returns at once while bytes are buffered.
int orx_wait_for_input(orx_endpoint_t *ae, int timeout, qv_logger_t *l);

// Drops one open connection from the shared count of all processes.
void orx_count_connection_closed(orx_worker_t *aw);
