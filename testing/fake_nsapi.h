// An in-process NSAPI 3.0 server for adapter tests: fills the dispatch table, builds the
// session and request records from a test's request, and records what the plug-in answers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "nsapi/nsapi30.h"

namespace testing_nsapi {

struct FakeRequest {
    std::string method = "GET";
    std::string uri = "/";
    std::string protocol = "HTTP/1.1";
    std::string query;  // empty: no "query" entry
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_fails = false;  // netbuf_getbytes reports a client error
    std::string remote_ip = "127.0.0.1";
    int write_fails_after = -1;  // net_write fails from this call on (-1: never)
};

struct FakeReply {
    int status = 0;
    std::string reason;
    bool started = false;
    int start_calls = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> log_items;
    std::vector<size_t> flushed_at;  // body bytes written at each net_flush
};

// One fake server per test; installs its dispatch table while it lives.
class FakeNsapi {
  public:
    FakeNsapi();
    ~FakeNsapi();
    FakeNsapi(const FakeNsapi &) = delete;
    FakeNsapi &operator=(const FakeNsapi &) = delete;

    // A parameter block of the given pairs (directive or Init parameters).
    pblock *params(const std::vector<std::pair<std::string, std::string>> &pairs);
    // Runs one service function over a request; the reply is what the plug-in sent.
    int run(int (*fn)(pblock *, Session *, Request *), pblock *params, const FakeRequest &req,
            FakeReply *reply);

    // Server settings seen through conf_getglobals and system_version.
    conf_global_vars_s globals{};  // port 8080, host name "localhost"
    // Restart functions registered with daemon_atrestart.
    std::vector<std::pair<void (*)(void *), void *>> restart_functions;
    // Milliseconds the plug-in slept through systhread_sleep.
    long slept_ms = 0;
    // Whether the server exports the table of interface level 3.2 (with net_flush); a server
    // of level 3.0 does not.
    void set_level_32(bool on);
};

}  // namespace testing_nsapi
