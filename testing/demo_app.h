// The demo application: the same handful of pages behind the orx13 and the HTTP port of
// tarnel-demo-backend, so that the plug-in and an HTTP proxy can be compared on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::demo {

struct AppRequest {
    std::string_view method;
    std::string_view uri;    // path, possibly with ";jsessionid=..." path parameters
    std::string_view query;  // without "?"
    const std::vector<std::pair<std::string, std::string>> *headers = nullptr;
    std::string_view body;
    std::string_view remote_addr;
};

struct AppResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // /bytes replies are not built in memory: `generated` bytes of a fixed pattern follow
    // `body` (which is empty then); pattern_bytes() gives them out in pieces.
    size_t generated = 0;
    int delay_ms = 0;  // /slow: the caller sleeps this long before answering
};

class App {
  public:
    // With a `context` ("/app"), the pages are found under it and nothing outside it.
    explicit App(std::string route, std::string context = "");
    void handle(const AppRequest &req, AppResponse *resp);
    const std::string &route() const { return route_; }

  private:
    std::string route_;
    std::string context_;
};

// The pattern of /bytes replies: byte i is pattern()[i % kPatternPeriod]. A piece of up
// to kPatternPiece bytes starting at any offset is a contiguous view.
inline constexpr size_t kPatternPeriod = 64;
inline constexpr size_t kPatternPiece = 1 << 20;
std::string_view pattern_bytes(size_t offset, size_t length);

// The FNV-1a 64-bit digest of `data` in 16 lower-case hex digits: what /digest answers for
// the request body, so that a client checks a large upload without having it sent back.
std::string body_digest(std::string_view data);

// Query parameter lookup ("n=10&x=1", "n" -> "10"); empty when absent.
std::string_view query_param(std::string_view query, std::string_view name);

}  // namespace tarnel::demo
