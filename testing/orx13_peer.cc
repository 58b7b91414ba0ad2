/*
 * Builds reply actions and runs the listening peer that plays them. An accept thread polls the
 * listening socket and a wake pipe, and starts one thread per connection; that thread plays an
 * accept script, then loops: read a packet, parse and record it, pick a script, run it. Scripts,
 * recordings and counters are shared with the test's thread under mu_, while socket reads and
 * writes happen outside it. Stopping wakes the threads first, joins them next, and closes the
 * listening socket and the pipe last.
 */
#include "testing/orx13_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "orx/qv_orx_common.h"
#include "testing/loopback.h"
#include "testing/reason_phrase.h"

namespace tarnel::peer {

std::string ReceivedRequest::body() const {
    std::string out;
    for (const auto &p : body_packets) {
        out += p.data;
    }
    return out;
}

Action Action::headers(int status, const Text &reason, const HeaderList &h, bool code_names) {
    return reply(headers_payload(status, reason, h, code_names));
}

Action Action::chunk(std::string_view data) {
    return reply(chunk_payload(data));
}

// The packet only carries the reuse flag; `closes` is what makes the peer hang up. It does not cut
// the script short, so actions placed after this one still run before serve() closes the
// connection.
Action Action::end(bool reuse) {
    Action a = reply(end_payload(reuse));
    a.closes = !reuse;
    return a;
}

Action Action::pong() {
    return reply(pong_payload());
}

// The payload stays unframed here, because the magic comes from the peer's options and is known
// only when run() sends it.
Action Action::reply(std::string payload) {
    Action a;
    a.kind = Kind::kPacket;
    a.bytes = std::move(payload);
    return a;
}

Action Action::packet(std::string_view payload, uint16_t magic) {
    return raw(frame(magic, payload));
}

Action Action::raw(std::string bytes) {
    Action a;
    a.kind = Kind::kSend;
    a.bytes = std::move(bytes);
    return a;
}

// Nothing compares `claimed` with the payload: claiming 10 with a payload of 4 bytes sends 8 bytes
// in all and leaves the reader waiting for 6 more.
Action Action::header_claiming(uint16_t claimed, std::string_view payload, uint16_t magic) {
    std::string b;
    put_int(&b, magic);
    put_int(&b, claimed);
    b.append(payload);
    return raw(std::move(b));
}

// `sent` counts from the start of the frame, so 6 means the 4 header bytes and 2 payload bytes. A
// value at or above the frame's size sends the whole packet, and the connection closes all the
// same.
Action Action::close_mid_packet(std::string_view payload, size_t sent) {
    std::string b = frame(kReplyMagic, payload);
    if (sent < b.size()) {
        b.resize(sent);
    }
    Action a = raw(std::move(b));
    a.close_now = true;
    return a;
}

namespace {

Action of_kind(Action::Kind kind, int number = 0) {
    Action a;
    a.kind = kind;
    a.number = number;
    return a;
}

}  // namespace

Action Action::get_body(uint16_t wanted) {
    return of_kind(Kind::kGetBody, wanted);
}
Action Action::read_body() {
    return of_kind(Kind::kReadBody);
}
Action Action::read_whole_body(uint16_t per_request) {
    return of_kind(Kind::kReadWholeBody, per_request);
}
Action Action::delay(int ms) {
    return of_kind(Kind::kDelay, ms);
}
Action Action::close() {
    return of_kind(Kind::kClose);
}
Action Action::reset() {
    return of_kind(Kind::kReset);
}
Action Action::hold() {
    return of_kind(Kind::kHold);
}

Action Action::dynamic_reply(std::function<std::vector<Action>(const ReceivedRequest &)> f) {
    Action a = of_kind(Kind::kDynamic);
    a.dynamic = std::move(f);
    return a;
}

Script simple_reply(int status, std::string_view body, const HeaderList &headers) {
    Script s;
    s.push_back(Action::headers(status, std::string(reason_phrase(status)), headers));
    if (!body.empty()) {
        // Pieces that fit a default-sized packet.
        for (size_t off = 0; off < body.size(); off += 8000) {
            // A body of 20000 bytes becomes chunks of 8000, 8000 and 4000.
            s.push_back(Action::chunk(body.substr(off, 8000)));
        }
    }
    s.push_back(Action::end(true));
    return s;
}

// Held by unique_ptr in connections_, so the address that serve() works with stays the same when
// the list entry is spliced or swapped out. `done` tells accept_loop() that the thread can be
// joined and the entry dropped.
struct Orx13Peer::Connection {
    int id = 0;
    int fd = -1;  // closed and set to -1 under mu_
    int requests = 0;
    bool done = false;
    std::thread thread;
};

Orx13Peer::Orx13Peer(PeerOptions options) : options_(options) {
    default_reply_ = simple_reply(200);
    default_ping_reply_ = {Action::pong()};

    // Without the pipe stop() could not wake the accept thread, so no listener is opened then and
    // ok() stays false.
    if (pipe2(wake_fds_, O_CLOEXEC) != 0) {
        wake_fds_[0] = wake_fds_[1] = -1;
        return;
    }
    int fd = listen_loopback(0, 128, &port_);
    if (fd < 0) {
        return;
    }
    listen_fd_ = fd;
    accept_thread_ = std::thread([this] { accept_loop(); });
}

Orx13Peer::~Orx13Peer() {
    stop();
    for (int &fd : wake_fds_) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

void Orx13Peer::stop() {
    {
        // Only shutdown() is called here: it makes a blocked recv() return, and the serving thread
        // then closes its own descriptor.
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        for (auto &c : connections_) {
            if (c->fd >= 0) {
                ::shutdown(c->fd, SHUT_RDWR);
            }
        }
        cv_.notify_all();
    }
    if (wake_fds_[1] >= 0) {
        // One byte makes the read end readable, which ends poll(). Nothing reads it back, so the
        // pipe stays readable.
        char x = 'x';
        while (::write(wake_fds_[1], &x, 1) < 0 && errno == EINTR) {
        }
    }
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    // The accept thread has ended, so the list can no longer grow. It is moved out because
    // connection threads need mu_ to finish, and joining them with the lock held would deadlock.
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> g(mu_);
        all.swap(connections_);
    }
    for (auto &c : all) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

// The sockets are closed a little later by their serving threads, which also lower open_;
// wait_for_connections_open(0) waits for that. The listener keeps accepting.
void Orx13Peer::close_connections() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto &c : connections_) {
        if (c->fd >= 0) {
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
}

void Orx13Peer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Checking the wake pipe before accepting lets a stop win over a connection that is
        // pending at the same moment.
        if (n < 0 || fds[1].revents) {
            return;
        }
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Replies go out as several small packets; no waiting for acknowledgements.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::list<std::unique_ptr<Connection>> finished;
        {
            std::lock_guard<std::mutex> g(mu_);
            // stop() has already gone through the list, so a connection added now would miss its
            // shutdown() and could block the join.
            if (stopping_) {
                ::close(fd);
                return;
            }
            for (auto it = connections_.begin(); it != connections_.end();) {
                // Taken before the splice, after which `it` belongs to `finished` and advancing it
                // would walk the wrong list.
                auto next = std::next(it);
                if ((*it)->done) {
                    finished.splice(finished.end(), connections_, it);
                }
                it = next;
            }
            auto c = std::make_unique<Connection>();
            c->id = ++accepted_;
            c->fd = fd;
            open_++;
            record_event(PeerEvent::Kind::kAccept, c->id);
            Connection *raw = c.get();
            connections_.push_back(std::move(c));
            // serve() begins by taking mu_, so the new thread waits for this block to end.
            // `thread` is therefore assigned before `done` can be set.
            raw->thread = std::thread([this, raw] { serve(raw); });
            cv_.notify_all();
        }
        // These threads set `done` in their last locked section, so the joins are short, and they
        // hold up nobody waiting for mu_.
        for (auto &c : finished) {
            c->thread.join();
        }
    }
}

