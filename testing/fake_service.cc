/*
 * Plays the client side of a service record in memory. The constructor fills the record with
 * static callbacks and stores the object in host_private, from which each callback finds its way
 * back through self(). Setters place the request in the record, the callbacks then hand out the
 * body and collect the reply in public members, and reset_reply() rewinds all this for another
 * pass over the same request.
 */
#include "testing/fake_service.h"

#include <algorithm>
#include <cstring>

namespace tarnel::peer {

FakeService::FakeService() {
    qv_init_ws_service(&s_);
    qv_open_pool(&pool_, pool_buf_, sizeof pool_buf_);
    s_.pool = &pool_;
    s_.host_private = this;
    s_.start_response = start_response;
    s_.read = read;
    s_.write = write;
}

FakeService::~FakeService() {
    qv_close_pool(&pool_);
}

FakeService *FakeService::self(qv_ws_service_t *s) {
    return static_cast<FakeService *>(s->host_private);
}

const char *FakeService::keep(std::string text) {
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid. Nothing is removed from it, so strings from replaced headers remain too.
    strings_.push_back(std::move(text));
    return strings_.back().c_str();
}

namespace {

void fill(const FakeService::Pairs &pairs, std::vector<char *> *names, std::vector<char *> *values,
          FakeService *fs) {
    names->clear();
    values->clear();
    for (const auto &[n, v] : pairs) {
        names->push_back(const_cast<char *>(fs->keep(n)));
        values->push_back(const_cast<char *>(fs->keep(v)));
    }
}

}  // namespace

void FakeService::set_headers(const Pairs &h) {
    fill(h, &header_names_, &header_values_, this);
    // Taken again after every fill, because refilling the vector may reallocate its array.
    s_.header_names = header_names_.data();
    s_.header_values = header_values_.data();
    s_.header_count = static_cast<uint32_t>(h.size());
}

void FakeService::set_attributes(const Pairs &a) {
    fill(a, &attribute_names_, &attribute_values_, this);
    s_.attribute_names = attribute_names_.data();
    s_.attribute_values = attribute_values_.data();
    s_.attribute_count = static_cast<uint32_t>(a.size());
}

void FakeService::set_body(std::string b, bool chunked) {
    input_ = std::move(b);
    body_read = 0;
    s_.body_chunked = chunked;
    s_.body_exhausted = 0;
    // A chunked body announces length 0, so its real size shows only through reading.
    s_.content_length = chunked ? 0 : input_.size();
}

void FakeService::reset_reply() {
    start_calls = status = writes = flushes = done_calls = reads = 0;
    reason.clear();
    reason_null = false;
    headers.clear();
    body.clear();
    // The input is kept, so rewinding this makes the same body readable again from its first byte.
    body_read = 0;
    s_.headers_sent = 0;
    s_.reply_suppressed = 0;
    s_.reply_status = 200;
    s_.body_bytes_read = 0;
    s_.body_exhausted = 0;
}

void FakeService::use_flush(bool on) {
    s_.flush = on ? flush : nullptr;
}
void FakeService::use_done(bool on) {
    s_.done = on ? done : nullptr;
}

int FakeService::start_response(qv_ws_service_t *s, int status, const char *reason,
                                const char *const *names, const char *const *values,
                                unsigned count) {
    FakeService *f = self(s);
    // Like the host adapter: only the first call sends anything.
    if (s->headers_sent) {
        // A repeated call reports success but changes nothing, and start_calls does not count it.
        return 1;
    }
    s->headers_sent = 1;
    f->start_calls++;
    f->status = status;
    f->reason_null = reason == nullptr;
    f->reason = reason ? reason : "";
    f->headers.clear();
    for (unsigned i = 0; i < count; i++) {
        f->headers.emplace_back(names[i], values[i]);
    }
    return 1;
}

int FakeService::read(qv_ws_service_t *s, void *buf, unsigned len, unsigned *got) {
    FakeService *f = self(s);
    f->reads++;
    if (f->fail_read) {
        return 0;
    }
    // The smallest of the three limits wins: with len 8, 10 bytes left and max_read 3, the call
    // gives 3. Once the input is used up it succeeds with *got set to 0.
    size_t n = std::min({static_cast<size_t>(len), f->input_.size() - f->body_read, f->max_read});
    std::memcpy(buf, f->input_.data() + f->body_read, n);
    f->body_read += n;
    *got = static_cast<unsigned>(n);
    return 1;
}

int FakeService::write(qv_ws_service_t *s, const void *buf, unsigned len) {
    FakeService *f = self(s);
    f->writes++;
    // A write that would cross the limit is refused whole. With a limit of 10 and 6 bytes stored,
    // 4 more are accepted, but 5 fail and none of them is kept.
    if (f->fail_write || f->body.size() + len > f->fail_write_after) {
        return 0;
    }
    f->body.append(static_cast<const char *>(buf), len);
    return 1;
}

void FakeService::flush(qv_ws_service_t *s) {
    self(s)->flushes++;
}
void FakeService::done(qv_ws_service_t *s) {
    self(s)->done_calls++;
}

}  // namespace tarnel::peer
