// Feeds arbitrary bytes as one client connection into nshost's HTTP engine: request heads,
// bodies (length-delimited and chunked), pipelining, and the reply framing behind them.
// The client may pause between pieces: the connection is then parked and taken up again by
// another engine, which resumes the head where the first one stopped.
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/nshost_http.h"
#include "host/nshost_pblock.h"

namespace {

using namespace nshost;

// Input arrives in pieces whose sizes the first input byte chooses; output is dropped.
class MemoryTransport : public Transport {
  public:
    MemoryTransport(const uint8_t *data, size_t size, size_t piece, bool pauses)
        : data_(data), size_(size), piece_(piece), pauses_(pauses) {}
    ssize_t recv(char *buf, size_t n, int timeout_ms) override {
        if (pos_ >= size_)
            return 0;
        // A pausing client has nothing ready for every other look that does not wait.
        if (timeout_ms == 0 && pauses_ && !(ready_ = !ready_))
            return -2;
        size_t k = n < piece_ ? n : piece_;
        if (k > size_ - pos_)
            k = size_ - pos_;
        std::memcpy(buf, data_ + pos_, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }
    bool sendv(const struct iovec *iov, int n, int) override {
        for (int i = 0; i < n; i++)
            sent_ += iov[i].iov_len;
        return true;
    }

  private:
    const uint8_t *data_;
    size_t size_, pos_ = 0, piece_;
    bool pauses_, ready_ = false;
    size_t sent_ = 0;
};

// A service in the manner of a plug-in, driving the engine's operations directly.
int fuzz_service(pblock *, Session *sn, Request *rq) {
    Exchange *ex = exchange_of(sn);
    const char *uri = pb_findval(rq->reqpb, "uri");
    char buf[700];
    int n;
    size_t total = 0, last = 0;
    while ((n = ex->read_body(buf, sizeof buf)) > 0) {
        total += static_cast<size_t>(n);
        last = static_cast<size_t>(n);
    }
    if (n == NETBUF_ERROR)
        return REQ_EXIT;
    char c = uri && uri[0] ? uri[1] : 0;
    switch (c) {
        case 'a':
            ex->set_status(503, nullptr);
            return REQ_ABORTED;
        case 'n':
            return REQ_NOACTION;
        case 'x':
            return REQ_EXIT;
        case 'h': {
            // The body's last piece as NUL-separated texts, as a back-end's reply could carry
            // them: a reason phrase, then header names and values (Content-Length,
            // Connection, Date, ... in any form).
            std::string texts(buf, last);
            std::vector<std::string> items;
            for (size_t at = 0; at <= texts.size();) {
                size_t end = std::min(texts.find('\0', at), texts.size());
                items.push_back(texts.substr(at, end - at));
                at = end + 1;
            }
            ex->set_status(200 + static_cast<int>(total % 400), items[0].c_str());
            for (size_t i = 1; i + 1 < items.size(); i += 2)
                pb_insert(rq->srvhdrs, items[i], items[i + 1]);
            ex->start_response();
            ex->write_body("abcdef", 6);
            return REQ_PROCEED;
        }
        case 'l':
            pb_insert(rq->srvhdrs, "content-length", "3");
            ex->start_response();
            ex->write_body("abcdef", 6);
            return REQ_PROCEED;
        default:
            pb_insert(rq->srvhdrs, "X-Total", std::to_string(total));
            ex->set_status(200, nullptr);
            ex->start_response();
            ex->write_body(buf, static_cast<int>(total % sizeof buf));
            ex->write_body(uri ? uri : "", uri ? static_cast<int>(std::strlen(uri)) : 0);
            return REQ_PROCEED;
    }
}

const ServerContext &context() {
    static ServerContext *ctx = [] {
        auto *conf = new HostConfig;
        conf->max_header_size = 4096;
        conf->max_headers = 32;
        conf->max_body_size = 1 << 16;
        conf->max_chunked_body = 1 << 16;
        // Bodies read whole, in memory and in a file, and longer ones read as they come.
        conf->body_buffer_size = 1 << 15;
        conf->body_memory_size = 1024;
        Directive d;
        d.kind = "Service";
        d.fn_name = "fuzz_service";
        d.pb = pb_create(&config_arena(), 3);
        d.fn = fuzz_service;
        conf->services.push_back(d);
        auto *c = new ServerContext;
        c->conf = conf;
        return c;
    }();
    return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Two engines, as two worker threads that take turns with one connection.
    static Exchange *engines[2] = {new Exchange(context()), new Exchange(context())};
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 64 * 37;
    const bool pauses = (data[0] & 0x40) != 0;
    // The server may give up on a parked connection (its head too slow).
    const bool gives_up = (data[0] & 0x80) != 0;
    MemoryTransport t(data + 1, size - 1, piece, pauses);
    ConnState c;
    c.transport = &t;
    std::strcpy(c.peer_ip, "127.0.0.1");
    const size_t turns = pauses ? 2 * size + 8 : 4;
    for (size_t i = 0; i < turns; i++) {
        if (gives_up && i == 5 && c.head_deadline_ms != 0)
            c.timed_out = true;
        if (engines[i % 2]->serve(c) != ConnResult::Idle)
            break;
    }
    return 0;
}
