// The orx12 worker: a connection per request, the request written through the socket
// line buffer, the reply read as text header lines and a body up to the close.
#include "orx12/qv_orx12_worker.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/qv_guard.h"
#include "core/qv_key_catalogue.h"
#include "core/qv_pool.h"
#include "core/qv_worker_keys.h"
#include "net/qv_connect.h"

namespace {

// Used in both directions: the size of the stack buffer for request body pieces and the most that
// one read of the reply body asks for.
constexpr unsigned kBodyPiece = 8192;
// The limit below is tested only when the arrays are full, so growth runs 0, 5, 10 and so on; at
// 1020 they still grow to 1025, and the header after that is refused.
constexpr unsigned kHeaderGrowth = 5;
// A back-end cannot make the reply's header arrays grow without bound.
constexpr unsigned kMaxReplyHeaders = 1024;
// 0xFFFF is the missing-string marker, so the longest string has one byte less.
constexpr int kMaxStringLen = 0xFFFE;

// Gives null both for a missing worker and for one without a private record, so callers need a
// single check.
orx12_worker_t *worker_of(qv_worker_t *w) {
    return w ? static_cast<orx12_worker_t *>(w->private_data) : nullptr;
}

// What each of the positional request strings carries.
enum class Field {
    // The position has no value here, but it is still sent, as the missing-string marker, so that
    // the strings after it keep their places.
    kNone,
    kMethod,
    kServerName,
    kQueryString,
    kRemoteAddr,
    kRemoteHost,
    kRemoteUser,
    kAuthType,
    kServerPort,
    kRequestUri,
    kProtocol,
    kServerSoftware,
    kRoute,
};

// The array order is the wire order. The strings go out without a name or an index, so inserting,
// dropping or swapping an entry shifts the meaning of what follows. Some values are sent twice:
// the method at positions 0 and 13, the server name at 3 and 17, the port at 12 and 18.
constexpr Field kRequestFields[ORX12_REQUEST_STRINGS] = {
    Field::kMethod,     Field::kNone,           Field::kNone,       Field::kServerName,
    Field::kNone,       Field::kNone,           Field::kNone,       Field::kQueryString,
    Field::kRemoteAddr, Field::kRemoteHost,     Field::kRemoteUser, Field::kAuthType,
    Field::kServerPort, Field::kMethod,         Field::kRequestUri, Field::kNone,
    Field::kNone,       Field::kServerName,     Field::kServerPort, Field::kProtocol,
    Field::kNone,       Field::kServerSoftware, Field::kRoute,      Field::kNone,
    Field::kNone,
};

// Returns 1 when the string was written and 0 on failure, as the send functions do. A request
// value that is null or empty goes out as the missing-string marker, the same as kNone.
int send_field(orx12_endpoint_t *p, qv_ws_service_t *s, Field f) {
    switch (f) {
        case Field::kNone:
            return orxv12_sendstring(p, nullptr);
        case Field::kMethod:
            return orxv12_sendstring(p, s->method);
        case Field::kServerName:
            return orxv12_sendstring(p, s->server_name);
        case Field::kQueryString:
            return orxv12_sendstring(p, s->query_string);
        case Field::kRemoteAddr:
            return orxv12_sendstring(p, s->remote_addr);
        case Field::kRemoteHost:
            return orxv12_sendstring(p, s->remote_host);
        case Field::kRemoteUser:
            return orxv12_sendstring(p, s->remote_user);
        case Field::kAuthType:
            return orxv12_sendstring(p, s->auth_type);
        case Field::kServerPort:
            return orxv12_sendint(p, static_cast<int>(s->server_port));
        case Field::kRequestUri:
            return orxv12_sendstring(p, s->request_uri);
        case Field::kProtocol:
            return orxv12_sendstring(p, s->protocol);
        case Field::kServerSoftware:
            return orxv12_sendstring(p, s->server_software);
        case Field::kRoute:
            return orxv12_sendstring(p, s->route);
    }
    // Reached only with a value outside the enum; it counts as a failed send and so ends the
    // request.
    return 0;
}

// Narrower than isspace: just the two characters that separate the words of a Status value.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Returns a pointer into the same string, at the terminating NUL if nothing but white space is
// left. The cast is needed because isspace is undefined for negative char values.
char *skip_space(char *p) {
    while (*p && isspace(static_cast<unsigned char>(*p))) {
        p++;
    }
    return p;
}

// The first word of a Status value as a code from 100 to 999, or -1.
int parse_status(const char *word, size_t len) {
    // Three digits at most, so the sum below cannot overflow. "404" builds up 4, 40, 404 and is
    // accepted; "20" and "099" pass the digit test but fall below 100 and give -1.
    if (len == 0 || len > 3) {
        return -1;
    }
    int v = 0;
    for (size_t i = 0; i < len; i++) {
        if (word[i] < '0' || word[i] > '9') {
            return -1;
        }
        v = v * 10 + (word[i] - '0');
    }
    return v >= 100 && v <= 999 ? v : -1;
}

// Resolves the configured host and port once into the worker's address. orx12_service connects to
// that stored address and does no lookup of its own, so this must succeed before requests are
// served.
int orx12_validate(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    (void)we;
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Into qv_worker_t::validate");
    }
    orx12_worker_t *p = worker_of(w);
    if (!p || !props) {
        qv_log(l, QV_LOG_ERROR, "In qv_worker_t::validate, NULL parameters");
        return QV_FALSE;
    }
    int port = qv_get_worker_port(props, p->name, qv_key_int_default("port", "orx12"));
    const char *host = qv_get_worker_host(props, p->name, qv_key_text_default("host"));
    if (!host) {
        host = qv_key_text_default("host");
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "In qv_worker_t::validate for worker %s contact is %s:%d", p->name,
               host, port);
    }
    if (!qv_resolve(host, port, &p->address, l)) {
        qv_log(l, QV_LOG_ERROR, "In qv_worker_t::validate, resolve failed");
        qv_log(l, QV_LOG_ERROR, "In qv_worker_t::validate, Error %s %d", host, port);
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Derives the two time-outs that orx12_service later puts on the socket buffer. Without props they
// keep the values the factory left in the record.
int orx12_init(qv_worker_t *w, qv_map_t *props, qv_worker_env_t *we, qv_logger_t *l) {
    orx12_worker_t *p = worker_of(w);
    if (!p) {
        return QV_FALSE;
    }
    w->env = we;
    if (props) {
        // socket_timeout is configured in seconds and reply_timeout in milliseconds; both are
        // compared in milliseconds from here on.
        int socket_ms =
            qv_get_worker_socket_timeout(props, p->name, qv_key_int_default("socket_timeout")) *
            1000;
        int reply_ms =
            qv_get_worker_reply_timeout(props, p->name, qv_key_int_default("reply_timeout"));
        // Each direction prefers its own setting and falls back to the other when its own is not
        // positive. With socket_timeout 30 and reply_timeout 5000, writes wait 30000 ms and reads
        // 5000 ms; with reply_timeout 0 both wait 30000 ms.
        p->write_timeout_ms = socket_ms > 0 ? socket_ms : reply_ms;
        p->read_timeout_ms = reply_ms > 0 ? reply_ms : socket_ms;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "worker %s waits %d ms for sends, %d ms for reads", p->name,
               p->write_timeout_ms, p->read_timeout_ms);
    }
    return QV_TRUE;
}