// `fallback` refers to a member that the setters replace under mu_, so it has to be copied inside
// the lock. The caller runs its own copy, and a later set_default_reply() does not disturb an
// answer in progress.
Script Orx13Peer::next_script(std::vector<Script> *queue, const Script &fallback) {
    std::lock_guard<std::mutex> g(mu_);
    if (queue->empty()) {
        return fallback;
    }
    Script s = std::move(queue->front());
    queue->erase(queue->begin());
    return s;
}

void Orx13Peer::record_error(int connection, const std::string &what) {
    std::lock_guard<std::mutex> g(mu_);
    errors_.push_back("connection " + std::to_string(connection) + ": " + what);
    cv_.notify_all();
}

// The time is taken under the lock too, so events_ is in time order across connections.
void Orx13Peer::record_event(PeerEvent::Kind kind, int connection) {
    events_.push_back({kind, connection, std::chrono::steady_clock::now()});
}

// cv_ is also notified for requests, pings and the like; the predicate makes the wait go on for
// the remaining time unless the peer is stopping.
void Orx13Peer::sleep_ms(int ms) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

namespace {

std::string read_failure(ReadStatus st, uint16_t magic, const char *what) {
    char buf[96];
    switch (st) {
        case ReadStatus::kBadMagic:
            std::snprintf(buf, sizeof buf, "wrong magic 0x%04x in %s", magic, what);
            break;
        case ReadStatus::kTooLong:
            std::snprintf(buf, sizeof buf, "oversized %s", what);
            break;
        case ReadStatus::kTruncated:
            std::snprintf(buf, sizeof buf, "closed in the middle of %s", what);
            break;
        case ReadStatus::kClosed:
            std::snprintf(buf, sizeof buf, "closed instead of sending %s", what);
            break;
        // Callers build this text right after read_packet() fails and before record_error() takes
        // the lock, so errno is still the one recv() left.
        default:
            std::snprintf(buf, sizeof buf, "receive error (errno=%d) on %s", errno, what);
            break;
    }
    return buf;
}

}  // namespace

