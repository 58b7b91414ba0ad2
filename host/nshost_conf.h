// Server configuration: magnus.conf (server settings and Init lines), obj.conf (the default
// object's PathCheck and Service directives) and the table of named server functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nsapi/nsapi30.h"
#include "nshost_arena.h"

namespace nshost {

struct Directive;

// A function built into the server; `state` is what its prepare step built.
struct Builtin {
    const char *name;
    // Checks the directive's parameters once at start-up; false with `*err` set on failure.
    bool (*prepare)(Directive &d, std::string *err);
    int (*run)(const Directive &d, Session *sn, Request *rq);
};

struct Directive {
    std::string kind;     // "Init", "PathCheck", "Service"
    std::string fn_name;  // the fn parameter
    pblock *pb = nullptr;
    FuncPtr fn = nullptr;              // a plug-in's function, or
    const Builtin *builtin = nullptr;  // a built-in one
    void *state = nullptr;             // the built-in's prepared state
    std::string file;
    int line = 0;

    int call(Session *sn, Request *rq) const {
        return builtin ? builtin->run(*this, sn, rq) : fn(pb, sn, rq);
    }
    std::string where() const { return file + ":" + std::to_string(line); }
};

// One piece of an access-log format: literal text, or the value of `name` in one of the
// request's parameter blocks (written "%Req->vars.NAME%" and the like).
struct LogPiece {
    enum Block { Text, ReqVars, ReqReqpb, ReqHeaders, ReqSrvhdrs, SesClient };
    Block block = Text;
    std::string text;  // the literal text, or the name
};
// The format's words (split at spaces): a line holds each word whole or stops before it.
using LogFormat = std::vector<std::vector<LogPiece>>;
// False with `*err` set for an item the server does not know.
bool parse_log_format(std::string_view format, LogFormat *out, std::string *err);

struct HostConfig {
    std::string conf_dir;
    int port = 8080;
    std::string listen_address = "127.0.0.1";  // Listen: a numeric IPv4 or IPv6 address
    std::string pid_file;                      // PidFile: empty for none
    std::string server_name = "localhost";
    std::string error_log;    // empty: standard error
    std::string access_log;   // empty: no access log
    LogFormat access_format;  // after the fixed fields of each access-log line
    int threads = 64;
    int processes = 1;
    int keepalive_timeout_ms = 15000;
    int io_timeout_ms = 60000;
    int header_timeout_ms = 10000;  // the whole request head, from its first byte
    int body_timeout_ms = 20000;    // a request body, extended by what has arrived:
    unsigned body_min_rate = 500;   // one more second per this many bytes (0: no extension)
    int stop_timeout_ms = 30000;    // a graceful stop waits this long for requests in progress
    size_t max_header_size = 16384;
    size_t max_uri_size = 8192;  // the request target
    unsigned max_headers = 100;
    uint64_t max_body_size = uint64_t{1} << 30;
    size_t max_chunked_body = size_t{8} << 20;  // chunked bodies are buffered whole
    // Bodies are read whole before their request takes a thread: with a length up to this,
    // and every chunked one; in memory up to body_memory_size, beyond in a temporary file.
    uint64_t body_buffer_size = uint64_t{16} << 20;
    size_t body_memory_size = size_t{64} << 10;
    std::string body_temp_dir;                     // empty: $TMPDIR, else /tmp
    uint64_t body_temp_total = uint64_t{1} << 30;  // in those files at once, per process
    // A longer body is read by its request thread, within this much time for all of it, and
    // by at most this percentage of the threads at once.
    int streamed_body_timeout_ms = 300000;
    unsigned streamed_body_threads = 25;
    unsigned max_connections = 10000;
    bool dns = false;
    std::vector<Directive> inits;
    // obj.conf, default object, in order.
    std::vector<Directive> path_checks;
    std::vector<Directive> services;
};

// Arena for everything that lives as long as the configuration (directive pblocks).
Arena &config_arena();

// Parses CONFDIR/magnus.conf and CONFDIR/obj.conf into `c`; false with "file:line: what"
// in `*err`. Function names are resolved later, after the Init lines ran.
bool load_config(const std::string &conf_dir, HostConfig *c, std::string *err);
// Parses one "key=value key2="value two"" list into a pblock (used by both files).
bool parse_params(const char *text, pblock *pb, std::string *err);

// Runs the Init lines in order (load-modules first, as written); false with `*err` set.
bool run_inits(HostConfig &c, std::string *err);
// Binds every obj.conf directive to its built-in or loaded function and prepares it.
bool resolve_directives(HostConfig &c, std::string *err);

// Named functions: the built-ins and what load-modules registered.
void register_function(const std::string &name, FuncPtr fn);
FuncPtr find_function(const std::string &name);
const Builtin *find_builtin(const std::string &name);

}  // namespace nshost