// Declared ahead because orx12_get_endpoint stores both in the endpoint before their definitions.
int orx12_service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status);
int orx12_done(qv_endpoint_t **e, qv_logger_t *l);

// Hands out an endpoint without a connection: the most recently returned one from the cache, or a
// new one when the cache is empty. The caller gives it back through orx12_done.
int orx12_get_endpoint(qv_worker_t *w, qv_endpoint_t **je, qv_logger_t *l) {
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Into qv_worker_t::get_endpoint");
    }
    orx12_worker_t *pw = worker_of(w);
    if (!pw || !je) {
        qv_log(l, QV_LOG_ERROR, "In qv_worker_t::get_endpoint, NULL parameters");
        return QV_FALSE;
    }
    orx12_endpoint_t *p = nullptr;
    {
        // The lock covers just the removal from the cache; the allocation below runs outside it,
        // so other threads are not held up by it.
        qv_mutex_guard g(&pw->cache_lock);
        if (pw->cached > 0) {
            p = pw->cache[--pw->cached];
        }
    }
    if (!p) {
        p = new (std::nothrow) orx12_endpoint_t;
        if (!p) {
            qv_log(l, QV_LOG_ERROR, "In qv_worker_t::get_endpoint, malloc failed");
            return QV_FALSE;
        }
    }
    // A cached record still carries the state of its last request and a new one is not
    // value-initialised here, so both go through the same reset.
    p->owner = pw;
    // -1 means no connection: orx12_done then has nothing to close if the endpoint comes back
    // without having served a request.
    p->socket = -1;
    p->sockbuf.head = p->sockbuf.tail = 0;
    p->sockbuf.socket = -1;
    p->base = qv_endpoint_t{};
    p->base.private_data = p;
    p->base.service = orx12_service;
    p->base.done = orx12_done;
    p->response_started = 0;
    p->client_write_failed = 0;
    *je = &p->base;
    return QV_TRUE;
}

