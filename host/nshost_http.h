// One worker thread's HTTP engine: parses requests off a connection (http_parser), builds
// the NSAPI session and request records, runs the obj.conf directives and frames the reply.
// It talks to the connection only through a Transport, so it also runs over memory.
#pragma once

#include <http_parser.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "nsapi/nsapi30.h"
#include "nshost_arena.h"
#include "nshost_body_buffer.h"
#include "nshost_conf.h"
#include "nshost_log.h"

namespace nshost {

class Exchange;

// Moves a connection's bytes.
class Transport {
  public:
    virtual ~Transport() = default;
    // >0 bytes read, 0 at end of input, -1 on error or time-out, -2 when nothing is ready
    // and `timeout_ms` is 0 (do not wait).
    virtual ssize_t recv(char *buf, size_t n, int timeout_ms) = 0;
    // Sends every byte of `iov`; false on error or time-out.
    virtual bool sendv(const struct iovec *iov, int iovcnt, int timeout_ms) = 0;
    // Ends the sending direction (the reply is complete); reading goes on.
    virtual void shutdown_write() {}
};

// A non-blocking socket; waits with poll where a request must.
class FdTransport : public Transport {
  public:
    int fd = -1;
    ssize_t recv(char *buf, size_t n, int timeout_ms) override;
    bool sendv(const struct iovec *iov, int iovcnt, int timeout_ms) override;
    void shutdown_write() override;
};

// Process-wide, read-only while requests run.
struct ServerShare {
    int processes = 0;
    int threads = 0;  // in every process
    struct Slot {
        std::atomic<int> conns{0};
        std::atomic<int> listeners{0};
    };
    Slot *slots = nullptr;  // `processes` of them
};

struct ServerContext {
    const HostConfig *conf = nullptr;
    conf_global_vars_s globals{};
    const std::atomic<bool> *stopping = nullptr;
    // How many connections each process holds and how many of its threads wait on the
    // listener (memory shared before the fork; a dead process's slot is cleared before its
    // successor starts), so that a thread takes new connections only while it holds no
    // more than its share of the server's. Null: this process alone.
    ServerShare *share = nullptr;
    int share_slot = 0;
    // Written when a thread had to take a connection beyond its share: calls every thread
    // of every process back to the listener's queue if it is within its own. -1: none.
    int share_fd = -1;
    // Request threads of this process reading a body too large to be read before the request
    // took its thread, and how many may. Null: no limit.
    std::atomic<int> *streaming = nullptr;
    int streaming_limit = 0;
    // Bytes of request bodies in temporary files in this process (BodyTempTotal). Null: none.
    std::atomic<uint64_t> *temp_bytes = nullptr;
};

// Where a piece of the request head lies in the input buffer.
struct Span {
    uint32_t off, len;
};
struct HeaderSpan {
    Span name, value;
};

// Follows a chunked body's framing byte by byte, strictly: size lines, data ends and trailer
// lines end in CRLF, so that no other reader could find the message's end elsewhere.
class ChunkCheck {
  public:
    void reset();
    // False at the first byte out of place.
    bool feed(const char *p, size_t n);
    bool done() const;

  private:
    int state_ = 0;
    uint64_t size_ = 0;
};

// A request head in progress, kept with its connection while it waits for more bytes, so
// that parsing goes on where it stopped (whichever worker takes the connection next).
struct HeadProgress {
    bool active = false;
    http_parser parser{};
    std::vector<HeaderSpan> hdrs;
    unsigned nhdr = 0;
    Span url{};
    int last_cb = 0;
    size_t parsed = 0;  // bytes of the input the parser has seen
    int64_t started_ms = 0;
    size_t body_end = 0;  // a complete head waits for its short body to end here
    int64_t body_wait_ms = 0;
    // A body read whole in the event loop (see Exchange::await_spool).
    ChunkCheck chunks;
    uint64_t body_seen = 0;
    size_t spool_at = 0;
    bool continue_sent = false;
};

// What a connection keeps between two of its requests.
struct ConnState {
    Transport *transport = nullptr;
    char peer_ip[64] = "";
    struct sockaddr_storage peer {};
    socklen_t peer_len = 0;
    // Bytes of a request not yet complete when it went idle: a short rest is copied, a
    // longer one keeps the buffer it was read into.
    std::vector<char> saved;
    std::unique_ptr<char[]> held;
    size_t held_len = 0;
    HeadProgress head;
    std::unique_ptr<BodyBuffer> body;  // made for the first body read whole
    int64_t head_deadline_ms = 0;      // monotonic; 0 while no head is in progress
    bool timed_out = false;            // the server gave up waiting for this connection
    unsigned requests = 0;

