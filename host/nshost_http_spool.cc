// Request bodies read whole in the event loop, before their request takes a worker thread
// (a slow sender holds no thread however long it takes within its deadline), and the limit
// on the threads that read a body too large for that.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

#include "nshost_http.h"
#include "nshost_http_util.h"
#include "nshost_pblock.h"

namespace nshost {

using http_detail::now_ms;
using http_detail::trim_trailing_ows;

namespace {

// A body that could not be buffered: a failing file is an error each time, a spent budget
// (many large uploads at once) a warning once a second at most.
void report_spool_failure(bool full, const char *peer, const std::string &why) {
    static std::atomic<int64_t> last_report{0};
    const int64_t now = now_ms();
    if (full && now - last_report.exchange(now) < 1000) {
        return;
    }
    host_log(full ? "warning" : "error", "request body from %s: %s: %d", peer[0] ? peer : "-",
             why.c_str(), full ? 503 : 500);
}

}  // namespace

// Whether the body is read whole before the request goes to a thread: every chunked one
// (it is buffered whole anyway), and one with a length up to BodyBufferSize that does not fit
// beside its head in the input buffer or whose client waits for 100 Continue. Not a body that
// is refused unread (413 for its length, 417 for its expectation).
bool Exchange::spool_wanted() const {
    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    const uint64_t cl = parser_.content_length;
    if (!chunked &&
        (cl == 0 || cl == ULLONG_MAX || cl > conf_.max_body_size || cl > conf_.body_buffer_size)) {
        return false;
    }
    if (head_expect_ && parser_.http_minor >= 1 && !continue_expected()) {
        return false;
    }
    const size_t start = in_pos_ + 1;  // past the head's last LF
    return chunked || head_expect_ || start >= in_cap_ || cl > in_cap_ - start;
}

bool Exchange::continue_expected() const {
    for (unsigned i = 0; i < nhdr_; i++) {
        const HeaderSpan &h = hdrs_[i];
        if (h.name.len == 6 && strncasecmp(in_ + h.name.off, "expect", 6) == 0) {
            const std::string_view v =
                trim_trailing_ows(std::string_view(in_ + h.value.off, h.value.len));
            return v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0;
        }
    }
    return false;
}

void Exchange::start_spool() {
    if (!conn_->body) {
        conn_->body = std::make_unique<BodyBuffer>();
    }
    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    conn_->body->begin(conf_.body_memory_size, conf_.body_temp_dir, ctx_.temp_bytes,
                       conf_.body_temp_total, chunked ? 0 : parser_.content_length);
    chunk_check_.reset();
    body_seen_ = 0;
    spool_at_ = in_pos_;  // the head's last LF, which the parser has not taken yet
    spool_continue_ = false;
    // The body is read now: a client waiting for leave to send it gets it now.
    if (head_expect_ && parser_.http_minor >= 1) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        put(kContinue, sizeof kContinue - 1);
        flush_output();
        spool_continue_ = true;
    }
}

// Parses the input at hand into the body buffer and drops it from the input buffer (the head
// stays where it is, and what follows the body moves up behind it).
Exchange::Head Exchange::feed_spool() {
    if (spool_at_ >= in_len_) {
        return Head::NeedMore;
    }
    spool_ = true;
    spool_error_ = Head::Ok;  // this engine may have failed another connection's body before
    size_t m = http_parser_execute(&parser_, &settings_, in_ + spool_at_, in_len_ - spool_at_);
    spool_ = false;
    const bool framing_ok =
        !(parser_.flags & F_CHUNKED) ||
        (chunk_check_.feed(in_ + spool_at_, m) && (!message_done_ || chunk_check_.done()));
    enum http_errno e = HTTP_PARSER_ERRNO(&parser_);
    if (e == HPE_PAUSED) {
        http_parser_pause(&parser_, 0);
    } else if (e != HPE_OK) {
        return spool_error_ != Head::Ok ? spool_error_ : Head::Bad;
    }
    if (!framing_ok) {
        return Head::Bad;
    }
    const size_t keep = in_pos_ + 1;
    const size_t rest = in_len_ - (spool_at_ + m);
    std::memmove(in_ + keep, in_ + spool_at_ + m, rest);
    in_len_ = keep + rest;
    spool_at_ = keep;
    return message_done_ ? Head::Ok : Head::NeedMore;
}

// Reads the body into its buffer while the client has more ready, within the body's deadline
// (as await_body); `*idle` when the connection must wait for more.
Exchange::Head Exchange::await_spool(bool *idle) {
    for (;;) {
        Head h = feed_spool();
        if (h == Head::Ok) {
            break;
        }
        if (h != Head::NeedMore) {
            if (h == Head::NoSpace || h == Head::TempFull) {
                report_spool_failure(h == Head::TempFull, conn_->peer_ip, conn_->body->error());
            }
            // Not kept while the refusal lingers: the room is for other bodies.
            conn_->body->clear();
            return h;
        }
        if (now_ms() >= parked_deadline()) {
            return Head::Timeout;
        }
        if (!read_more(idle)) {
            return Head::NeedMore;
        }
    }
    body_end_ = 0;
    in_pos_ = spool_at_;
    spooled_ = true;
    return Head::Ok;
}

// Hands the buffered body to the request: a chunked one is presented with its length.
bool Exchange::take_spooled(bool chunked, int *status) {
    prebuffered_ = true;
    body_pos_ = 0;
    continue_sent_ = spool_continue_;
    if (!chunked) {
        return true;
    }
    pb_param *te = pb_remove(frame_.rq.headers, "transfer-encoding");
    (void)te;
    char len_text[24];
    std::snprintf(len_text, sizeof len_text, "%llu",
                  static_cast<unsigned long long>(conn_->body->size()));
    if (!pb_insert(frame_.rq.headers, "content-length", len_text)) {
        *status = 500;
        return false;
    }
    return true;
}

// A body not at hand is read by the request's thread as it comes: only StreamedBodyThreads
// percent of the threads may do so at once, so that slow long uploads cannot hold them all.
// The counter to give back at the end of the request, or null; `*refused` when none is free.
std::atomic<int> *Exchange::streaming_slot(bool *refused) {
    *refused = false;
    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    if (!has_body_ || prebuffered_ || chunked || !ctx_.streaming ||
        in_len_ - in_pos_ > parser_.content_length) {
        return nullptr;
    }
    if (ctx_.streaming->fetch_add(1, std::memory_order_relaxed) >= ctx_.streaming_limit) {
        ctx_.streaming->fetch_sub(1, std::memory_order_relaxed);
        *refused = true;
        static std::atomic<int64_t> last_report{0};
        const int64_t now = now_ms();
        if (now - last_report.exchange(now) >= 1000) {
            host_log("warning",
                     "%s %s from %s: %d request threads already read long request bodies: 503",
                     method_, raw_uri_, conn_->peer_ip[0] ? conn_->peer_ip : "-",
                     ctx_.streaming_limit);
        }
        return nullptr;
    }
    return ctx_.streaming;
}

}  // namespace nshost
