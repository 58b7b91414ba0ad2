/*
 * Answers demo requests without touching a socket: App::handle turns an AppRequest into an
 * AppResponse, choosing the page by the path once its parameters are cut off and the context
 * prefix is removed. Large replies and delays are only described in the response (generated,
 * delay_ms); the caller does the sleeping and fetches the bytes through pattern_bytes. Session
 * counts live in a process-wide map behind a mutex, so App objects in one process share them and
 * connection threads can call handle at the same time.
 */
#include "testing/demo_app.h"

#include <strings.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "testing/reason_phrase.h"

namespace tarnel::demo {
namespace {

// Holds one piece plus one period: 1,048,640 bytes, or 16,385 copies of the 64-character alphabet.
// The extra period lets a full 1 MiB view start at offsets 0 to 63 without running past the end.
std::string pattern_storage() {
    std::string s;
    const char *alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    s.reserve(kPatternPiece + kPatternPeriod);
    while (s.size() < kPatternPiece + kPatternPeriod)
        s.append(alphabet, kPatternPeriod);
    return s;
}

const std::string &pattern() {
    static const std::string p = pattern_storage();
    return p;
}

// Reads leading decimal digits and ignores what follows, so "10x" gives 10. Empty text, a sign or
// a value too large for size_t gives def.
size_t to_size(std::string_view v, size_t def) {
    size_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    return r.ec == std::errc() ? n : def;
}

std::string_view header(const AppRequest &req, std::string_view name) {
    if (!req.headers)
        return {};
    for (const auto &[n, v] : *req.headers) {
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0)
            return v;
    }
    return {};
}

// The session id a client presents: the path parameter wins over the cookie.
std::string session_id(const AppRequest &req) {
    constexpr std::string_view param = ";jsessionid=";
    if (auto p = req.uri.find(param); p != std::string_view::npos) {
        std::string_view v = req.uri.substr(p + param.size());
        return std::string(v.substr(0, v.find_first_of(";?")));
    }
    std::string_view cookies = header(req, "cookie");
    constexpr std::string_view name = "JSESSIONID=";
    for (size_t p = cookies.find(name); p != std::string_view::npos;
         p = cookies.find(name, p + 1)) {
        // The match must start a cookie name, otherwise "XJSESSIONID=a; JSESSIONID=b" would give
        // "a" instead of "b".
        if (p == 0 || cookies[p - 1] == ' ' || cookies[p - 1] == ';') {
            std::string_view v = cookies.substr(p + name.size());
            return std::string(v.substr(0, v.find(';')));
        }
    }
    return {};
}

std::mutex sessions_mu;
std::unordered_map<std::string, long> sessions;
std::atomic<long> next_session{1};

}  // namespace

// A longer request is cut to 1 MiB, so callers must advance by the size of the view they get.
// Offset 70 starts at byte 6 of the storage, since 70 % 64 = 6.
std::string_view pattern_bytes(size_t offset, size_t length) {
    if (length > kPatternPiece)
        length = kPatternPiece;
    return std::string_view(pattern()).substr(offset % kPatternPeriod, length);
}

std::string body_digest(std::string_view data) {
    uint64_t h = 14695981039346656037ull;
    for (char c : data) {
        // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and
        // would change the digest.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

std::string_view query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        // The last pair has no '&' after it, so its size plus one would step past the end; min
        // keeps the step within the query.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
    }
    return {};
}

App::App(std::string route, std::string context)
    : route_(std::move(route)), context_(std::move(context)) {
    pattern();
}