// Deletes the idle endpoints and then the worker. Endpoints in use are not in the cache, and
// orx12_done takes the lock of their owner, so they must have been returned before this call.
int orx12_destroy(qv_worker_t **w, qv_logger_t *l) {
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Into qv_worker_t::destroy");
    }
    orx12_worker_t *p = w ? worker_of(*w) : nullptr;
    if (!p) {
        qv_log(l, QV_LOG_ERROR, "In qv_worker_t::destroy, NULL parameters");
        return QV_FALSE;
    }
    for (unsigned i = 0; i < p->cached; i++) {
        delete p->cache[i];
    }
    pthread_mutex_destroy(&p->cache_lock);
    // The name came from strdup and the record from new, so each is released by its own
    // counterpart.
    free(p->name);
    delete p;
    *w = nullptr;
    return QV_TRUE;
}

// A reply line at debug level; a credential header shows its name only.
void log_line(const char *line, qv_logger_t *l) {
    const char *colon = strchr(line, ':');
    char name[64];
    // At most 63 bytes of the name are copied, which leaves room for the NUL. A line without a
    // colon gives an empty name and is logged whole.
    size_t n = colon ? std::min(static_cast<size_t>(colon - line), sizeof name - 1) : 0;
    memcpy(name, line, n);
    name[n] = '\0';
    if (colon && qv_header_is_secret(name)) {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, read %s: (masked)", name);
    } else {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, read %s", line);
    }
}

// The status and result of a reply that failed: 504 when the back-end let a time-out pass
// before anything reached the client, 502 once the reply had begun.
int failed_reply(orx12_endpoint_t *p, int *answer_status, qv_logger_t *l) {
    // The client is tested first, since relay_body goes on reading after a failed write and may
    // then also meet a time-out; the back-end is not blamed for such a request. The answer status
    // stays as the service set it.
    if (p->client_write_failed) {
        return QV_ERR_CLIENT;
    }
    // The head was refused before anything was sent to the client, so a 502 can still be
    // delivered.
    if (p->unfit_reply) {
        *answer_status = 502;
        return QV_ERR_PROTOCOL;
    }
    if (p->sockbuf.timed_out) {
        qv_log(l, QV_LOG_ERROR, "worker %s: time-out waiting for the reply of the back-end",
               p->owner->name);
        *answer_status = p->response_started ? 502 : 504;
        return QV_ERR_REPLY_TIMEOUT;
    }
    // Nothing reached the client yet: the failure is the back-end's, not a 200.
    if (!p->response_started) {
        *answer_status = 500;
    }
    return QV_FALSE;
}

