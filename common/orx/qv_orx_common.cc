/*
 * Turns a service record into the payload of a forward request, and turns each reply packet back
 * into calls on that record's callbacks. orx_process_callback takes the type byte off a packet and
 * hands the rest to one handler per type, whose result tells the reply loop how to go on. State
 * between packets lives in the endpoint (last_message, body_remaining, reusable, pool) and in the
 * service record (reply_suppressed, body_exhausted). Reply data is bounds-checked before it is
 * read, since the texts handed out point straight into the packet buffer. The last part walks a
 * payload a second way, to blank out header values before a dump.
 */
#include "orx/qv_orx_common.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/qv_header_name.h"
#include "core/qv_log.h"
#include "core/qv_pool.h"
#include "core/qv_result.h"
#include "core/qv_worker_keys.h"
#include "orx/qv_msg_buff.h"

// The position is the code sent on the wire, so GET travels as 2 and POST as 4. Reordering or
// inserting an entry would change the protocol.
const char *const orx_request_methods[ORX_METHOD_COUNT + 1] = {
    "unknown",   "OPTIONS",     "GET",
    "HEAD",      "POST",        "PUT",
    "DELETE",    "TRACE",       "PROPFIND",
    "PROPPATCH", "MKCOL",       "COPY",
    "MOVE",      "LOCK",        "UNLOCK",
    "ACL",       "REPORT",      "VERSION-CONTROL",
    "CHECKIN",   "CHECKOUT",    "UNCHECKOUT",
    "SEARCH",    "MKWORKSPACE", "UPDATE",
    "LABEL",     "MERGE",       "BASELINE-CONTROL",
    "MKACTIVITY"};

// The position is added to ORX_REQ_HEADER_BASE: "host" is entry 11 and travels as 0xA00B. Entries
// must stay lower case, because sc_for_req_header compares the first letter against a lower-cased
// one.
const char *const orx_request_headers[ORX_REQ_HEADER_COUNT + 1] = {
    "unknown",       "accept",     "accept-charset", "accept-encoding", "accept-language",
    "authorization", "connection", "content-type",   "content-length",  "cookie",
    "cookie2",       "host",       "pragma",         "referer",         "user-agent"};

// The low byte of a received code picks the entry, so 0xA007 gives Set-Cookie. The order is
// therefore fixed by the protocol.
const char *const response_trans_headers[ORX_RES_HEADER_COUNT + 1] = {
    "unknown",  "Content-Type", "Content-Language", "Content-Length", "Date",   "Last-Modified",
    "Location", "Set-Cookie",   "Set-Cookie2",      "Servlet-Engine", "Status", "WWW-Authenticate"};

namespace {

// Worker name for log lines of an endpoint that may not (yet) belong to a worker.
const char *worker_name(const orx_endpoint_t *ae) {
    // Never null, so the result can go straight into a %s.
    return ae && ae->owner ? ae->owner->name : "";
}

// Reads a string at the read position with every byte of it, and its terminator, inside
// the received payload. *out becomes null for a null string. False when the encoding
// runs past the payload or the terminator is missing: such a text would be read beyond
// the packet.
bool get_checked_string(qv_msg_buf_t *msg, const char **out) {
    *out = nullptr;
    // The two length bytes must be inside the payload before they are read. On any failure the
    // read position stays where it was.
    if (msg->read_pos < 0 || msg->read_pos + 2 > msg->length) {
        return false;
    }
    const unsigned char *d = reinterpret_cast<const unsigned char *>(msg->data);
    // Lengths are big-endian: the bytes 0x01 0x02 give 258.
    int n = (d[msg->read_pos] << 8) | d[msg->read_pos + 1];
    // 0xFFFF marks a null string, which has neither text nor terminator, so only the length is
    // consumed. The caller decides whether null is acceptable.
    if (n == 0xFFFF) {
        msg->read_pos += 2;
        return true;
    }
    // For "OK" at read position 3, the length takes bytes 3 and 4, the text 5 and 6, and the
    // terminator is byte 7. The payload must then be at least 8 bytes long, and reading goes on at
    // 8.
    int text = msg->read_pos + 2;
    if (text + n + 1 > msg->length || d[text + n] != 0) {
        return false;
    }
    *out = reinterpret_cast<const char *>(d + text);
    msg->read_pos = text + n + 1;
    return true;
}

// Asked before the plain qv_b_get calls in this code, so that a short packet becomes a chosen
// default or an error instead of a read past its end.
bool have_bytes(const qv_msg_buf_t *msg, int n) {
    return msg->read_pos >= 0 && msg->read_pos + n <= msg->length;
}

void flush_if_possible(qv_ws_service_t *s) {
    if (s->flush) {
        s->flush(s);
    }
}

}  // namespace

