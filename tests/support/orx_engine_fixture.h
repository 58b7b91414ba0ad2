// Test fixture for the orx engine: an orx13 worker against the scriptable back-end on
// 127.0.0.1, a fake client behind the service record, and a logger that keeps its lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/qv_map.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "orx/qv_orx13_worker.h"
#include "orx/qv_orx_records.h"
#include "shm/qv_shm.h"
#include "testing/orx13_peer.h"
#include "tests/support/capturing_logger.h"

namespace orxtest {

using tarnel::peer::Action;
using tarnel::peer::Orx13Peer;
using tarnel::peer::Script;

using CapturingLogger = tarnel::testlog::CapturingLogger;

// What the client of one request sends and receives.
struct FakeClient {
    std::string method = "GET";
    std::string uri = "/app/index.jsp";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;       // request body offered to the worker
    bool chunked = false;   // body without announced length
    size_t read_piece = 0;  // most bytes handed out per read (0: as asked)
    // These two make the matching callback return QV_FALSE without moving any bytes, as when the
    // client's connection breaks.
    bool fail_read = false;
    bool fail_write = false;
    int use_server_errors = 0;
    int reply_timeout = -1;

    // Filled while the request runs.
    size_t body_pos = 0;
    // Taken from the first start_response() call, as are the reason and the reply headers.
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> reply_headers;
    std::string reply_body;
    // Counts repeated calls too, even those ignored because the headers were already sent, so a
    // test can detect a second start.
    int start_calls = 0;
    int done_calls = 0;
    int flush_calls = 0;

    // Backing storage of the service record's arrays.
    std::vector<std::string> storage;
    // Pointers into storage, in matching order: names[i] belongs to values[i].
    std::vector<char *> names, values;
    qv_pool_t pool;
    char pool_buf[4096];

    // Ties the service record to this object, which must outlive the request and keep its strings
    // unchanged. The counters and reply fields are not cleared, so a client used twice would add
    // the second reply to the first.
    void fill(qv_ws_service_t *s) {
        qv_init_ws_service(s);
        qv_open_pool(&pool, pool_buf, sizeof pool_buf);
        s->pool = &pool;
        s->host_private = this;
        s->method = method.c_str();
        s->protocol = "HTTP/1.1";
        s->request_uri = uri.c_str();
        s->remote_addr = "127.0.0.1";
        s->remote_host = "localhost";
        s->server_name = "www.example.org";
        s->server_port = 8080;
        auto all = headers;
        // A body of 5 bytes normally gives a Content-Length header of "5" and content_length 5.
        // With chunked set there is no such header, content_length is 0 and body_chunked is 1, so
        // the worker has to read until the body ends.
        if (!chunked && !body.empty())
            all.emplace_back("Content-Length", std::to_string(body.size()));
        storage.clear();
        // Two strings per header, reserved up front: a reallocation while the loop runs would
        // invalidate the pointers already stored in names and values.
        storage.reserve(all.size() * 2);
        names.clear();
        values.clear();
        for (auto &h : all) {
            storage.push_back(h.first);
            names.push_back(storage.back().data());
            storage.push_back(h.second);
            values.push_back(storage.back().data());
        }
        s->header_names = names.data();
        s->header_values = values.data();
        s->header_count = static_cast<uint32_t>(all.size());
        s->content_length = chunked ? 0 : body.size();
        s->body_chunked = chunked ? 1 : 0;
        s->extension.use_server_errors = use_server_errors;
        s->extension.reply_timeout = reply_timeout;
        // Room for a small reply, so that the client itself allocates nothing.
        reply_headers.reserve(16);
        reply_body.reserve(1024);
        s->start_response = &FakeClient::start_response;
        s->read = &FakeClient::read;
        s->write = &FakeClient::write;
        s->flush = &FakeClient::flush;
        s->done = &FakeClient::done;
    }

    static FakeClient *of(qv_ws_service_t *s) { return static_cast<FakeClient *>(s->host_private); }

