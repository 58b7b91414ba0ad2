#include "nshost_http.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "nshost_http_util.h"
#include "nshost_path.h"
#include "nshost_pblock.h"

namespace nshost {

using http_detail::ieq;
using http_detail::now_ms;

namespace {

constexpr size_t kOutCap = 65536;
// A rest of a head this short is copied when its connection goes idle; a longer one keeps
// its buffer (no copy per read, whatever the client's pace).
constexpr size_t kCopyLimit = 4096;
constexpr size_t kSpareBuffers = 4;
// body_end_ while the body is read into the connection's body buffer.
constexpr size_t kSpooling = SIZE_MAX;

enum { CB_NONE, CB_URL, CB_FIELD, CB_VALUE };

// The path in its normal form, in the arena; null when it is refused.
char *normal_path(Arena &a, std::string_view path) {
    char *out = static_cast<char *>(a.alloc(path.size() + 1));
    size_t n = 0;
    return out && normalize_path(path.data(), path.size(), out, &n) ? out : nullptr;
}

struct Target {
    std::string_view path, query, authority;
    bool has_query = false;
};

// Splits a request target into path and query; an absolute one gives its authority too.
// 0, or 400 for a target this server does not take.
int split_target(const char *url, size_t url_len, unsigned method, Target *t) {
    std::string_view &path = t->path, &query = t->query, &authority = t->authority;
    bool &has_query = t->has_query;
    path = std::string_view(url, url_len);
    if (url_len == 1 && url[0] == '*' && method != HTTP_OPTIONS) {
        return 400;
    }
    if (url_len > 0 && url[0] != '/' && !(url_len == 1 && url[0] == '*')) {
        struct http_parser_url u;
        http_parser_url_init(&u);
        if (http_parser_parse_url(url, url_len, 0, &u) != 0) {
            return 400;
        }
        // An absolute target names the host itself; user information in it is refused.
        const size_t sl = u.field_data[UF_SCHEMA].len;
        const bool http_scheme = (sl == 4 && strncasecmp(url, "http", 4) == 0) ||
                                 (sl == 5 && strncasecmp(url, "https", 5) == 0);
        if (!(u.field_set & (1 << UF_SCHEMA)) || !(u.field_set & (1 << UF_HOST)) ||
            (u.field_set & (1 << UF_USERINFO)) || !http_scheme ||
            u.field_data[UF_SCHEMA].off != 0 || url_len < sl + 3 ||
            std::memcmp(url + sl, "://", 3) != 0) {
            return 400;
        }
        const size_t a0 = sl + 3;
        size_t a1 = a0;
        while (a1 < url_len && url[a1] != '/' && url[a1] != '?' && url[a1] != '#') {
            a1++;
        }
        if (a0 == a1) {
            return 400;
        }
        authority = std::string_view(url + a0, a1 - a0);
        path = (u.field_set & (1 << UF_PATH))
                   ? std::string_view(url + u.field_data[UF_PATH].off, u.field_data[UF_PATH].len)
                   : std::string_view("/");
        if (u.field_set & (1 << UF_QUERY)) {
            query = std::string_view(url + u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
            has_query = true;
        }
    } else {
        size_t q = path.find('?');
        if (q != std::string_view::npos) {
            query = path.substr(q + 1);
            path = path.substr(0, q);
            has_query = true;
        }
    }
    return 0;
}

}  // namespace

const char *status_reason(int status) {
    const char *r = http_status_str(static_cast<enum http_status>(status));
    return r && *r && std::strcmp(r, "<unknown>") != 0 ? r : "Unknown";
}

Exchange *exchange_of(Session *sn) {
    static_assert(offsetof(NsapiFrame, sn) == 0);
    return sn ? reinterpret_cast<NsapiFrame *>(sn)->ex : nullptr;
}

// ---- Transport over a socket ----------------------------------------------------------

ssize_t FdTransport::recv(char *buf, size_t n, int timeout_ms) {
    for (;;) {
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r >= 0) {
            return r;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (timeout_ms == 0) {
            return -2;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, timeout_ms);
        if (pr == 0) {
            return -1;
        }
        if (pr < 0 && errno != EINTR) {
            return -1;
        }
    }
}

void FdTransport::shutdown_write() {
    ::shutdown(fd, SHUT_WR);
}

bool FdTransport::sendv(const struct iovec *iov_in, int iovcnt, int timeout_ms) {
    struct iovec iov[8];
    if (iovcnt > 8) {
        return false;
    }
    std::memcpy(iov, iov_in, sizeof(struct iovec) * static_cast<size_t>(iovcnt));
    int first = 0;
    while (first < iovcnt) {
        struct msghdr mh {};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = static_cast<size_t>(iovcnt - first);
        ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            struct pollfd pfd = {fd, POLLOUT, 0};
            int pr = ::poll(&pfd, 1, timeout_ms);
            if (pr == 0) {
                return false;
            }
            if (pr < 0 && errno != EINTR) {
                return false;
            }
            continue;
        }
        size_t left = static_cast<size_t>(w);
        while (first < iovcnt && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            first++;
        }
        if (first < iovcnt) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

// ---- Exchange ---------------------------------------------------------------------------

Exchange::Exchange(const ServerContext &ctx) : ctx_(ctx), conf_(*ctx.conf), arena_(16384) {
    in_cap_ = conf_.max_header_size + 16384;
    in_ = new char[in_cap_];
    out_cap_ = kOutCap;
    out_ = static_cast<char *>(std::malloc(out_cap_));
    hdrs_.resize(conf_.max_headers);
    settings_.on_url = on_url;
    settings_.on_header_field = on_header_field;
    settings_.on_header_value = on_header_value;
    settings_.on_headers_complete = on_headers_complete;
    settings_.on_body = on_body;
    settings_.on_message_complete = on_message_complete;
    frame_.ex = this;
    // The client input is read through netbuf_getbytes only; its buffer fields stay empty.
    netbuf_.sd = this;
}

Exchange::~Exchange() {
    delete[] in_;
    for (char *b : spares_) {
        delete[] b;
    }
    std::free(out_);
}

void ConnState::release_input() {
    saved.clear();
    if (saved.capacity() > 65536) {
        saved.shrink_to_fit();
    }
    held.reset();
    held_len = 0;
    if (body) {
        body->clear();
    }
    head.active = false;
    head_deadline_ms = 0;
    timed_out = false;
}

char *Exchange::take_spare() {
    if (spares_.empty()) {
        return new char[in_cap_];
    }
    char *b = spares_.back();
    spares_.pop_back();
    return b;
}

void Exchange::give_spare(char *buf) {
    if (spares_.size() < kSpareBuffers) {
        spares_.push_back(buf);
    } else {
        delete[] buf;
    }
}

void Exchange::keep_input(ConnState &c) {
    // A head in progress starts the buffer (its spans are offsets into it).
    if (in_pos_ > 0 && !head_active_) {
        std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
        in_len_ -= in_pos_;
        in_pos_ = 0;
    }
    HeadProgress &h = c.head;
    h.active = head_active_;
    if (head_active_) {
        h.parser = parser_;
        h.hdrs.assign(hdrs_.begin(), hdrs_.begin() + nhdr_);
        h.nhdr = nhdr_;
        h.url = url_;
        h.last_cb = last_cb_;
        h.parsed = parsed_;
        h.started_ms = head_started_ms_;
        h.body_end = body_end_;
        h.body_wait_ms = body_wait_ms_;
        h.chunks = chunk_check_;
        h.body_seen = body_seen_;
        h.spool_at = spool_at_;
        h.continue_sent = spool_continue_;
        c.head_deadline_ms = parked_deadline();
    }
    if (in_len_ <= kCopyLimit) {
        c.saved.assign(in_, in_ + in_len_);
    } else {
        c.held.reset(in_);
        c.held_len = in_len_;
        in_ = take_spare();
    }
    in_len_ = 0;
    in_pos_ = 0;
    body_end_ = 0;
}

void Exchange::restore_input(ConnState &c) {
    in_pos_ = 0;
    in_len_ = 0;
    if (c.held) {
        give_spare(in_);
        in_ = c.held.release();
        in_len_ = c.held_len;
        c.held_len = 0;
    } else if (!c.saved.empty()) {
        in_len_ = std::min(c.saved.size(), in_cap_);
        std::memcpy(in_, c.saved.data(), in_len_);
        c.saved.clear();
    }
    const HeadProgress &h = c.head;
    head_active_ = h.active && in_len_ > 0;
    if (head_active_) {
        parser_ = h.parser;
        parser_.data = this;
        std::copy(h.hdrs.begin(), h.hdrs.end(), hdrs_.begin());
        nhdr_ = h.nhdr;
        url_ = h.url;
        last_cb_ = h.last_cb;
        parsed_ = h.parsed;
        head_started_ms_ = h.started_ms;
        body_end_ = h.body_end;
        body_wait_ms_ = h.body_wait_ms;
        chunk_check_ = h.chunks;
        body_seen_ = h.body_seen;
        spool_at_ = h.spool_at;
        spool_continue_ = h.continue_sent;
        // A complete head waits for its body: the parser stopped at the head's last LF.
        head_done_ = body_end_ != 0;
        in_pos_ = head_done_ ? parsed_ : 0;
        head_error_ = Head::Ok;
        message_done_ = false;
    }
    c.head.active = false;
    c.head_deadline_ms = 0;
}

ConnResult Exchange::serve(ConnState &c) {
    conn_ = &c;
    t_ = c.transport;
    // A client failure belongs to the connection it happened on, not to the next one this
    // thread serves (which would be closed unanswered).
    client_failed_ = false;
    restore_input(c);
    ConnResult r;
    if (c.timed_out) {
        // Given up by the server while idle: a head in progress learns why.
        c.timed_out = false;
        if (head_active_) {
            head_active_ = false;
            reject(408);
            linger();
        }
        r = ConnResult::Close;
    } else {
        r = serve_loop();
    }
    if (r == ConnResult::Idle && in_pos_ < in_len_) {
        keep_input(c);
    }
    if (r == ConnResult::Close) {
        out_len_ = 0;
        head_active_ = false;
        body_end_ = 0;
        spooled_ = false;
    }
    conn_ = nullptr;
    t_ = nullptr;
    return r;
}

void Exchange::start_head() {
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
    nhdr_ = 0;
    url_ = {0, 0};
    last_cb_ = CB_NONE;
    head_done_ = false;
    head_error_ = Head::Ok;
    message_done_ = false;
    parsed_ = 0;
    head_started_ms_ = now_ms();
    head_active_ = true;
    body_end_ = 0;
    body_wait_ms_ = 0;
    spooled_ = false;
}

// Parses what has arrived of the head and reads on while the client has more ready;
// `*idle` when the connection must wait for it.
Exchange::Head Exchange::read_head(bool *idle) {
    *idle = false;
    if (body_end_ == 0) {
        Head h;
        for (;;) {
            h = parse_head();
            if (h != Head::NeedMore) {
                break;
            }
            if (in_len_ >= conf_.max_header_size) {
                return too_large();
            }
            if (now_ms() - head_started_ms_ >= conf_.header_timeout_ms) {
                return Head::Timeout;
            }
            ssize_t n = t_->recv(in_ + in_len_, in_cap_ - in_len_, 0);
            if (n == -2) {
                *idle = true;
            }
            if (n <= 0) {
                return h;
            }
            in_len_ += static_cast<size_t>(n);
        }
        if (h != Head::Ok) {
            return h;
        }
        body_end_ = spool_wanted() ? kSpooling : buffered_body_end();
        if (body_end_ == 0) {
            return Head::Ok;
        }
        body_wait_ms_ = now_ms();
        if (body_end_ == kSpooling) {
            start_spool();
        }
    }
    return body_end_ == kSpooling ? await_spool(idle) : await_body(idle);
}

// How far a body with a known length is read while the connection waits in the event loop:
// all of a short one, the input buffer's worth of a long one, so that a slow sender holds no
// worker thread until it has sent that much. 0 for a chunked body, a refused one, and when
// the client waits for 100 Continue.
size_t Exchange::buffered_body_end() const {
    const uint64_t cl = parser_.content_length;
    const size_t start = in_pos_ + 1;  // past the head's last LF
    if ((parser_.flags & F_CHUNKED) || cl == 0 || cl == ULLONG_MAX || head_expect_ ||
        cl > conf_.max_body_size || start >= in_cap_) {
        return 0;
    }
    return start + static_cast<size_t>(std::min<uint64_t>(cl, in_cap_ - start));
}

Exchange::Head Exchange::await_body(bool *idle) {
    while (in_len_ < body_end_) {
        int64_t deadline = body_wait_ms_ + conf_.body_timeout_ms;
        if (conf_.body_min_rate > 0) {
            deadline += static_cast<int64_t>((in_len_ - in_pos_) * 1000 / conf_.body_min_rate);
        }
        if (now_ms() >= deadline) {
            return Head::Timeout;
        }
        ssize_t n = t_->recv(in_ + in_len_, in_cap_ - in_len_, 0);
        if (n == -2) {
            *idle = true;
        }
        if (n <= 0) {
            return Head::NeedMore;
        }
        in_len_ += static_cast<size_t>(n);
    }
    body_end_ = 0;
    return Head::Ok;
}

// When the connection parked now must be given up.
int64_t Exchange::parked_deadline() const {
    if (body_end_ == 0) {
        return head_started_ms_ + conf_.header_timeout_ms;
    }
    int64_t d = body_wait_ms_ + conf_.body_timeout_ms;
    const uint64_t got = body_end_ == kSpooling ? body_seen_ : in_len_ - in_pos_;
    if (conf_.body_min_rate > 0) {
        d += static_cast<int64_t>(got * 1000 / conf_.body_min_rate);
    }
    return d;
}

ConnResult Exchange::serve_loop() {
    for (bool served = false;; served = true) {
        if (!head_active_) {
            if (in_pos_ > 0) {
                std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
                in_len_ -= in_pos_;
                in_pos_ = 0;
            }
            // Right after a reply the client has rarely sent again: the poll set tells when
            // it has, which spares a read that would only find nothing.
            if (in_len_ == 0 && served) {
                return flush_output() ? ConnResult::Idle : ConnResult::Close;
            }
            if (in_len_ == 0) {
                ssize_t n = t_->recv(in_, in_cap_, 0);
                if (n == -2) {
                    return flush_output() ? ConnResult::Idle : ConnResult::Close;
                }
                if (n <= 0) {
                    flush_output();
                    return ConnResult::Close;
                }
                in_len_ = static_cast<size_t>(n);
            }
            start_head();
        }
        bool idle = false;
        Head h = read_head(&idle);
        if (h == Head::NeedMore) {
            if (idle) {
                return flush_output() ? ConnResult::Idle : ConnResult::Close;
            }
            flush_output();  // the client ended or failed in the middle of its head
            return ConnResult::Close;
        }
        head_active_ = false;
        if (h != Head::Ok) {
            int status = h == Head::TooLarge || h == Head::TooMany ? 431
                         : h == Head::UriTooLong                   ? 414
                         : h == Head::BadVersion                   ? 505
                         : h == Head::Unsupported                  ? 501
                         : h == Head::Timeout                      ? 408
                         : h == Head::BodyTooLarge                 ? 413
                         : h == Head::NoSpace                      ? 500
                         : h == Head::TempFull                     ? 503
                                                                   : 400;
            reject(status);
            linger();
            return ConnResult::Close;
        }
        conn_->requests++;
        bool keep = handle_request();
        if (!keep || stopping()) {
            if (has_body_ && !message_done_ && !client_failed_) {
                linger();
            }
            flush_output();
            return ConnResult::Close;
        }
    }
}

Exchange::Head Exchange::parse_head() {
    const size_t from = parsed_;
    if (from == in_len_) {
        return Head::NeedMore;  // no new bytes (an empty input would mean the end to the parser)
    }
    size_t n = http_parser_execute(&parser_, &settings_, in_ + from, in_len_ - from);
    parsed_ = from + n;
    // Lines end in CRLF only: a bare LF is read as a line end by some and not by others.
    // The parser stops a complete head just before its last LF.
    const size_t scan_end = head_done_ && parsed_ < in_len_ ? parsed_ + 1 : parsed_;
    for (const char *p = in_ + from, *end = in_ + scan_end;
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); p++) {
        if (p == in_ || p[-1] != '\r') {
            return Head::Bad;
        }
    }
    if (head_done_) {
        in_pos_ = parsed_;
        http_parser_pause(&parser_, 0);
        if (parsed_ > conf_.max_header_size) {
            return too_large();
        }
        return check_head();
    }
    if (head_error_ != Head::Ok) {
        return head_error_;
    }
    enum http_errno e = HTTP_PARSER_ERRNO(&parser_);
    if (e == HPE_HEADER_OVERFLOW) {
        return too_large();
    }
    if (e == HPE_INVALID_VERSION) {
        return Head::BadVersion;
    }
    if (e != HPE_OK) {
        return Head::Bad;
    }
    return Head::NeedMore;
}

// A head over the size limit: 414 while its request line alone is (the target is what grew),
// otherwise 431.
Exchange::Head Exchange::too_large() const {
    const bool in_line = nhdr_ == 0 && !head_done_;
    return in_line || url_.off + url_.len >= conf_.max_header_size ? Head::UriTooLong
                                                                   : Head::TooLarge;
}

int Exchange::on_url(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    if (ex->head_done_) {
        return 0;
    }
    uint32_t off = static_cast<uint32_t>(at - ex->in_);
    if (ex->last_cb_ == CB_URL && off == ex->url_.off + ex->url_.len) {
        ex->url_.len += static_cast<uint32_t>(n);
    } else {
        ex->url_ = {off, static_cast<uint32_t>(n)};
    }
    ex->last_cb_ = CB_URL;
    if (ex->url_.len > ex->conf_.max_uri_size) {
        ex->head_error_ = Head::UriTooLong;
        return 1;
    }
    return 0;
}

int Exchange::on_header_field(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    if (ex->head_done_) {
        return 0;  // trailers of a chunked body
    }
    uint32_t off = static_cast<uint32_t>(at - ex->in_);
    if (ex->last_cb_ == CB_FIELD) {
        ex->hdrs_[ex->nhdr_ - 1].name.len += static_cast<uint32_t>(n);
    } else {
        if (ex->nhdr_ >= ex->hdrs_.size()) {
            ex->head_error_ = Head::TooMany;
            return 1;
        }
        ex->hdrs_[ex->nhdr_++] = {{off, static_cast<uint32_t>(n)}, {off, 0}};
    }
    ex->last_cb_ = CB_FIELD;
    return 0;
}

int Exchange::on_header_value(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    if (ex->head_done_ || ex->nhdr_ == 0) {
        return 0;
    }
    uint32_t off = static_cast<uint32_t>(at - ex->in_);
    Span &v = ex->hdrs_[ex->nhdr_ - 1].value;
    if (ex->last_cb_ == CB_VALUE) {
        // A value continued on a folded line: not accepted.
        if (off != v.off + v.len) {
            ex->head_error_ = Head::Bad;
            return 1;
        }
        v.len += static_cast<uint32_t>(n);
    } else {
        v = {off, static_cast<uint32_t>(n)};
    }
    ex->last_cb_ = CB_VALUE;
    return 0;
}

int Exchange::on_headers_complete(http_parser *p) {
    auto *ex = static_cast<Exchange *>(p->data);
    ex->head_done_ = true;
    http_parser_pause(p, 1);
    return 0;
}

int Exchange::on_body(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    ex->body_seen_ += n;
    if (ex->spool_) {
        BodyBuffer &b = *ex->conn_->body;
        if ((p->flags & F_CHUNKED) && b.size() + n > ex->conf_.max_chunked_body) {
            ex->spool_error_ = Head::BodyTooLarge;
            return 1;
        }
        if (!b.append(at, n)) {
            ex->spool_error_ = b.full() ? Head::TempFull : Head::NoSpace;
            return 1;
        }
        return 0;
    }
    if (ex->discard_) {
        return 0;
    }
    size_t take = 0;
    if (ex->user_buf_) {
        take = std::min(n, ex->user_cap_ - ex->user_len_);
        std::memcpy(ex->user_buf_ + ex->user_len_, at, take);
        ex->user_len_ += take;
    }
    if (take < n) {
        ex->pending_ = at + take;
        ex->pending_len_ = n - take;
    }
    if (ex->user_len_ == ex->user_cap_ || ex->pending_len_) {
        http_parser_pause(p, 1);
    }
    return 0;
}

int Exchange::on_message_complete(http_parser *p) {
    auto *ex = static_cast<Exchange *>(p->data);
    ex->message_done_ = true;
    http_parser_pause(p, 1);
    return 0;
}

namespace {

// The words joined by single spaces, in the arena (the request line as the access log
// shows it).
char *words_in(Arena &a, std::initializer_list<std::string_view> words) {
    size_t n = 0;
    for (std::string_view w : words) {
        n += w.size() + 1;
    }
    char *out = static_cast<char *>(a.alloc(n));
    if (!out || n == 0) {
        return out;
    }
    char *at = out;
    for (std::string_view w : words) {
        std::memcpy(at, w.data(), w.size());
        at += w.size();
        *at++ = ' ';
    }
    at[-1] = '\0';
    return out;
}

}  // namespace

int Exchange::fill_request() {
    Arena &a = arena_;
    Session &sn = frame_.sn;
    Request &rq = frame_.rq;
    sn.client = pb_create(&a, 3);
    sn.csd = this;
    sn.inbuf = &netbuf_;
    sn.csd_open = 1;
    rq.vars = pb_create(&a, 5);
    rq.reqpb = pb_create(&a, 5);
    rq.loadhdrs = 1;
    rq.headers = pb_create(&a, 1);
    rq.senthdrs = 0;
    rq.srvhdrs = pb_create(&a, 1);
    if (!sn.client || !rq.vars || !rq.reqpb || !rq.headers || !rq.srvhdrs) {
        return 500;
    }

    method_ = http_method_str(static_cast<enum http_method>(parser_.method));
    http11_ = parser_.http_minor >= 1;
    protocol_ = http11_ ? "HTTP/1.1" : "HTTP/1.0";
    keep_alive_ = http_should_keep_alive(&parser_) != 0 && !parser_.upgrade;
    head_ = parser_.method == HTTP_HEAD;
    const char *url = in_ + url_.off;
    size_t url_len = url_.len;
    raw_uri_ = a.strndup(url, url_len);

    Target target;
    if (split_target(url, url_len, parser_.method, &target) != 0) {
        return 400;
    }
    const std::string_view path = target.path, query = target.query, authority = target.authority;
    const bool has_query = target.has_query;
    // Every directive matches, and every plug-in forwards, the one normal form of the path.
    char *uri = normal_path(a, path);
    if (!uri) {
        return 400;
    }
    if (!pb_insert_ref(rq.reqpb, const_cast<char *>("method"), const_cast<char *>(method_)) ||
        !pb_insert_ref(rq.reqpb, const_cast<char *>("uri"), uri) ||
        !pb_insert_ref(rq.reqpb, const_cast<char *>("protocol"), const_cast<char *>(protocol_))) {
        return 500;
    }
    if (has_query && !pb_insert(rq.reqpb, "query", query)) {
        return 500;
    }
    char *clf = words_in(a, {method_, std::string_view(raw_uri_, url_len), protocol_});
    if (!clf) {
        return 500;
    }
    pb_insert_ref(rq.reqpb, const_cast<char *>("clf-request"), clf);

    expect_continue_ = false;
    for (unsigned i = 0; i < nhdr_; i++) {
        const HeaderSpan &h = hdrs_[i];
        char *name = a.strndup(in_ + h.name.off, h.name.len);
        size_t vl = h.value.len;
        const char *vs = in_ + h.value.off;
        while (vl > 0 && (vs[vl - 1] == ' ' || vs[vl - 1] == '\t')) {
            vl--;
        }
        char *name_end = name ? name + h.name.len : nullptr;
        for (char *c = name; c && c < name_end; c++) {
            *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        }
        const bool from_target = !authority.empty() && name && std::strcmp(name, "host") == 0;
        char *value =
            from_target ? a.strndup(authority.data(), authority.size()) : a.strndup(vs, vl);
        if (!name || !value) {
            return 500;
        }
        if (!pb_insert_ref(rq.headers, name, value)) {
            return 500;
        }
        if (std::strcmp(name, "expect") == 0 && http11_) {
            if (!ieq(value, "100-continue")) {
                return 417;
            }
            expect_continue_ = true;
        }
    }
    if (!pb_insert_ref(sn.client, const_cast<char *>("ip"), conn_->peer_ip)) {
        return 500;
    }
    if (!pb_insert_ref(rq.srvhdrs, const_cast<char *>("content-type"),
                       const_cast<char *>("text/plain"))) {
        return 500;
    }
    return 0;
}

void Exchange::begin_reply(int status, bool close_after) {
    clock_gettime(CLOCK_MONOTONIC, &started_);
    arena_.reset();
    std::memset(&frame_.sn, 0, sizeof frame_.sn);
    std::memset(&frame_.rq, 0, sizeof frame_.rq);
    status_ = status;
    reason_ = nullptr;
    no_body_ = false;
    chunked_out_ = false;
    fixed_len_ = -1;
    body_sent_ = 0;
    finishing_ = false;
    close_after_ = close_after;
    client_failed_ = false;
    truncated_ = false;
}

bool Exchange::handle_request() {
    begin_reply(200, false);
    continue_sent_ = false;
    prebuffered_ = false;
    const bool spooled = spooled_;
    spooled_ = false;
    discard_ = false;
    pending_ = nullptr;
    pending_len_ = 0;
    body_seen_ = 0;
    // The body's clock runs from the first wait for it, in the event loop or here.
    body_clock_ms_ = body_wait_ms_;
    chunk_check_.reset();
    user_buf_ = nullptr;

    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    // The parser counts a length down as it reads: a body read whole has none left.
    has_body_ =
        spooled || chunked || (parser_.content_length > 0 && parser_.content_length != ULLONG_MAX);
    const uint64_t declared = chunked || spooled ? 0 : parser_.content_length;

    int status = fill_request();
    if (status == 0 && !chunked && has_body_ && declared > conf_.max_body_size) {
        status = 413;
    }
    if (status == 0 && spooled) {
        take_spooled(chunked, &status);
    } else if (status == 0 && chunked) {
        status = 500;  // every chunked body is read whole before the request comes here
    }
    bool refused = false;
    struct Slot {
        std::atomic<int> *taken;
        ~Slot() {
            if (taken) {
                taken->fetch_sub(1, std::memory_order_relaxed);
            }
        }
    } slot{status == 0 ? streaming_slot(&refused) : nullptr};
    if (refused) {
        status = 503;
    }
    if (status != 0) {
        close_after_ = true;
        no_body_ = head_;
        error_reply(status);
        write_access_log();
        return false;
    }
    no_body_ = head_;

    int rc = run_directives();
    if (rc == REQ_PROCEED) {
        finish_reply();
    } else if (rc == REQ_EXIT) {
        close_after_ = true;
    } else {
        error_reply(status_ >= 400 ? status_ : 500);
    }
    if (!client_failed_ && !close_after_ && keep_alive_) {
        finish_message();
    }
    write_access_log();
    if (in_pos_ >= in_len_ || out_len_ > out_cap_ / 2) {
        flush_output();
    }
    return keep_alive_ && !close_after_ && !client_failed_;
}

int Exchange::run_directives() {
    Session *sn = &frame_.sn;
    Request *rq = &frame_.rq;
    for (const Directive &d : conf_.path_checks) {
        int rc = d.call(sn, rq);
        if (rc == REQ_ABORTED || rc == REQ_EXIT) {
            return rc;
        }
        if (client_failed_) {
            return REQ_EXIT;
        }
    }
    for (const Directive &d : conf_.services) {
        int rc = d.call(sn, rq);
        if (rc != REQ_NOACTION) {
            return client_failed_ ? REQ_EXIT : rc;
        }
    }
    if (!frame_.rq.senthdrs) {
        status_ = 404;
    }
    return REQ_ABORTED;
}

}  // namespace nshost
