/*
 * Encodes and decodes orx13 packets and moves them over a socket. On the way in, read_packet()
 * checks the magic and length in the four header bytes and delivers the payload, which the parse
 * functions take apart with a bounds-checked Reader. On the way out, the payload builders append
 * fields with the put helpers, frame() adds the header and write_all() sends the result. Both
 * directions use two-byte integers, high byte first. No state is kept between calls.
 */
#include "testing/orx13_wire.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>

#include "orx/qv_orx_common.h"

namespace tarnel::peer {

namespace {

// Bounds-checked big-endian reader over one payload.
class Reader {
  public:
    explicit Reader(std::string_view p) : p_(p) {}

    bool byte(uint8_t *v) {
        if (pos_ + 1 > p_.size()) {
            return fail("truncated byte");
        }
        *v = static_cast<uint8_t>(p_[pos_++]);
        return true;
    }
    // Leaves the position alone and records no error, so a caller can look at the next two bytes
    // and then decide how to read them.
    bool peek_int(uint16_t *v) const {
        if (pos_ + 2 > p_.size()) {
            return false;
        }
        *v = static_cast<uint16_t>((static_cast<uint8_t>(p_[pos_]) << 8) |
                                   static_cast<uint8_t>(p_[pos_ + 1]));
        return true;
    }
    bool integer(uint16_t *v) {
        if (!peek_int(v)) {
            return fail("truncated int");
        }
        pos_ += 2;
        return true;
    }
    // A string is a two-byte length, the bytes and a zero byte that the length does not count:
    // "GET" is 00 03, three letters and 00, six bytes in all. The length 0xFFFF stands for a
    // missing string and has nothing after it, which keeps it distinct from an empty one (00 00
    // 00).
    bool string(Text *out) {
        uint16_t n = 0;
        if (!integer(&n)) {
            return false;
        }
        if (n == 0xFFFF) {
            out->reset();
            return true;
        }
        if (pos_ + n + 1 > p_.size()) {
            return fail("truncated string");
        }
        if (p_[pos_ + n] != '\0') {
            return fail("string without terminator");
        }
        out->emplace(p_.substr(pos_, n));
        pos_ += n + 1;
        return true;
    }
    bool at_end() const { return pos_ == p_.size(); }
    size_t pos() const { return pos_; }
    // Returns false so that callers can write `return fail(...)`. The first message is kept,
    // because later ones would only be consequences of it.
    bool fail(std::string why) {
        if (error_.empty()) {
            error_ = std::move(why) + " at offset " + std::to_string(pos_);
        }
        return false;
    }
    const std::string &error() const { return error_; }

  private:
    std::string_view p_;
    size_t pos_ = 0;
    std::string error_;
};

// Attributes whose value is one string, by code.
constexpr struct {
    int code;
    Text ForwardRequest::*field;
} kTextAttributes[] = {
    {ORX_ATTR_SECRET, &ForwardRequest::secret},
    {ORX_ATTR_REMOTE_USER, &ForwardRequest::remote_user},
    {ORX_ATTR_AUTH_TYPE, &ForwardRequest::auth_type},
    {ORX_ATTR_QUERY_STRING, &ForwardRequest::query_string},
    {ORX_ATTR_ROUTE, &ForwardRequest::route},
    {ORX_ATTR_SSL_CERT, &ForwardRequest::ssl_cert},
    {ORX_ATTR_SSL_CIPHER, &ForwardRequest::ssl_cipher},
    {ORX_ATTR_SSL_SESSION, &ForwardRequest::ssl_session},
    {ORX_ATTR_STORED_METHOD, &ForwardRequest::stored_method},
};

// Reads code and value pairs until the end code, which must be the last byte of the payload. Every
// code read goes into attribute_codes, the end code included, so tests can check the order sent.
// If a text attribute is repeated, the last value stays in its field.
bool parse_attributes(Reader &r, ForwardRequest *out) {
    for (;;) {
        uint8_t code = 0;
        if (r.at_end()) {
            return r.fail("attributes not ended by 255");
        }
        // The result can be ignored, as at_end() has just shown that a byte is left.
        r.byte(&code);
        out->attribute_codes.push_back(code);
        if (code == ORX_ATTR_ARE_DONE) {
            return r.at_end() || r.fail("bytes after the end of the attributes");
        }
        if (code == ORX_ATTR_SSL_KEY_SIZE) {
            uint16_t bits = 0;
            if (!r.integer(&bits)) {
                return false;
            }
            out->ssl_key_bits = bits;
            continue;
        }
        if (code == ORX_ATTR_REQ_ATTRIBUTE) {
            std::pair<Text, Text> a;
            if (!r.string(&a.first) || !r.string(&a.second)) {
                return false;
            }
            out->attributes.push_back(std::move(a));
            continue;
        }
        Text *text = nullptr;
        for (const auto &t : kTextAttributes) {
            if (t.code == code) {
                text = &(out->*t.field);
            }
        }
        // An unknown code has to stop the parse: the form of its value is not known, so the next
        // attribute could not be found.
        if (!text) {
            return r.fail("unknown attribute code " + std::to_string(code));
        }
        if (!r.string(text)) {
            return false;
        }
    }
}

}  // namespace

// The first match wins. A header whose value was sent as missing gives nullopt, the same as one
// that is absent, and headers without a name are passed over.
Text ForwardRequest::header(std::string_view wanted) const {
    for (const auto &h : headers) {
        if (h.name && h.name->size() == wanted.size() &&
            strncasecmp(h.name->data(), wanted.data(), wanted.size()) == 0) {
            return h.value;
        }
    }
    return std::nullopt;
}

// A sign, a leading space or a number too large for 64 bits makes from_chars() fail and gives 0,
// which serve() treats as no body announced.
uint64_t ForwardRequest::content_length() const {
    Text v = header("content-length");
    uint64_t n = 0;
    if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc()) {
        return 0;
    }
    return n;
}