// Reads without the lock and stores under it. With request_index -1, as in accept and ping
// scripts, the packet is checked and logged as an event but its data is dropped. A close counts as
// an error here, because a body packet was due.
bool Orx13Peer::read_body_packet(Connection *c, int request_index) {
    std::string payload;
    uint16_t magic = 0;
    ReadStatus st =
        read_packet(c->fd, options_.request_magic, options_.max_payload, &payload, &magic);
    if (st != ReadStatus::kOk) {
        record_error(c->id, read_failure(st, magic, "a body packet"));
        return false;
    }
    BodyPacket body;
    std::string error;
    if (!parse_body_packet(payload, &body, &error)) {
        record_error(c->id, error);
        return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (request_index >= 0) {
        // Looked up by index each time, since an append from another connection may reallocate
        // requests_ and invalidate a kept pointer.
        requests_[static_cast<size_t>(request_index)].body_packets.push_back(std::move(body));
    }
    record_event(PeerEvent::Kind::kBodyPacket, c->id);
    cv_.notify_all();
    return true;
}

bool Orx13Peer::run(Connection *c, const Script &script, int request_index, bool *close_after) {
    for (const Action &a : script) {
        switch (a.kind) {
            case Action::Kind::kPacket:
                if (!write_all(c->fd, frame(options_.reply_magic, a.bytes))) {
                    return false;
                }
                break;
            case Action::Kind::kSend:
                // With close_now set, a successful send also returns false, which skips the rest
                // of the script and makes serve() close.
                if (!write_all(c->fd, a.bytes) || a.close_now) {
                    return false;
                }
                break;
            case Action::Kind::kGetBody:
                if (!write_all(c->fd, frame(options_.reply_magic,
                                            get_body_payload(static_cast<uint16_t>(a.number)))) ||
                    !read_body_packet(c, request_index)) {
                    return false;
                }
                break;
            case Action::Kind::kReadBody:
                if (!read_body_packet(c, request_index)) {
                    return false;
                }
                break;
            case Action::Kind::kReadWholeBody:
                for (;;) {
                    if (!write_all(c->fd,
                                   frame(options_.reply_magic,
                                         get_body_payload(static_cast<uint16_t>(a.number)))) ||
                        !read_body_packet(c, request_index)) {
                        return false;
                    }
                    // The empty packet is stored before it ends the loop, so it is the last entry
                    // of body_packets. If a client fills each request of 8186 bytes, a body of
                    // 10000 is recorded as 8186, 1814 and 0 bytes. With request_index -1 nothing
                    // was stored to inspect, so one piece is read.
                    std::lock_guard<std::mutex> g(mu_);
                    if (request_index < 0 || requests_[static_cast<size_t>(request_index)]
                                                 .body_packets.back()
                                                 .data.empty()) {
                        break;
                    }
                }
                break;
            case Action::Kind::kDelay: {
                sleep_ms(a.number);
                // sleep_ms() does not say why it returned, so the flag is read again before the
                // script goes on.
                std::lock_guard<std::mutex> g(mu_);
                if (stopping_) {
                    return false;
                }
                break;
            }
            case Action::Kind::kClose:
                return false;
            case Action::Kind::kReset: {
                // Lingering with a zero timeout makes the close() in serve() discard unsent data
                // and send a reset instead of an orderly end.
                struct linger now = {1, 0};
                setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                return false;
            }
            case Action::Kind::kHold: {
                // The shutdown() in stop() or close_connections() makes recv() return 0, which
                // ends this loop.
                char buf[512];
                while (::recv(c->fd, buf, sizeof buf, 0) > 0) {
                }
                return false;
            }
            case Action::Kind::kDynamic: {
                // The callback gets a copy and runs without mu_, so it may call the peer's locking
                // accessors. The copy includes the body packets read by earlier actions of the
                // script. The computed actions run through run() again with the same close_after,
                // so an end without reuse among them still closes the connection.
                ReceivedRequest snapshot;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    if (request_index >= 0) {
                        snapshot = requests_[static_cast<size_t>(request_index)];
                    }
                }
                if (!run(c, a.dynamic(snapshot), request_index, close_after)) {
                    return false;
                }
                break;
            }
        }
        if (a.closes) {
            *close_after = true;
        }
    }
    return true;
}