// The length is compared as well as the bytes, so a prefix such as "GE" does not match GET. The
// search starts at 1, which keeps the "unknown" placeholder from being matched as code 0.
int sc_for_req_method(const char *method, size_t len) {
    if (!method) {
        return -1;
    }
    for (int code = 1; code <= ORX_METHOD_COUNT; code++) {
        const char *name = orx_request_methods[code];
        if (std::strlen(name) == len && std::memcmp(name, method, len) == 0) {
            return code;
        }
    }
    return -1;
}

int sc_for_req_header(const char *header_name) {
    if (!header_name) {
        return -1;
    }
    size_t len = std::strlen(header_name);
    // The shortest coded name is "host" with 4 letters and the longest are "accept-encoding" and
    // "accept-language" with 15. Any other length cannot match, so the table is not searched.
    if (len < 4 || len > 15) {
        return -1;
    }
    // The coded names are lower case letters first: a differing first letter (of either
    // case) settles it without the full comparison.
    const char first = static_cast<char>(header_name[0] | 0x20);
    for (int i = 1; i <= ORX_REQ_HEADER_COUNT; i++) {
        const char *name = orx_request_headers[i];
        // Setting bit 0x20 can also turn a character that is no letter into a lower-case one, so
        // an equal first character is only a hint and the full comparison decides.
        if (name[0] == first && std::strlen(name) == len &&
            strncasecmp(name, header_name, len) == 0) {
            return ORX_REQ_HEADER_BASE + i;
        }
    }
    return -1;
}

const char *long_res_header_for_sc(int sc) {
    // Only the low byte counts here. The high byte is not checked, so the caller must already know
    // that the value is a header code and not a string length.
    int index = sc & 0xFF;
    if (index < 1 || index > ORX_RES_HEADER_COUNT) {
        return nullptr;
    }
    return response_trans_headers[index];
}