bool parse_forward_request(std::string_view payload, ForwardRequest *out, std::string *error) {
    *out = ForwardRequest();
    Reader r(payload);
    // Each exit passes through here so that *error is filled in on failure; `error` itself may be
    // null.
    auto done = [&](bool ok) {
        if (!ok && error) {
            *error = r.error().empty() ? "malformed forward request" : r.error();
        }
        return ok;
    };
    uint8_t type = 0, method = 0;
    if (!r.byte(&type)) {
        return done(false);
    }
    if (type != ORX_MSG_REQUEST) {
        return done(r.fail("message type " + std::to_string(type) + " is not a forward request"));
    }
    if (!r.byte(&method)) {
        return done(false);
    }
    out->method_code = method;
    // Codes from 1 to ORX_METHOD_COUNT index the name table. For ORX_METHOD_STORED the name
    // arrives as an attribute, so out->method is filled in only after the attributes are parsed.
    if (method >= 1 && method <= ORX_METHOD_COUNT) {
        out->method = orx_request_methods[method];
    } else if (method != ORX_METHOD_STORED) {
        return done(r.fail("unknown method code " + std::to_string(method)));
    }
    uint16_t header_count = 0;
    if (!r.string(&out->protocol) || !r.string(&out->request_uri) || !r.string(&out->remote_addr) ||
        !r.string(&out->remote_host) || !r.string(&out->server_name) ||
        !r.integer(&out->server_port) || !r.byte(&out->is_ssl) || !r.integer(&header_count)) {
        return done(false);
    }
    for (unsigned i = 0; i < header_count; i++) {
        ForwardRequest::Header h;
        uint16_t peek = 0;
        if (!r.peek_int(&peek)) {
            return done(r.fail("truncated header name"));
        }
        // A header name is either a two-byte code or a string, and both start with two bytes. The
        // high byte decides: if it matches the base, the low byte is an index into
        // orx_request_headers, otherwise the two bytes are a string length and are read again by
        // string().
        if ((peek & 0xFF00) == ORX_REQ_HEADER_BASE) {
            r.integer(&peek);
            int index = peek & 0xFF;
            if (index < 1 || index > ORX_REQ_HEADER_COUNT) {
                return done(r.fail("unknown request header code " + std::to_string(peek)));
            }
            h.code = peek;
            h.name = orx_request_headers[index];
        } else if (!r.string(&h.name)) {
            return done(false);
        }
        if (!r.string(&h.value)) {
            return done(false);
        }
        out->headers.push_back(std::move(h));
    }
    if (!parse_attributes(r, out)) {
        return done(false);
    }
    if (method == ORX_METHOD_STORED) {
        if (!out->stored_method) {
            return done(r.fail("method code 255 without a stored method"));
        }
        out->method = *out->stored_method;
    }
    return done(true);
}

bool parse_body_packet(std::string_view payload, BodyPacket *out, std::string *error) {
    *out = BodyPacket();
    out->payload_length = payload.size();
    // An empty payload is valid: it gives empty data, which kReadWholeBody takes as the end of the
    // body.
    if (payload.empty()) {
        return true;
    }
    Reader r(payload);
    uint16_t n = 0;
    // The count must cover exactly the rest of the payload: 00 03 needs three more bytes, five in
    // all. integer() comes first and rejects a one-byte payload, so the subtraction cannot wrap
    // below zero.
    if (!r.integer(&n) || n != payload.size() - 2) {
        if (error) {
            *error = "body packet of " + std::to_string(payload.size()) +
                     " payload bytes does not match its count";
        }
        return false;
    }
    out->data.assign(payload.substr(2));
    return true;
}

void put_byte(std::string *out, uint8_t v) {
    out->push_back(static_cast<char>(v));
}