// Connects, sends the request, then reads and relays the reply. The socket is left open on success
// and on failure alike; orx12_done closes it, so it must be called after each service call. The
// return value tells the caller whose failure it was, and answer_status what to report.
int orx12_service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status) {
    QV_TRACE_SCOPE(l);
    if (!qv_service_args_ok(e, s, answer_status, l, QV_LOG_ERROR)) {
        return QV_FALSE;
    }
    auto *p = static_cast<orx12_endpoint_t *>(e->private_data);
    *answer_status = 200;
    p->response_started = 0;
    p->client_write_failed = 0;
    // Stops at the first connection that opens. The factory sets connect_attempts to 1, which
    // means a single try unless the field is changed.
    for (unsigned attempt = 0; attempt < p->owner->connect_attempts; attempt++) {
        p->socket = qv_open_socket(&p->owner->address, 0, 0, 0, 0, l);
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "In qv_endpoint_t::service, sd = %d", p->socket);
        }
        if (p->socket > 0) {
            break;
        }
        // Every failed result is brought to the one value that marks an endpoint without a
        // connection.
        p->socket = -1;
    }
    // Cleared before the buffer is opened: a flag left over from this endpoint's previous request
    // would turn another kind of failure into a 504 and make orx12_done skip the graceful close.
    p->sockbuf.timed_out = 0;
    bool opened = p->socket > 0 && qv_sb_open(&p->sockbuf, p->socket);
    if (opened) {
        // The buffer has one time-out field for both directions. It holds the write limit while
        // the request goes out and is switched to the read limit before the reply is awaited.
        p->sockbuf.timeout_ms = p->owner->write_timeout_ms;
    }
    if (opened && orxv12_handle_request(p, s, l)) {
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "In qv_endpoint_t::service, sent request");
        }
        p->sockbuf.timeout_ms = p->owner->read_timeout_ms;
        if (orxv12_handle_response(p, s, l)) {
            return QV_TRUE;
        }
        return failed_reply(p, answer_status, l);
    }
    // A time-out while sending is reported like a late reply, with 504. The other failures before
    // the reply get 500 below: no connection, a string too long for its prefix, or a request body
    // that could not be read in full.
    if (opened && p->sockbuf.timed_out) {
        qv_log(l, QV_LOG_ERROR,
               "worker %s: time-out sending the request, the back-end does not read it",
               p->owner->name);
        *answer_status = 504;
        return QV_ERR_REPLY_TIMEOUT;
    }
    qv_log(l, QV_LOG_ERROR, "In qv_endpoint_t::service, Error sd = %d", p->socket);
    *answer_status = 500;
    return QV_FALSE;
}

// Ends the endpoint's use: closes its connection, then caches or deletes the record. The caller's
// pointer is cleared, because the record may be handed to another thread as soon as it is in the
// cache.
int orx12_done(qv_endpoint_t **e, qv_logger_t *l) {
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Into qv_endpoint_t::done");
    }
    if (!e || !*e || !(*e)->private_data) {
        qv_log(l, QV_LOG_ERROR, "In qv_endpoint_t::done, NULL parameters");
        return QV_FALSE;
    }
    auto *p = static_cast<orx12_endpoint_t *>((*e)->private_data);
    // A back-end that let a time-out pass is not waited for again by a graceful close.
    if (p->socket > 0 && p->sockbuf.timed_out) {
        qv_close_socket(p->socket, l);
    } else if (p->socket > 0) {
        qv_shutdown_socket(p->socket, l);
    }
    p->socket = -1;
    orx12_worker_t *pw = p->owner;
    {
        qv_mutex_guard g(&pw->cache_lock);
        // With the cache full, p keeps its value and the record is deleted after the lock is
        // released; once cached, p is null and the delete does nothing.
        if (pw->cached < ORX12_ENDPOINT_CACHE) {
            pw->cache[pw->cached++] = p;
            p = nullptr;
        }
    }
    delete p;
    *e = nullptr;
    return QV_TRUE;
}

}  // namespace

