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
#include <string_view>

#include "nshost_pblock.h"

namespace nshost {

namespace {

constexpr size_t kOutCap = 16384;
// Bytes of an unread request body the server still reads and drops to keep the
// connection; a longer rest closes it instead.
constexpr uint64_t kDrainLimit = 1 << 20;
// What a closing connection still reads and drops, at most.
constexpr size_t kLingerBytes = 2 << 20;
constexpr int kLingerMs = 500;
// A rest of a head this short is copied when its connection goes idle; a longer one keeps
// its buffer (no copy per read, whatever the client's pace).
constexpr size_t kCopyLimit = 4096;
constexpr size_t kSpareBuffers = 4;

enum { CB_NONE, CB_URL, CB_FIELD, CB_VALUE };

bool is_tchar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool ieq(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes a path into the arena; null when it decodes to a NUL byte.
char *decode_path(Arena &a, const char *s, size_t n) {
    char *out = static_cast<char *>(a.alloc(n + 1));
    if (!out)
        return nullptr;
    size_t j = 0;
    for (size_t i = 0; i < n; i++) {
        int hi, lo;
        if (s[i] == '%' && i + 2 < n && (hi = hexval(s[i + 1])) >= 0 &&
            (lo = hexval(s[i + 2])) >= 0) {
            char c = static_cast<char>(hi * 16 + lo);
            if (c == '\0')
                return nullptr;
            out[j++] = c;
            i += 2;
        } else {
            out[j++] = s[i];
        }
    }
    out[j] = '\0';
    return out;
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double elapsed_since(const struct timespec &t0) {
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// Appends `s` to a log line, escaping what would break the line apart.
size_t log_escape(char *dst, size_t room, const char *s) {
    size_t j = 0;
    for (; *s && j + 4 < room; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            j += static_cast<size_t>(std::snprintf(dst + j, room - j, "\\x%02x", c));
        } else {
            dst[j++] = static_cast<char>(c);
        }
    }
    return j;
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
    if (url_len == 1 && url[0] == '*' && method != HTTP_OPTIONS)
        return 400;
    if (url_len > 0 && url[0] != '/' && !(url_len == 1 && url[0] == '*')) {
        struct http_parser_url u;
        http_parser_url_init(&u);
        if (http_parser_parse_url(url, url_len, 0, &u) != 0)
            return 400;
        // An absolute target names the host itself; user information in it is refused.
        const size_t sl = u.field_data[UF_SCHEMA].len;
        const bool http_scheme = (sl == 4 && strncasecmp(url, "http", 4) == 0) ||
                                 (sl == 5 && strncasecmp(url, "https", 5) == 0);
        if (!(u.field_set & (1 << UF_SCHEMA)) || !(u.field_set & (1 << UF_HOST)) ||
            (u.field_set & (1 << UF_USERINFO)) || !http_scheme ||
            u.field_data[UF_SCHEMA].off != 0 || url_len < sl + 3 ||
            std::memcmp(url + sl, "://", 3) != 0)
            return 400;
        const size_t a0 = sl + 3;
        size_t a1 = a0;
        while (a1 < url_len && url[a1] != '/' && url[a1] != '?' && url[a1] != '#')
            a1++;
        if (a0 == a1)
            return 400;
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

// Appends to a fixed line, never past `cap`.
struct LineWriter {
    char *buf;
    size_t cap, n;

    // False when it did not fit whole (nothing of it is written then).
    bool text(const char *s) {
        size_t l = std::strlen(s);
        if (cap - n < l)
            return false;
        std::memcpy(buf + n, s, l);
        n += l;
        return true;
    }
    void escaped(const char *s, size_t max) {
        n += log_escape(buf + n, std::min(max, cap - n), s ? s : "");
    }
    void format(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int k = std::vsnprintf(buf + n, cap - n + 1, fmt, ap);
        va_end(ap);
        if (k > 0)
            n += std::min(static_cast<size_t>(k), cap - n);
    }
};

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
        if (r >= 0)
            return r;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (timeout_ms == 0)
            return -2;
        struct pollfd pfd = {fd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, timeout_ms);
        if (pr == 0)
            return -1;
        if (pr < 0 && errno != EINTR)
            return -1;
    }
}

void FdTransport::shutdown_write() {
    ::shutdown(fd, SHUT_WR);
}

bool FdTransport::sendv(const struct iovec *iov_in, int iovcnt, int timeout_ms) {
    struct iovec iov[8];
    if (iovcnt > 8)
        return false;
    std::memcpy(iov, iov_in, sizeof(struct iovec) * static_cast<size_t>(iovcnt));
    int first = 0;
    while (first < iovcnt) {
        struct msghdr mh {};
        mh.msg_iov = iov + first;
        mh.msg_iovlen = static_cast<size_t>(iovcnt - first);
        ssize_t w = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            struct pollfd pfd = {fd, POLLOUT, 0};
            int pr = ::poll(&pfd, 1, timeout_ms);
            if (pr == 0)
                return false;
            if (pr < 0 && errno != EINTR)
                return false;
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
    netbuf_.ex = this;
}

Exchange::~Exchange() {
    delete[] in_;
    for (char *b : spares_)
        delete[] b;
    std::free(out_);
}

void ConnState::release_input() {
    saved.clear();
    if (saved.capacity() > 65536)
        saved.shrink_to_fit();
    held.reset();
    held_len = 0;
    head.active = false;
    head_deadline_ms = 0;
    timed_out = false;
}

char *Exchange::take_spare() {
    if (spares_.empty())
        return new char[in_cap_];
    char *b = spares_.back();
    spares_.pop_back();
    return b;
}

void Exchange::give_spare(char *buf) {
    if (spares_.size() < kSpareBuffers)
        spares_.push_back(buf);
    else
        delete[] buf;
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
    if (r == ConnResult::Idle && in_pos_ < in_len_)
        keep_input(c);
    if (r == ConnResult::Close) {
        out_len_ = 0;
        head_active_ = false;
        body_end_ = 0;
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
}

// Parses what has arrived of the head and reads on while the client has more ready;
// `*idle` when the connection must wait for it.
Exchange::Head Exchange::read_head(bool *idle) {
    *idle = false;
    if (body_end_ == 0) {
        Head h;
        for (;;) {
            h = parse_head();
            if (h != Head::NeedMore)
                break;
            if (in_len_ >= conf_.max_header_size)
                return Head::TooLarge;
            if (now_ms() - head_started_ms_ >= conf_.header_timeout_ms)
                return Head::Timeout;
            ssize_t n = t_->recv(in_ + in_len_, in_cap_ - in_len_, 0);
            if (n == -2)
                *idle = true;
            if (n <= 0)
                return h;
            in_len_ += static_cast<size_t>(n);
        }
        if (h != Head::Ok)
            return h;
        body_end_ = buffered_body_end();
        if (body_end_ == 0)
            return Head::Ok;
        body_wait_ms_ = now_ms();
    }
    return await_body(idle);
}

// How far a body with a known length is read while the connection waits in the event loop:
// all of a short one, the input buffer's worth of a long one, so that a slow sender holds no
// worker thread until it has sent that much. 0 for a chunked body, a refused one, and when
// the client waits for 100 Continue.
size_t Exchange::buffered_body_end() const {
    const uint64_t cl = parser_.content_length;
    const size_t start = in_pos_ + 1;  // past the head's last LF
    if ((parser_.flags & F_CHUNKED) || cl == 0 || cl == ULLONG_MAX || head_expect_ ||
        cl > conf_.max_body_size || start >= in_cap_)
        return 0;
    return start + static_cast<size_t>(std::min<uint64_t>(cl, in_cap_ - start));
}

Exchange::Head Exchange::await_body(bool *idle) {
    while (in_len_ < body_end_) {
        int64_t deadline = body_wait_ms_ + conf_.body_timeout_ms;
        if (conf_.body_min_rate > 0)
            deadline += static_cast<int64_t>((in_len_ - in_pos_) * 1000 / conf_.body_min_rate);
        if (now_ms() >= deadline)
            return Head::Timeout;
        ssize_t n = t_->recv(in_ + in_len_, in_cap_ - in_len_, 0);
        if (n == -2)
            *idle = true;
        if (n <= 0)
            return Head::NeedMore;
        in_len_ += static_cast<size_t>(n);
    }
    body_end_ = 0;
    return Head::Ok;
}

// When the connection parked now must be given up.
int64_t Exchange::parked_deadline() const {
    if (body_end_ == 0)
        return head_started_ms_ + conf_.header_timeout_ms;
    int64_t d = body_wait_ms_ + conf_.body_timeout_ms;
    if (conf_.body_min_rate > 0)
        d += static_cast<int64_t>((in_len_ - in_pos_) * 1000 / conf_.body_min_rate);
    return d;
}

ConnResult Exchange::serve_loop() {
    for (;;) {
        if (!head_active_) {
            if (in_pos_ > 0) {
                std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
                in_len_ -= in_pos_;
                in_pos_ = 0;
            }
            if (in_len_ == 0) {
                ssize_t n = t_->recv(in_, in_cap_, 0);
                if (n == -2)
                    return flush_output() ? ConnResult::Idle : ConnResult::Close;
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
            if (idle)
                return flush_output() ? ConnResult::Idle : ConnResult::Close;
            flush_output();  // the client ended or failed in the middle of its head
            return ConnResult::Close;
        }
        head_active_ = false;
        if (h != Head::Ok) {
            int status = h == Head::TooLarge || h == Head::TooMany ? 431
                         : h == Head::BadVersion                   ? 505
                         : h == Head::Unsupported                  ? 501
                         : h == Head::Timeout                      ? 408
                                                                   : 400;
            reject(status);
            linger();
            return ConnResult::Close;
        }
        conn_->requests++;
        bool keep = handle_request();
        if (!keep || stopping()) {
            if (has_body_ && !message_done_ && !client_failed_)
                linger();
            flush_output();
            return ConnResult::Close;
        }
    }
}

Exchange::Head Exchange::parse_head() {
    const size_t from = parsed_;
    if (from == in_len_)
        return Head::NeedMore;  // no new bytes (an empty input would mean the end to the parser)
    size_t n = http_parser_execute(&parser_, &settings_, in_ + from, in_len_ - from);
    parsed_ = from + n;
    // Lines end in CRLF only: a bare LF is read as a line end by some and not by others.
    // The parser stops a complete head just before its last LF.
    const size_t scan_end = head_done_ && parsed_ < in_len_ ? parsed_ + 1 : parsed_;
    for (const char *p = in_ + from, *end = in_ + scan_end;
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); p++) {
        if (p == in_ || p[-1] != '\r')
            return Head::Bad;
    }
    if (head_done_) {
        in_pos_ = parsed_;
        http_parser_pause(&parser_, 0);
        if (parsed_ > conf_.max_header_size)
            return Head::TooLarge;
        return check_head();
    }
    if (head_error_ != Head::Ok)
        return head_error_;
    enum http_errno e = HTTP_PARSER_ERRNO(&parser_);
    if (e == HPE_HEADER_OVERFLOW)
        return Head::TooLarge;
    if (e == HPE_INVALID_VERSION)
        return Head::BadVersion;
    if (e != HPE_OK)
        return Head::Bad;
    return Head::NeedMore;
}

// The head as a whole, before anything of it reaches a directive.
Exchange::Head Exchange::check_head() {
    if (parser_.http_major != 1)
        return Head::BadVersion;
    if (parser_.upgrade && parser_.method == HTTP_CONNECT)
        return Head::Unsupported;
    // The request line: no control bytes (the parser lets some through).
    for (size_t i = 0; i < in_len_ && in_[i] != '\r'; i++) {
        unsigned char c = static_cast<unsigned char>(in_[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            return Head::Bad;
    }
    unsigned hosts = 0, lengths = 0;
    bool te = false;
    Head h = check_fields(&hosts, &te, &lengths);
    if (h != Head::Ok)
        return h;
    const bool http11 = parser_.http_minor >= 1;
    if (hosts > 1 || (http11 && hosts == 0) || lengths > 1)
        return Head::Bad;
    if (!te)
        return Head::Ok;
    // Framing by Transfer-Encoding is for HTTP/1.1 alone, and never beside a length.
    if (!http11 || lengths > 0)
        return Head::Bad;
    return check_transfer_coding();
}

// Every field line: a token name right before its colon, a value of visible text.
Exchange::Head Exchange::check_fields(unsigned *hosts, bool *te, unsigned *lengths) {
    head_expect_ = false;
    for (unsigned i = 0; i < nhdr_; i++) {
        const HeaderSpan &hs = hdrs_[i];
        const char *name = in_ + hs.name.off;
        if (hs.name.len == 0 || hs.name.off + hs.name.len >= in_len_ || name[hs.name.len] != ':')
            return Head::Bad;
        for (uint32_t k = 0; k < hs.name.len; k++)
            if (!is_tchar(static_cast<unsigned char>(name[k])))
                return Head::Bad;
        // The raw line after the colon, not only what the parser passed on.
        size_t k = hs.name.off + hs.name.len + 1;
        for (; k < in_len_ && in_[k] != '\r'; k++) {
            unsigned char c = static_cast<unsigned char>(in_[k]);
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return Head::Bad;
        }
        std::string_view n(name, hs.name.len);
        std::string_view v(in_ + hs.value.off, hs.value.len);
        if (n.size() == 4 && strncasecmp(name, "host", 4) == 0) {
            ++*hosts;
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            for (char c : v)
                if (!std::isalnum(static_cast<unsigned char>(c)) &&
                    !std::strchr("-._~!$&'()*+,;=%:[]", c))
                    return Head::Bad;
        } else if (n.size() == 17 && strncasecmp(name, "transfer-encoding", 17) == 0) {
            *te = true;
        } else if (n.size() == 6 && strncasecmp(name, "expect", 6) == 0) {
            head_expect_ = true;
        } else if (n.size() == 14 && strncasecmp(name, "content-length", 14) == 0) {
            ++*lengths;
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                v.remove_suffix(1);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos)
                return Head::Bad;
        }
    }
    return Head::Ok;
}

// The codings of every Transfer-Encoding line, in order. Only a single final "chunked" is
// decoded here: chunked anywhere else leaves the body's end unknown (400); other codings
// are not implemented (501).
Exchange::Head Exchange::check_transfer_coding() {
    unsigned codings = 0, chunked = 0;
    bool last_chunked = false, other = false;
    for (unsigned i = 0; i < nhdr_; i++) {
        const HeaderSpan &hs = hdrs_[i];
        if (hs.name.len != 17 || strncasecmp(in_ + hs.name.off, "transfer-encoding", 17) != 0)
            continue;
        std::string_view rest(in_ + hs.value.off, hs.value.len);
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            // Empty items and parameters are read differently by different parsers.
            if (item.empty())
                return Head::Bad;
            for (char c : item)
                if (!is_tchar(static_cast<unsigned char>(c)))
                    return Head::Bad;
            codings++;
            last_chunked = item.size() == 7 && strncasecmp(item.data(), "chunked", 7) == 0;
            if (last_chunked)
                chunked++;
            else
                other = true;
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!last_chunked || chunked != 1)
        return Head::Bad;
    if (other || codings != 1)
        return Head::Unsupported;
    // The parser must have come to the same framing.
    return (parser_.flags & F_CHUNKED) ? Head::Ok : Head::Bad;
}

int Exchange::on_url(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    if (ex->head_done_)
        return 0;
    uint32_t off = static_cast<uint32_t>(at - ex->in_);
    if (ex->last_cb_ == CB_URL && off == ex->url_.off + ex->url_.len) {
        ex->url_.len += static_cast<uint32_t>(n);
    } else {
        ex->url_ = {off, static_cast<uint32_t>(n)};
    }
    ex->last_cb_ = CB_URL;
    return 0;
}

int Exchange::on_header_field(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    if (ex->head_done_)
        return 0;  // trailers of a chunked body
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
    if (ex->head_done_ || ex->nhdr_ == 0)
        return 0;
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
    if (ex->discard_)
        return 0;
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
    if (ex->user_len_ == ex->user_cap_ || ex->pending_len_)
        http_parser_pause(p, 1);
    return 0;
}

int Exchange::on_message_complete(http_parser *p) {
    auto *ex = static_cast<Exchange *>(p->data);
    ex->message_done_ = true;
    http_parser_pause(p, 1);
    return 0;
}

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
    rq.logvars = pb_create(&a, 1);
    if (!sn.client || !rq.vars || !rq.reqpb || !rq.headers || !rq.srvhdrs || !rq.logvars)
        return 500;

    method_ = http_method_str(static_cast<enum http_method>(parser_.method));
    http11_ = parser_.http_minor >= 1;
    protocol_ = http11_ ? "HTTP/1.1" : "HTTP/1.0";
    keep_alive_ = http_should_keep_alive(&parser_) != 0 && !parser_.upgrade;
    head_ = parser_.method == HTTP_HEAD;
    const char *url = in_ + url_.off;
    size_t url_len = url_.len;
    raw_uri_ = a.strndup(url, url_len);

    Target target;
    if (split_target(url, url_len, parser_.method, &target) != 0)
        return 400;
    const std::string_view path = target.path, query = target.query, authority = target.authority;
    const bool has_query = target.has_query;
    char *uri = decode_path(a, path.data(), path.size());
    if (!uri)
        return 400;
    if (!pb_insert_ref(rq.reqpb, const_cast<char *>("method"), const_cast<char *>(method_)) ||
        !pb_insert_ref(rq.reqpb, const_cast<char *>("uri"), uri) ||
        !pb_insert_ref(rq.reqpb, const_cast<char *>("protocol"), const_cast<char *>(protocol_)))
        return 500;
    if (has_query && !pb_insert(rq.reqpb, "query", query))
        return 500;
    size_t ml = std::strlen(method_), pl = std::strlen(protocol_);
    char *clf = static_cast<char *>(a.alloc(ml + url_len + pl + 3));
    if (!clf)
        return 500;
    std::snprintf(clf, ml + url_len + pl + 3, "%s %s %s", method_, raw_uri_, protocol_);
    pb_insert_ref(rq.reqpb, const_cast<char *>("clf-request"), clf);

    expect_continue_ = false;
    for (unsigned i = 0; i < nhdr_; i++) {
        const HeaderSpan &h = hdrs_[i];
        char *name = a.strndup(in_ + h.name.off, h.name.len);
        size_t vl = h.value.len;
        const char *vs = in_ + h.value.off;
        while (vl > 0 && (vs[vl - 1] == ' ' || vs[vl - 1] == '\t'))
            vl--;
        char *name_end = name ? name + h.name.len : nullptr;
        for (char *c = name; c && c < name_end; c++)
            *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        const bool from_target = !authority.empty() && name && std::strcmp(name, "host") == 0;
        char *value =
            from_target ? a.strndup(authority.data(), authority.size()) : a.strndup(vs, vl);
        if (!name || !value)
            return 500;
        if (!pb_insert_ref(rq.headers, name, value))
            return 500;
        if (std::strcmp(name, "expect") == 0 && http11_) {
            if (!ieq(value, "100-continue"))
                return 417;
            expect_continue_ = true;
        }
    }
    if (!pb_insert_ref(sn.client, const_cast<char *>("ip"), conn_->peer_ip))
        return 500;
    if (!pb_insert_ref(rq.srvhdrs, const_cast<char *>("content-type"),
                       const_cast<char *>("text/plain")))
        return 500;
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
    discard_ = false;
    pending_ = nullptr;
    pending_len_ = 0;
    body_seen_ = 0;
    // The body's clock runs from the first wait for it, in the event loop or here.
    body_clock_ms_ = body_wait_ms_;
    chunk_check_.reset();
    user_buf_ = nullptr;

    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    has_body_ = chunked || (parser_.content_length > 0 && parser_.content_length != ULLONG_MAX);
    const uint64_t declared = chunked ? 0 : parser_.content_length;

    int status = fill_request();
    if (status == 0 && !chunked && has_body_ && declared > conf_.max_body_size)
        status = 413;
    if (status == 0 && chunked && !prebuffer_chunked(&status)) {
        if (!status) {
            // The client failed while sending its body: nothing more to say to it.
            write_access_log();
            return false;
        }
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
    if (!client_failed_ && !close_after_ && keep_alive_)
        finish_message();
    write_access_log();
    if (in_pos_ >= in_len_ || out_len_ > out_cap_ / 2)
        flush_output();
    return keep_alive_ && !close_after_ && !client_failed_;
}

int Exchange::run_directives() {
    Session *sn = &frame_.sn;
    Request *rq = &frame_.rq;
    for (const Directive &d : conf_.path_checks) {
        int rc = d.call(sn, rq);
        if (rc == REQ_ABORTED || rc == REQ_EXIT)
            return rc;
        if (client_failed_)
            return REQ_EXIT;
    }
    for (const Directive &d : conf_.services) {
        int rc = d.call(sn, rq);
        if (rc != REQ_NOACTION)
            return client_failed_ ? REQ_EXIT : rc;
    }
    if (!frame_.rq.senthdrs)
        status_ = 404;
    return REQ_ABORTED;
}

bool Exchange::prebuffer_chunked(int *status) {
    *status = 0;
    if (expect_continue_)
        send_continue();
    prebuf_.clear();
    if (prebuf_.capacity() > (size_t{4} << 20))
        prebuf_.shrink_to_fit();
    for (;;) {
        size_t len = prebuf_.size();
        if (len > conf_.max_chunked_body) {
            *status = 413;
            return false;
        }
        prebuf_.resize(len + 16384);
        int n = read_body_raw(prebuf_.data() + len, 16384);
        if (n < 0) {
            prebuf_.resize(len);
            *status = client_failed_ ? 0 : 400;
            return false;
        }
        prebuf_.resize(len + static_cast<size_t>(n));
        if (n == 0)
            break;
    }
    if (prebuf_.size() > conf_.max_chunked_body) {
        *status = 413;
        return false;
    }
    prebuffered_ = true;
    prebuf_pos_ = 0;
    pb_param *te = pb_remove(frame_.rq.headers, "transfer-encoding");
    (void)te;
    char len_text[24];
    std::snprintf(len_text, sizeof len_text, "%zu", prebuf_.size());
    if (!pb_insert(frame_.rq.headers, "content-length", len_text)) {
        *status = 500;
        return false;
    }
    return true;
}

// ---- chunked framing ---------------------------------------------------------------------

namespace {

enum ChunkState {
    kHeadLf,     // the head's last LF, which the body parser reads first
    kSizeFirst,  // the first digit of a size
    kSize,
    kSizeWs,  // white space after the size, before an extension
    kExt,     // an extension, up to the CR
    kSizeLf,  // LF after a size line
    kData,    // size_ bytes of data
    kDataCr,  // CRLF after the data
    kDataLf,
    kLineStart,  // a trailer line, or the empty line that ends the body
    kLine,
    kLineLf,
    kEndLf,  // LF of the final empty line
    kDone,
};

bool visible(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

}  // namespace

void ChunkCheck::reset() {
    state_ = kHeadLf;
    size_ = 0;
}

bool ChunkCheck::done() const {
    return state_ == kDone;
}

bool ChunkCheck::feed(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // One byte that must be `want`, then the state `next`.
        auto must = [&](unsigned char want, int next) {
            state_ = next;
            return c == want;
        };
        // Visible text up to a CR, then the state `next`.
        auto text = [&](int next) {
            if (c == '\r')
                state_ = next;
            return c == '\r' || visible(c);
        };
        bool ok = true;
        switch (state_) {
            case kHeadLf:
            case kDataLf:
                ok = must('\n', kSizeFirst);
                size_ = 0;
                break;
            case kSizeFirst:
            case kSize:
                if (hexval(static_cast<char>(c)) >= 0) {
                    ok = (size_ >> 56) == 0;
                    size_ = size_ * 16 + static_cast<uint64_t>(hexval(static_cast<char>(c)));
                    state_ = kSize;
                } else {
                    ok = state_ == kSize && (c == ' ' || c == '\t' || c == ';' || c == '\r');
                    state_ = c == ';' ? kExt : c == '\r' ? kSizeLf : kSizeWs;
                }
                break;
            case kSizeWs:
                ok = c == ' ' || c == '\t' || c == ';' || c == '\r';
                state_ = c == ';' ? kExt : c == '\r' ? kSizeLf : kSizeWs;
                break;
            case kExt:
                ok = text(kSizeLf);
                break;
            case kSizeLf:
                ok = must('\n', size_ ? kData : kLineStart);
                break;
            case kData: {
                size_t take = static_cast<size_t>(std::min<uint64_t>(size_, n - i));
                size_ -= take;
                i += take - 1;
                if (size_ == 0)
                    state_ = kDataCr;
                break;
            }
            case kDataCr:
                ok = must('\r', kDataLf);
                break;
            case kLineStart:
                // A trailer line, not folded, or the empty line that ends the body.
                ok = c == '\r' || (c != ' ' && c != '\t' && visible(c));
                state_ = c == '\r' ? kEndLf : kLine;
                break;
            case kLine:
                ok = text(kLineLf);
                break;
            case kLineLf:
                ok = must('\n', kLineStart);
                break;
            case kEndLf:
                ok = must('\n', kDone);
                break;
            default:
                ok = false;  // nothing belongs to the body after its end
        }
        if (!ok)
            return false;
    }
    return true;
}

// ---- request body ------------------------------------------------------------------------

// Waits for body bytes, within the body's deadline: BodyTimeout from the first wait, one
// more second for every BodyMinRate bytes that came. -3 when the deadline passed.
ssize_t Exchange::recv_body(char *buf, size_t n) {
    if (!flush_output())
        return -1;
    const int64_t now = now_ms();
    if (body_clock_ms_ == 0)
        body_clock_ms_ = now;
    int64_t deadline = body_clock_ms_ + conf_.body_timeout_ms;
    if (conf_.body_min_rate > 0)
        deadline += static_cast<int64_t>(body_seen_ * 1000 / conf_.body_min_rate);
    const int64_t left = deadline - now;
    const int wait = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, conf_.io_timeout_ms));
    ssize_t r = t_->recv(buf, n, wait);
    if (r == -2 || (r == -1 && wait == left && now_ms() >= deadline))
        return -3;
    return r;
}

void Exchange::body_too_slow() {
    host_log("warning", "%s %s from %s: request body too slow (%llu bytes in %.3f s): 408", method_,
             raw_uri_, conn_ && conn_->peer_ip[0] ? conn_->peer_ip : "-",
             static_cast<unsigned long long>(body_seen_), elapsed_since(started_));
    close_after_ = true;
    if (!frame_.rq.senthdrs)
        error_reply(408);
    linger();
}

void Exchange::send_continue() {
    if (continue_sent_ || frame_.rq.senthdrs)
        return;
    continue_sent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    put(kContinue, sizeof kContinue - 1);
    flush_output();
}

int Exchange::read_body_raw(char *buf, size_t size) {
    if (pending_len_) {
        size_t n = std::min(size, pending_len_);
        std::memcpy(buf, pending_, n);
        pending_ += n;
        pending_len_ -= n;
        return static_cast<int>(n);
    }
    if (message_done_)
        return 0;
    for (;;) {
        if (in_pos_ == in_len_) {
            in_pos_ = in_len_ = 0;
            ssize_t n = recv_body(in_, in_cap_);
            if (n <= 0) {
                if (n == -3)
                    body_too_slow();
                client_failed_ = true;
                close_after_ = true;
                return -1;
            }
            in_len_ = static_cast<size_t>(n);
        }
        user_buf_ = buf;
        user_cap_ = size;
        user_len_ = 0;
        size_t m = http_parser_execute(&parser_, &settings_, in_ + in_pos_, in_len_ - in_pos_);
        const bool framing_ok =
            !(parser_.flags & F_CHUNKED) ||
            (chunk_check_.feed(in_ + in_pos_, m) && (!message_done_ || chunk_check_.done()));
        in_pos_ += m;
        user_buf_ = nullptr;
        enum http_errno e = HTTP_PARSER_ERRNO(&parser_);
        if (e == HPE_PAUSED) {
            http_parser_pause(&parser_, 0);
        } else if (e != HPE_OK) {
            close_after_ = true;
            return -1;
        }
        if (!framing_ok) {
            close_after_ = true;
            return -1;
        }
        if (user_len_ > 0)
            return static_cast<int>(user_len_);
        if (message_done_)
            return 0;
    }
}

int Exchange::read_body(char *buf, int size) {
    if (!buf || size <= 0)
        return size == 0 ? 0 : NETBUF_ERROR;
    if (!has_body_)
        return NETBUF_EOF;
    if (prebuffered_) {
        size_t left = prebuf_.size() - prebuf_pos_;
        if (left == 0)
            return NETBUF_EOF;
        size_t n = std::min(left, static_cast<size_t>(size));
        std::memcpy(buf, prebuf_.data() + prebuf_pos_, n);
        prebuf_pos_ += n;
        return static_cast<int>(n);
    }
    if (expect_continue_)
        send_continue();
    int n = read_body_raw(buf, static_cast<size_t>(size));
    return n > 0 ? n : n == 0 ? NETBUF_EOF : NETBUF_ERROR;
}

void Exchange::linger() {
    // Closing with unread input makes the kernel reset the connection, which can destroy
    // the reply before the client has read it: stop sending, then read and drop for a
    // short while.
    if (!flush_output())
        return;
    t_->shutdown_write();
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    size_t total = 0;
    while (total < kLingerBytes) {
        int left = kLingerMs - static_cast<int>(elapsed_since(t0) * 1000);
        if (left <= 0)
            break;
        ssize_t n = t_->recv(in_, in_cap_, left < 100 ? left : 100);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    in_pos_ = in_len_ = 0;
}

bool Exchange::finish_message() {
    if (message_done_)
        return true;
    // A body the client was told to hold back never came; one too long to drop closes.
    if (has_body_ && expect_continue_ && !continue_sent_ && !prebuffered_) {
        close_after_ = true;
        return false;
    }
    if (!(parser_.flags & F_CHUNKED) && has_body_ && parser_.content_length > kDrainLimit) {
        close_after_ = true;
        return false;
    }
    discard_ = true;
    pending_len_ = 0;
    uint64_t start = body_seen_;
    char sink[1];
    while (!message_done_) {
        if (body_seen_ - start > kDrainLimit) {
            close_after_ = true;
            break;
        }
        if (read_body_raw(sink, sizeof sink) < 0) {
            close_after_ = true;
            break;
        }
    }
    discard_ = false;
    return message_done_;
}

// ---- reply -------------------------------------------------------------------------------

void Exchange::set_status(int status, const char *reason) {
    if (frame_.rq.senthdrs)
        return;
    status_ = status;
    reason_ = reason ? arena_.strdup(reason) : nullptr;
}

bool Exchange::put(const void *p, size_t n) {
    struct iovec iov = {const_cast<void *>(p), n};
    return putv(&iov, 1);
}

bool Exchange::putv(const struct iovec *iov, int n) {
    if (client_failed_)
        return false;
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += iov[i].iov_len;
    if (out_cap_ - out_len_ >= total) {
        for (int i = 0; i < n; i++) {
            std::memcpy(out_ + out_len_, iov[i].iov_base, iov[i].iov_len);
            out_len_ += iov[i].iov_len;
        }
        return true;
    }
    struct iovec all[8];
    int k = 0;
    if (out_len_)
        all[k++] = {out_, out_len_};
    for (int i = 0; i < n && k < 8; i++)
        all[k++] = iov[i];
    out_len_ = 0;
    if (!t_->sendv(all, k, conf_.io_timeout_ms)) {
        client_failed_ = true;
        return false;
    }
    return true;
}

bool Exchange::flush_output() {
    if (client_failed_)
        return false;
    if (!out_len_)
        return true;
    struct iovec iov = {out_, out_len_};
    out_len_ = 0;
    if (!t_->sendv(&iov, 1, conf_.io_timeout_ms)) {
        client_failed_ = true;
        return false;
    }
    return true;
}

int Exchange::start_response() {
    Request &rq = frame_.rq;
    if (rq.senthdrs)
        return no_body_ ? REQ_NOACTION : REQ_PROCEED;
    rq.senthdrs = 1;
    int st = status_;
    if (st < 100 || st > 999)
        st = status_ = 500;
    if (st < 200 || st == 204 || st == 304)
        no_body_ = true;
    const char *reason = reason_ ? reason_ : status_reason(st);

    char line[256];
    int n = std::snprintf(line, sizeof line, "HTTP/1.1 %d ", st);
    put(line, static_cast<size_t>(n));
    // The reason goes out only as printable text.
    size_t rl = 0;
    while (reason[rl] && rl < 128 && static_cast<unsigned char>(reason[rl]) >= 0x20 &&
           reason[rl] != 0x7f)
        rl++;
    put(reason, rl);
    put("\r\n", 2);
    // The plug-in's own Date or Server header (a back-end's, passed on) wins.
    bool has_date = false, has_server = false;
    pb_each(rq.srvhdrs, [&](pb_param *pp) {
        has_date = has_date || ieq(pp->name, "date");
        has_server = has_server || ieq(pp->name, "server");
    });
    if (!has_date) {
        n = std::snprintf(line, sizeof line, "Date: %s\r\n", http_date());
        put(line, static_cast<size_t>(n));
    }
    if (!has_server) {
        static const char kServer[] = "Server: nshost/1.0\r\n";
        put(kServer, sizeof kServer - 1);
    }
    bool dropped = false;
    pb_each(rq.srvhdrs, [&](pb_param *pp) {
        const char *name = pp->name;
        const char *value = pp->value ? pp->value : "";
        bool ok = *name != '\0';
        for (const char *c = name; *c && ok; c++)
            ok = is_tchar(static_cast<unsigned char>(*c));
        for (const char *c = value; *c && ok; c++)
            ok = *c != '\r' && *c != '\n';
        if (!ok) {
            dropped = true;
            return;
        }
        if (ieq(name, "transfer-encoding"))
            return;
        if (ieq(name, "connection")) {
            if (strcasestr(value, "close"))
                close_after_ = true;
            return;
        }
        if (ieq(name, "content-length")) {
            char *end = nullptr;
            errno = 0;
            unsigned long long v = std::strtoull(value, &end, 10);
            if (errno || end == value || *end || *value == '-' || fixed_len_ >= 0) {
                dropped = true;
                return;
            }
            fixed_len_ = static_cast<int64_t>(v);
        }
        struct iovec iov[4] = {{const_cast<char *>(name), std::strlen(name)},
                               {const_cast<char *>(": "), 2},
                               {const_cast<char *>(value), std::strlen(value)},
                               {const_cast<char *>("\r\n"), 2}};
        putv(iov, 4);
    });
    if (dropped)
        host_log("warning", "%s %s: reply header with an invalid name or value dropped", method_,
                 raw_uri_);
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
    if (stopping())
        close_after_ = true;
    if (close_after_ || !keep_alive_) {
        static const char kClose[] = "Connection: close\r\n\r\n";
        put(kClose, sizeof kClose - 1);
    } else if (!http11_) {
        static const char kKeep[] = "Connection: keep-alive\r\n\r\n";
        put(kKeep, sizeof kKeep - 1);
    } else {
        put("\r\n", 2);
    }
    if (head_ || no_body_)
        return client_failed_ ? REQ_ABORTED : REQ_NOACTION;
    return client_failed_ ? REQ_ABORTED : REQ_PROCEED;
}

int Exchange::write_body(const void *buf, int len) {
    if (len < 0 || (!buf && len > 0))
        return IO_ERROR;
    if (!frame_.rq.senthdrs)
        start_response();
    if (client_failed_)
        return IO_ERROR;
    if (len == 0 || no_body_)
        return len;
    size_t n = static_cast<size_t>(len);
    if (fixed_len_ >= 0) {
        uint64_t room = static_cast<uint64_t>(fixed_len_) - body_sent_;
        if (n > room) {
            if (!truncated_)
                host_log("warning", "%s %s: reply body longer than its Content-Length, cut",
                         method_, raw_uri_);
            truncated_ = true;
            n = static_cast<size_t>(room);
        }
        if (n == 0)
            return len;
    }
    bool ok;
    if (chunked_out_) {
        char hdr[24];
        int hl = std::snprintf(hdr, sizeof hdr, "%zx\r\n", n);
        struct iovec iov[3] = {{hdr, static_cast<size_t>(hl)},
                               {const_cast<void *>(buf), n},
                               {const_cast<char *>("\r\n"), 2}};
        ok = putv(iov, 3);
    } else {
        ok = put(buf, n);
    }
    if (!ok)
        return IO_ERROR;
    body_sent_ += n;
    return len;
}

void Exchange::finish_reply() {
    if (!frame_.rq.senthdrs) {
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

char *Exchange::dns_lookup() {
    Session &sn = frame_.sn;
    if (!conf_.dns || !sn.client || !conn_)
        return nullptr;
    if (const char *cached = pb_findval(sn.client, "dns"))
        return const_cast<char *>(cached);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(&conn_->peer), conn_->peer_len, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    pb_param *p = pb_insert(sn.client, "dns", host);
    return p ? p->value : nullptr;
}

// ---- access log --------------------------------------------------------------------------

void Exchange::write_access_log() {
    if (!log_.enabled())
        return;
    constexpr size_t kLine = 8192;
    char *line = log_.reserve(kLine);
    if (!line)
        return;
    // Every piece is cut to the room left; the newline always fits.
    LineWriter w{line, kLine - 1, 0};
    const char *user = frame_.rq.vars ? pb_findval(frame_.rq.vars, "auth-user") : nullptr;
    w.escaped(conn_ && conn_->peer_ip[0] ? conn_->peer_ip : "-", 64);
    w.text(" - ");
    w.escaped(user ? user : "-", 200);
    w.format(" [%s] \"%s ", clf_date(), method_);
    w.escaped(raw_uri_, 2048);
    w.format(" %s\" %d %llu %.6f", protocol_, status_, static_cast<unsigned long long>(body_sent_),
             elapsed_since(started_));
    if (frame_.rq.logvars) {
        pb_each(frame_.rq.logvars, [&](pb_param *pp) {
            // An item goes in whole or, when the line is full, not at all.
            const size_t mark = w.n;
            w.text(" ");
            w.escaped(pp->name, 256);
            w.text("=\"");
            w.escaped(pp->value, 1024);
            if (!w.text("\""))
                w.n = mark;
        });
    }
    line[w.n++] = '\n';
    log_.commit(w.n);
}

}  // namespace nshost
