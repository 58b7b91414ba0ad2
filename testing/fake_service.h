// An in-memory client behind a service record: it supplies the request and its body
// through the record's callbacks and keeps everything the worker sends back.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/qv_pool.h"
#include "core/qv_service.h"

namespace tarnel::peer {

class FakeService {
  public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    qv_ws_service_t *s() { return &s_; }

    // A copy whose address stays valid as long as this object.
    const char *keep(std::string text);
    void set_headers(const Pairs &headers);
    void set_attributes(const Pairs &attributes);
    // The request body; with chunked false the record announces its length.
    void set_body(std::string body, bool chunked = false);
    // Installs or removes the optional flush and done callbacks.
    void use_flush(bool on);
    void use_done(bool on);
    // Forgets what reached the client and the reply state of the record, so that the
    // same request can be served again; the request and the client behaviour stay.
    void reset_reply();

    // Client behaviour.
    size_t max_read = static_cast<size_t>(-1);  // largest piece one read hands out
    bool fail_read = false;
    bool fail_write = false;
    size_t fail_write_after = static_cast<size_t>(-1);  // body bytes accepted before failing

    // What reached the client.
    int start_calls = 0;
    int status = 0;
    std::string reason;
    bool reason_null = false;
    Pairs headers;
    std::string body;
    int writes = 0;
    int flushes = 0;
    int done_calls = 0;
    int reads = 0;
    size_t body_read = 0;  // request-body bytes handed to the worker

  private:
    static FakeService *self(qv_ws_service_t *s);
    static int start_response(qv_ws_service_t *s, int status, const char *reason,
                              const char *const *names, const char *const *values, unsigned count);
    static int read(qv_ws_service_t *s, void *buf, unsigned len, unsigned *got);
    static int write(qv_ws_service_t *s, const void *buf, unsigned len);
    static void flush(qv_ws_service_t *s);
    static void done(qv_ws_service_t *s);

    qv_ws_service_t s_{};
    qv_pool_t pool_{};
    char pool_buf_[4096];
    std::deque<std::string> strings_;
    std::vector<char *> header_names_, header_values_, attribute_names_, attribute_values_;
    std::string input_;
};

}  // namespace tarnel::peer