namespace {

// The request's headers: coded names where a code exists, the request id behind them.
const char *append_headers(qv_msg_buf_t *msg, const qv_ws_service_t *s, bool add_request_id) {
    for (uint32_t i = 0; i < s->header_count; i++) {
        // A coded name takes two bytes in place of the whole text. The receiver tells the two
        // forms apart by the first int: a high byte of 0xA0 is a code, anything else is the length
        // of a string.
        int sc = sc_for_req_header(s->header_names[i]);
        int rc = sc >= 0 ? qv_b_append_int(msg, static_cast<unsigned short>(sc))
                         : qv_b_append_string(msg, s->header_names[i]);
        if (rc) {
            return "failed appending the header name";
        }
        if (qv_b_append_string(msg, s->header_values[i])) {
            return "failed appending the header value";
        }
    }
    // orx_marshal_into_msgb has already counted this extra header, so both must use the same flag.
    // Otherwise the announced count and the headers that follow would disagree.
    if (add_request_id &&
        (qv_b_append_string(msg, QV_REQUEST_ID_HEADER) || qv_b_append_string(msg, s->request_id))) {
        return "failed appending the request id header";
    }
    return nullptr;
}

// The attributes behind the headers, up to the end mark; the failure's text, else null.
const char *append_attributes(qv_msg_buf_t *msg, const qv_ws_service_t *s, bool stored_method,
                              qv_logger_t *l) {
    // A string attribute: its code, then its text.
    auto attr = [msg](int code, const char *value) {
        return qv_b_append_byte(msg, static_cast<unsigned char>(code)) == 0 &&
               qv_b_append_string(msg, value) == 0;
    };
    // The optional texts, in their order on the wire; a table of fields, so that no request
    // builds one.
    using text_field = const char *qv_ws_service_t::*;
    // Pairs an attribute code with the record field that holds its text and the message to log if
    // appending it fails.
    struct text_attr {
        int code;
        text_field value;
        const char *failure;
    };
    static constexpr text_attr texts[] = {
        {ORX_ATTR_SECRET, &qv_ws_service_t::secret, "failed appending secret"},
        {ORX_ATTR_REMOTE_USER, &qv_ws_service_t::remote_user, "failed appending the remote user"},
        {ORX_ATTR_AUTH_TYPE, &qv_ws_service_t::auth_type, "failed appending the auth type"},
        {ORX_ATTR_QUERY_STRING, &qv_ws_service_t::query_string,
         "failed appending the query string"},
        {ORX_ATTR_ROUTE, &qv_ws_service_t::route, "failed appending the route"},
        {ORX_ATTR_SSL_CERT, &qv_ws_service_t::ssl_cert, "failed appending the SSL certificates"},
        {ORX_ATTR_SSL_CIPHER, &qv_ws_service_t::ssl_cipher, "failed appending the SSL ciphers"},
        {ORX_ATTR_SSL_SESSION, &qv_ws_service_t::ssl_session, "failed appending the SSL session"},
    };
    // The table order is the order on the wire. Fields that are not set are left out entirely, and
    // the first failure ends the marshalling.
    for (const text_attr &a : texts) {
        // The certificate is there when it has a length; the others when they are set.
        bool present = a.code == ORX_ATTR_SSL_CERT ? s->ssl_cert_len != 0 : s->*a.value != nullptr;
        if (present && !attr(a.code, s->*a.value)) {
            return a.failure;
        }
    }
    // -1 stands for an unset key size; any other value is sent, including 0. It travels as an int
    // and not as a string, which is why it is not in the table.
    if (s->ssl_key_bits != -1 &&
        (qv_b_append_byte(msg, ORX_ATTR_SSL_KEY_SIZE) ||
         qv_b_append_int(msg, static_cast<unsigned short>(s->ssl_key_bits)))) {
        return "failed appending the SSL key size";
    }
    // The method byte was ORX_METHOD_STORED in this case and says nothing about the method, so its
    // text has to follow here.
    if (stored_method) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "unknown method %s", s->method ? s->method : "(null)");
        }
        if (!attr(ORX_ATTR_STORED_METHOD, s->method)) {
            return "failed appending the request method";
        }
    }
    // These pairs share one code, and each carries its own name, so the sequence is code, name,
    // value for every attribute.
    for (uint32_t i = 0; i < s->attribute_count; i++) {
        if (qv_b_append_byte(msg, ORX_ATTR_REQ_ATTRIBUTE) ||
            qv_b_append_string(msg, s->attribute_names[i]) ||
            qv_b_append_string(msg, s->attribute_values[i])) {
            qv_log(l, QV_LOG_ERROR, "failed appending attribute %s=%s",
                   s->attribute_names[i] ? s->attribute_names[i] : "(null)",
                   s->attribute_values[i] ? s->attribute_values[i] : "(null)");
            return "";
        }
    }
    // The attributes have no count in front of them; this mark is what tells the receiver that the
    // list is over.
    if (qv_b_append_byte(msg, ORX_ATTR_ARE_DONE)) {
        return "failed appending the message end";
    }
    return nullptr;
}

}  // namespace

// Writes the fixed fields first, then the headers, then the attributes. The order is the message
// format, as only headers and attributes carry a tag. On QV_FALSE the buffer may hold part of a
// message and must not be sent.
int orx_marshal_into_msgb(qv_msg_buf_t *msg, qv_ws_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    // Null arrays are accepted as long as their count is 0.
    if (!msg || !s || (s->header_count && (!s->header_names || !s->header_values)) ||
        (s->attribute_count && (!s->attribute_names || !s->attribute_values))) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    auto fail = [l](const char *what) {
        // A text without characters is not logged, but the call still fails.
        if (*what) {
            qv_log(l, QV_LOG_ERROR, "%s", what);
        }
        return QV_FALSE;
    };

    // A null method is looked up with length 0, gets -1 and so takes the same path as a method
    // without a code.
    int method = sc_for_req_method(s->method, s->method ? std::strlen(s->method) : 0);
    bool stored_method = method < 0;
    if (stored_method) {
        method = ORX_METHOD_STORED;
    }
    // The request id travels as one more header unless the client sent it.
    bool add_request_id = s->request_id != nullptr;
    // The scan ends at the first header that already carries the request id, so the back-end does
    // not get it twice.
    for (uint32_t i = 0; add_request_id && i < s->header_count; i++) {
        add_request_id =
            !s->header_names[i] || !qv_header_name_is(s->header_names[i], QV_REQUEST_ID_HEADER);
    }
    // The count goes out ahead of the headers, so the extra one must be settled before anything is
    // appended. With 65535 headers and an added id the sum is 65536, which would be written as 0.
    uint32_t header_count = s->header_count + (add_request_id ? 1 : 0);
    // The count travels as a 16-bit int; a larger one would be written wrapped.
    if (header_count > 0xFFFF) {
        return fail("failed appending the message begining");
    }
    // Method, port, flag and count are range-checked above or by their sources to fit.
    if (qv_b_append_byte(msg, ORX_MSG_REQUEST) ||
        qv_b_append_byte(msg, static_cast<unsigned char>(method)) ||
        qv_b_append_string(msg, s->protocol) || qv_b_append_string(msg, s->request_uri) ||
        qv_b_append_string(msg, s->remote_addr) || qv_b_append_string(msg, s->remote_host) ||
        qv_b_append_string(msg, s->server_name) ||
        qv_b_append_int(msg, static_cast<unsigned short>(s->server_port)) ||
        qv_b_append_byte(msg, static_cast<unsigned char>(s->is_ssl)) ||
        qv_b_append_int(msg, static_cast<unsigned short>(header_count))) {
        return fail("failed appending the message begining");
    }
    if (const char *why = append_headers(msg, s, add_request_id)) {
        return fail(why);
    }
    if (const char *why = append_attributes(msg, s, stored_method, l)) {
        return fail(why);
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "orx marshaling done");
    }
    return QV_TRUE;
}

