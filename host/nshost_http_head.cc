// The request head: the parser's callbacks, the checks of what it gives, the target split
// into path and query, and the request record filled from it.
#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "nshost_http.h"
#include "nshost_http_util.h"
#include "nshost_path.h"
#include "nshost_pblock.h"

namespace nshost {

using http_detail::ieq;
using http_detail::now_ms;
using http_detail::trim_trailing_ows;

namespace {

// Request bytes in in_ become a filled request record in three steps. start_head clears the state,
// parse_head feeds the parser each batch of new bytes, and the callbacks note the target and
// fields as offsets into in_ without copying. A complete head goes through check_head, after which
// fill_request splits and normalises the target and copies what must last into the arena. The
// callbacks talk back through members: a refusal sets head_error_ or spool_error_ and returns 1,
// while a pause hands control back to the caller. They stay in use after the head, when on_body
// passes body bytes to the spool, to nowhere, or to the reader's buffer.
enum { CB_NONE, CB_URL, CB_FIELD, CB_VALUE };

// The path in its normal form, in the arena; null when it is refused.
char *normal_path(Arena &a, std::string_view path) {
    char *out = static_cast<char *>(a.alloc(path.size() + 1));
    size_t n = 0;
    return out && normalize_path(path.data(), path.size(), out, &n) ? out : nullptr;
}

// The views point into the caller's target text and own nothing. has_query tells "/a?" (a query
// that is empty) from "/a" (none).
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
    // An empty target takes the other branch and leaves with an empty path.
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
        // The length test stands before the memcmp, so the three bytes compared lie inside the
        // target.
        if (!(u.field_set & (1 << UF_SCHEMA)) || !(u.field_set & (1 << UF_HOST)) ||
            (u.field_set & (1 << UF_USERINFO)) || !http_scheme ||
            u.field_data[UF_SCHEMA].off != 0 || url_len < sl + 3 ||
            std::memcmp(url + sl, "://", 3) != 0) {
            return 400;
        }
        const size_t a0 = sl + 3;
        size_t a1 = a0;
        // The authority is scanned by hand because the parser's host field leaves out the port.
        // With scheme http, host h, port 81 and path /x, sl is 4, a0 is 7 and the scan stops at
        // 11, giving "h:81".
        while (a1 < url_len && url[a1] != '/' && url[a1] != '?' && url[a1] != '#') {
            a1++;
        }
        if (a0 == a1) {
            return 400;
        }
        authority = std::string_view(url + a0, a1 - a0);
        // An absolute target may go straight from its authority to a query or to its end; its path
        // is then "/".
        path = (u.field_set & (1 << UF_PATH))
                   ? std::string_view(url + u.field_data[UF_PATH].off, u.field_data[UF_PATH].len)
                   : std::string_view("/");
        if (u.field_set & (1 << UF_QUERY)) {
            query = std::string_view(url + u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
            has_query = true;
        }
    } else {
        // The first '?' splits: "/a?b?c" gives path "/a" and query "b?c".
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

// Must run before the first parse_head of each head. parsed_ goes back to 0, so the head has to
// begin at in_[0]; a stale nhdr_ or last_cb_ would make the callbacks extend spans of the previous
// request.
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

// May be called again whenever more bytes have arrived: parsed_ remembers where the last call
// stopped, and NeedMore asks for another round.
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
    // A CR that came with an earlier call is still found at p[-1], since the whole head stays in
    // in_. A LF as the very first byte has nothing before it, hence the separate test.
    for (const char *p = in_ + from, *end = in_ + scan_end;
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)))); p++) {
        if (p == in_ || p[-1] != '\r') {
            return Head::Bad;
        }
    }
    if (head_done_) {
        // The last LF stays unread: finish_message steps over it when there is no body, and
        // ChunkCheck expects it as its first byte.
        in_pos_ = parsed_;
        // Lifts the pause set by on_headers_complete; a paused parser would refuse the body.
        http_parser_pause(&parser_, 0);
        if (parsed_ > conf_.max_header_size) {
            return too_large();
        }
        return check_head();
    }
    // The callback's own reason comes before the parser's error, which says no more than that a
    // callback failed and would end as a plain Bad.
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
    // The second test catches a target that fills the limit by itself although fields followed.
    // With a limit of 8192, a target of 8190 bytes at offset 4 ends at 8194 and gives UriTooLong.
    return in_line || url_.off + url_.len >= conf_.max_header_size ? Head::UriTooLong
                                                                   : Head::TooLarge;
}

