// A scriptable orx12 back-end on 127.0.0.1 for tests: it parses and records each
// request (marks, positional strings, attributes, headers, raw body) and answers with
// scripted reply bytes, then closes the connection as orx12 back-ends do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback.h"

namespace tarnel::peer {

using Orx12Text = std::optional<std::string>;  // nullopt: sent as the missing marker

inline constexpr int kOrx12Strings = 25;

// One request as the peer received it.
struct Orx12Request {
    std::vector<Orx12Text> strings;  // the positional strings, in order
    std::vector<std::pair<Orx12Text, Orx12Text>> attributes;
    std::vector<std::pair<Orx12Text, Orx12Text>> headers;
    std::string raw;   // every byte up to and including the end mark
    std::string body;  // the raw body bytes that followed
    bool body_complete = false;

    // Value of the first header of that name (case-insensitive).
    Orx12Text header(std::string_view name) const;
    uint64_t content_length() const;  // 0 when absent or not a number
};

enum class Orx12Parse { kOk, kIncomplete, kBad };
// Parses the request part (up to the end mark) from the front of `bytes`; *consumed is
// the number of bytes it took. kBad says why in *error.
Orx12Parse orx12_parse_request(std::string_view bytes, Orx12Request *out, size_t *consumed,
                               std::string *error);

// Encoders of the request stream, for tests that build expected bytes.
void orx12_put_string(std::string *out, const Orx12Text &text);

// One step of a scripted reply.
struct Orx12Step {
    std::string bytes;  // sent as they stand
    int delay_ms = 0;   // waited before sending them
};
struct Orx12Script {
    std::vector<Orx12Step> steps;
    bool read_body = true;  // read the announced body before answering
};

// "Status: <status> <reason>", the headers, an empty line and the body, lines ended by
// `eol`.
std::string orx12_reply_text(int status, const std::string &reason,
                             const std::vector<std::pair<std::string, std::string>> &headers,
                             std::string_view body, std::string_view eol = "\n");
Orx12Script orx12_reply(int status, const std::string &reason = "OK",
                        const std::vector<std::pair<std::string, std::string>> &headers = {},
                        std::string_view body = {});

class Orx12Peer final : public LoopbackServer {
  public:
    Orx12Peer();
    ~Orx12Peer();

    // Replies are taken in order by the requests as they arrive; when none is queued the
    // default reply answers (initially a 200 without body).
    void add_reply(Orx12Script script);
    void set_default_reply(Orx12Script script);

    std::vector<Orx12Request> requests() const;
    std::vector<std::string> errors() const;
    int connections_accepted() const;
    bool wait_for_requests(size_t n, int timeout_ms = 5000) const;

  private:
    std::function<void()> accepted(int fd) override;
    void on_stop() override;
    void serve(int fd);

    mutable std::condition_variable cv_;
    std::vector<Orx12Script> replies_;
    Orx12Script default_reply_;
    std::vector<Orx12Request> requests_;
    std::vector<std::string> errors_;
    int accepted_ = 0;
};

}  // namespace tarnel::peer
