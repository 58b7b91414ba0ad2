// A scriptable orx13 back-end on 127.0.0.1 for tests: it records every packet the web
// server sends and answers each request from a script of reply actions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/orx13_wire.h"

namespace tarnel::peer {

// A forward request as the peer received it, with the body packets read for it.
struct ReceivedRequest {
    int connection = 0;  // 1-based, in accept order
    int sequence = 0;    // 0-based position among the requests of that connection
    ForwardRequest request;
    std::vector<BodyPacket> body_packets;
    std::chrono::steady_clock::time_point received_at;

    std::string body() const;  // the body bytes of all packets, in order
};

// What happened on the peer's connections, in order, for assertions on sequences
// (a probe before a request, a retry on a new connection, the pause between attempts).
struct PeerEvent {
    enum class Kind { kAccept, kPing, kShutdown, kRequest, kBodyPacket, kClose };
    Kind kind;
    int connection;
    std::chrono::steady_clock::time_point at;
};

// One step of a scripted answer.
struct Action {
    enum class Kind {
        kPacket,         // a payload, framed with the peer's reply magic
        kSend,           // bytes as they stand (garbage, partial packets, other magics)
        kGetBody,        // send a body request, then read one body packet
        kReadBody,       // read one body packet without asking
        kReadWholeBody,  // ask for body pieces until an empty packet arrives
        kDelay,          // wait (ends early when the peer stops)
        kClose,          // close the connection now
        kReset,          // close it with a reset, as a killed process's socket may end
        kHold,           // read and drop input until the client closes or the peer stops
        kDynamic,        // compute further actions from the request received so far
    };

    Kind kind = Kind::kSend;
    std::string bytes;
    int number = 0;          // wanted body bytes, or the delay in ms
    bool closes = false;     // the connection closes once the reply is over
    bool close_now = false;  // the connection closes right after these bytes
    std::function<std::vector<Action>(const ReceivedRequest &)> dynamic;

    // Reply packets, framed with the peer's reply magic when sent.
    static Action reply(std::string payload);
    static Action headers(int status, const Text &reason = std::string("OK"),
                          const HeaderList &headers = {}, bool code_names = true);
    static Action chunk(std::string_view data);
    static Action flush() { return chunk({}); }
    static Action end(bool reuse = true);  // reuse false also closes after the reply
    static Action pong();
    // A payload framed with a magic of the caller's choice.
    static Action packet(std::string_view payload, uint16_t magic = kReplyMagic);
    // Anything at all, e.g. a header with a wrong magic or an oversized length.
    static Action raw(std::string bytes);
    // A header claiming `claimed` payload bytes, followed by `payload` only.
    static Action header_claiming(uint16_t claimed, std::string_view payload = {},
                                  uint16_t magic = kReplyMagic);
    // The first `sent` bytes of a framed packet, then the connection is closed.
    static Action close_mid_packet(std::string_view payload, size_t sent);

    static Action get_body(uint16_t wanted);
    static Action read_body();
    static Action read_whole_body(uint16_t per_request = 8186);
    static Action delay(int ms);
    static Action close();
    static Action reset();
    static Action hold();
    static Action dynamic_reply(std::function<std::vector<Action>(const ReceivedRequest &)> f);
};

using Script = std::vector<Action>;

// A simple complete answer: status, headers, optional body, end with reuse.
Script simple_reply(int status, std::string_view body = {}, const HeaderList &headers = {});

struct PeerOptions {
    uint16_t request_magic = kRequestMagic;
    uint16_t reply_magic = kReplyMagic;
    size_t max_payload = kMaxPayload;
    // Read one body packet right after each request that announces a body length.
    bool read_first_body_packet = true;
};

class Orx13Peer {
  public:
    explicit Orx13Peer(PeerOptions options = {});
    ~Orx13Peer();
    Orx13Peer(const Orx13Peer &) = delete;
    Orx13Peer &operator=(const Orx13Peer &) = delete;

    // False when the listening socket could not be set up; port() is then 0.
    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }

    // Replies are taken in order by the requests as they arrive, on any connection; when
    // none is queued the default reply answers (initially a 200 without body).
    void add_reply(Script script);
    void set_default_reply(Script script);
    // The same for probes; the default answers with a pong.
    void add_ping_reply(Script script);
    void set_default_ping_reply(Script script);
    // Run once on a new connection before anything is read (e.g. close at once).
    void add_accept_script(Script script);

    std::vector<ReceivedRequest> requests() const;
    size_t request_count() const;
    int connections_accepted() const;
    int connections_open() const;
    int pings_received() const;
    int shutdowns_received() const;
    // What the web server sent that the peer could not take (wrong magic, bad packets).
    std::vector<std::string> errors() const;
    std::vector<PeerEvent> events() const;

    // Wait, at most timeout_ms, until the condition holds; false on time-out.
    bool wait_for_requests(size_t n, int timeout_ms = 5000) const;
    bool wait_for_pings(int n, int timeout_ms = 5000) const;
    bool wait_for_connections_open(int n, int timeout_ms = 5000) const;

    // Drops every open connection, as a back-end restart would.
    void close_connections();
    // Stops listening, ends every connection and joins every thread; idempotent.
    void stop();

  private:
    struct Connection;

    void accept_loop();
    void serve(Connection *c);
    // False when the connection is to be closed.
    bool run(Connection *c, const Script &script, int request_index, bool *close_after);
    bool read_body_packet(Connection *c, int request_index);
    Script next_script(std::vector<Script> *queue, const Script &fallback);
    void record_error(int connection, const std::string &what);
    void record_event(PeerEvent::Kind kind, int connection);  // mu_ held
    void sleep_ms(int ms);
    template <class Pred>
    bool wait_until(int timeout_ms, Pred pred) const;

    PeerOptions options_;
    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    int port_ = 0;
    std::thread accept_thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::list<std::unique_ptr<Connection>> connections_;
    std::vector<Script> replies_;
    Script default_reply_;
    std::vector<Script> ping_replies_;
    Script default_ping_reply_;
    std::vector<Script> accept_scripts_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::string> errors_;
    std::vector<PeerEvent> events_;
    int accepted_ = 0;
    int open_ = 0;
    int pings_ = 0;
    int shutdowns_ = 0;
};

}  // namespace tarnel::peer