int Exchange::on_url(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    if (ex->head_done_) {
        return 0;
    }
    uint32_t off = static_cast<uint32_t>(at - ex->in_);
    // The target comes in pieces when it spans several reads. A piece at offset 7 extends a span
    // of offset 4 and length 3; one that does not adjoin starts a new span.
    if (ex->last_cb_ == CB_URL && off == ex->url_.off + ex->url_.len) {
        ex->url_.len += static_cast<uint32_t>(n);
    } else {
        ex->url_ = {off, static_cast<uint32_t>(n)};
    }
    ex->last_cb_ = CB_URL;
    // Tested on every piece, so an overlong target is refused before its end has arrived.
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
    // CB_FIELD is set after an entry was added, so nhdr_ is at least 1 here.
    if (ex->last_cb_ == CB_FIELD) {
        ex->hdrs_[ex->nhdr_ - 1].name.len += static_cast<uint32_t>(n);
    } else {
        if (ex->nhdr_ >= ex->hdrs_.size()) {
            ex->head_error_ = Head::TooMany;
            return 1;
        }
        // The value starts as an empty span, so a field is valid to read before its value comes.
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

// Pausing returns control to parse_head before any body byte is parsed, so the framing checks come
// first. The result must stay 0: http_parser takes 1 to mean that no body follows.
int Exchange::on_headers_complete(http_parser *p) {
    auto *ex = static_cast<Exchange *>(p->data);
    ex->head_done_ = true;
    http_parser_pause(p, 1);
    return 0;
}

int Exchange::on_body(http_parser *p, const char *at, size_t n) {
    auto *ex = static_cast<Exchange *>(p->data);
    // Counted for every destination, because recv_body extends its deadline by this count and
    // finish_message measures its drain limit with it.
    ex->body_seen_ += n;
    if (ex->spool_) {
        BodyBuffer &b = *ex->conn_->body;
        // A chunked body does not announce its size, so its limit is checked before each append.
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
    // Stands before the copy, so finish_message's one-byte sink is never written, and user_len_
    // stays 0, which keeps read_body_raw looping until the message ends.
    if (ex->discard_) {
        return 0;
    }
    size_t take = 0;
    if (ex->user_buf_) {
        take = std::min(n, ex->user_cap_ - ex->user_len_);
        std::memcpy(ex->user_buf_ + ex->user_len_, at, take);
        ex->user_len_ += take;
    }
    // What does not fit stays in in_: 100 bytes for a 40-byte buffer leave 60 pending.
    // read_body_raw hands these out before it refills in_, which would overwrite them.
    if (take < n) {
        ex->pending_ = at + take;
        ex->pending_len_ = n - take;
    }
    // Without this pause a second chunk in the same input would replace pending_ and lose the
    // bytes it held.
    if (ex->user_len_ == ex->user_cap_ || ex->pending_len_) {
        http_parser_pause(p, 1);
    }
    return 0;
}

// The pause keeps the parser from running on into a following request already in in_.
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
    // One extra byte per word holds its space, and the last space becomes the terminator: "GET",
    // "/" and "HTTP/1.1" take 4 + 2 + 9 = 15 bytes.
    size_t n = 0;
    for (std::string_view w : words) {
        n += w.size() + 1;
    }
    char *out = static_cast<char *>(a.alloc(n));
    // With no words, at[-1] below would lie before the buffer.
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

// Bytes in ASCII lower case, by table: every field name of every request is copied so.
struct LowerTable {
    char of[256] = {};
    constexpr LowerTable() {
        for (int c = 0; c < 256; c++) {
            of[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        }
    }
};
constexpr LowerTable kLower{};

// The text in lower case, in the arena and terminated; a null view when memory is exhausted.
std::string_view lower_copy(Arena &a, const char *s, size_t n) {
    // Even an empty text gets a buffer, so a null data() means failed allocation and nothing else.
    char *out = static_cast<char *>(a.alloc(n + 1));
    if (!out) {
        return {};
    }
    for (size_t i = 0; i < n; i++) {
        out[i] = kLower.of[static_cast<unsigned char>(s[i])];
    }
    out[n] = '\0';
    return std::string_view(out, n);
}

}  // namespace

// Expects a head that parse_head found Ok. Returns 0 or the HTTP status to refuse with; on a
// refusal the record is left partly filled.
int Exchange::fill_request() {
    Arena &a = arena_;
    Session &sn = frame_.sn;
    Request &rq = frame_.rq;
    // The sizes pair by position with the blocks assigned below: client, vars, reqpb, headers,
    // srvhdrs. Reordering one list means reordering the other.
    static constexpr int kSizes[] = {4, 8, 8, 1, 1};
    pblock *blocks[std::size(kSizes)];
    if (!pb_create_each(&a, kSizes, blocks)) {
        return 500;
    }
    sn.client = blocks[0];
    sn.csd = this;
    sn.inbuf = &netbuf_;
    sn.csd_open = 1;
    rq.vars = blocks[1];
    rq.reqpb = blocks[2];
    rq.loadhdrs = 1;
    rq.headers = blocks[3];
    rq.senthdrs = 0;
    rq.srvhdrs = blocks[4];

    method_ = http_method_str(static_cast<enum http_method>(parser_.method));
    http11_ = parser_.http_minor >= 1;
    protocol_ = http11_ ? "HTTP/1.1" : "HTTP/1.0";
    keep_alive_ = http_should_keep_alive(&parser_) != 0 && !parser_.upgrade;
    head_ = parser_.method == HTTP_HEAD;
    const char *url = in_ + url_.off;
    size_t url_len = url_.len;
    // Copied because read_body_raw later refills in_ from its start, over the head. It is set
    // before the target can be refused, so that the raw text is there for such a request too.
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
    if (!pb_insert_ref(rq.reqpb, "method", const_cast<char *>(method_)) ||
        !pb_insert_ref(rq.reqpb, "uri", uri) ||
        !pb_insert_ref(rq.reqpb, "protocol", const_cast<char *>(protocol_))) {
        return 500;
    }
    // Tests has_query rather than the text, so "/a?" still gets a query entry, an empty one.
    if (has_query && !pb_insert(rq.reqpb, "query", query)) {
        return 500;
    }
    // Built from the target as sent, not from the normalised path.
    char *clf = words_in(a, {method_, std::string_view(raw_uri_, url_len), protocol_});
    if (!clf) {
        return 500;
    }
    pb_insert_ref(rq.reqpb, "clf-request", clf);

    expect_continue_ = false;
    for (unsigned i = 0; i < nhdr_; i++) {
        const HeaderSpan &h = hdrs_[i];
        const std::string_view name = lower_copy(a, in_ + h.name.off, h.name.len);
        if (name.data() == nullptr) {
            return 500;
        }
        const std::string_view v =
            trim_trailing_ows(std::string_view(in_ + h.value.off, h.value.len));
        // The authority of an absolute target replaces the value of the Host field. Without a Host
        // line, which HTTP/1.0 allows, no entry is added.
        const bool from_target = !authority.empty() && name == "host";
        char *value = from_target ? a.strndup(authority.data(), authority.size())
                                  : a.strndup(v.data(), v.size());
        if (!value || !pb_insert_ref(rq.headers, name, value)) {
            return 500;
        }
        // From an HTTP/1.0 client the field is stored but has no effect.
        if (name == "expect" && http11_) {
            if (!ieq(value, "100-continue")) {
                return 417;
            }
            // Nothing is sent yet: read_body sends the 100 at the first read of a body not already
            // buffered.
            expect_continue_ = true;
        }
    }
    if (!pb_insert_ref(sn.client, "ip", conn_->peer_ip)) {
        return 500;
    }
    if (!pb_insert_ref(rq.srvhdrs, "content-type", const_cast<char *>("text/plain"))) {
        return 500;
    }
    return 0;
}

}  // namespace nshost
