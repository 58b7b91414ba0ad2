// An in-memory client behind a service record: it supplies the request and its body
// through the record's callbacks and keeps everything the worker sends back.
//
// Two ways to use it: fill() describes the request on a record the test owns for one
// request; s() hands out a record of its own that lives as long as this object.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/qv_pool.h"
#include "core/qv_result.h"
#include "core/qv_service.h"

namespace tarnel::peer {

class FakeClient {
  public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    FakeClient() = default;
    ~FakeClient();
    FakeClient(const FakeClient &) = delete;
    FakeClient &operator=(const FakeClient &) = delete;

    // The request as described below, with its pool opened; close() ends that pool.
    void fill(qv_ws_service_t *s);
    void close();

    // The client's own record; the test sets the request fields on it directly.
    qv_ws_service_t *s();
    // A copy whose address stays valid as long as this object.
    const char *keep(std::string text);
    void set_headers(const Pairs &headers);
    void set_attributes(const Pairs &attributes);
    // The request body; with chunked false the record announces its length.
    void set_body(std::string body, bool chunked = false);
    // Installs or removes the optional flush and done callbacks of the own record.
    void use_flush(bool on);
    void use_done(bool on);
    // Forgets what reached the client and the reply state of the own record, so that the
    // same request can be served again; the request and the client behaviour stay.
    void reset_reply();

    // The request for fill().
    std::string method = "GET";
    std::string uri = "/app/index.jsp";
    Pairs headers;
    std::string body;      // request body offered to the worker
    bool chunked = false;  // body without announced length
    int use_server_errors = 0;
    int reply_timeout = -1;
    int *activation = nullptr;  // per-member override from a URI rule
    // Which optional callbacks fill() installs.
    bool with_flush = true;
    bool with_done = true;
    bool with_log_items = false;

    // Client behaviour.
    size_t read_piece = 0;  // most bytes handed out per read (0: as asked)
    bool fail_read = false;
    bool fail_write = false;
    size_t fail_write_after = static_cast<size_t>(-1);  // body bytes accepted before failing

    // What passed between the worker and the client.
    size_t body_pos = 0;  // request-body bytes handed to the worker
    int reads = 0;
    int empty_reads = 0;  // reads asked for bytes after the body had ended
    int start_calls = 0;
    int status = 0;
    std::string reason;
    bool reason_null = false;
    Pairs reply_headers;
    std::string reply_body;
    int writes = 0;
    int flush_calls = 0;
    int done_calls = 0;
    std::vector<Pairs> log_items;

    // The callbacks, for tests that wrap one of them.
    static FakeClient *of(qv_ws_service_t *s);
    static int start_response(qv_ws_service_t *s, int status, const char *reason,
                              const char *const *names, const char *const *values, unsigned count);
    static int read(qv_ws_service_t *s, void *buf, unsigned len, unsigned *got);
    static int write(qv_ws_service_t *s, const void *buf, unsigned len);
    static void flush(qv_ws_service_t *s);
    static void done(qv_ws_service_t *s);
    static void add_log_items(qv_ws_service_t *s, const char *const *names,
                              const char *const *values, unsigned count);

  private:
    void open(qv_ws_service_t *s);

    qv_ws_service_t s_{};
    bool own_ = false;  // s_ is in use
    bool pool_open_ = false;
    qv_pool_t pool_{};
    alignas(8) char pool_buf_[4096];
    std::deque<std::string> strings_;
    std::vector<std::string> fill_storage_;
    std::vector<char *> header_names_, header_values_, attribute_names_, attribute_values_;
};

}  // namespace tarnel::peer