// Fills *d from the packet in wire order: status, reason, count, then name and value pairs. The
// texts are not copied, so *d is usable only while the packet buffer and the endpoint's pool
// memory stay as they are. After QV_FALSE *d may be only partly filled.
int orx_unmarshal_response(qv_msg_buf_t *msg, orx_reply_head_t *d, orx_endpoint_t *ae,
                           qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!msg || !d || !ae) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    const char *wn = worker_name(ae);
    // A packet too short for a status is treated like a status of 0, and both are refused.
    d->status = have_bytes(msg, 2) ? qv_b_get_int(msg) : 0;
    if (d->status == 0) {
        qv_log(l, QV_LOG_ERROR, "(%s) NULL status", wn);
        return QV_FALSE;
    }
    // A null reason passes; only a broken encoding is refused. Whoever uses d->reason must expect
    // null.
    if (!get_checked_string(msg, &d->reason)) {
        qv_log(l, QV_LOG_ERROR, "(%s) malformed reason text in the reply of status %d", wn,
               d->status);
        return QV_FALSE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "status = %d", d->status);
    }
    if (!have_bytes(msg, 2)) {
        qv_log(l, QV_LOG_ERROR, "(%s) missing header count in the reply of status %d", wn,
               d->status);
        return QV_FALSE;
    }
    d->header_count = qv_b_get_int(msg);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Number of headers is = %d", d->header_count);
    }
    // Cleared before the early return, so a reply without headers leaves null arrays and not stale
    // pointers.
    d->header_names = nullptr;
    d->header_values = nullptr;
    if (d->header_count == 0) {
        return QV_TRUE;
    }
    // Every header takes at least 4 bytes, so a count the payload cannot hold is refused
    // before its arrays are taken from the pool.
    if (static_cast<long>(d->header_count) * 4 > msg->length - msg->read_pos) {
        qv_log(l, QV_LOG_ERROR, "(%s) header count %u exceeds the reply of %d bytes", wn,
               d->header_count, msg->length);
        return QV_FALSE;
    }
    size_t bytes = sizeof(const char *) * d->header_count;
    d->header_names = static_cast<const char **>(qv_pool_alloc(&ae->pool, bytes));
    d->header_values = static_cast<const char **>(qv_pool_alloc(&ae->pool, bytes));
    if (!d->header_names || !d->header_values) {
        qv_log(l, QV_LOG_ERROR, "(%s) can't allocate the array of %u reply headers", wn,
               d->header_count);
        return QV_FALSE;
    }
    for (unsigned i = 0; i < d->header_count; i++) {
        if (!have_bytes(msg, 2)) {
            qv_log(l, QV_LOG_ERROR, "(%s) NULL header name", wn);
            return QV_FALSE;
        }
        // Only peeks: if the value turns out to be a string length, get_checked_string has to read
        // it again from the same position.
        int name = qv_b_pget_int(msg, msg->read_pos);
        // 0xA007 is consumed here and names Set-Cookie, while 0x000A is left in place as the
        // length of a ten-letter name.
        if ((name & 0xFF00) == (ORX_RES_HEADER_MARK << 8)) {
            qv_b_get_int(msg);
            int sc = name & 0xFF;
            if (sc == 0 || sc > ORX_RES_HEADER_COUNT) {
                qv_log(l, QV_LOG_ERROR, "(%s) No such sc (%d)", wn, sc);
                return QV_FALSE;
            }
            d->header_names[i] = long_res_header_for_sc(name);
        } else if (!get_checked_string(msg, &d->header_names[i]) || !d->header_names[i]) {
            qv_log(l, QV_LOG_ERROR, "(%s) NULL header name", wn);
            return QV_FALSE;
        }
        // An empty value is fine, a null one is not, so every entry in both arrays is a real
        // string once this function succeeds.
        if (!get_checked_string(msg, &d->header_values[i]) || !d->header_values[i]) {
            qv_log(l, QV_LOG_ERROR, "(%s) NULL header value", wn);
            return QV_FALSE;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Header[%d] [%s] = [%s]", i, d->header_names[i],
                   qv_loggable_value(d->header_names[i], d->header_values[i]));
        }
    }
    return QV_TRUE;
}

