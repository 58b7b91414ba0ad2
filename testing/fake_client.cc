/*
 * Plays the web server's side of a qv_ws_service_t: it supplies the request, answers the service's
 * callbacks and records the reply, with counters for the calls. A caller either lets fill() set up
 * a service of its own from the client's fields, or uses the built-in one through s() and the set_
 * methods. open() stores the client in host_private, which is how the static callbacks find it, so
 * the client must outlive the service's use.
 */
#include "testing/fake_client.h"

#include <algorithm>
#include <cstring>

namespace tarnel::peer {

FakeClient::~FakeClient() {
    close();
}

FakeClient *FakeClient::of(qv_ws_service_t *s) {
    return static_cast<FakeClient *>(s->host_private);
}

// Closes first, so that a second open() does not leave the earlier pool behind. The callbacks go
// in after qv_init_ws_service so that it cannot overwrite them.
void FakeClient::open(qv_ws_service_t *s) {
    close();
    qv_init_ws_service(s);
    qv_open_pool(&pool_, pool_buf_, sizeof pool_buf_);
    pool_open_ = true;
    s->pool = &pool_;
    s->host_private = this;
    s->start_response = start_response;
    s->read = read;
    s->write = write;
}

void FakeClient::close() {
    if (pool_open_)
        qv_close_pool(&pool_);
    pool_open_ = false;
}

void FakeClient::fill(qv_ws_service_t *s) {
    open(s);
    s->method = method.c_str();
    s->protocol = "HTTP/1.1";
    s->request_uri = uri.c_str();
    s->remote_addr = "127.0.0.1";
    s->remote_host = "localhost";
    s->server_name = "www.example.org";
    s->server_port = 8080;
    // Works on a copy, so that the added Content-Length does not pile up in headers when fill()
    // runs again.
    Pairs all = headers;
    if (!chunked && !body.empty())
        all.emplace_back("Content-Length", std::to_string(body.size()));
    fill_storage_.clear();
    // Room for a name and a value per header, 6 slots for 3 headers. If the storage grew while
    // being filled, pointers already taken could dangle.
    fill_storage_.reserve(all.size() * 2);
    header_names_.clear();
    header_values_.clear();
    for (auto &h : all) {
        fill_storage_.push_back(h.first);
        header_names_.push_back(fill_storage_.back().data());
        fill_storage_.push_back(h.second);
        header_values_.push_back(fill_storage_.back().data());
    }
    s->header_names = header_names_.data();
    s->header_values = header_values_.data();
    s->header_count = static_cast<uint32_t>(all.size());
    s->content_length = chunked ? 0 : body.size();
    s->body_chunked = chunked ? 1 : 0;
    s->extension.use_server_errors = use_server_errors;
    s->extension.reply_timeout = reply_timeout;
    s->extension.activation = activation;
    // Room for a small reply, so that the client itself allocates nothing while serving.
    reply_headers.reserve(16);
    reply_body.reserve(1024);
    s->flush = with_flush ? flush : nullptr;
    s->done = with_done ? done : nullptr;
    s->add_log_items = with_log_items ? add_log_items : nullptr;
}

qv_ws_service_t *FakeClient::s() {
    if (!own_) {
        open(&s_);
        own_ = true;
    }
    return &s_;
}

const char *FakeClient::keep(std::string text) {
    strings_.push_back(std::move(text));
    return strings_.back().c_str();
}

namespace {

// Copies the pairs through keep(), so the caller's list may go away while the service still holds
// the pointers.
void keep_pairs(const FakeClient::Pairs &pairs, std::vector<char *> *names,
                std::vector<char *> *values, FakeClient *fc) {
    names->clear();
    values->clear();
    for (const auto &[n, v] : pairs) {
        names->push_back(const_cast<char *>(fc->keep(n)));
        values->push_back(const_cast<char *>(fc->keep(v)));
    }
}

}  // namespace

void FakeClient::set_headers(const Pairs &h) {
    keep_pairs(h, &header_names_, &header_values_, this);
    s()->header_names = header_names_.data();
    s_.header_values = header_values_.data();
    s_.header_count = static_cast<uint32_t>(h.size());
}

void FakeClient::set_attributes(const Pairs &a) {
    keep_pairs(a, &attribute_names_, &attribute_values_, this);
    s()->attribute_names = attribute_names_.data();
    s_.attribute_values = attribute_values_.data();
    s_.attribute_count = static_cast<uint32_t>(a.size());
}

void FakeClient::set_body(std::string b, bool is_chunked) {
    body = std::move(b);
    body_pos = 0;
    s()->body_chunked = is_chunked;
    s_.body_exhausted = 0;
    s_.content_length = is_chunked ? 0 : body.size();
}

// Makes the same service ready for another run: the request stays and its body is read from the
// start again. headers_sent must go back to 0, or start_response would ignore the next reply.
void FakeClient::reset_reply() {
    start_calls = status = writes = flush_calls = done_calls = reads = empty_reads = 0;
    reason.clear();
    reason_null = false;
    reply_headers.clear();
    reply_body.clear();
    log_items.clear();
    body_pos = 0;
    s()->headers_sent = 0;
    s_.reply_suppressed = 0;
    s_.reply_status = 200;
    s_.body_bytes_read = 0;
    s_.body_exhausted = 0;
}

void FakeClient::use_flush(bool on) {
    s()->flush = on ? flush : nullptr;
}
void FakeClient::use_done(bool on) {
    s()->done = on ? done : nullptr;
}

int FakeClient::start_response(qv_ws_service_t *s, int status, const char *reason,
                               const char *const *names, const char *const *values,
                               unsigned count) {
    FakeClient *c = of(s);
    c->start_calls++;
    // Like the host adapter: only the first call sends anything.
    if (s->headers_sent)
        return QV_TRUE;
    s->headers_sent = 1;
    c->status = status;
    c->reason_null = reason == nullptr;
    c->reason = reason ? reason : "";
    c->reply_headers.clear();
    for (unsigned i = 0; i < count; i++)
        c->reply_headers.emplace_back(names[i], values[i]);
    return QV_TRUE;
}

// Hands out the rest of the body in pieces: 10 bytes with read_piece 4 and len 8 come as 4, 4, 2
// and then 0. The end is a success with *got at 0, counted in empty_reads; a forced failure
// returns before *got is set.
int FakeClient::read(qv_ws_service_t *s, void *buf, unsigned len, unsigned *got) {
    FakeClient *c = of(s);
    c->reads++;
    if (c->fail_read)
        return QV_FALSE;
    size_t n = std::min<size_t>(len, c->body.size() - c->body_pos);
    if (c->read_piece)
        n = std::min(n, c->read_piece);
    if (n == 0 && len > 0)
        c->empty_reads++;
    std::memcpy(buf, c->body.data() + c->body_pos, n);
    c->body_pos += n;
    *got = static_cast<unsigned>(n);
    return QV_TRUE;
}

int FakeClient::write(qv_ws_service_t *s, const void *buf, unsigned len) {
    FakeClient *c = of(s);
    c->writes++;
    // A write that would pass the limit is refused whole: with a limit of 100 and 90 bytes held,
    // 20 more fail and 10 more pass.
    if (c->fail_write || c->reply_body.size() + len > c->fail_write_after)
        return QV_FALSE;
    c->reply_body.append(static_cast<const char *>(buf), len);
    return QV_TRUE;
}

void FakeClient::flush(qv_ws_service_t *s) {
    of(s)->flush_calls++;
}
void FakeClient::done(qv_ws_service_t *s) {
    of(s)->done_calls++;
}

void FakeClient::add_log_items(qv_ws_service_t *s, const char *const *names,
                               const char *const *values, unsigned count) {
    // One call becomes one entry in log_items, so that the grouping of the items is kept.
    Pairs items;
    for (unsigned i = 0; i < count; i++)
        items.emplace_back(names[i], values[i]);
    of(s)->log_items.push_back(items);
}

}  // namespace tarnel::peer
