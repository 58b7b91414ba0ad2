// The strict framing checks of a request: its line, its field lines, its
// Transfer-Encoding, and the chunked body as it streams past.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "nshost_http.h"
#include "nshost_http_util.h"

namespace nshost {

using http_detail::hexval;
using http_detail::is_tchar;
using http_detail::lower_is;
using http_detail::trim_trailing_ows;

namespace {

// What each byte may be, by table: every byte of a head is looked at.
enum : uint8_t {
    kLineByte = 1,   // in the request line as it is (a space is counted apart)
    kValueByte = 2,  // in a field line after the colon
    kHostByte = 4,   // in a Host value
};

struct ByteClasses {
    uint8_t of[256] = {};
    constexpr ByteClasses() {
        for (int c = 0; c < 256; c++) {
            const bool visible = c > 0x20 && c != 0x7f;
            const bool alnum =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            of[c] = static_cast<uint8_t>((visible || c == '\n' ? kLineByte : 0) |
                                         (visible || c == ' ' || c == '\t' ? kValueByte : 0) |
                                         (alnum ? kHostByte : 0));
        }
        for (const char *p = "-._~!$&'()*+,;=%:[]"; *p; p++) {
            of[static_cast<unsigned char>(*p)] |= kHostByte;
        }
    }
    bool is(char c, uint8_t cls) const { return (of[static_cast<unsigned char>(c)] & cls) != 0; }
};
constexpr ByteClasses kBytes{};

// The request line: no control bytes (the parser lets some through), and its three parts
// apart by one space each, as every reader splits them alike.
bool request_line_ok(const char *line, size_t len) {
    unsigned spaces = 0;
    const char *p = line;
    for (const char *end = line + len; p < end; p++) {
        if (kBytes.is(*p, kLineByte)) {
            continue;
        }
        if (*p == '\r') {
            break;
        }
        if (*p != ' ' || p == line || p[-1] == ' ') {
            return false;
        }
        spaces++;
    }
    return spaces == 2 && p[-1] != ' ';
}

}  // namespace

// The head as a whole, before anything of it reaches a directive.
Exchange::Head Exchange::check_head() {
    if (parser_.http_major != 1) {
        return Head::BadVersion;
    }
    if (parser_.upgrade && parser_.method == HTTP_CONNECT) {
        return Head::Unsupported;
    }
    if (!request_line_ok(in_, in_len_)) {
        return Head::Bad;
    }
    // No line of the head starts with white space: that is a folded value (obs-fold), which
    // the parser joins to the field before it even when that field's value was empty.
    for (const char *p = in_, *end = in_ + in_pos_;
         (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p))));) {
        if (++p < end && (*p == ' ' || *p == '\t')) {
            return Head::Bad;
        }
    }
    unsigned hosts = 0, lengths = 0;
    bool te = false;
    Head h = check_fields(&hosts, &te, &lengths);
    if (h != Head::Ok) {
        return h;
    }
    const bool http11 = parser_.http_minor >= 1;
    if (hosts > 1 || (http11 && hosts == 0) || lengths > 1) {
        return Head::Bad;
    }
    if (!te) {
        return Head::Ok;
    }
    // Framing by Transfer-Encoding is for HTTP/1.1 alone, and never beside a length.
    if (!http11 || lengths > 0) {
        return Head::Bad;
    }
    return check_transfer_coding();
}

// Every field line: a token name right before its colon, a value of visible text.
Exchange::Head Exchange::check_fields(unsigned *hosts, bool *te, unsigned *lengths) {
    head_expect_ = false;
    for (unsigned i = 0; i < nhdr_; i++) {
        const HeaderSpan &hs = hdrs_[i];
        const char *name = in_ + hs.name.off;
        if (hs.name.len == 0 || hs.name.off + hs.name.len >= in_len_ || name[hs.name.len] != ':') {
            return Head::Bad;
        }
        for (uint32_t k = 0; k < hs.name.len; k++) {
            if (!is_tchar(static_cast<unsigned char>(name[k]))) {
                return Head::Bad;
            }
        }
        // The raw line after the colon, not only what the parser passed on.
        for (const char *c = name + hs.name.len + 1, *end = in_ + in_len_; c < end; c++) {
            if (kBytes.is(*c, kValueByte)) {
                continue;
            }
            if (*c == '\r') {
                break;
            }
            return Head::Bad;
        }
        std::string_view n(name, hs.name.len);
        std::string_view v(in_ + hs.value.off, hs.value.len);
        if (lower_is(n, "host")) {
            ++*hosts;
            v = trim_trailing_ows(v);
            for (char c : v) {
                if (!kBytes.is(c, kHostByte)) {
                    return Head::Bad;
                }
            }
        } else if (lower_is(n, "transfer-encoding")) {
            *te = true;
        } else if (lower_is(n, "expect")) {
            head_expect_ = true;
        } else if (lower_is(n, "content-length")) {
            ++*lengths;
            v = trim_trailing_ows(v);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
                return Head::Bad;
            }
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
        if (hs.name.len != 17 || strncasecmp(in_ + hs.name.off, "transfer-encoding", 17) != 0) {
            continue;
        }
        std::string_view rest(in_ + hs.value.off, hs.value.len);
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            item = trim_trailing_ows(item);
            // Empty items and parameters are read differently by different parsers.
            if (item.empty()) {
                return Head::Bad;
            }
            for (char c : item) {
                if (!is_tchar(static_cast<unsigned char>(c))) {
                    return Head::Bad;
                }
            }
            codings++;
            last_chunked = item.size() == 7 && strncasecmp(item.data(), "chunked", 7) == 0;
            if (last_chunked) {
                chunked++;
            } else {
                other = true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    if (!last_chunked || chunked != 1) {
        return Head::Bad;
    }
    if (other || codings != 1) {
        return Head::Unsupported;
    }
    // The parser must have come to the same framing.
    return (parser_.flags & F_CHUNKED) ? Head::Ok : Head::Bad;
}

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
            if (c == '\r') {
                state_ = next;
            }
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
                // White space after a size only before an extension.
                ok = c == ' ' || c == '\t' || c == ';';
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
                if (size_ == 0) {
                    state_ = kDataCr;
                }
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
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace nshost