    // Drops what an ended connection still held.
    void release_input();
};

enum class ConnResult { Idle, Close };

// The records a plug-in sees, kept together so that the server finds its Exchange from them.
struct NsapiFrame {
    Session sn;
    Request rq;
    Exchange *ex;
};

Exchange *exchange_of(Session *sn);

class Exchange {
  public:
    explicit Exchange(const ServerContext &ctx);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // Serves requests while their bytes are at hand: Idle when the connection should wait
    // for more input, Close when it is done.
    ConnResult serve(ConnState &c);
    // Writes out buffered access log lines (the caller has no more work for now).
    void flush_logs() { log_.flush(); }
    bool logs_pending() const { return log_.pending(); }

    // The operations behind the dispatch table, for the current request.
    void set_status(int status, const char *reason);
    int start_response();  // REQ_PROCEED, REQ_NOACTION (no body may follow), REQ_ABORTED
    int write_body(const void *buf, int len);  // len, or IO_ERROR
    bool flush_output();
    int read_body(char *buf, int size);  // bytes, NETBUF_EOF or NETBUF_ERROR
    char *dns_lookup();
    Arena &arena() { return arena_; }
    const ServerContext &context() const { return ctx_; }
    bool is_head() const { return head_; }

  private:
    enum class Head {
        Ok,
        NeedMore,
        Bad,
        TooLarge,
        TooMany,
        UriTooLong,
        BadVersion,
        Unsupported,
        Timeout,
        BodyTooLarge,
        NoSpace,
        TempFull
    };

    ConnResult serve_loop();
    void start_head();
    Head read_head(bool *idle);
    size_t buffered_body_end() const;
    Head await_body(bool *idle);
    bool read_more(bool *idle);
    bool spool_wanted() const;
    bool continue_expected() const;
    void start_spool();
    Head await_spool(bool *idle);
    Head feed_spool();
    bool take_spooled(bool chunked, int *status);
    std::atomic<int> *streaming_slot(bool *refused);
    int64_t parked_deadline() const;
    Head parse_head();
    Head check_head();
    Head too_large() const;
    Head check_fields(unsigned *hosts, bool *te, unsigned *lengths);
    Head check_transfer_coding();
    void keep_input(ConnState &c);
    void restore_input(ConnState &c);
    char *take_spare();
    void give_spare(char *buf);
    // Clears the reply state of the previous request and starts this one's clock.
    void begin_reply(int status, bool close_after);
    bool handle_request();
    int fill_request();  // 0, or the HTTP status that rejects the request
    int run_directives();
    void finish_reply();
    void error_reply(int status);
    void reject(int status);  // a request that never reached the directives
    bool finish_message();
    void linger();
    int read_body_raw(char *buf, size_t size);
    ssize_t recv_body(char *buf, size_t n);
    void body_too_slow();
    void send_continue();
    // Appends to the output, which is sent when full: most pieces are small and fit, and are
    // copied here without a call.
    bool put(const void *p, size_t n) {
        if (char *dst = out_room(n)) {
            std::memcpy(dst, p, n);
            out_len_ += n;
            return true;
        }
        return put_through(p, n);
    }
    bool put_through(const void *p, size_t n);  // what is buffered and `p` go out together
    // Where `n` more bytes go in the output buffer; null when they do not fit (or the client
    // failed), and the caller goes through putv.
    char *out_room(size_t n) {
        return !client_failed_ && out_cap_ - out_len_ >= n ? out_ + out_len_ : nullptr;
    }
    bool putv(const struct iovec *iov, int n);
    void put_status_line(int st);
    void put_default_headers();  // Date and Server, unless the reply has its own
    // False for a header with an invalid name or value, which is left out.
    bool put_reply_header(const char *name, const char *value);
    void put_field(const char *name, size_t nl, const char *value, size_t vl);
    void put_framing_headers();  // how the body ends, and Connection
    void write_access_log();
    bool stopping() const {
        return ctx_.stopping && ctx_.stopping->load(std::memory_order_relaxed);
    }

