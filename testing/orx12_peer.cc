// orx12 peer: request parsing, scripted replies, one thread per connection.
#include "testing/orx12_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tarnel::peer {

namespace {

constexpr unsigned char kMarkStart = 1;
constexpr unsigned char kMarkHeader = 3;
constexpr unsigned char kMarkEnd = 4;
constexpr unsigned char kMarkAttribute = 5;

// Reads one string at *pos; false when the bytes are not all there yet.
bool get_string(std::string_view b, size_t *pos, Orx12Text *out) {
    if (b.size() - *pos < 2)
        return false;
    auto hi = static_cast<unsigned char>(b[*pos]);
    auto lo = static_cast<unsigned char>(b[*pos + 1]);
    // High byte first: 0x01 0x2C is 300. The value 0xFFFF marks a null string and has no bytes
    // after it.
    size_t len = (static_cast<size_t>(hi) << 8) | lo;
    if (len == 0xFFFF) {
        *pos += 2;
        out->reset();
        return true;
    }
    // *pos moves only on success. The check above guarantees two bytes, so this subtraction cannot
    // wrap.
    if (b.size() - *pos - 2 < len)
        return false;
    *out = std::string(b.substr(*pos + 2, len));
    *pos += 2 + len;
    return true;
}

// send() may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a closed connection into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// Ignores case, skips headers with a null name and returns the first match. A header that is
// present with a null value looks the same as an absent one.
Orx12Text Orx12Request::header(std::string_view name) const {
    for (const auto &h : headers)
        if (h.first && h.first->size() == name.size() &&
            strncasecmp(h.first->c_str(), name.data(), name.size()) == 0)
            return h.second;
    return std::nullopt;
}

uint64_t Orx12Request::content_length() const {
    Orx12Text v = header("Content-Length");
    if (!v || v->empty())
        return 0;
    char *end = nullptr;
    unsigned long long n = strtoull(v->c_str(), &end, 10);
    // Trailing characters void the whole number: "12" gives 12, but "12x" gives 0, as does a
    // missing or empty header.
    return *end == '\0' ? n : 0;
}

// Keeps no state between calls: each one clears *out and parses from the first byte, so the caller
// appends new data and passes the whole buffer again. *consumed is set only on kOk; after
// kIncomplete or kBad, *out may hold a partly filled request.
Orx12Parse orx12_parse_request(std::string_view b, Orx12Request *out, size_t *consumed,
                               std::string *error) {
    *out = Orx12Request{};
    if (b.empty())
        return Orx12Parse::kIncomplete;
    if (static_cast<unsigned char>(b[0]) != kMarkStart) {
        *error = "request does not start with mark 1";
        return Orx12Parse::kBad;
    }
    size_t pos = 1;
    // These strings come by position, without marks, and a fixed number of them is expected before
    // the first mark.
    for (int i = 0; i < kOrx12Strings; i++) {
        Orx12Text t;
        if (!get_string(b, &pos, &t))
            return Orx12Parse::kIncomplete;
        out->strings.push_back(std::move(t));
    }
    for (;;) {
        if (pos >= b.size())
            return Orx12Parse::kIncomplete;
        auto mark = static_cast<unsigned char>(b[pos++]);
        if (mark == kMarkEnd)
            break;
        if (mark != kMarkHeader && mark != kMarkAttribute) {
            *error = "unknown mark " + std::to_string(mark) + " at byte " + std::to_string(pos - 1);
            return Orx12Parse::kBad;
        }
        Orx12Text name, value;
        if (!get_string(b, &pos, &name) || !get_string(b, &pos, &value))
            return Orx12Parse::kIncomplete;
        (mark == kMarkHeader ? out->headers : out->attributes)
            .emplace_back(std::move(name), std::move(value));
    }
    // pos is now just past the end mark, so raw holds the request without any body bytes that
    // arrived with it.
    out->raw = std::string(b.substr(0, pos));
    *consumed = pos;
    return Orx12Parse::kOk;
}

// Writes the form get_string() reads. An empty string is written as the null marker, so it comes
// back as null and not as empty.
void orx12_put_string(std::string *out, const Orx12Text &text) {
    if (!text || text->empty()) {
        out->append("\xFF\xFF", 2);
        return;
    }
    out->push_back(static_cast<char>((text->size() >> 8) & 0xFF));
    out->push_back(static_cast<char>(text->size() & 0xFF));
    out->append(*text);
}

// Status 404 with reason "Not Found" starts "Status: 404 Not Found"; without a reason the line
// ends right after the number. The second eol ends the header part even when there are no headers.
std::string orx12_reply_text(int status, const std::string &reason,
                             const std::vector<std::pair<std::string, std::string>> &headers,
                             std::string_view body, std::string_view eol) {
    std::string s = "Status: " + std::to_string(status);
    if (!reason.empty())
        s += " " + reason;
    s += eol;
    for (const auto &h : headers) {
        s += h.first + ": " + h.second;
        s += eol;
    }
    s += eol;
    s += body;
    return s;
}

Orx12Script orx12_reply(int status, const std::string &reason,
                        const std::vector<std::pair<std::string, std::string>> &headers,
                        std::string_view body) {
    Orx12Script s;
    s.steps.push_back({orx12_reply_text(status, reason, headers, body), 0});
    return s;
}

// The default reply is set before start(), because a connection may be accepted and served as soon
// as the thread runs.
Orx12Peer::Orx12Peer() : default_reply_(orx12_reply(200)) {
    start(64);
}

// Stopping here joins the threads while the members they use, such as cv_ and the reply queue,
// still exist.
Orx12Peer::~Orx12Peer() {
    stop();
}

void Orx12Peer::on_stop() {
    // Wakes any serve() waiting out a step delay; stopping_ is already set, so its wait ends.
    cv_.notify_all();
}

void Orx12Peer::add_reply(Orx12Script script) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(std::move(script));
}

