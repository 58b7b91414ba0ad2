// Server side of the orx13 wire protocol: parsing forward-request and request-body
// packets, building reply packets, and whole-packet socket I/O for back-end peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::peer {

inline constexpr uint16_t kRequestMagic = 0x1234;  // web server to back-end
inline constexpr uint16_t kReplyMagic = 0x4142;    // back-end to web server
inline constexpr size_t kMaxPayload = 0xFFFF;

using Text = std::optional<std::string>;  // a wire string; nullopt is the null string

// A forward-request packet, every field and attribute as received.
struct ForwardRequest {
    struct Header {
        int code = -1;  // 0xA001..0xA00E when sent coded, -1 when sent as a string
        Text name;      // the table's lower-case name for a coded header
        Text value;
    };

    int method_code = 0;
    std::string method;  // table name for a coded method, else the stored method text
    Text protocol;
    Text request_uri;
    Text remote_addr;
    Text remote_host;
    Text server_name;
    uint16_t server_port = 0;
    uint8_t is_ssl = 0;
    std::vector<Header> headers;

    Text secret;
    Text remote_user;
    Text auth_type;
    Text query_string;
    Text route;
    Text ssl_cert;
    Text ssl_cipher;
    Text ssl_session;
    std::optional<int> ssl_key_bits;
    Text stored_method;
    std::vector<std::pair<Text, Text>> attributes;
    std::vector<int> attribute_codes;  // in arrival order, the final 255 included

    // Value of the first header of that name (case-insensitive).
    Text header(std::string_view name) const;
    // The announced body length; 0 when absent or not a number.
    uint64_t content_length() const;
};

// A request-body packet: payload length 0 ends the body; otherwise an int count and bytes.
struct BodyPacket {
    size_t payload_length = 0;
    std::string data;
};

// Parsers of payloads (the 4-byte header already removed). On failure they return false
// and say why in *error; they never read past the payload.
bool parse_forward_request(std::string_view payload, ForwardRequest *out, std::string *error);
bool parse_body_packet(std::string_view payload, BodyPacket *out, std::string *error);

// Reply payloads. Header names found in the response table are sent coded unless
// code_names is false.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
std::string headers_payload(int status, const Text &reason, const HeaderList &headers,
                            bool code_names = true);
std::string chunk_payload(std::string_view data);
std::string end_payload(bool reuse);
std::string get_body_payload(uint16_t wanted);
std::string pong_payload();

// Header plus payload; payloads longer than 0xFFFF are the caller's mistake and cut.
std::string frame(uint16_t magic, std::string_view payload);

// Encoders the reply builders use, exposed for tests that build unusual packets.
void put_byte(std::string *out, uint8_t v);
void put_int(std::string *out, uint16_t v);
void put_string(std::string *out, const Text &text);

// Socket I/O. Every write is MSG_NOSIGNAL, so a vanished client never raises SIGPIPE.
bool write_all(int fd, std::string_view bytes);
enum class ReadStatus { kOk, kClosed, kTruncated, kBadMagic, kTooLong, kError };
// Reads one packet; kClosed only when the peer closed before the first header byte.
ReadStatus read_packet(int fd, uint16_t expected_magic, size_t max_payload, std::string *payload,
                       uint16_t *magic_seen = nullptr);

}  // namespace tarnel::peer