namespace {

// Handles a piece of the reply body, or with length 0 a request to flush. The order of the checks
// matters: first whether the request is still going out, then whether the reply is being held
// back, and only then the data.
orx_cb_t on_body_chunk(qv_msg_buf_t *msg, orx_endpoint_t *ae, qv_ws_service_t *s, qv_logger_t *l) {
    const char *wn = worker_name(ae);
    if (ae->last_message == orx_msg_t::request) {
        // A missing length becomes 0xFFFF, so it counts as an error here and is not mistaken for
        // the empty chunk.
        int len = have_bytes(msg, 2) ? qv_b_get_int(msg) : 0xFFFF;
        if (len != 0) {
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "Unexpected ORX13_SEND_BODY_CHUNK");
            }
            return orx_cb_t::error;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Ignoring flush message received while sending the request");
        }
        return orx_cb_t::request_flush;
    }
    // on_headers set this flag when the host makes its own error page. The piece is dropped unread
    // and the loop goes on as if it had been written.
    if (s->reply_suppressed) {
        return orx_cb_t::body_written;
    }
    int len = have_bytes(msg, 2) ? qv_b_get_int(msg) : 0xFFFF;
    // The type byte and the length int take 3 bytes, so a packet of 10 bytes can carry a chunk of
    // 7 at most.
    if (len > msg->length - 3) {
        qv_log(l, QV_LOG_ERROR,
               "(%s) Chunk length too large. Length of ORX message is %i, chunk length is %i.", wn,
               msg->length, len);
        return orx_cb_t::chunk_too_long;
    }
    if (len > 0) {
        // A record without a write callback ends the same way as a client that went away.
        if (!s->write || !s->write(s, msg->data + msg->read_pos, static_cast<unsigned>(len))) {
            qv_log(l, QV_LOG_INFO, "(%s) Writing to client aborted or client network problems", wn);
            return orx_cb_t::client_write;
        }
        msg->read_pos += len;
        if (s->flush_each_chunk) {
            flush_if_possible(s);
        }
    } else if (!s->headers_sent) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Ignoring flush message received before headers");
        }
    } else {
        // An empty chunk after the head is the back-end's way of asking for a flush.
        flush_if_possible(s);
    }
    return orx_cb_t::body_written;
}

