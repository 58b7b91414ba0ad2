// One connection's exchanges: its buffers kept between requests, the loop that reads a head
// and its body as they arrive, and a request run through the directives.
#include "nshost_http.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "nshost_http_util.h"
#include "nshost_path.h"
#include "nshost_pblock.h"

namespace nshost {

using http_detail::now_ms;

namespace {

constexpr size_t kOutCap = 65536;
// A rest of a head this short is copied when its connection goes idle; a longer one keeps
// its buffer (no copy per read, whatever the client's pace).
constexpr size_t kCopyLimit = 4096;
constexpr size_t kSpareBuffers = 4;
// body_end_ while the body is read into the connection's body buffer.
constexpr size_t kSpooling = SIZE_MAX;

}  // namespace

const char *status_reason(int status) {
    const char *r = http_status_str(static_cast<enum http_status>(status));
    return r && *r && std::strcmp(r, "<unknown>") != 0 ? r : "Unknown";
}

// Works because sn is the first member of the frame, which the assertion checks, so both have the
// same address. The Session must be one embedded in an NsapiFrame; a free-standing copy would give
// a wild pointer.
Exchange *exchange_of(Session *sn) {
    static_assert(offsetof(NsapiFrame, sn) == 0);
    return sn ? reinterpret_cast<NsapiFrame *>(sn)->ex : nullptr;
}

// ---- Exchange ---------------------------------------------------------------------------

Exchange::Exchange(const ServerContext &ctx) : ctx_(ctx), conf_(*ctx.conf), arena_(16384) {
    in_cap_ = conf_.max_header_size + 16384;
    in_ = new char[in_cap_];
    out_cap_ = kOutCap;
    out_ = static_cast<char *>(std::malloc(out_cap_));
    hdrs_.resize(conf_.max_headers);
    settings_.on_url = on_url;
    settings_.on_header_field = on_header_field;
    settings_.on_header_value = on_header_value;
    settings_.on_headers_complete = on_headers_complete;
    settings_.on_body = on_body;
    settings_.on_message_complete = on_message_complete;
    frame_.ex = this;
    // The client input is read through netbuf_getbytes only; its buffer fields stay empty.
    netbuf_.sd = this;
}

// The input buffer and spares come from new[], the output buffer from malloc, and each must be
// released in its own way.
Exchange::~Exchange() {
    delete[] in_;
    for (char *b : spares_) {
        delete[] b;
    }
    std::free(out_);
}

void ConnState::release_input() {
    saved.clear();
    if (saved.capacity() > 65536) {
        saved.shrink_to_fit();
    }
    held.reset();
    held_len = 0;
    if (body) {
        body->clear();
    }
    head.active = false;
    head_deadline_ms = 0;
    timed_out = false;
}

// All input buffers must have in_cap_ bytes, because a buffer parked with a connection later
// becomes in_ of the Exchange that restores it. The contents are undefined.
char *Exchange::take_spare() {
    if (spares_.empty()) {
        return new char[in_cap_];
    }
    char *b = spares_.back();
    spares_.pop_back();
    return b;
}

// Takes ownership of buf: it is either kept for reuse or freed, so the caller must not touch it
// again.
void Exchange::give_spare(char *buf) {
    if (spares_.size() < kSpareBuffers) {
        spares_.push_back(buf);
    } else {
        delete[] buf;
    }
}

void Exchange::keep_input(ConnState &c) {
    // A head in progress starts the buffer (its spans are offsets into it).
    if (in_pos_ > 0 && !head_active_) {
        std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
        in_len_ -= in_pos_;
        in_pos_ = 0;
    }
    HeadProgress &h = c.head;
    h.active = head_active_;
    if (head_active_) {
        h.parser = parser_;
        h.hdrs.assign(hdrs_.begin(), hdrs_.begin() + nhdr_);
        h.nhdr = nhdr_;
        h.url = url_;
        h.last_cb = last_cb_;
        h.parsed = parsed_;
        h.started_ms = head_started_ms_;
        h.body_end = body_end_;
        h.body_wait_ms = body_wait_ms_;
        h.chunks = chunk_check_;
        h.body_seen = body_seen_;
        h.spool_at = spool_at_;
        h.continue_sent = spool_continue_;
        c.head_deadline_ms = parked_deadline();
    }
    if (in_len_ <= kCopyLimit) {
        c.saved.assign(in_, in_ + in_len_);
    } else {
        c.held.reset(in_);
        c.held_len = in_len_;
        in_ = take_spare();
    }
    in_len_ = 0;
    in_pos_ = 0;
    body_end_ = 0;
}

void Exchange::restore_input(ConnState &c) {
    in_pos_ = 0;
    in_len_ = 0;
    if (c.held) {
        give_spare(in_);
        in_ = c.held.release();
        in_len_ = c.held_len;
        c.held_len = 0;
    } else if (!c.saved.empty()) {
        in_len_ = std::min(c.saved.size(), in_cap_);
        std::memcpy(in_, c.saved.data(), in_len_);
        c.saved.clear();
    }
    const HeadProgress &h = c.head;
    head_active_ = h.active && in_len_ > 0;
    if (head_active_) {
        parser_ = h.parser;
        parser_.data = this;
        std::copy(h.hdrs.begin(), h.hdrs.end(), hdrs_.begin());
        nhdr_ = h.nhdr;
        url_ = h.url;
        last_cb_ = h.last_cb;
        parsed_ = h.parsed;
        head_started_ms_ = h.started_ms;
        body_end_ = h.body_end;
        body_wait_ms_ = h.body_wait_ms;
        chunk_check_ = h.chunks;
        body_seen_ = h.body_seen;
        spool_at_ = h.spool_at;
        spool_continue_ = h.continue_sent;
        // A complete head waits for its body: the parser stopped at the head's last LF.
        head_done_ = body_end_ != 0;
        in_pos_ = head_done_ ? parsed_ : 0;
        head_error_ = Head::Ok;
        message_done_ = false;
    }
    c.head.active = false;
    c.head_deadline_ms = 0;
}

ConnResult Exchange::serve(ConnState &c) {
    conn_ = &c;
    t_ = c.transport;
    // A client failure belongs to the connection it happened on, not to the next one this
    // thread serves (which would be closed unanswered).
    client_failed_ = false;
    restore_input(c);
    ConnResult r;
    if (c.timed_out) {
        // Given up by the server while idle: a head in progress learns why.
        c.timed_out = false;
        if (head_active_) {
            head_active_ = false;
            reject(408);
            linger();
        }
        r = ConnResult::Close;
    } else {
        r = serve_loop();
    }
    if (r == ConnResult::Idle && in_pos_ < in_len_) {
        keep_input(c);
    }
    if (r == ConnResult::Close) {
        out_len_ = 0;
        head_active_ = false;
        body_end_ = 0;
        spooled_ = false;
    }
    conn_ = nullptr;
    t_ = nullptr;
    return r;
}

// Parses what has arrived of the head and reads on while the client has more ready;
// `*idle` when the connection must wait for it.
Exchange::Head Exchange::read_head(bool *idle) {
    *idle = false;
    if (body_end_ == 0) {
        Head h;
        for (;;) {
            h = parse_head();
            if (h != Head::NeedMore) {
                break;
            }
            if (in_len_ >= conf_.max_header_size) {
                return too_large();
            }
            if (now_ms() - head_started_ms_ >= conf_.header_timeout_ms) {
                return Head::Timeout;
            }
            ssize_t n = t_->recv(in_ + in_len_, in_cap_ - in_len_, 0);
            if (n == -2) {
                *idle = true;
            }
            if (n <= 0) {
                return h;
            }
            in_len_ += static_cast<size_t>(n);
        }
        if (h != Head::Ok) {
            return h;
        }
        body_end_ = spool_wanted() ? kSpooling : buffered_body_end();
        if (body_end_ == 0) {
            return Head::Ok;
        }
        body_wait_ms_ = now_ms();
        if (body_end_ == kSpooling) {
            start_spool();
        }
    }
    return body_end_ == kSpooling ? await_spool(idle) : await_body(idle);
}

// How far a body with a known length is read while the connection waits in the event loop:
// all of a short one, the input buffer's worth of a long one, so that a slow sender holds no
// worker thread until it has sent that much. 0 for a chunked body, a refused one, and when
// the client waits for 100 Continue.
size_t Exchange::buffered_body_end() const {
    const uint64_t cl = parser_.content_length;
    // With the last LF at offset 99 the body starts at 100, and a length of 50 gives an end of
    // 150. A longer body is cut at in_cap_. ULLONG_MAX is the parser's mark for no declared
    // length.
    const size_t start = in_pos_ + 1;  // past the head's last LF
    if ((parser_.flags & F_CHUNKED) || cl == 0 || cl == ULLONG_MAX || head_expect_ ||
        cl > conf_.max_body_size || start >= in_cap_) {
        return 0;
    }
    return start + static_cast<size_t>(std::min<uint64_t>(cl, in_cap_ - start));
}

Exchange::Head Exchange::await_body(bool *idle) {
    while (in_len_ < body_end_) {
        if (now_ms() >= parked_deadline()) {
            return Head::Timeout;
        }
        if (!read_more(idle)) {
            return Head::NeedMore;
        }
    }
    body_end_ = 0;
    return Head::Ok;
}

// Appends what the client has ready to the input; false when nothing came (`*idle` when the
// connection must wait in the event loop for more).
bool Exchange::read_more(bool *idle) {
    ssize_t n = t_->recv(in_ + in_len_, in_cap_ - in_len_, 0);
    if (n == -2) {
        *idle = true;
    }
    if (n <= 0) {
        return false;
    }
    in_len_ += static_cast<size_t>(n);
    return true;
}

// When the connection parked now must be given up.
int64_t Exchange::parked_deadline() const {
    if (body_end_ == 0) {
        return head_started_ms_ + conf_.header_timeout_ms;
    }
    int64_t d = body_wait_ms_ + conf_.body_timeout_ms;
    const uint64_t got = body_end_ == kSpooling ? body_seen_ : in_len_ - in_pos_;
    if (conf_.body_min_rate > 0) {
        d += static_cast<int64_t>(got * 1000 / conf_.body_min_rate);
    }
    return d;
}

ConnResult Exchange::serve_loop() {
    for (bool served = false;; served = true) {
        if (!head_active_) {
            if (in_pos_ > 0) {
                std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
                in_len_ -= in_pos_;
                in_pos_ = 0;
            }
            // Right after a reply the client has rarely sent again: the poll set tells when
            // it has, which spares a read that would only find nothing.
            if (in_len_ == 0 && served) {
                return flush_output() ? ConnResult::Idle : ConnResult::Close;
            }
            if (in_len_ == 0) {
                ssize_t n = t_->recv(in_, in_cap_, 0);
                if (n == -2) {
                    return flush_output() ? ConnResult::Idle : ConnResult::Close;
                }
                if (n <= 0) {
                    flush_output();
                    return ConnResult::Close;
                }
                in_len_ = static_cast<size_t>(n);
            }
            start_head();
        }
        bool idle = false;
        Head h = read_head(&idle);
        if (h == Head::NeedMore) {
            if (idle) {
                return flush_output() ? ConnResult::Idle : ConnResult::Close;
            }
            flush_output();  // the client ended or failed in the middle of its head
            return ConnResult::Close;
        }
        head_active_ = false;
        if (h != Head::Ok) {
            int status = h == Head::TooLarge || h == Head::TooMany ? 431
                         : h == Head::UriTooLong                   ? 414
                         : h == Head::BadVersion                   ? 505
                         : h == Head::Unsupported                  ? 501
                         : h == Head::Timeout                      ? 408
                         : h == Head::BodyTooLarge                 ? 413
                         : h == Head::NoSpace                      ? 500
                         : h == Head::TempFull                     ? 503
                                                                   : 400;
            reject(status);
            linger();
            return ConnResult::Close;
        }
        conn_->requests++;
        bool keep = handle_request();
        if (!keep || stopping()) {
            if (has_body_ && !message_done_ && !client_failed_) {
                linger();
            }
            flush_output();
            return ConnResult::Close;
        }
    }
}

// Resetting the arena invalidates the strings of the previous request, so the session and request
// that pointed to them are cleared with it.
void Exchange::begin_reply(int status, bool close_after) {
    clock_gettime(CLOCK_MONOTONIC, &started_);
    arena_.reset();
    std::memset(&frame_.sn, 0, sizeof frame_.sn);
    std::memset(&frame_.rq, 0, sizeof frame_.rq);
    status_ = status;
    reason_ = nullptr;
    no_body_ = false;
    chunked_out_ = false;
    fixed_len_ = -1;
    body_sent_ = 0;
    finishing_ = false;
    close_after_ = close_after;
    client_failed_ = false;
    truncated_ = false;
}

bool Exchange::handle_request() {
    begin_reply(200, false);
    continue_sent_ = false;
    prebuffered_ = false;
    const bool spooled = spooled_;
    spooled_ = false;
    discard_ = false;
    pending_ = nullptr;
    pending_len_ = 0;
    body_seen_ = 0;
    // The body's clock runs from the first wait for it, in the event loop or here.
    body_clock_ms_ = body_wait_ms_;
    chunk_check_.reset();
    user_buf_ = nullptr;

    const bool chunked = (parser_.flags & F_CHUNKED) != 0;
    // The parser counts a length down as it reads: a body read whole has none left.
    has_body_ =
        spooled || chunked || (parser_.content_length > 0 && parser_.content_length != ULLONG_MAX);
    const uint64_t declared = chunked || spooled ? 0 : parser_.content_length;

    int status = fill_request();
    if (status == 0 && !chunked && has_body_ && declared > conf_.max_body_size) {
        status = 413;
    }
    if (status == 0 && spooled) {
        take_spooled(chunked, &status);
    } else if (status == 0 && chunked) {
        status = 500;  // every chunked body is read whole before the request comes here
    }
    bool refused = false;
    struct Slot {
        std::atomic<int> *taken;
        ~Slot() {
            if (taken) {
                taken->fetch_sub(1, std::memory_order_relaxed);
            }
        }
    } slot{status == 0 ? streaming_slot(&refused) : nullptr};
    if (refused) {
        status = 503;
    }
    if (status != 0) {
        close_after_ = true;
        no_body_ = head_;
        error_reply(status);
        write_access_log();
        return false;
    }
    no_body_ = head_;

    int rc = run_directives();
    if (rc == REQ_PROCEED) {
        finish_reply();
    } else if (rc == REQ_EXIT) {
        close_after_ = true;
    } else {
        error_reply(status_ >= 400 ? status_ : 500);
    }
    if (!client_failed_ && !close_after_ && keep_alive_) {
        finish_message();
    }
    write_access_log();
    if (in_pos_ >= in_len_ || out_len_ > out_cap_ / 2) {
        flush_output();
    }
    return keep_alive_ && !close_after_ && !client_failed_;
}

// Path checks all run unless one returns REQ_ABORTED or REQ_EXIT. Of the services, the first that
// returns something other than REQ_NOACTION decides the result. A failed client turns either into
// REQ_EXIT, so no error reply is attempted.
int Exchange::run_directives() {
    Session *sn = &frame_.sn;
    Request *rq = &frame_.rq;
    for (const Directive &d : conf_.path_checks) {
        int rc = d.call(sn, rq);
        if (rc == REQ_ABORTED || rc == REQ_EXIT) {
            return rc;
        }
        if (client_failed_) {
            return REQ_EXIT;
        }
    }
    for (const Directive &d : conf_.services) {
        int rc = d.call(sn, rq);
        if (rc != REQ_NOACTION) {
            return client_failed_ ? REQ_EXIT : rc;
        }
    }
    // No service took the request. The 404 is picked up by handle_request, which answers
    // REQ_ABORTED with status_ when it is 400 or more.
    if (!frame_.rq.senthdrs) {
        status_ = 404;
    }
    return REQ_ABORTED;
}

}  // namespace nshost