void put_int(std::string *out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xFF));
}

// The text must be shorter than 65535 bytes, as the length field has 16 bits and 0xFFFF already
// means missing.
void put_string(std::string *out, const Text &text) {
    if (!text) {
        put_int(out, 0xFFFF);
        return;
    }
    put_int(out, static_cast<uint16_t>(text->size()));
    out->append(*text);
    out->push_back('\0');
}

std::string headers_payload(int status, const Text &reason, const HeaderList &headers,
                            bool code_names) {
    std::string p;
    put_byte(&p, ORX_MSG_HEADERS);
    put_int(&p, static_cast<uint16_t>(status));
    put_string(&p, reason);
    put_int(&p, static_cast<uint16_t>(headers.size()));
    for (const auto &[name, value] : headers) {
        int code = 0;
        // The search starts at 1, so 0 is free to mean "no code found". With code_names false the
        // loop is skipped and each name is written as a string, even one that has a code.
        for (int i = 1; code_names && i <= ORX_RES_HEADER_COUNT; i++) {
            if (strcasecmp(response_trans_headers[i], name.c_str()) == 0) {
                code = (ORX_RES_HEADER_MARK << 8) | i;
                break;
            }
        }
        if (code) {
            put_int(&p, static_cast<uint16_t>(code));
        } else {
            put_string(&p, name);
        }
        put_string(&p, value);
    }
    return p;
}

// The chunk data gets no zero byte after it, unlike a string written by put_string().
std::string chunk_payload(std::string_view data) {
    std::string p;
    put_byte(&p, ORX_MSG_BODY_CHUNK);
    put_int(&p, static_cast<uint16_t>(data.size()));
    p.append(data);
    return p;
}

std::string end_payload(bool reuse) {
    std::string p;
    put_byte(&p, ORX_MSG_END);
    put_byte(&p, reuse ? 1 : 0);
    return p;
}

std::string get_body_payload(uint16_t wanted) {
    std::string p;
    put_byte(&p, ORX_MSG_GET_BODY);
    put_int(&p, wanted);
    return p;
}

std::string pong_payload() {
    return std::string(1, static_cast<char>(ORX_MSG_PONG));
}

std::string frame(uint16_t magic, std::string_view payload) {
    // Longer payloads are cut here, and the length field counts what is left. An oversized length
    // has to be made with Action::header_claiming() or Action::raw().
    if (payload.size() > kMaxPayload) {
        payload = payload.substr(0, kMaxPayload);
    }
    std::string out;
    out.reserve(4 + payload.size());
    put_int(&out, magic);
    put_int(&out, static_cast<uint16_t>(payload.size()));
    out.append(payload);
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
        // could end the whole test process. send() may take only part of the bytes, so the loop
        // goes on with the rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// Reads exactly len bytes; *got tells how many arrived before a close or an error.
ReadStatus read_exact(int fd, char *buf, size_t len, size_t *got) {
    *got = 0;
    // With len 0 the loop is not entered and the result is kOk, so a packet without payload does
    // not wait for more input.
    while (*got < len) {
        ssize_t n = ::recv(fd, buf + *got, len - *got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ReadStatus::kError;
        }
        if (n == 0) {
            return ReadStatus::kClosed;
        }
        *got += static_cast<size_t>(n);
    }
    return ReadStatus::kOk;
}

}  // namespace

ReadStatus read_packet(int fd, uint16_t expected_magic, size_t max_payload, std::string *payload,
                       uint16_t *magic_seen) {
    char head[4];
    size_t got;
    ReadStatus st = read_exact(fd, head, sizeof head, &got);
    if (st != ReadStatus::kOk) {
        // A close before the first header byte is a clean end between packets (kClosed); after 1
        // to 3 bytes it is kTruncated.
        return st == ReadStatus::kClosed && got > 0 ? ReadStatus::kTruncated : st;
    }
    uint16_t magic =
        static_cast<uint16_t>((static_cast<uint8_t>(head[0]) << 8) | static_cast<uint8_t>(head[1]));
    size_t len =
        static_cast<size_t>(static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
    // Stored before the check, so that a caller can report the wrong magic it got.
    if (magic_seen) {
        *magic_seen = magic;
    }
    if (magic != expected_magic) {
        return ReadStatus::kBadMagic;
    }
    // Both header checks return before the payload is read, so its bytes are still in the stream
    // and the next read would not start at a header. The caller has to close the connection, as
    // serve() does.
    if (len > max_payload) {
        return ReadStatus::kTooLong;
    }
    payload->resize(len);
    st = read_exact(fd, payload->data(), len, &got);
    // The header has promised a payload, so a close here is kTruncated even if none of it arrived.
    if (st == ReadStatus::kClosed) {
        return ReadStatus::kTruncated;
    }
    return st;
}

}  // namespace tarnel::peer