// Creates the worker with its operations filled in and returns the worker type, or 0 on failure.
// The address and time-outs are not set here; they come from validate and init.
int orx12_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l) {
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Into orx12_worker_factory");
    }
    if (!name || !w) {
        qv_log(l, QV_LOG_ERROR, "In orx12_worker_factory, NULL parameters");
        return 0;
    }
    auto *p = new (std::nothrow) orx12_worker_t{};
    char *copy = strdup(name);
    // Both allocations are made before either is checked, so one branch can undo whichever
    // succeeded; delete and free accept null.
    if (!p || !copy) {
        delete p;
        free(copy);
        qv_log(l, QV_LOG_ERROR, "In orx12_worker_factory, malloc failed");
        return 0;
    }
    p->name = copy;
    p->connect_attempts = 1;
    pthread_mutex_init(&p->cache_lock, nullptr);
    p->cached = 0;
    // The base is part of this record and points back to it, which is how worker_of finds the
    // record from the generic worker.
    p->base.private_data = p;
    p->base.validate = orx12_validate;
    p->base.init = orx12_init;
    p->base.get_endpoint = orx12_get_endpoint;
    p->base.destroy = orx12_destroy;
    // Cached endpoints hold no open socket, since orx12_done closes it, so there are no idle
    // connections to look after.
    p->base.maintain = nullptr;
    *w = &p->base;
    return QV_ORX12_WORKER_TYPE;
}

// A mark is a single byte with no length prefix; it goes through the same buffer as the strings,
// which keeps the two in order.
int orxv12_mark(orx12_endpoint_t *p, unsigned char type) {
    return qv_sb_write(&p->sockbuf, &type, 1) ? 1 : 0;
}

// Null and empty strings are both sent as the missing-string marker, so the back-end cannot tell
// one from the other.
int orxv12_sendstring(orx12_endpoint_t *p, const char *buffer) {
    if (!buffer || !*buffer) {
        return orxv12_sendnbytes(p, nullptr, 0);
    }
    size_t len = strlen(buffer);
    // A length that does not fit the 16-bit prefix would desynchronise the stream.
    if (len > static_cast<size_t>(kMaxStringLen)) {
        return 0;
    }
    return orxv12_sendnbytes(p, buffer, static_cast<int>(len));
}

// Numbers travel as decimal text, not in binary: 8080 becomes the length bytes 00 04 followed by
// the four digits.
int orxv12_sendint(orx12_endpoint_t *p, int d) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d", d);
    return orxv12_sendstring(p, buf);
}

// Writes a 16-bit length, high byte first, and then the bytes without a terminator; 300 bytes are
// announced as 01 2C. A null buffer is written as FF FF with nothing after it, whatever bufferlen
// says.
int orxv12_sendnbytes(orx12_endpoint_t *p, const char *buffer, int bufferlen) {
    unsigned char head[2];
    if (!buffer) {
        head[0] = head[1] = 0xFF;
        return qv_sb_write(&p->sockbuf, head, 2) ? 1 : 0;
    }
    if (bufferlen < 0 || bufferlen > kMaxStringLen) {
        return 0;
    }
    head[0] = static_cast<unsigned char>((bufferlen >> 8) & 0xFF);
    head[1] = static_cast<unsigned char>(bufferlen & 0xFF);
    if (!qv_sb_write(&p->sockbuf, head, 2)) {
        return 0;
    }
    // A buffer that is present but empty is complete with its 00 00 prefix, unlike the null marker
    // above. orxv12_sendstring does not take this path, as it turns empty strings into null.
    if (bufferlen == 0) {
        return 1;
    }
    return qv_sb_write(&p->sockbuf, buffer, static_cast<size_t>(bufferlen)) ? 1 : 0;
}

int orxv12_flush(orx12_endpoint_t *p) {
    return qv_sb_flush(&p->sockbuf) ? 1 : 0;
}