// Decodes and checks the head, decides whether its status counts as a failure, and only then
// starts the client's response. A failing status returns before start_response, so nothing of this
// reply has reached the client from here.
orx_cb_t on_headers(qv_msg_buf_t *msg, orx_endpoint_t *ae, qv_ws_service_t *s, qv_logger_t *l) {
    const char *wn = worker_name(ae);
    if (ae->last_message == orx_msg_t::headers) {
        qv_log(l, QV_LOG_ERROR, "(%s) Already received ORX13_SEND HEADERS: a second head", wn);
        return orx_cb_t::error;
    }
    orx_reply_head_t res;
    if (!orx_unmarshal_response(msg, &res, ae, l)) {
        qv_log(l, QV_LOG_ERROR, "(%s) orx_unmarshal_response failed", wn);
        return orx_cb_t::error;
    }
    if (const char *why = qv_reply_head_problem(res.status, res.header_names, res.header_values,
                                                res.header_count)) {
        qv_log(l, QV_LOG_ERROR, "(%s) refusing the reply of status %d from skelda: it has %s", wn,
               res.status, why);
        return orx_cb_t::error;
    }
    // Stored before the status is judged, so the caller can also see it when the result is
    // status_fatal or status_soft.
    s->reply_status = res.status;
    int fail;
    // A list in the request's extension replaces the worker's list; the two are not merged.
    if (s->extension.fail_on_status_count > 0 && s->extension.fail_on_status) {
        fail = is_http_status_fail(static_cast<unsigned>(s->extension.fail_on_status_count),
                                   s->extension.fail_on_status, res.status);
    } else {
        int count = ae->owner ? ae->owner->fail_on_status_count : 0;
        // Keeps the count within ORX_MAX_FAIL_ON_STATUS entries, whatever the worker's field says.
        if (count > ORX_MAX_FAIL_ON_STATUS) {
            count = ORX_MAX_FAIL_ON_STATUS;
        }
        fail = count > 0 ? is_http_status_fail(static_cast<unsigned>(count),
                                               ae->owner->fail_on_status, res.status)
                         : 0;
    }
    // The sign carries the severity: 1 fails the member, -1 fails just this request, and 0 lets
    // the reply through.
    if (fail == 1) {
        return orx_cb_t::status_fatal;
    }
    if (fail == -1) {
        return orx_cb_t::status_soft;
    }
    // The setting is a threshold, and 0 turns it off. With 500, a 503 is held back while a 404
    // goes to the client.
    if (s->extension.use_server_errors && res.status >= s->extension.use_server_errors) {
        // The host produces its own error page; nothing of this reply reaches the client.
        s->reply_suppressed = 1;
        return orx_cb_t::headers;
    }
    if (s->start_response) {
        s->start_response(s, res.status, res.reason, res.header_names, res.header_values,
                          res.header_count);
    }
    if (s->flush_after_headers) {
        flush_if_possible(s);
    }
    return orx_cb_t::headers;
}

// Decides whether the connection may carry another request. That takes both a non-zero reuse byte
// from the back-end and a request that does not forbid reuse.
orx_cb_t on_end(qv_msg_buf_t *msg, orx_endpoint_t *ae, qv_ws_service_t *s, qv_logger_t *l) {
    const char *wn = worker_name(ae);
    if (!have_bytes(msg, 1)) {
        // Without the byte nothing says the connection is clean.
        qv_log(l, QV_LOG_WARNING, "(%s) ORX13 protocol: end message without reuse flag", wn);
        ae->reusable = QV_FALSE;
    } else if (qv_b_get_byte(msg) == 0) {
        qv_log(l, QV_LOG_WARNING, "(%s) ORX13 protocol: Reuse is set to false", wn);
        ae->reusable = QV_FALSE;
    } else if (s->no_connection_reuse) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "ORX13 protocol: Reuse is disabled");
        }
        ae->reusable = QV_FALSE;
    } else {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "ORX13 protocol: Reuse is OK");
        }
        ae->reusable = QV_TRUE;
    }
    // A done callback takes the place of the final flush. Without one, a flush is needed only if
    // the chunks were not already flushed one by one.
    if (!s->reply_suppressed) {
        if (s->done) {
            s->done(s);
        } else if (!s->flush_each_chunk) {
            flush_if_possible(s);
        }
    }
    return orx_cb_t::end;
}

// Puts the next piece of the request body into pmsg and leaves sending it to the caller. Without a
// pmsg there is nowhere to put it, which is reported as a failed client read.
orx_cb_t on_get_body(qv_msg_buf_t *msg, qv_msg_buf_t *pmsg, orx_endpoint_t *ae, qv_ws_service_t *s,
                     qv_logger_t *l) {
    uint64_t len = have_bytes(msg, 2) ? qv_b_get_int(msg) : 0;
    if (len > ORX_MAX_BODY_PIECE) {
        len = ORX_MAX_BODY_PIECE;
    }
    // The back-end may ask for more than is left. A request for 8192 is first cut to 8186, and
    // with 100 bytes remaining to 100.
    if (len > ae->body_remaining) {
        len = ae->body_remaining;
    }
    int r =
        pmsg ? orx_read_into_msg_buff(ae, s, pmsg, static_cast<int>(len), l) : QV_ERR_CLIENT_READ;
    if (r < 0) {
        qv_log(l, QV_LOG_INFO, "(%s) Reading from client aborted or client network problems",
               worker_name(ae));
        return orx_cb_t::client_read;
    }
    s->body_bytes_read += static_cast<uint64_t>(r);
    return orx_cb_t::send_body;
}

}  // namespace