void Orx13Peer::serve(Connection *c) {
    bool close_after = false;
    Script accept_script;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!accept_scripts_.empty()) {
            accept_script = std::move(accept_scripts_.front());
            accept_scripts_.erase(accept_scripts_.begin());
        }
    }
    bool open = run(c, accept_script, -1, &close_after) && !close_after;
    while (open) {
        std::string payload;
        uint16_t magic = 0;
        ReadStatus st =
            read_packet(c->fd, options_.request_magic, options_.max_payload, &payload, &magic);
        // A close between two packets is an orderly end and is not recorded as an error.
        if (st == ReadStatus::kClosed) {
            break;
        }
        if (st != ReadStatus::kOk) {
            record_error(c->id, read_failure(st, magic, "a request packet"));
            break;
        }
        if (payload.size() == 1 && payload[0] == ORX_MSG_PING) {
            {
                std::lock_guard<std::mutex> g(mu_);
                pings_++;
                record_event(PeerEvent::Kind::kPing, c->id);
                cv_.notify_all();
            }
            Script s = next_script(&ping_replies_, default_ping_reply_);
            open = run(c, s, -1, &close_after) && !close_after;
            continue;
        }
        // Only counted: nothing is answered, and the peer goes on reading until the client closes.
        if (payload.size() == 1 && payload[0] == ORX_MSG_SHUTDOWN) {
            std::lock_guard<std::mutex> g(mu_);
            shutdowns_++;
            record_event(PeerEvent::Kind::kShutdown, c->id);
            cv_.notify_all();
            continue;
        }
        ReceivedRequest rr;
        std::string error;
        if (!parse_forward_request(payload, &rr.request, &error)) {
            record_error(c->id, error);
            break;
        }
        // Worked out before rr is moved into requests_, since its headers are gone from here
        // afterwards.
        bool body_follows = options_.read_first_body_packet && rr.request.content_length() > 0;
        int index;
        {
            std::lock_guard<std::mutex> g(mu_);
            rr.connection = c->id;
            rr.sequence = c->requests++;
            rr.received_at = std::chrono::steady_clock::now();
            record_event(PeerEvent::Kind::kRequest, c->id);
            // Published before the first body packet is read, so wait_for_requests() can return
            // while body_packets is still empty. The index is taken under the same lock and stays
            // valid because requests_ only grows.
            requests_.push_back(std::move(rr));
            index = static_cast<int>(requests_.size()) - 1;
            cv_.notify_all();
        }
        if (body_follows && !read_body_packet(c, index)) {
            break;
        }
        Script s = next_script(&replies_, default_reply_);
        open = run(c, s, index, &close_after) && !close_after;
    }
    // Closing the descriptor and clearing fd in one locked section keeps stop() and
    // close_connections() from shutting down a number the system has since given to another
    // socket.
    std::lock_guard<std::mutex> g(mu_);
    ::close(c->fd);
    c->fd = -1;
    open_--;
    record_event(PeerEvent::Kind::kClose, c->id);
    c->done = true;
    cv_.notify_all();
}