// Writes the request in a fixed order: start mark, positional strings, attributes, headers, end
// mark, then the raw body. Each attribute and header is a mark followed by name and value. A
// failure returns 0 with the request possibly half sent, so the connection cannot be used for
// another one.
int orxv12_handle_request(orx12_endpoint_t *p, qv_ws_service_t *s, qv_logger_t *l) {
    const bool debug = QV_IS_DEBUG_LEVEL(l);
    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "Into orxv12_handle_request");
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request, sending the orx12 start sequence");
    }
    bool ok = orxv12_mark(p, ORX12_MARK_START);
    // The first failed string ends the loop; sending later ones after a gap would put them in the
    // wrong positions.
    for (int i = 0; ok && i < ORX12_REQUEST_STRINGS; i++) {
        ok = send_field(p, s, kRequestFields[i]);
    }
    if (!ok) {
        qv_log(l, QV_LOG_ERROR,
               "In orxv12_handle_request, failed to send the orx12 start sequence");
        return 0;
    }
    if (s->attribute_count > 0) {
        if (debug) {
            qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request, sending the environment variables");
        }
        for (uint32_t i = 0; ok && i < s->attribute_count; i++) {
            ok = orxv12_mark(p, ORX12_MARK_ATTRIBUTE) &&
                 orxv12_sendstring(p, s->attribute_names[i]) &&
                 orxv12_sendstring(p, s->attribute_values[i]);
        }
        if (!ok) {
            qv_log(l, QV_LOG_ERROR, "In orxv12_handle_request, failed to send environment");
            return 0;
        }
    }
    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request, sending the headers");
    }
    for (uint32_t i = 0; ok && i < s->header_count; i++) {
        ok = orxv12_mark(p, ORX12_MARK_HEADER) && orxv12_sendstring(p, s->header_names[i]) &&
             orxv12_sendstring(p, s->header_values[i]);
    }
    if (!ok) {
        qv_log(l, QV_LOG_ERROR, "In orxv12_handle_request, failed to send headers");
        return 0;
    }
    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request, sending the terminating mark");
    }
    // Flushed here because a request without a body writes nothing more; bytes still in the buffer
    // would leave both sides waiting, the back-end for the request and this worker for the reply.
    if (!orxv12_mark(p, ORX12_MARK_END) || !orxv12_flush(p)) {
        qv_log(l, QV_LOG_ERROR, "In orxv12_handle_request, failed to send the terminating mark");
        return 0;
    }
    // The body follows the end mark as plain bytes, with no marks or length prefixes between the
    // pieces.
    if (s->content_length != 0) {
        if (debug) {
            qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request, sending the request body");
        }
        char buf[kBodyPiece];
        uint64_t sent = 0;
        while (sent < s->content_length) {
            uint64_t left = s->content_length - sent;
            // Never asks for more than is left of the announced length: a body of 20000 bytes is
            // read as 8192, 8192 and 3616 when each read is filled.
            unsigned want = left < kBodyPiece ? static_cast<unsigned>(left) : kBodyPiece;
            unsigned got = 0;
            if (!s->read || !s->read(s, buf, want, &got)) {
                qv_log(l, QV_LOG_ERROR,
                       "In orxv12_handle_request, failed to read from the web server");
                return 0;
            }
            // Holds the count to what was asked for, so that the write stays inside buf and sent
            // cannot pass content_length.
            if (got > want) {
                got = want;
            }
            if (debug) {
                qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request, read %d bytes", got);
            }
            // No bytes before the announced length is reached means the body ended early. Going on
            // would loop without progress, and the back-end would get less than the declared
            // length.
            if (got == 0) {
                qv_log(l, QV_LOG_ERROR,
                       "In orxv12_handle_request, Error: short read. content length is %llu, "
                       "read %llu",
                       static_cast<unsigned long long>(s->content_length),
                       static_cast<unsigned long long>(sent));
                return 0;
            }
            if (!qv_sb_write(&p->sockbuf, buf, got) || !qv_sb_flush(&p->sockbuf)) {
                qv_log(l, QV_LOG_ERROR,
                       "In orxv12_handle_request, failed to write to the container");
                return 0;
            }
            sent += got;
            if (debug) {
                qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request, sent %d bytes", got);
            }
        }
    }
    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_request done");
    }
    return 1;
}