// Taking the type byte moves the read position, which is where the handlers expect it.
// ae->last_message is read by the handlers but not updated here, so the caller must keep it
// current, for which orx_message_after gives the value.
orx_cb_t orx_process_callback(qv_msg_buf_t *msg, qv_msg_buf_t *pmsg, orx_endpoint_t *ae,
                              qv_ws_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!msg || !ae || !s) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return orx_cb_t::error;
    }
    if (msg->length == 0) {
        qv_log(l, QV_LOG_ERROR, "(%s) empty reply packet from skelda (no message type)",
               worker_name(ae));
        return orx_cb_t::error;
    }
    int code = qv_b_get_byte(msg);
    orx_cb_t rc;
    switch (code) {
        case ORX_MSG_BODY_CHUNK:
            rc = on_body_chunk(msg, ae, s, l);
            break;
        case ORX_MSG_HEADERS:
            rc = on_headers(msg, ae, s, l);
            break;
        case ORX_MSG_END:
            rc = on_end(msg, ae, s, l);
            break;
        case ORX_MSG_GET_BODY:
            rc = on_get_body(msg, pmsg, ae, s, l);
            break;
        default:
            qv_log(l, QV_LOG_ERROR, "(%s) Unknown ORX protocol code: %02X", worker_name(ae), code);
            rc = orx_cb_t::error;
            break;
    }
    return rc;
}

int orx_read_fully_from_client(qv_ws_service_t *s, qv_logger_t *l, unsigned char *buf,
                               unsigned len) {
    QV_TRACE_SCOPE(l);
    if (!s || !buf || !s->read) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_ERR_CLIENT_READ;
    }
    // Once a chunked body has reported its end, the client is not read again; later calls answer 0
    // at once.
    if (s->body_chunked && s->body_exhausted) {
        return 0;
    }
    // A chunked read stops short of the full length so that it never fills the packet.
    unsigned padded = len;
    // With len 8186 the loop ends as soon as 8174 bytes are in. Below 12 the length is left alone,
    // as the unsigned subtraction would wrap.
    if (s->body_chunked && len >= 12) {
        padded = len - 12;
    }
    unsigned rdlen = 0;
    while (rdlen < padded) {
        unsigned this_time = 0;
        // A callback that claims more bytes than it had room for is treated as a failed read,
        // because rdlen would otherwise run past the buffer.
        if (!s->read(s, buf + rdlen, len - rdlen, &this_time) || this_time > len - rdlen) {
            return QV_ERR_CLIENT_READ;
        }
        // Zero bytes mean the end of the body, so the result may be shorter than len without being
        // an error.
        if (this_time == 0) {
            if (s->body_chunked) {
                s->body_exhausted = 1;
            }
            break;
        }
        rdlen += this_time;
    }
    return static_cast<int>(rdlen);
}

int orx_read_into_msg_buff(orx_endpoint_t *ae, qv_ws_service_t *s, qv_msg_buf_t *msg, int len,
                           qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!ae || !s || !msg || !msg->data || len < 0) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_ERR_CLIENT_READ;
    }
    qv_b_reset(msg);
    // A chunked body has no known remainder, so a length of 0 means "as much as fits" and not
    // "nothing".
    if (s->body_chunked && len == 0) {
        len = ORX_MAX_BODY_PIECE;
    }
    // The body lands behind the header and the length int; never past the buffer.
    if (len > msg->capacity - 6) {
        len = msg->capacity > 6 ? msg->capacity - 6 : 0;
    }
    // A read that fails half-way leaves bytes behind the header: the next reset zeroes them.
    msg->used = 6 + len;
    // The body is read straight into its final place, leaving a gap in front for a length that is
    // not known until the read is done.
    int r = orx_read_fully_from_client(s, l, reinterpret_cast<unsigned char *>(msg->data) + 6,
                                       static_cast<unsigned>(len));
    if (r < 0) {
        qv_log(l, QV_LOG_INFO,
               "(%s) receiving data from client failed. Connection aborted or network problems",
               worker_name(ae));
        return QV_ERR_CLIENT_READ;
    }
    // The remainder counts down only for a body of known length, and it stops at 0 so that the
    // unsigned value cannot wrap.
    if (!s->body_chunked) {
        ae->body_remaining -= static_cast<uint64_t>(r) > ae->body_remaining
                                  ? ae->body_remaining
                                  : static_cast<uint64_t>(r);
    }
    // The append fills the gap left in front of the body, and adding r then takes in the bytes
    // already there. At the end of the body no length int is written and the packet stays as the
    // reset left it.
    if (r > 0) {
        if (qv_b_append_int(msg, static_cast<unsigned short>(r))) {
            qv_log(l, QV_LOG_INFO, "(%s) Failed appending message length", worker_name(ae));
            return QV_ERR_CLIENT_READ;
        }
        msg->length += r;
    }
    return r;
}

