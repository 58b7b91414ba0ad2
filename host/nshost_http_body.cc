// The request body: reading it within its deadline, 100 Continue, serving one read whole
// from its buffer, and what is left of it after the reply.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nshost_http.h"
#include "nshost_http_util.h"
#include "nshost_pblock.h"

namespace nshost {

using http_detail::elapsed_since;
using http_detail::now_ms;

namespace {

// Bytes of an unread request body the server still reads and drops to keep the
// connection; a longer rest closes it instead.
constexpr uint64_t kDrainLimit = 1 << 20;
// What a closing connection still reads and drops, at most.
constexpr size_t kLingerBytes = 2 << 20;
constexpr int kLingerMs = 500;

}  // namespace

// Waits for body bytes, within the body's deadline: BodyTimeout from the first wait, one
// more second for every BodyMinRate bytes that came. -3 when the deadline passed.
ssize_t Exchange::recv_body(char *buf, size_t n) {
    if (!flush_output()) {
        return -1;
    }
    const int64_t now = now_ms();
    if (body_clock_ms_ == 0) {
        body_clock_ms_ = now;
    }
    int64_t deadline = body_clock_ms_ + conf_.body_timeout_ms;
    if (conf_.body_min_rate > 0) {
        deadline += static_cast<int64_t>(body_seen_ * 1000 / conf_.body_min_rate);
    }
    // However fast it comes, a body read by a request thread has a deadline for all of it.
    deadline = std::min<int64_t>(deadline, body_clock_ms_ + conf_.streamed_body_timeout_ms);
    const int64_t left = deadline - now;
    const int wait = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, conf_.io_timeout_ms));
    ssize_t r = t_->recv(buf, n, wait);
    if (r == -2 || (r == -1 && wait == left && now_ms() >= deadline)) {
        return -3;
    }
    return r;
}

void Exchange::body_too_slow() {
    host_log("warning", "%s %s from %s: request body too slow (%llu bytes in %.3f s): 408", method_,
             raw_uri_, conn_ && conn_->peer_ip[0] ? conn_->peer_ip : "-",
             static_cast<unsigned long long>(body_seen_), elapsed_since(started_));
    close_after_ = true;
    if (!frame_.rq.senthdrs) {
        error_reply(408);
    }
    linger();
}

void Exchange::send_continue() {
    if (continue_sent_ || frame_.rq.senthdrs) {
        return;
    }
    continue_sent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    put(kContinue, sizeof kContinue - 1);
    flush_output();
}

int Exchange::read_body_raw(char *buf, size_t size) {
    if (pending_len_) {
        size_t n = std::min(size, pending_len_);
        std::memcpy(buf, pending_, n);
        pending_ += n;
        pending_len_ -= n;
        return static_cast<int>(n);
    }
    if (message_done_) {
        return 0;
    }
    for (;;) {
        if (in_pos_ == in_len_) {
            in_pos_ = in_len_ = 0;
            ssize_t n = recv_body(in_, in_cap_);
            if (n <= 0) {
                if (n == -3) {
                    body_too_slow();
                }
                client_failed_ = true;
                close_after_ = true;
                return -1;
            }
            in_len_ = static_cast<size_t>(n);
        }
        user_buf_ = buf;
        user_cap_ = size;
        user_len_ = 0;
        size_t m = http_parser_execute(&parser_, &settings_, in_ + in_pos_, in_len_ - in_pos_);
        const bool framing_ok =
            !(parser_.flags & F_CHUNKED) ||
            (chunk_check_.feed(in_ + in_pos_, m) && (!message_done_ || chunk_check_.done()));
        in_pos_ += m;
        user_buf_ = nullptr;
        enum http_errno e = HTTP_PARSER_ERRNO(&parser_);
        if (e == HPE_PAUSED) {
            http_parser_pause(&parser_, 0);
        } else if (e != HPE_OK) {
            close_after_ = true;
            return -1;
        }
        if (!framing_ok) {
            close_after_ = true;
            return -1;
        }
        if (user_len_ > 0) {
            return static_cast<int>(user_len_);
        }
        if (message_done_) {
            return 0;
        }
    }
}

int Exchange::read_body(char *buf, int size) {
    if (!buf || size <= 0) {
        return size == 0 ? 0 : NETBUF_ERROR;
    }
    if (!has_body_) {
        return NETBUF_EOF;
    }
    if (prebuffered_) {
        long n = conn_->body->read(body_pos_, buf, static_cast<size_t>(size));
        if (n <= 0) {
            return n == 0 ? NETBUF_EOF : NETBUF_ERROR;
        }
        body_pos_ += static_cast<uint64_t>(n);
        return static_cast<int>(n);
    }
    if (expect_continue_) {
        send_continue();
    }
    int n = read_body_raw(buf, static_cast<size_t>(size));
    return n > 0 ? n : n == 0 ? NETBUF_EOF : NETBUF_ERROR;
}

void Exchange::linger() {
    // Closing with unread input makes the kernel reset the connection, which can destroy
    // the reply before the client has read it: stop sending, then read and drop for a
    // short while.
    if (!flush_output()) {
        return;
    }
    t_->shutdown_write();
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    size_t total = 0;
    while (total < kLingerBytes) {
        int left = kLingerMs - static_cast<int>(elapsed_since(t0) * 1000);
        if (left <= 0) {
            break;
        }
        ssize_t n = t_->recv(in_, in_cap_, left < 100 ? left : 100);
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
    }
    in_pos_ = in_len_ = 0;
}

bool Exchange::finish_message() {
    if (message_done_) {
        return true;
    }
    // A request without a body ends at its head's last LF, which the parser has not been
    // given yet: step over it here rather than run the parser for one byte (the next head
    // starts the parser afresh).
    if (!has_body_ && !parser_.upgrade && in_pos_ < in_len_ && in_[in_pos_] == '\n') {
        in_pos_++;
        message_done_ = true;
        return true;
    }
    // A body the client was told to hold back never came; one too long to drop closes.
    if (has_body_ && expect_continue_ && !continue_sent_ && !prebuffered_) {
        close_after_ = true;
        return false;
    }
    if (!(parser_.flags & F_CHUNKED) && has_body_ && parser_.content_length > kDrainLimit) {
        close_after_ = true;
        return false;
    }
    discard_ = true;
    pending_len_ = 0;
    uint64_t start = body_seen_;
    char sink[1];
    while (!message_done_) {
        if (body_seen_ - start > kDrainLimit) {
            close_after_ = true;
            break;
        }
        if (read_body_raw(sink, sizeof sink) < 0) {
            close_after_ = true;
            break;
        }
    }
    discard_ = false;
    return message_done_;
}

}  // namespace nshost
