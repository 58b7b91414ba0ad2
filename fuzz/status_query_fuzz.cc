// Arbitrary query strings into the status worker, with a balancer, its members and a protocol
// worker behind it: every answer must be complete in the format it announced. An input with a
// NUL byte is a POST: the query before it, the form body after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "core/qv_worker.h"
#include "lb/qv_lb_worker.h"
#include "status/qv_status.h"
#include "status/qv_status_prom.h"
#include "testing/utf8.h"
#include "urimap/qv_uri_worker_map.h"

namespace {

// Sends each input as one request to a status worker and aborts when the answer is incomplete or
// leaks the configured secret. The input becomes a query and a form body, and the request record
// carries a Reply in host_private, which the callbacks read and fill. The worker is driven through
// get_endpoint, service and done, and the collected answer is then checked by its content type.
// The configuration is built once and shared by all inputs, so a setting changed by one input can
// still show in later answers.
struct Reply {
    std::string type;
    std::string body;
    int starts = 0;
    int status = 0;
    std::string form;  // the request body still to be read
};

// Takes up to len bytes off the front of the form, so repeated calls walk through it: 10 bytes
// read with len 4 come as 4, 4, 2 and then 0. An exhausted form is a success with *got at 0.
int read_form(qv_ws_service_t *s, void *buf, unsigned len, unsigned *got) {
    Reply *r = static_cast<Reply *>(s->host_private);
    size_t n = r->form.size() < len ? r->form.size() : len;
    memcpy(buf, r->form.data(), n);
    r->form.erase(0, n);
    *got = static_cast<unsigned>(n);
    return QV_TRUE;
}

// A second call is counted, not refused; write and the final check require exactly one.
int start(qv_ws_service_t *s, int status, const char *, const char *const *names,
          const char *const *values, unsigned n) {
    Reply *r = static_cast<Reply *>(s->host_private);
    r->starts++;
    r->status = status;
    for (unsigned i = 0; i < n; i++) {
        // The comparison is case-sensitive; a differently spelt name would leave type empty and
        // send the answer to the plain-text checks.
        if (!strcmp(names[i], "Content-Type"))
            r->type = values[i];
    }
    return QV_TRUE;
}

int write(qv_ws_service_t *s, const void *b, unsigned len) {
    Reply *r = static_cast<Reply *>(s->host_private);
    // Body data before the response has started, or after a second start, ends the run.
    if (r->starts != 1)
        abort();
    r->body.append(static_cast<const char *>(b), len);
    return QV_TRUE;
}

struct World {
    qv_logger_t *log = nullptr;
    qv_map_t *props = nullptr;
    qv_worker_env_t env{};
    qv_uri_map_t *map = nullptr;
    qv_worker_t *status = nullptr;
    // "missing" is listed but has no settings and is not created, so the worker list holds a name
    // with nothing behind it.
    char *names[4] = {const_cast<char *>("lb"), const_cast<char *>("solo"),
                      const_cast<char *>("status"), const_cast<char *>("missing")};

    void set(const char *line) {
        qv_map_read_property(props, nullptr, line, QV_MAP_DUPLICATES_REPLACE, log);
    }
    qv_worker_t *create(const char *name) {
        qv_worker_t *w = nullptr;
        if (!wc_create_worker(name, 0, props, &w, &env, log) || !w)
            abort();
        qv_map_put(wc_table_map(), name, w, nullptr);
        return w;
    }
    World() {
        qv_open_file_logger(&log, "/dev/null", QV_LOG_EMERG_LEVEL);
        qv_map_alloc(&props);
        for (const char *n : {"m1", "m2", "node3", "solo"}) {
            std::string k = std::string("worker.") + n;
            set((k + ".type=orx13").c_str());
            set((k + ".host=127.0.0.1").c_str());
            set((k + ".port=1").c_str());
        }
        // A member without orx13's records: the console must never read it as one.
        set("worker.node3.type=orx12");
        set("worker.lb.type=lb");
        set("worker.lb.balance_workers=m1,m2,node3");
        set("worker.status.type=status");
        set("worker.solo.secret=never-shown");
        env.properties = props;
        env.worker_names = names;
        env.worker_count = 4;
        wc_table_open();
        uri_worker_map_alloc(&map, nullptr, log);
        uri_worker_map_add(map, "/app/*", "lb", QV_SOURCE_WORKERDEF, log);
        uri_worker_map_add(map, "/all/*", "*", QV_SOURCE_WORKERDEF, log);
        uri_worker_map_ext(map, log);
        uri_worker_map_switch(map, log);
        create("lb");
        create("solo");
        status = create("status");
    }
};

// Built on the first input and kept until the process exits.
World &world() {
    static World w;
    return w;
}

using tarnel::peer::valid_utf8;

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    World &w = world();
    std::string query(reinterpret_cast<const char *>(data), size);
    size_t nul = strnlen(query.c_str(), query.size());
    std::string form = nul < query.size() ? query.substr(nul + 1) : std::string();
    bool post = nul < query.size();
    query.resize(nul);
    // A new host name would be looked up in the DNS; the harness stays on this machine.
    for (size_t p = query.find("vahst"); p != std::string::npos; p = query.find("vahst", p))
        query[p + 4] = 'x';