namespace {

// A cursor over a packet payload for the masking walk; every step checks the bounds.
struct payload_walk {
    unsigned char *p;
    int len;
    int pos = 0;
    bool ok = true;
    // Returns the start of the next n bytes and moves past them. One failed step clears ok for
    // good and makes later steps fail too, so callers can chain reads and test ok just once.
    int take(int n) {
        if (!ok || n < 0 || pos + n > len) {
            ok = false;
            return -1;
        }
        int at = pos;
        pos += n;
        return at;
    }
    int byte() {
        int at = take(1);
        return at < 0 ? -1 : p[at];
    }
    // Looks ahead without moving and without clearing ok; -1 means that no int is left.
    int peek_int() const { return ok && pos + 2 <= len ? (p[pos] << 8) | p[pos + 1] : -1; }
    int integer() {
        int at = take(2);
        return at < 0 ? -1 : (p[at] << 8) | p[at + 1];
    }
    // A string: its bytes' position in *at and its length, or -1 for a missing one.
    int string(int *at) {
        // A null string gives -1 but leaves ok set, so the walk can go on behind it. A truncated
        // one also clears ok.
        int n = integer();
        if (n < 0 || n == 0xFFFF) {
            return -1;
        }
        *at = take(n + 1);
        return *at < 0 ? -1 : n;
    }
    void skip_strings(int n) {
        int at;
        for (int i = 0; i < n; i++) {
            string(&at);
        }
    }
};

// The name of the next header: a code of `mark` in the high byte, else a string.
const char *header_name(payload_walk &w, int mark_high, const char *const *table, int count,
                        char *buf, size_t size) {
    // Returns a table entry, or the text copied into buf, or null for a code outside the table or
    // a missing string. The text in buf lasts only until the next call with the same buffer.
    int v = w.peek_int();
    if (v >= 0 && (v >> 8) == mark_high) {
        w.integer();
        int i = mark_high == (ORX_REQ_HEADER_BASE >> 8) ? v - ORX_REQ_HEADER_BASE : v & 0xFF;
        return i >= 1 && i <= count ? table[i] : nullptr;
    }
    int at;
    int n = w.string(&at);
    if (n < 0) {
        return nullptr;
    }
    // A name too long for the buffer is cut, to 63 characters with the 64 bytes the caller passes,
    // but the walk has already moved past all of it.
    size_t k = std::min(static_cast<size_t>(n), size - 1);
    memcpy(buf, w.p + at, k);
    buf[k] = '\0';
    return buf;
}

}  // namespace

// Works in place and overwrites the bytes it is given, so a packet that is still needed must be
// passed as a copy. The fields ahead of the headers are skipped in wire order; a mistake there
// would shift every later read.
void orx_mask_secret_headers(unsigned char *payload, int len) {
    payload_walk w{payload, len};
    int type = w.byte();
    int mark, count;
    const char *const *table;
    if (type == ORX_MSG_REQUEST) {
        w.byte();           // method
        w.skip_strings(5);  // protocol, URI, remote address and host, server name
        w.integer();        // port
        w.byte();           // TLS
        mark = ORX_REQ_HEADER_BASE >> 8;
        table = orx_request_headers;
        count = ORX_REQ_HEADER_COUNT;
    } else if (type == ORX_MSG_HEADERS) {
        w.integer();  // status
        w.skip_strings(1);
        mark = ORX_RES_HEADER_MARK;
        table = response_trans_headers;
        count = ORX_RES_HEADER_COUNT;
    } else {
        return;
    }
    // A payload that broke off earlier gives -1 here, and the loop does not run.
    int headers = w.integer();
    char name[64];
    for (int i = 0; w.ok && i < headers; i++) {
        const char *n = header_name(w, mark, table, count, name, sizeof name);
        int at;
        // The value is read even if the name gave null, to keep the walk in step with the next
        // header.
        int vl = w.string(&at);
        if (vl > 0 && qv_header_is_secret(n)) {
            // The length stays the same, so "abc" becomes "***" and the packet's structure is
            // unchanged.
            memset(payload + at, '*', static_cast<size_t>(vl));
        }
    }
}
