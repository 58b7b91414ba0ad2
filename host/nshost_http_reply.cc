// The reply: status line and headers, the body (fixed length or chunked), error pages,
// and the access log line.
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nshost_http.h"
#include "nshost_http_util.h"
#include "nshost_pblock.h"

namespace nshost {

using http_detail::elapsed_since;
using http_detail::ieq;
using http_detail::is_tchar;
using http_detail::lower_is;

namespace {

// The bytes a log line shows as \xHH: controls, and the quote and backslash that would
// break a field apart.
struct LogEscapes {
    bool on[256] = {};
    constexpr LogEscapes() {
        for (int c = 0; c < 0x20; c++) {
            on[c] = true;
        }
        for (const char *p = "\x7f\"\\"; *p; p++) {
            on[static_cast<unsigned char>(*p)] = true;
        }
    }
};
constexpr LogEscapes kLogEscapes{};

// Appends `s` to a log line, escaping what would break the line apart.
size_t log_escape(char *dst, size_t room, const char *s) {
    size_t j = 0;
    for (; *s && j + 4 < room; s++) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (kLogEscapes.on[c]) {
            static const char kHex[] = "0123456789abcdef";
            dst[j++] = '\\';
            dst[j++] = 'x';
            dst[j++] = kHex[c >> 4];
            dst[j++] = kHex[c & 15];
        } else {
            dst[j++] = static_cast<char>(c);
        }
    }
    return j;
}

// A reply's Content-Length value: false unless it is a decimal number a reply can have.
// Plain digits, too few to overflow, are read here at once; every other form goes through
// strtoull, which would also take a sign after white space and wrap a negative number.
bool parse_length(const char *value, size_t n, int64_t *out) {
    if (n > 0 && n <= 18) {
        int64_t v = 0;
        size_t i = 0;
        for (; i < n && value[i] >= '0' && value[i] <= '9'; i++) {
            v = v * 10 + (value[i] - '0');
        }
        if (i == n) {
            *out = v;
            return true;
        }
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(value, &end, 10);
    if (errno || end == value || *end || std::strchr(value, '-') || v > INT64_MAX) {
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

// Appends to a fixed line, never past `cap`.
struct LineWriter {
    char *buf;
    // n never passes cap, so cap - n cannot wrap. The buffer itself needs cap + 1 bytes, since
    // format() may leave its NUL at buf[cap].
    size_t cap, n;

    // False when it did not fit whole (nothing of it is written then).
    bool text(const char *s) {
        size_t l = std::strlen(s);
        if (cap - n < l) {
            return false;
        }
        std::memcpy(buf + n, s, l);
        n += l;
        return true;
    }
    void escaped(const char *s, size_t max) {
        n += log_escape(buf + n, std::min(max, cap - n), s ? s : "");
    }
    // As much of `s` as fits.
    void cut(const char *s, size_t len) {
        len = std::min(len, cap - n);
        std::memcpy(buf + n, s, len);
        n += len;
    }
    void cut(const char *s) { cut(s, std::strlen(s)); }
    template <size_t N>
    void lit(const char (&s)[N]) {
        if (cap - n >= N - 1) {
            std::memcpy(buf + n, s, N - 1);  // a known length: no call
            n += N - 1;
        } else {
            cut(s, N - 1);
        }
    }
    template <typename T>
    void number(T v) {
        char digits[24];
        cut(digits,
            static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
    }
    // Seconds as "%.6f" writes them: to_chars with a precision rounds the same way.
    void seconds(double v) {
        char text[64];
        auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
        if (r.ec != std::errc()) {
            format("%.6f", v);
            return;
        }
        cut(text, static_cast<size_t>(r.ptr - text));
    }
    void format(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int k = std::vsnprintf(buf + n, cap - n + 1, fmt, ap);
        va_end(ap);
        if (k > 0) {
            n += std::min(static_cast<size_t>(k), cap - n);
        }
    }
};

}  // namespace

void Exchange::set_status(int status, const char *reason) {
    if (frame_.rq.senthdrs) {
        return;
    }
    status_ = status;
    reason_ = nullptr;
    if (reason) {
        // No more than the status line takes of it.
        const size_t n = strnlen(reason, kMaxReason);
        std::memcpy(reason_buf_, reason, n);
        reason_buf_[n] = '\0';
        reason_ = reason_buf_;
    }
}

bool Exchange::put_through(const void *p, size_t n) {
    struct iovec iov = {const_cast<void *>(p), n};
    return putv(&iov, 1);
}

// Copies the pieces into the output buffer when they fit together; otherwise sends the buffered
// bytes and the pieces in one go. True may thus mean only buffered, and a failed send can show up
// in a later call. After a failure client_failed_ makes further calls return false at once.
bool Exchange::putv(const struct iovec *iov, int n) {
    if (client_failed_) {
        return false;
    }
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        total += iov[i].iov_len;
    }
    if (out_cap_ - out_len_ >= total) {
        for (int i = 0; i < n; i++) {
            std::memcpy(out_ + out_len_, iov[i].iov_base, iov[i].iov_len);
            out_len_ += iov[i].iov_len;
        }
        return true;
    }
    // Buffered bytes take the first slot to keep the output in order, which leaves seven for the
    // caller; callers in this file pass at most four pieces.
    struct iovec all[8];
    int k = 0;
    if (out_len_) {
        all[k++] = {out_, out_len_};
    }
    for (int i = 0; i < n && k < 8; i++) {
        all[k++] = iov[i];
    }
    out_len_ = 0;
    if (!t_->sendv(all, k, conf_.io_timeout_ms)) {
        client_failed_ = true;
        return false;
    }
    return true;
}

bool Exchange::flush_output() {
    if (client_failed_) {
        return false;
    }
    if (!out_len_) {
        return true;
    }
    struct iovec iov = {out_, out_len_};
    out_len_ = 0;
    if (!t_->sendv(&iov, 1, conf_.io_timeout_ms)) {
        client_failed_ = true;
        return false;
    }
    return true;
}

void Exchange::put_status_line(int st) {
    const char *reason = reason_ ? reason_ : status_reason(st);
    // The reason goes out only as printable text.
    size_t rl = 0;
    while (reason[rl] && rl < kMaxReason && static_cast<unsigned char>(reason[rl]) >= 0x20 &&
           reason[rl] != 0x7f) {
        rl++;
    }
    // Written in place, or through a line of its own when the buffer is nearly full.
    char local[sizeof "HTTP/1.1 999 " + kMaxReason + 2];
    char *dst = out_room(sizeof local);
    char *line = dst ? dst : local;
    std::memcpy(line, "HTTP/1.1 ", 9);
    char *end = std::to_chars(line + 9, line + 12, st).ptr;  // st has three digits
    *end++ = ' ';
    std::memcpy(end, reason, rl);
    end += rl;
    *end++ = '\r';
    *end++ = '\n';
    const size_t n = static_cast<size_t>(end - line);
    if (dst) {
        out_len_ += n;
    } else {
        put(local, n);
    }
}

void Exchange::put_default_headers() {
    // The plug-in's own Date or Server header (a back-end's, passed on) wins. The first
    // letter rules out most names without measuring them.
    bool has_date = false, has_server = false;
    pb_each(frame_.rq.srvhdrs, [&](pb_param *pp) {
        const char *name = pp->name;
        const char first = static_cast<char>(name[0] | 0x20);
        has_date = has_date || (first == 'd' && strcasecmp(name, "date") == 0);
        has_server = has_server || (first == 's' && strcasecmp(name, "server") == 0);
    });
    if (!has_date) {
        const char *date = http_date();
        put_field("Date", 4, date, std::strlen(date));
    }
    if (!has_server) {
        static const char kServer[] = "Server: nshost/1.0\r\n";
        put(kServer, sizeof kServer - 1);
    }
}

bool Exchange::put_reply_header(const char *name, const char *value) {
    // The terminating NUL is no token byte: the name ends where its token does, or is bad.
    size_t nl = 0;
    while (is_tchar(static_cast<unsigned char>(name[nl]))) {
        nl++;
    }
    // A CR or LF would end the line inside the value.
    const size_t vl = std::strcspn(value, "\r\n");
    if (name[nl] != '\0' || value[vl] != '\0' || nl == 0) {
        return false;
    }
    if (lower_is(std::string_view(name, nl), "transfer-encoding")) {
        return true;
    }
    if (lower_is(std::string_view(name, nl), "connection")) {
        if (strcasestr(value, "close")) {
            close_after_ = true;
        }
        return true;
    }
    if (lower_is(std::string_view(name, nl), "content-length")) {
        if (fixed_len_ >= 0 || !parse_length(value, vl, &fixed_len_)) {
            return false;
        }
    }
    put_field(name, nl, value, vl);
    return true;
}

void Exchange::put_field(const char *name, size_t nl, const char *value, size_t vl) {
    if (char *dst = out_room(nl + vl + 4)) {
        std::memcpy(dst, name, nl);
        dst += nl;
        *dst++ = ':';
        *dst++ = ' ';
        std::memcpy(dst, value, vl);
        dst += vl;
        *dst++ = '\r';
        *dst++ = '\n';
        out_len_ += nl + vl + 4;
        return;
    }
    struct iovec iov[4] = {{const_cast<char *>(name), nl},
                           {const_cast<char *>(": "), 2},
                           {const_cast<char *>(value), vl},
                           {const_cast<char *>("\r\n"), 2}};
    putv(iov, 4);
}

// Runs after the reply headers, which may have set fixed_len_ and close_after_. With no length
// given, a reply finished without a body gets length 0, HTTP/1.1 gets chunks, and an older client
// must read until the connection closes. Every path ends with the empty line that closes the head.
void Exchange::put_framing_headers() {
    if (fixed_len_ < 0 && !no_body_) {
        if (finishing_) {
            static const char kZero[] = "Content-Length: 0\r\n";
            put(kZero, sizeof kZero - 1);
            fixed_len_ = 0;
        } else if (http11_) {
            static const char kChunked[] = "Transfer-Encoding: chunked\r\n";
            put(kChunked, sizeof kChunked - 1);
            chunked_out_ = true;
        } else {
            close_after_ = true;
        }
    }
    if (stopping()) {
        close_after_ = true;
    }
    if (close_after_ || !keep_alive_) {
        static const char kClose[] = "Connection: close\r\n\r\n";
        put(kClose, sizeof kClose - 1);
    } else if (!http11_) {
        static const char kKeep[] = "Connection: keep-alive\r\n\r\n";
        put(kKeep, sizeof kKeep - 1);
    } else {
        put("\r\n", 2);
    }
}

// Writes the head once; later calls write nothing and answer from no_body_. REQ_PROCEED means a
// body may follow, REQ_NOACTION that none should, and REQ_ABORTED that the connection failed by
// the time the head was written.
int Exchange::start_response() {
    Request &rq = frame_.rq;
    if (rq.senthdrs) {
        return no_body_ ? REQ_NOACTION : REQ_PROCEED;
    }
    rq.senthdrs = 1;
    int st = status_;
    // The status line needs three digits; status_ changes too, so the access log shows the 500.
    if (st < 100 || st > 999) {
        st = status_ = 500;
    }
    // These replies have no body by the HTTP rules, so no framing header is added and write_body
    // drops what it is given.
    if (st < 200 || st == 204 || st == 304) {
        no_body_ = true;
    }
    put_status_line(st);
    put_default_headers();
    bool dropped = false;
    pb_each(rq.srvhdrs, [&](pb_param *pp) {
        if (!put_reply_header(pp->name, pp->value ? pp->value : "")) {
            dropped = true;
        }
    });
    if (dropped) {
        host_log("warning", "%s %s: reply header with an invalid name or value dropped", method_,
                 raw_uri_);
    }
    put_framing_headers();
    if (head_ || no_body_) {
        return client_failed_ ? REQ_ABORTED : REQ_NOACTION;
    }
    return client_failed_ ? REQ_ABORTED : REQ_PROCEED;
}

int Exchange::write_body(const void *buf, int len) {
    if (len < 0 || (!buf && len > 0)) {
        return IO_ERROR;
    }
    if (!frame_.rq.senthdrs) {
        start_response();
    }
    if (client_failed_) {
        return IO_ERROR;
    }
    if (len == 0 || no_body_) {
        return len;
    }
    size_t n = static_cast<size_t>(len);
    if (fixed_len_ >= 0) {
        uint64_t room = static_cast<uint64_t>(fixed_len_) - body_sent_;
        if (n > room) {
            if (!truncated_) {
                host_log("warning", "%s %s: reply body longer than its Content-Length, cut",
                         method_, raw_uri_);
            }
            truncated_ = true;
            n = static_cast<size_t>(room);
        }
        if (n == 0) {
            return len;
        }
    }
    bool ok;
    if (chunked_out_) {
        char hdr[24];
        char *hend = std::to_chars(hdr, hdr + sizeof hdr - 2, n, 16).ptr;
        *hend++ = '\r';
        *hend++ = '\n';
        struct iovec iov[3] = {{hdr, static_cast<size_t>(hend - hdr)},
                               {const_cast<void *>(buf), n},
                               {const_cast<char *>("\r\n"), 2}};
        ok = putv(iov, 3);
    } else {
        ok = put(buf, n);
    }
    if (!ok) {
        return IO_ERROR;
    }
    body_sent_ += n;
    return len;
}

void Exchange::finish_reply() {
    if (!frame_.rq.senthdrs) {
        // Tells put_framing_headers that no body will come, so it can announce length 0 instead of
        // chunks.
        finishing_ = true;
        start_response();
    }
    if (chunked_out_) {
        static const char kLast[] = "0\r\n\r\n";
        put(kLast, sizeof kLast - 1);
    } else if (fixed_len_ >= 0 && !no_body_ && body_sent_ < static_cast<uint64_t>(fixed_len_)) {
        // The reply ended short of its announced length: only a close tells the client.
        host_log("warning", "%s %s: reply body shorter than its Content-Length (%llu of %lld)",
                 method_, raw_uri_, static_cast<unsigned long long>(body_sent_),
                 static_cast<long long>(fixed_len_));
        close_after_ = true;
    }
}

void Exchange::error_reply(int status) {
    Request &rq = frame_.rq;
    if (rq.senthdrs) {
        // Too late for an error page: end the connection so the reply is seen as broken.
        close_after_ = true;
        return;
    }
    status_ = status;
    reason_ = nullptr;
    if (rq.srvhdrs) {
        // The old type and length describe a body that is not sent. Each loop removes repeated
        // entries too; a leftover Content-Length would compete with the page's own, and
        // put_reply_header accepts just one.
        while (pb_remove(rq.srvhdrs, "content-type")) {
        }
        while (pb_remove(rq.srvhdrs, "content-length")) {
        }
    } else {
        rq.srvhdrs = pb_create(&arena_, 1);
        if (!rq.srvhdrs) {
            close_after_ = true;
            return;
        }
    }
    const char *reason = status_reason(status);
    char body[512];
    int bl = std::snprintf(body, sizeof body,
                           "<!DOCTYPE html>\n<html><head><title>%d %s</title></head>\n"
                           "<body><h1>%s</h1>\n<p>The server could not serve this request.</p>"
                           "</body></html>\n",
                           status, reason, reason);
    char len_text[16];
    std::snprintf(len_text, sizeof len_text, "%d", bl);
    pb_insert(rq.srvhdrs, "content-type", "text/html; charset=utf-8");
    pb_insert(rq.srvhdrs, "content-length", len_text);
    start_response();
    write_body(body, bl);
}

void Exchange::reject(int status) {
    // Only what the parser found is known; no directive runs.
    begin_reply(status, true);
    method_ = "-";
    raw_uri_ = "-";
    protocol_ = "-";
    http11_ = true;
    keep_alive_ = false;
    head_ = false;
    error_reply(status);
    write_access_log();
}

// A name that was found is stored in the client block as "dns", where later calls find it. A
// failed lookup is not stored, so the next call asks again and may block again. Null means no
// name; the caller must not free the result.
char *Exchange::dns_lookup() {
    Session &sn = frame_.sn;
    if (!conf_.dns || !sn.client || !conn_) {
        return nullptr;
    }
    if (const char *cached = pb_findval(sn.client, "dns")) {
        return const_cast<char *>(cached);
    }
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&conn_->peer), conn_->peer_len, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
        return nullptr;
    }
    pb_param *p = pb_insert(sn.client, "dns", host);
    return p ? p->value : nullptr;
}

// ---- access log --------------------------------------------------------------------------

void Exchange::write_access_log() {
    if (!log_.enabled()) {
        return;
    }
    constexpr size_t kLine = 8192;
    char *line = log_.reserve(kLine);
    if (!line) {
        return;
    }
    // Every piece is cut to the room left; the newline always fits.
    LineWriter w{line, kLine - 1, 0};
    const char *user = frame_.rq.vars ? pb_findval(frame_.rq.vars, "auth-user") : nullptr;
    w.escaped(conn_ && conn_->peer_ip[0] ? conn_->peer_ip : "-", 64);
    w.text(" - ");
    w.escaped(user ? user : "-", 200);
    // Every field by itself: printf's parsing and its conversion of the seconds cost more than
    // all the rest of the line.
    w.lit(" [");
    w.cut(clf_date());
    w.lit("] \"");
    w.cut(method_);
    w.lit(" ");
    w.escaped(raw_uri_, 2048);
    w.lit(" ");
    w.cut(protocol_);
    w.lit("\" ");
    w.number(status_);
    w.lit(" ");
    w.number(static_cast<unsigned long long>(body_sent_));
    w.lit(" ");
    w.seconds(elapsed_since(started_));
    auto log_value = [this](const LogPiece &piece) -> const char * {
        const pblock *pb = piece.block == LogPiece::ReqVars      ? frame_.rq.vars
                           : piece.block == LogPiece::ReqReqpb   ? frame_.rq.reqpb
                           : piece.block == LogPiece::ReqHeaders ? frame_.rq.headers
                           : piece.block == LogPiece::ReqSrvhdrs ? frame_.rq.srvhdrs
                                                                 : frame_.sn.client;
        return pb ? pb_findval(pb, piece.text) : nullptr;
    };
    for (const std::vector<LogPiece> &word : conf_.access_format) {
        // A word goes in whole or, when the line is full, the line ends before it.
        const size_t mark = w.n;
        bool fits = w.text(" ");
        for (const LogPiece &piece : word) {
            if (piece.block == LogPiece::Text) {
                fits = fits && w.text(piece.text.c_str());
                continue;
            }
            const char *v = log_value(piece);
            w.escaped(v ? v : "-", 1024);
        }
        if (!fits || w.n >= w.cap) {
            w.n = mark;
            break;
        }
    }
    line[w.n++] = '\n';
    log_.commit(w.n);
}

}  // namespace nshost