namespace {

// The head collected from the reply's header lines.
struct orx12_head_t {
    // Stands when the reply has no Status line.
    int status = 200;
    const char *reason = nullptr;
    // Parallel arrays: names[i] belongs to values[i] for i below count. They and their strings
    // come from the request's pool, so the error paths have nothing to free.
    char **names = nullptr;
    char **values = nullptr;
    unsigned count = 0;
    unsigned capacity = 0;
};

// The Status line's code and reason word; false for an invalid code or no memory.
bool read_status(char *value, qv_ws_service_t *s, orx12_head_t *h, qv_logger_t *l) {
    int &status = h->status;
    const char *&reason = h->reason;
    size_t n = 0;
    // The code ends at the first blank or at the end of the value, so "204" without a reason is
    // accepted.
    while (value[n] && !is_blank(value[n])) {
        n++;
    }
    status = parse_status(value, n);
    if (status < 0) {
        qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, invalid status code");
        return false;
    }
    char *word = value + n;
    while (is_blank(*word)) {
        word++;
    }
    size_t m = 0;
    // Just one word is kept as the reason: "404 Not Found" gives the code 404 and the reason
    // "Not".
    while (word[m] && !is_blank(word[m])) {
        m++;
    }
    // Dropped first, so that a second Status line without a reason does not keep the reason of an
    // earlier one.
    reason = nullptr;
    if (m > 0) {
        word[m] = '\0';
        // Copied because start_response uses the reason after further header lines have been read,
        // while word points into the current line.
        reason = qv_pool_strdup(s->pool, word);
        if (!reason) {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, malloc error");
            return false;
        }
    }
    return true;
}

// One more header; the arrays grow in steps up to the limit.
bool add_header(orx12_endpoint_t *p, qv_ws_service_t *s, orx12_head_t *h, const char *name,
                const char *value, bool debug, qv_logger_t *l) {
    char **&names = h->names;
    char **&values = h->values;
    unsigned &count = h->count;
    unsigned &capacity = h->capacity;
    if (count == capacity) {
        if (capacity >= kMaxReplyHeaders) {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, more than %u headers from worker %s",
                   kMaxReplyHeaders, p->owner->name);
            return false;
        }
        if (debug) {
            qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, allocating header arrays");
        }
        // On the first call the old size is 0 and both arrays are null, so the same path serves
        // the first allocation and later growth.
        size_t old_size = capacity * sizeof(char *);
        size_t new_size = (capacity + kHeaderGrowth) * sizeof(char *);
        auto **nn = static_cast<char **>(qv_pool_realloc(s->pool, new_size, names, old_size));
        auto **nv = nn ? static_cast<char **>(qv_pool_realloc(s->pool, new_size, values, old_size))
                       : nullptr;
        if (!nn || !nv) {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, malloc error");
            return false;
        }
        // Stored only after both arrays have grown; otherwise capacity would promise room that one
        // of them lacks.
        names = nn;
        values = nv;
        capacity += kHeaderGrowth;
    }
    // A name that occurs again gets an entry of its own, in the order received; nothing is merged
    // or replaced.
    names[count] = qv_pool_strdup(s->pool, name);
    values[count] = qv_pool_strdup(s->pool, value);
    if (!names[count] || !values[count]) {
        qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, malloc error");
        return false;
    }
    // Raised only when both copies exist, so the entries below count are complete pairs.
    count++;
    return true;
}