void Orx13Peer::add_reply(Script script) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(std::move(script));
}

void Orx13Peer::set_default_reply(Script script) {
    std::lock_guard<std::mutex> g(mu_);
    default_reply_ = std::move(script);
}

void Orx13Peer::add_ping_reply(Script script) {
    std::lock_guard<std::mutex> g(mu_);
    ping_replies_.push_back(std::move(script));
}

void Orx13Peer::set_default_ping_reply(Script script) {
    std::lock_guard<std::mutex> g(mu_);
    default_ping_reply_ = std::move(script);
}

void Orx13Peer::add_accept_script(Script script) {
    std::lock_guard<std::mutex> g(mu_);
    accept_scripts_.push_back(std::move(script));
}

// Returns a copy, so a test can inspect it while connection threads keep adding requests and body
// packets.
std::vector<ReceivedRequest> Orx13Peer::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

size_t Orx13Peer::request_count() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.size();
}

int Orx13Peer::connections_accepted() const {
    std::lock_guard<std::mutex> g(mu_);
    return accepted_;
}

int Orx13Peer::connections_open() const {
    std::lock_guard<std::mutex> g(mu_);
    return open_;
}

int Orx13Peer::pings_received() const {
    std::lock_guard<std::mutex> g(mu_);
    return pings_;
}

int Orx13Peer::shutdowns_received() const {
    std::lock_guard<std::mutex> g(mu_);
    return shutdowns_;
}

std::vector<std::string> Orx13Peer::errors() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
}

std::vector<PeerEvent> Orx13Peer::events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

// `pred` runs with mu_ held, so it reads the members directly; calling a locking accessor such as
// request_count() from it would deadlock. It is tested before the first wait, so a condition
// already met returns at once.
template <class Pred>
bool Orx13Peer::wait_until(int timeout_ms, Pred pred) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), pred);
}

bool Orx13Peer::wait_for_requests(size_t n, int timeout_ms) const {
    return wait_until(timeout_ms, [&] { return requests_.size() >= n; });
}

bool Orx13Peer::wait_for_pings(int n, int timeout_ms) const {
    return wait_until(timeout_ms, [&] { return pings_ >= n; });
}

// Compares for equality, unlike the other waits, so it can also wait for the count to fall, for
// example to 0.
bool Orx13Peer::wait_for_connections_open(int n, int timeout_ms) const {
    return wait_until(timeout_ms, [&] { return open_ == n; });
}

}  // namespace tarnel::peer