    for (size_t p = form.find("vahst"); p != std::string::npos; p = form.find("vahst", p))
        form[p + 4] = 'x';

    Reply reply;
    reply.form = form;
    qv_ws_service_t s;
    qv_init_ws_service(&s);
    qv_pool_t pool;
    alignas(8) char pool_buf[4096];
    qv_open_pool(&pool, pool_buf, sizeof pool_buf);
    s.host_private = &reply;
    s.pool = &pool;
    s.method = post ? "POST" : "GET";
    s.content_length = form.size();
    s.read = read_form;
    s.request_uri = "/status";
    s.query_string = query.c_str();
    s.server_name = "localhost";
    s.server_port = 80;
    s.uri_map = w.map;
    // As a script sends it, so that the changes are reached.
    char header_name[] = QV_STATUS_SCRIPT_HEADER, header_value[] = "1";
    char *header_names[] = {header_name}, *header_values[] = {header_value};
    s.header_names = header_names;
    s.header_values = header_values;
    s.header_count = 1;
    s.start_response = start;
    s.write = write;

    qv_endpoint_t *e = nullptr;
    if (!w.status->get_endpoint(w.status, &e, w.log))
        abort();
    int status = 0;
    if (e->service(e, &s, w.log, &status) != QV_TRUE || status != 200)
        abort();
    e->done(&e, w.log);
    qv_close_pool(&pool);

    if (reply.starts != 1)
        abort();
    if (reply.type == "text/html") {
        if (!ends_with(reply.body, "</body>\n</html>\n"))
            abort();
    } else if (reply.type == "text/xml") {
        if (!ends_with(reply.body, "</qv:status>\n"))
            abort();
    } else if (reply.type == QV_STATUS_PROM_CONTENT_TYPE) {
        if (reply.body.rfind("# HELP tarnel_build_info ", 0) != 0 || !ends_with(reply.body, "\n") ||
            !valid_utf8(reply.body))
            abort();
    } else if (reply.type == "application/json") {
        if (reply.body.rfind("{", 0) != 0 || !ends_with(reply.body, "}\n"))
            abort();
    } else if (reply.status >= 400 && reply.body.find('\n') == reply.body.size() - 1) {
        // The exposition's refusal: its reason in one line.
    } else if (reply.body.find("Result: type=") == std::string::npos &&
               reply.body.find("worker.result.type=") == std::string::npos) {
        abort();
    }
    // No value holds a control character (they are refused), so none may reach a line of the
    // text, properties or JSON answers, where it could start a line of its own.
    if (reply.type == "text/plain" || reply.type == "application/json") {
        for (char c : reply.body) {
            auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\n') || u == 0x7f)
                abort();
        }
    }
    // Only the dump could show the secret, unless a query or a POSTed form carried the text:
    // an update may have stored it as a setting that every later answer shows, and a refusal
    // names the parameter it refuses.
    static bool marker_given = false;
    marker_given = marker_given || query.find("never-shown") != std::string::npos ||
                   form.find("never-shown") != std::string::npos;
    if (!marker_given && reply.body.find("never-shown") != std::string::npos)
        abort();
    return 0;
}