    static int on_url(http_parser *p, const char *at, size_t n);
    static int on_header_field(http_parser *p, const char *at, size_t n);
    static int on_header_value(http_parser *p, const char *at, size_t n);
    static int on_headers_complete(http_parser *p);
    static int on_body(http_parser *p, const char *at, size_t n);
    static int on_message_complete(http_parser *p);

    const ServerContext &ctx_;
    const HostConfig &conf_;
    Arena arena_;
    AccessLogBuffer log_;
    http_parser parser_{};
    http_parser_settings settings_{};

    // Input: the current request starts at in_[0] once compacted.
    char *in_ = nullptr;
    size_t in_cap_ = 0, in_len_ = 0, in_pos_ = 0;
    // Output, coalesced until flushed.
    char *out_ = nullptr;
    size_t out_cap_ = 0, out_len_ = 0;

    ConnState *conn_ = nullptr;
    Transport *t_ = nullptr;
    NsapiFrame frame_{};
    netbuf netbuf_{};

    // Head parsing: offsets into in_.
    std::vector<HeaderSpan> hdrs_;
    unsigned nhdr_ = 0;
    Span url_{};
    int last_cb_ = 0;
    bool head_done_ = false;
    bool head_active_ = false;
    size_t parsed_ = 0;
    int64_t head_started_ms_ = 0;
    bool head_expect_ = false;
    size_t body_end_ = 0;  // see HeadProgress
    int64_t body_wait_ms_ = 0;
    Head head_error_ = Head::Ok;
    // Input buffers that came with connections, for the next one that goes idle mid-head.
    std::vector<char *> spares_;

    // Request state.
    const char *method_ = "-";
    const char *raw_uri_ = "-";
    const char *protocol_ = "-";
    bool head_ = false;
    bool keep_alive_ = false;
    bool http11_ = false;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool has_body_ = false;
    bool message_done_ = false;
    bool prebuffered_ = false;
    bool discard_ = false;
    // The body read whole in the event loop, from conn_->body.
    bool spool_ = false;    // the parser's body bytes go to the buffer
    bool spooled_ = false;  // this request's body is there, complete
    size_t spool_at_ = 0;   // the input not yet parsed, while spooling
    bool spool_continue_ = false;
    Head spool_error_ = Head::Ok;
    uint64_t body_pos_ = 0;
    char *user_buf_ = nullptr;
    size_t user_cap_ = 0, user_len_ = 0;
    const char *pending_ = nullptr;
    size_t pending_len_ = 0;
    uint64_t body_seen_ = 0;
    int64_t body_clock_ms_ = 0;  // when the server first waited for this body
    ChunkCheck chunk_check_;
    struct timespec started_ {};

    // Reply state.
    int status_ = 200;
    const char *reason_ = nullptr;
    // The plug-in's reason, as far as a status line carries it.
    static constexpr size_t kMaxReason = 128;
    char reason_buf_[kMaxReason + 1] = "";
    bool no_body_ = false;
    bool chunked_out_ = false;
    int64_t fixed_len_ = -1;
    uint64_t body_sent_ = 0;
    bool finishing_ = false;
    bool close_after_ = false;
    bool client_failed_ = false;
    bool truncated_ = false;
};

// Reason phrase of an HTTP status ("Unknown" when it has none).
const char *status_reason(int status);

}  // namespace nshost