void Orx12Peer::set_default_reply(Orx12Script script) {
    std::lock_guard<std::mutex> g(mu_);
    default_reply_ = std::move(script);
}

std::vector<Orx12Request> Orx12Peer::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<std::string> Orx12Peer::errors() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
}

int Orx12Peer::connections_accepted() const {
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
}

// Returns true at once if enough requests are already recorded, and false if the timeout passes
// first.
bool Orx12Peer::wait_for_requests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                        [&] { return requests_.size() >= n; });
}

std::function<void()> Orx12Peer::accepted(int fd) {
    // No lock is taken, as the listener already holds mu_; the returned work runs later on its own
    // thread without it.
    accepted_++;
    return [this, fd] { serve(fd); };
}

// Handles one request per connection: reads until the head parses, picks a script, records the
// request, then plays the script. On a parse error or early close it sends nothing and goes
// straight to closing the socket.
void Orx12Peer::serve(int fd) {
    std::string in;
    char buf[8192];
    Orx12Request rq;
    size_t consumed = 0;
    bool parsed = false;
    for (;;) {
        std::string error;
        Orx12Parse st = orx12_parse_request(in, &rq, &consumed, &error);
        if (st == Orx12Parse::kOk) {
            parsed = true;
            break;
        }
        if (st == Orx12Parse::kBad) {
            std::lock_guard<std::mutex> g(mu_);
            errors_.push_back(error);
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            // A client that connects and closes without sending a byte is not recorded as an
            // error.
            if (!in.empty()) {
                std::lock_guard<std::mutex> g(mu_);
                errors_.push_back("connection closed in the middle of a request");
            }
            break;
        }
        in.append(buf, static_cast<size_t>(n));
    }

    if (parsed) {
        Orx12Script script;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Queued scripts are used once each, in order, across all connections; the default is
            // copied, so it can serve any number of requests.
            if (!replies_.empty()) {
                script = std::move(replies_.front());
                replies_.erase(replies_.begin());
            } else {
                script = default_reply_;
            }
        }
        // Body bytes may have arrived in the same recv() as the head, so reading continues from
        // what is already there.
        rq.body = in.substr(consumed);
        uint64_t want = rq.content_length();
        if (script.read_body) {
            while (rq.body.size() < want) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                rq.body.append(buf, static_cast<size_t>(n));
            }
        }
        // The sizes must match exactly: with a length of 10, both 9 and 11 bytes count as
        // incomplete. If the script does not read the body, only bytes that came with the head are
        // counted.
        rq.body_complete = rq.body.size() == want;
        {
            // Recorded before any reply byte is sent, so a client that has seen the reply will
            // find its request in requests().
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(rq);
            cv_.notify_all();
        }
        for (const auto &step : script.steps) {
            if (step.delay_ms > 0) {
                std::unique_lock<std::mutex> g(mu_);
                // The wait releases mu_, so other connections carry on during the delay. Their
                // notifications do not shorten it; only stopping does, and then the remaining
                // steps are dropped.
                if (cv_.wait_for(g, std::chrono::milliseconds(step.delay_ms),
                                 [&] { return stopping_.load(); }))
                    break;
            }
            if (!send_all(fd, step.bytes))
                break;
        }
        // The reply ends with the close; what the client still sends is drained, so the
        // close does not turn into a reset that could drop reply bytes.
        shutdown(fd, SHUT_WR);
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }

    untrack_and_close(fd);
}

}  // namespace tarnel::peer