void App::handle(const AppRequest &req, AppResponse *resp) {
    *resp = AppResponse{};
    std::string_view path = req.uri.substr(0, req.uri.find(';'));
    // The character after the prefix must be '/', so context "/app" accepts "/app/echo" but not
    // "/apple". The size test comes first and keeps the index inside the path.
    const bool inside = path.substr(0, context_.size()) == context_ &&
                        (path.size() == context_.size() || path[context_.size()] == '/');
    auto text = [&](std::string body, const char *type = "text/plain") {
        resp->headers.emplace_back("Content-Type", type);
        resp->body = std::move(body);
    };
    auto not_found = [&] {
        resp->status = 404;
        resp->reason = tarnel::peer::reason_phrase(404);
        text("backend: " + route_ + "\nnot found: " + std::string(path) + "\n");
    };
    if (!inside)
        return not_found();
    path.remove_prefix(context_.size());
    if (path == "/" || path == "/index.html") {
        text(
            "<!DOCTYPE html>\n<html><head><title>tarnel demo</title></head><body>"
            "<h1>tarnel demo back-end " +
                route_ + "</h1>\n<p>Served by back-end <b>" + route_ +
                "</b>.</p>\n<ul><li><a href=\"/session\">session</a></li>"
                "<li><a href=\"/echo\">echo</a></li><li><a href=\"/status\">status "
                "console</a></li></ul></body></html>\n",
            "text/html; charset=utf-8");
    } else if (path == "/echo") {
        // ms= makes the echo take that long, as an application's work would.
        resp->delay_ms = static_cast<int>(to_size(query_param(req.query, "ms"), 0));
        std::string b;
        b.reserve(256 + req.body.size());
        b.append("backend: ").append(route_).append("\n");
        b.append("method: ").append(req.method).append("\n");
        b.append("uri: ").append(req.uri).append("\n");
        b.append("query: ").append(req.query).append("\n");
        b.append("remote: ").append(req.remote_addr).append("\n");
        if (req.headers) {
            for (const auto &[n, v] : *req.headers)
                b.append("header: ").append(n + ": " + v + "\n");
        }
        b.append("body-length: ").append(std::to_string(req.body.size())).append("\n\n");
        b.append(req.body);
        text(std::move(b));
    } else if (path == "/digest") {
        text("backend: " + route_ + "\nbody-length: " + std::to_string(req.body.size()) +
             "\nbody-digest: " + body_digest(req.body) + "\n");
    } else if (path == "/session") {
        std::string id = session_id(req);
        // "s3.node2" becomes "s3": the count belongs to the session whichever route answers, and
        // the reply puts this back-end's own route behind it.
        std::string base = id.substr(0, id.find('.'));
        long visits;
        {
            // Lookup, creation and increment share one lock, so that two requests for one session
            // cannot lose a visit. An unknown id that is not empty is kept and starts at 0, so its
            // first reply shows 1.
            std::lock_guard<std::mutex> g(sessions_mu);
            if (base.empty() || !sessions.count(base)) {
                if (base.empty())
                    base = "s" + std::to_string(next_session++);
                sessions[base] = 0;
            }
            visits = ++sessions[base];
        }
        resp->headers.emplace_back("Set-Cookie", "JSESSIONID=" + base + "." + route_ + "; Path=/");
        text("backend: " + route_ + "\nsession: " + base + "." + route_ +
             "\nvisits: " + std::to_string(visits) + "\n");
    } else if (path == "/bytes") {
        resp->headers.emplace_back("Content-Type", "application/octet-stream");
        resp->generated = to_size(query_param(req.query, "n"), 0);
    } else if (path == "/slow") {
        resp->delay_ms = static_cast<int>(to_size(query_param(req.query, "ms"), 0));
        text("backend: " + route_ + "\nslept-ms: " + std::to_string(resp->delay_ms) + "\n");
    } else if (path == "/status") {
        int code = static_cast<int>(to_size(query_param(req.query, "code"), 200));
        // A missing or unreadable code has become 200 by now, while one outside three digits, such
        // as 1000, is answered as 400.
        if (code < 100 || code > 999)
            code = 400;
        resp->status = code;
        resp->reason = tarnel::peer::reason_phrase(code);
        text("backend: " + route_ + "\nstatus: " + std::to_string(code) + "\n");
        return;
    } else {
        not_found();
    }
}

}  // namespace tarnel::demo
