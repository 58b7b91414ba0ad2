// orx13/orx14 wire vocabulary: message and header codes, forward-request marshalling and
// the decoding of back-end replies into the service record's callbacks.
#pragma once

#include <cstdint>

#include "core/qv_log.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "orx/qv_orx_records.h"

struct qv_msg_buf_t;

// Message types (first payload byte).
#define ORX_MSG_REQUEST 2
#define ORX_MSG_BODY_CHUNK 3
#define ORX_MSG_HEADERS 4
#define ORX_MSG_END 5
#define ORX_MSG_GET_BODY 6
#define ORX_MSG_SHUTDOWN 7
#define ORX_MSG_PONG 9
#define ORX_MSG_PING 10

static_assert(static_cast<int>(orx_msg_t::request) == ORX_MSG_REQUEST &&
              static_cast<int>(orx_msg_t::body_chunk) == ORX_MSG_BODY_CHUNK &&
              static_cast<int>(orx_msg_t::headers) == ORX_MSG_HEADERS &&
              static_cast<int>(orx_msg_t::end) == ORX_MSG_END &&
              static_cast<int>(orx_msg_t::get_body) == ORX_MSG_GET_BODY &&
              static_cast<int>(orx_msg_t::pong) == ORX_MSG_PONG);

// What one reply packet means for the reply loop (orx_process_callback's result).
enum class orx_cb_t {
    body_written,    // a body piece went to the client (or was held back): read on
    request_flush,   // an empty chunk while the request is still going out: ignored
    headers,         // the reply's head was handled: read on
    end,             // the reply ended
    send_body,       // the back-end asks for the next piece of the request body
    error,           // the packet was wrong (and said so in the log)
    chunk_too_long,  // a chunk longer than its packet (logged)
    status_fatal,    // the reply's status fails the member
    status_soft,     // the reply's status fails the request without an error state
    client_write,    // writing to the client failed
    client_read,     // reading the request body from the client failed
};

// What the connection carried once a packet had this result; inline, as every reply packet
// asks it.
inline orx_msg_t orx_message_after(orx_cb_t cb) {
    switch (cb) {
        case orx_cb_t::body_written:
            return orx_msg_t::body_chunk;
        case orx_cb_t::request_flush:
            return orx_msg_t::request;
        case orx_cb_t::headers:
            return orx_msg_t::headers;
        case orx_cb_t::end:
            return orx_msg_t::end;
        case orx_cb_t::send_body:
            return orx_msg_t::get_body;
        case orx_cb_t::error:
        case orx_cb_t::chunk_too_long:
        case orx_cb_t::status_fatal:
        case orx_cb_t::status_soft:
        case orx_cb_t::client_write:
        case orx_cb_t::client_read:
            break;
    }
    return orx_msg_t::broken;
}

// Method code of a method without a code of its own; its text travels as attribute 13.
#define ORX_METHOD_STORED 255
#define ORX_METHOD_COUNT 27

// Request header codes are ORX_REQ_HEADER_BASE + 1 .. ORX_REQ_HEADER_BASE + 14.
#define ORX_REQ_HEADER_BASE 0xA000
#define ORX_REQ_HEADER_COUNT 14

// Response header codes: high byte 0xA0, low byte 1 .. 11 indexes response_trans_headers.
#define ORX_RES_HEADER_MARK 0xA0
#define ORX_RES_HEADER_COUNT 11

// Request attribute codes.
#define ORX_ATTR_REMOTE_USER 3
#define ORX_ATTR_AUTH_TYPE 4
#define ORX_ATTR_QUERY_STRING 5
#define ORX_ATTR_ROUTE 6
#define ORX_ATTR_SSL_CERT 7
#define ORX_ATTR_SSL_CIPHER 8
#define ORX_ATTR_SSL_SESSION 9
#define ORX_ATTR_REQ_ATTRIBUTE 10
#define ORX_ATTR_SSL_KEY_SIZE 11
#define ORX_ATTR_SECRET 12
#define ORX_ATTR_STORED_METHOD 13
#define ORX_ATTR_ARE_DONE 255

// The largest request-body piece: an 8192-byte packet less its header and length int.
#define ORX_MAX_BODY_PIECE 8186

// Method names by code; entry 0 is "unknown".
extern const char *const orx_request_methods[ORX_METHOD_COUNT + 1];
// Request header names (lower case) by code - ORX_REQ_HEADER_BASE; entry 0 is "unknown".
extern const char *const orx_request_headers[ORX_REQ_HEADER_COUNT + 1];
// Response header names by the low byte of their code; entry 0 is "unknown".
extern const char *const response_trans_headers[ORX_RES_HEADER_COUNT + 1];

// The decoded status-and-headers message; texts point into the reply buffer or the table.
struct orx_reply_head_t {
    int status;
    const char *reason;
    unsigned header_count;
    const char **header_names;
    const char **header_values;
};

// Method code 1..27, or -1 when the (case-sensitive) method has no code.
int sc_for_req_method(const char *method, size_t len);
// Request header code, or -1 when the (case-insensitive) name has none.
int sc_for_req_header(const char *header_name);
// Header name for a response header code whose low byte is 1..11, else null.
const char *long_res_header_for_sc(int sc);

// Appends the forward-request payload to a buffer that the caller has reset.
int orx_marshal_into_msgb(qv_msg_buf_t *msg, qv_ws_service_t *s, qv_logger_t *l);

// Decodes a status-and-headers message (read position behind the type byte); the header
// arrays come from the endpoint's pool.
int orx_unmarshal_response(qv_msg_buf_t *msg, orx_reply_head_t *d, orx_endpoint_t *ae,
                           qv_logger_t *l);

// Writes '*' over the values of headers that carry credentials in a packet's payload of
// `len` bytes (a forward request or a reply head; other packets stay as they are), so that a
// dump of it shows none. A malformed packet is masked as far as it can be read.
void orx_mask_secret_headers(unsigned char *payload, int len);

// Acts on one received reply packet and tells the reply loop what to do next.
orx_cb_t orx_process_callback(qv_msg_buf_t *msg, qv_msg_buf_t *pmsg, orx_endpoint_t *ae,
                              qv_ws_service_t *s, qv_logger_t *l);

// Fills msg with the next request-body packet of at most len bytes; returns the bytes read
// (0 at the end of the body) or QV_ERR_CLIENT_READ.
int orx_read_into_msg_buff(orx_endpoint_t *ae, qv_ws_service_t *s, qv_msg_buf_t *msg, int len,
                           qv_logger_t *l);

// Reads request body from the client through the record's read callback; returns the
// bytes read or QV_ERR_CLIENT_READ.
int orx_read_fully_from_client(qv_ws_service_t *s, qv_logger_t *l, unsigned char *buf,
                               unsigned len);