    static int start_response(qv_ws_service_t *s, int status, const char *reason,
                              const char *const *names, const char *const *values, unsigned n) {
        FakeClient *c = of(s);
        c->start_calls++;
        // The call above is counted first; a repeated start then succeeds without overwriting the
        // recorded reply.
        if (s->headers_sent)
            return QV_TRUE;
        s->headers_sent = 1;
        c->status = status;
        // A null reason is stored as an empty string, since a std::string cannot be built from a
        // null pointer.
        c->reason = reason ? reason : "";
        for (unsigned i = 0; i < n; i++)
            c->reply_headers.emplace_back(names[i], values[i]);
        return QV_TRUE;
    }
    static int read(qv_ws_service_t *s, void *buf, unsigned len, unsigned *actually) {
        FakeClient *c = of(s);
        if (c->fail_read)
            return QV_FALSE;
        size_t n = std::min<size_t>(len, c->body.size() - c->body_pos);
        // Short reads let a test split the body at will: with read_piece 3, a body of 8 bytes
        // arrives as 3, 3, 2 and then 0 bytes, however much was asked for.
        if (c->read_piece)
            n = std::min(n, c->read_piece);
        memcpy(buf, c->body.data() + c->body_pos, n);
        c->body_pos += n;
        *actually = static_cast<unsigned>(n);
        return QV_TRUE;
    }
    static int write(qv_ws_service_t *s, const void *buf, unsigned len) {
        FakeClient *c = of(s);
        // Nothing is appended on a failed write, so reply_body holds just the bytes that were
        // accepted.
        if (c->fail_write)
            return QV_FALSE;
        c->reply_body.append(static_cast<const char *>(buf), len);
        return QV_TRUE;
    }
    static void flush(qv_ws_service_t *s) { of(s)->flush_calls++; }
    static void done(qv_ws_service_t *s) { of(s)->done_calls++; }
};

// Worker properties under "worker.<name>.".
using Props = std::map<std::string, std::string>;

// Runs single requests against an orx13 worker. SetUp() checks only the back-end; each test
// creates its workers with make_worker(), sends requests with serve(), and leaves the cleanup to
// TearDown().
class OrxEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(peer_.ok()); }
    // Workers are destroyed while their property maps and the back-end still exist. The loops take
    // references because the destroy and free calls want the address of the stored pointer.
    void TearDown() override {
        for (qv_worker_t *&w : workers_)
            if (w)
                w->destroy(&w, log_.get());
        for (qv_map_t *&m : maps_)
            qv_map_free(&m);
        peer_.stop();
    }

    // Creates, validates and initialises an orx13 worker talking to `port` (default: the
    // fixture's peer).
    orx_worker_t *make_worker(const Props &extra = {}, int port = -1, const char *name = "w") {
        qv_map_t *m = nullptr;
        EXPECT_TRUE(qv_map_alloc(&m));
        // Recorded at once, so that TearDown() frees the map even if a later step fails.
        maps_.push_back(m);
        Props all = {{"host", "127.0.0.1"},
                     {"port", std::to_string(port < 0 ? peer_.port() : port)},
                     {"retry_interval", "10"}};
        // The test's values win over the defaults: passing retry_interval "0" replaces the "10"
        // above, and a "port" given here overrides the port argument.
        for (auto &kv : extra)
            all[kv.first] = kv.second;
        for (auto &kv : all) {
            std::string key = std::string("worker.") + name + "." + kv.first;
            // The value is duplicated into the map's own pool because the strings in `all` end
            // with this function, while the worker may be used until TearDown(). For the default
            // name, a key looks like "worker.w.port".
            qv_map_add(m, key.c_str(), qv_pool_strdup(&m->pool, kv.second.c_str()));
        }
        qv_worker_t *w = nullptr;
        EXPECT_EQ(orx13_worker_factory(&w, name, log_.get()), QV_ORX13_WORKER_TYPE);
        if (!w)
            return nullptr;
        // Registered before validation, so a worker that fails below is still destroyed. Those
        // checks do not stop the function: the pointer is returned even then, and null comes back
        // only if the factory made no worker.
        workers_.push_back(w);
        EXPECT_TRUE(w->validate(w, m, &env_, log_.get()));
        EXPECT_TRUE(w->init(w, m, &env_, log_.get()));
        return static_cast<orx_worker_t *>(w->private_data);
    }

    // One request through get_endpoint, service and done.
    int serve(orx_worker_t *aw, FakeClient *c, int *status, int *retryable = nullptr) {
        qv_ws_service_t s;
        c->fill(&s);
        qv_endpoint_t *e = nullptr;
        // The value -100 marks a request that never reached service(); status and retryable are
        // left untouched in that case.
        if (!aw->base.get_endpoint(&aw->base, &e, log_.get()))
            return -100;
        *status = 500;
        // Preset to 1, so a 0 handed back through retryable was written by the service call.
        e->retryable = 1;
        int rc = e->service(e, &s, log_.get(), status);
        // Has to be read before done(), which takes the endpoint back and sets the pointer to
        // null.
        if (retryable)
            *retryable = e->retryable;
        EXPECT_TRUE(e->done(&e, log_.get()));
        EXPECT_EQ(e, nullptr);
        qv_close_pool(&c->pool);
        return rc;
    }

    // Walks the worker's whole endpoint pool, skipping empty slots. Tests can use it to see
    // whether a connection was kept for reuse after serve(); a socket value of 0 or below counts
    // as closed.
    static unsigned open_sockets(const orx_worker_t *aw) {
        unsigned n = 0;
        for (unsigned i = 0; i < aw->pool_size; i++)
            if (aw->slots[i] && aw->slots[i]->socket > 0)
                n++;
        return n;
    }

    CapturingLogger log_;
    Orx13Peer peer_;
    qv_worker_env_t env_{};
    // Every worker and map that make_worker() created, owned here until TearDown(), so tests must
    // not destroy them on their own.
    std::vector<qv_worker_t *> workers_;
    std::vector<qv_map_t *> maps_;
};

// A reply with status 200, the given body in one chunk, and reuse.
inline Script ok_reply(const std::string &body = "hello") {
    return tarnel::peer::simple_reply(200, body, {{"Content-Type", "text/plain"}});
}

}  // namespace orxtest