// Relays the reply body to the client until the back-end closes; the rest of a reply the
// client stopped taking is read and dropped.
int relay_body(orx12_endpoint_t *p, qv_ws_service_t *s, bool debug, qv_logger_t *l) {
    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, reading response body");
    }
    for (;;) {
        char *buf = nullptr;
        unsigned n = 0;
        if (!qv_sb_read(&p->sockbuf, &buf, kBodyPiece, &n)) {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, error reading from ");
            return 0;
        }
        // A successful read of zero bytes is the back-end's close, the normal end of the body; a
        // time-out or socket error is the failed read above.
        if (n == 0) {
            break;
        }
        if (p->client_write_failed) {
            continue;
        }
        // A missing write callback counts as a client that takes nothing. The flag keeps later
        // pieces from being written and makes failed_reply return QV_ERR_CLIENT.
        if (!s->write || !s->write(s, buf, n)) {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, error writing back to server");
            p->client_write_failed = 1;
        }
    }
    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, response body is done");
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response done");
    }
    // A reply the client did not get whole is not reported as a success.
    return p->client_write_failed ? 0 : 1;
}

}  // namespace

// Collects the whole head up to the empty line, checks it, starts the client's response and then
// relays the body. Nothing reaches the client before the check, so a bad head can still be
// answered with an error status. On a 0 return, the three flags reset here tell failed_reply what
// went wrong.
int orxv12_handle_response(orx12_endpoint_t *p, qv_ws_service_t *s, qv_logger_t *l) {
    const bool debug = QV_IS_DEBUG_LEVEL(l);
    orx12_head_t h;
    p->response_started = 0;
    p->client_write_failed = 0;
    p->unfit_reply = 0;

    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "Into orxv12_handle_response");
    }
    for (;;) {
        char *line = nullptr;
        if (!qv_sb_gets(&p->sockbuf, &line)) {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, error reading header line");
            return 0;
        }
        if (debug) {
            log_line(line, l);
        }
        // Tested before white space is skipped: just a truly empty line ends the head, while a
        // line of blanks is refused below as an empty name.
        if (*line == '\0') {
            break;
        }
        char *name = skip_space(line);
        if (*name == '\0') {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, empty header name");
            return 0;
        }
        // The first colon splits the line, so the value may hold more of them: "X-Time: 10:20"
        // gives the name "X-Time" and the value "10:20". The split is made in place, by
        // overwriting the colon.
        char *colon = strchr(name, ':');
        if (!colon) {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, no value supplied");
            return 0;
        }
        *colon = '\0';
        char *value = skip_space(colon + 1);
        if (*value == '\0') {
            qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, empty header value");
            return 0;
        }
        if (debug) {
            qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, read %s=%s", name,
                   qv_loggable_value(name, value));
        }
        // Consumed here and not passed on as a header. The comparison is case-sensitive, so
        // "status" would be kept as an ordinary header and leave the code unchanged.
        if (strcmp(name, "Status") == 0) {
            if (!read_status(value, s, &h, l)) {
                return 0;
            }
            continue;
        }
        if (!add_header(p, s, &h, name, value, debug, l)) {
            return 0;
        }
    }

    if (debug) {
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, headers are done");
        qv_log(l, QV_LOG_DEBUG, "orxv12_handle_response, starting response");
    }
    if (const char *why = qv_reply_head_problem(h.status, h.names, h.values, h.count)) {
        qv_log(l, QV_LOG_ERROR, "worker %s: refusing the reply of status %d: it has %s",
               p->owner->name, h.status, why);
        // Makes failed_reply answer 502 with a protocol error instead of the general 500.
        p->unfit_reply = 1;
        return 0;
    }
    if (!s->start_response ||
        !s->start_response(s, h.status, h.reason, h.names, h.values, h.count)) {
        qv_log(l, QV_LOG_ERROR, "orxv12_handle_response, error starting response");
        return 0;
    }
    // Set only once start_response has succeeded. If that call fails, failed_reply still sees an
    // unstarted response and reports 500; from here on a back-end time-out is reported as 502, no
    // longer as 504.
    p->response_started = 1;

    return relay_body(p, s, debug, l);
}
