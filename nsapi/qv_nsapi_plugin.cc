// The plug-in's face toward an NSAPI 3.0 web server: start-up (qv_init), the service
// function for every request (qv_service) and shutdown (qv_term). This is the only code
// that knows the web server's interface; it reaches the server only through its table.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "core/qv_conf_check.h"
#include "core/qv_init_keys.h"
#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_registry.h"
#include "core/qv_report.h"
#include "core/qv_request_id.h"
#include "core/qv_result.h"
#include "core/qv_uri_norm.h"
#include "core/qv_url.h"
#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "shm/qv_shm.h"
#include "urimap/qv_uri_worker_map.h"

// Last: the interface's public names are macros that must not rename the library's names.
#include "qv_nsapi_plugin.h"

#define QV_PLUGIN_VERSION "tarnel/1.2.31 (1026297)"
#define QV_REQUEST_POOL_SIZE 4096
#define QV_INIT_WAIT_SECONDS 60
#define QV_MAINTAIN_THREAD_PRIO 16
#define QV_CERT_BEGIN "-----BEGIN CERTIFICATE-----"
#define QV_CERT_END "-----END CERTIFICATE-----"

// Servers of interface level 3.0 do not define it: the reference resolves to null there.
extern "C" nsapi302_dispatch_t *__nsapi302_table __attribute__((weak));

namespace {

struct nsapi_private_data {
    qv_pool_t pool;
    pblock *params;
    Session *session;
    Request *request;
    const char *uri;  // the request path in its normal form
};

qv_logger_t *logger = nullptr;
// Null until the start-up thread takes the properties over. From then on release_all frees them;
// before that, qv_init and its helpers must.
qv_map_t *init_map = nullptr;
qv_uri_map_t *uw_map = nullptr;
qv_worker_env_t worker_env;
// Written by the start-up thread while qv_init polls them.
std::atomic<int> init_on_other_thread_is_done{0};
std::atomic<int> init_on_other_thread_is_ok{0};
int qv_shm_size = 0;

// Fills srvhdrs from the worker's headers and sends them once; a repeated call changes nothing and
// still returns true.
int start_response(qv_ws_service_t *s, int status, const char *reason,
                   const char *const *header_names, const char *const *header_values,
                   unsigned num_of_headers) {
    if (!s || !s->host_private) {
        return QV_FALSE;
    }
    if (s->headers_sent) {
        return QV_TRUE;
    }
    auto *p = static_cast<nsapi_private_data *>(s->host_private);
    // Set before anything is sent, because ws_write starts a default response whenever it finds
    // this flag clear.
    s->headers_sent = QV_TRUE;
    // Removes the type preset by the server so that it cannot stand beside the worker's own. If
    // the worker passes headers without a content-type, none is added here.
    param_free(pblock_remove("content-type", p->request->srvhdrs));
    if (num_of_headers > 0 && header_names && header_values) {
        for (unsigned i = 0; i < num_of_headers; i++) {
            pblock_nvinsert(header_names[i], header_values[i], p->request->srvhdrs);
        }
    } else {
        pblock_nvinsert("content-type", "text/plain", p->request->srvhdrs);
    }
    protocol_status(p->session, p->request, status, reason);
    protocol_start_response(p->session, p->request);
    return QV_TRUE;
}

// False means bad arguments or a failed client. The end of the body is a success with a count of
// 0, so callers must look at the count to know when to stop.
int ws_read(qv_ws_service_t *s, void *b, unsigned l, unsigned *a) {
    if (!s || !s->host_private || !b || !a) {
        return QV_FALSE;
    }
    *a = 0;
    if (l == 0) {
        return QV_TRUE;
    }
    auto *p = static_cast<nsapi_private_data *>(s->host_private);
    // The server call takes an int, so a larger request is cut to 2147483647 bytes and the caller
    // sees a short read.
    int want = l > 0x7fffffffU ? 0x7fffffff : static_cast<int>(l);
    int rd = netbuf_getbytes(p->session->inbuf, static_cast<char *>(b), want);
    // The end of the body is not a client failure: it is how a body without a length ends.
    if (rd == NETBUF_EOF) {
        return QV_TRUE;
    }
    // Testing for any negative value as well keeps an unexpected code from turning into a huge
    // unsigned count below.
    if (rd == NETBUF_ERROR || rd < 0) {
        return QV_FALSE;
    }
    *a = static_cast<unsigned>(rd);
    return QV_TRUE;
}

int ws_write(qv_ws_service_t *s, const void *b, unsigned l) {
    if (!s || !s->host_private || !b) {
        return QV_FALSE;
    }
    // An empty write returns before the header step, so a worker can still choose status and
    // headers afterwards.
    if (l == 0) {
        return QV_TRUE;
    }
    auto *p = static_cast<nsapi_private_data *>(s->host_private);
    // A worker that writes before starting a response gets status 200 and content-type text/plain.
    if (!s->headers_sent) {
        start_response(s, 200, nullptr, nullptr, nullptr, 0);
    }
    if (net_write(p->session->csd, b, static_cast<int>(l)) == IO_ERROR) {
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Pushes what the server buffered of the reply to the client. Only servers of interface
// level 3.2 have net_flush; without it the server sends the reply as it sees fit, whole.
void ws_flush(qv_ws_service_t *s) {
    if (!s || !s->host_private || !s->headers_sent) {
        return;
    }
    auto *p = static_cast<nsapi_private_data *>(s->host_private);
    net_flush(p->session->csd);
}

// The server completes the reply when the service function returns.
void ws_done(qv_ws_service_t *) {}

bool server_has_net_flush() {
    return &__nsapi302_table != nullptr && __nsapi302_table != nullptr &&
           __nsapi302_table->f_net_flush != nullptr;
}

// Items for the web server's access log: request variables, which the server's log format
// names as %Req->vars.NAME%.
void ws_add_log_items(qv_ws_service_t *s, const char *const *log_names,
                      const char *const *log_values, unsigned num_of_items) {
    if (!s || !s->host_private || !log_names || !log_values) {
        return;
    }
    auto *p = static_cast<nsapi_private_data *>(s->host_private);
    // A request logs two dozen items: the server's function and the block are taken once,
    // not again after each call.
    auto *const insert = &pblock_nvinsert;
    pblock *const vars = p->request->vars;
    for (unsigned i = 0; i < num_of_items; i++) {
        if (log_names[i] && log_values[i]) {
            insert(log_names[i], log_values[i], vars);
        }
    }
}

int setup_http_headers(nsapi_private_data *p, qv_ws_service_t *s) {
    pblock *hdrs = p->request->headers;
    unsigned cnt = 0;
    if (hdrs) {
        for (int i = 0; i < hdrs->hsize; i++) {
            for (pb_entry *e = hdrs->ht[i]; e && e->param; e = e->next) {
                cnt++;
            }
        }
    }
    if (cnt == 0) {
        if (s->content_length) {
            s->header_names = nullptr;
            s->header_values = nullptr;
            s->header_count = 0;
            return QV_TRUE;
        }
        s->header_names = static_cast<char **>(qv_pool_alloc(s->pool, sizeof(char *)));
        s->header_values = static_cast<char **>(qv_pool_alloc(s->pool, sizeof(char *)));
        if (!s->header_names || !s->header_values) {
            return QV_FALSE;
        }
        s->header_names[0] = const_cast<char *>("content-length");
        s->header_values[0] = const_cast<char *>("0");
        s->header_count = 1;
        return QV_TRUE;
    }
    s->header_names = static_cast<char **>(qv_pool_alloc(s->pool, (cnt + 1) * sizeof(char *)));
    s->header_values = static_cast<char **>(qv_pool_alloc(s->pool, (cnt + 1) * sizeof(char *)));
    if (!s->header_names || !s->header_values) {
        return QV_FALSE;
    }
    bool need_content_length = (s->content_length == 0);
    unsigned n = 0;
    for (int i = 0; i < hdrs->hsize; i++) {
        for (pb_entry *e = hdrs->ht[i]; e && e->param; e = e->next) {
            s->header_names[n] = e->param->name;
            s->header_values[n] = e->param->value;
            if (need_content_length && e->param->name && e->param->name[0] == 'c' &&
                strncmp(e->param->name, "content-length", 14) == 0) {
                need_content_length = false;
            }
            n++;
        }
    }
    if (need_content_length && s->content_length == 0) {
        s->header_names[n] = const_cast<char *>("content-length");
        s->header_values[n] = const_cast<char *>("0");
        n++;
    }
    s->header_count = n;
    return QV_TRUE;
}

// The request id and what served the request, for the access log. A protocol worker on its
// own is its own back-end, tried once, timed from `started` to now; a balancer times its
// members itself, so the clock is read only for the former.
void add_request_log_items(qv_ws_service_t *s, qv_worker_t *worker,
                           std::chrono::steady_clock::time_point started) {
    if (!s->add_log_items) {
        return;
    }
    if (!s->attempts && qv_backend_address(worker, &s->backend_host, &s->backend_port)) {
        s->backend_usec =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
        s->attempts = 1;
    }
    static const char *const names[] = {"QV_REQUEST_ID", "QV_MEMBER", "QV_BACKEND",
                                        "QV_BACKEND_TIME", "QV_ATTEMPTS"};
    const char *values[5] = {s->request_id, s->served_by, nullptr, nullptr, nullptr};
    // host:port (a host of at most 63 characters), seconds and a count.
    constexpr size_t kAddr = 80, kTime = 32, kCount = 16;
    char *text =
        s->attempts ? static_cast<char *>(qv_pool_alloc(s->pool, kAddr + kTime + kCount)) : nullptr;
    if (text) {
        // Written on every request: to_chars spares the formatter's cost.
        auto put = [](char *at, char *end, auto v) { return std::to_chars(at, end, v).ptr; };
        if (s->backend_host) {
            size_t hl = strnlen(s->backend_host, kAddr - 8);
            memcpy(text, s->backend_host, hl);
            text[hl] = ':';
            *put(text + hl + 1, text + kAddr - 1, s->backend_port) = '\0';
            values[2] = text;
        }
        char *t = text + kAddr;
        t = put(t, text + kAddr + kTime - 8, s->backend_usec / 1000000);
        *t++ = '.';
        uint64_t us = s->backend_usec % 1000000;
        for (int i = 5; i >= 0; i--, us /= 10) {  // six digits, leading zeros kept
            t[i] = static_cast<char>('0' + us % 10);
        }
        t[6] = '\0';
        values[3] = text + kAddr;
        *put(text + kAddr + kTime, text + kAddr + kTime + kCount - 1, s->attempts) = '\0';
        values[4] = text + kAddr + kTime;
    }
    s->add_log_items(s, names, values, 5);
}

// Passing a null pointer to %s is undefined behaviour, so log arguments that may be null go
// through here.
const char *or_null(const char *v) {
    return v ? v : "(null)";
}

int init_ws_service(nsapi_private_data *p, qv_ws_service_t *s) {
    s->start_response = start_response;
    s->read = ws_read;
    s->write = ws_write;
    if (server_has_net_flush()) {
        s->flush = ws_flush;
        s->done = ws_done;
    }
    s->add_log_items = p->request->vars ? ws_add_log_items : nullptr;

    Request *rq = p->request;
    Session *sn = p->session;
    s->auth_type = pblock_findval("auth-type", rq->vars);
    s->remote_user = pblock_findval("auth-user", rq->vars);

    char *length = nullptr;
    if (request_header(const_cast<char *>("content-length"), &length, sn, rq) != REQ_ABORTED &&
        length) {
        unsigned long long cl = 0;
        if (sscanf(length, "%llu", &cl) == 1) {
            s->content_length = cl;
        }
    }

    s->method = pblock_findval("method", rq->reqpb);
    s->protocol = pblock_findval("protocol", rq->reqpb);
    s->remote_host = session_dns_lookup(sn, 0);
    s->remote_addr = pblock_findval("ip", sn->client);

    const char *uri = p->uri;
    if (uri) {
        size_t size = 3 * strlen(uri) + 1;
        char *enc = static_cast<char *>(qv_pool_alloc(s->pool, size));
        if (!enc || !qv_canonenc(uri, enc, static_cast<int>(size))) {
            qv_log(logger, QV_LOG_ERROR, "could not encode the request URI '%s'", uri);
            return QV_FALSE;
        }
        s->request_uri = enc;
    }
    s->query_string = pblock_findval("query", rq->reqpb);

    conf_global_vars_s *globals = conf_getglobals();
    if (globals) {
        s->server_name = globals->Vserver_hostname;
        s->server_port = static_cast<uint32_t>(globals->Vport);
    }
    s->server_software = system_version();
    s->uri_map = uw_map;

    s->is_ssl = globals ? globals->Vsecurity_active : 0;
    if (s->is_ssl) {
        const char *cert = pblock_findval("auth-cert", rq->vars);
        if (cert) {
            size_t size = strlen(cert) + 60;
            char *wrapped = static_cast<char *>(qv_pool_alloc(s->pool, size));
            if (wrapped) {
                int n =
                    snprintf(wrapped, size, "%s\r\n%s\r\n%s\r\n", QV_CERT_BEGIN, cert, QV_CERT_END);
                s->ssl_cert = wrapped;
                s->ssl_cert_len = n > 0 ? static_cast<uint32_t>(strlen(wrapped)) : 0;
            }
        }
        s->ssl_cipher = pblock_findval("cipher", sn->client);
        s->ssl_session = pblock_findval("ssl-id", sn->client);
    }

    int rc = setup_http_headers(p, s);
    if (rc) {
        qv_request_id_set(s, logger);
    }

    if (QV_IS_DEBUG_LEVEL(logger)) {
        qv_log(logger, QV_LOG_DEBUG,
               "Service protocol=%s method=%s host=%s addr=%s name=%s port=%d auth=%s "
               "user=%s uri=%s",
               or_null(s->protocol), or_null(s->method), or_null(s->remote_host),
               or_null(s->remote_addr), or_null(s->server_name), s->server_port,
               or_null(s->auth_type), or_null(s->remote_user), or_null(s->request_uri));
    }
    return rc;
}

void maintain_on_server_thread(void *) {
    wc_run_maintain(logger);
}

// The request that finds the pass due hands it to a server thread: probes of idle
// connections wait up to ping_timeout each, for back-ends this request may never use.
void start_maintenance() {
    if (!wc_maintain_claim(logger)) {
        return;
    }
    if (!systhread_start(QV_MAINTAIN_THREAD_PRIO, 0, maintain_on_server_thread, nullptr)) {
        qv_log(logger, QV_LOG_WARNING,
               "could not start a thread for the maintenance pass; running it on the request's "
               "thread");
        wc_run_maintain(logger);
    }
}

// Runs on the thread made by start_workers and takes ownership of the properties. Each way out
// sets the done flag as its last step, because qv_init polls that flag and may release everything
// once it is set.
void init_workers_on_other_threads(void *init_d) {
    init_map = static_cast<qv_map_t *>(init_d);
    if (!uri_worker_map_alloc(&uw_map, nullptr, logger)) {
        qv_log(logger, QV_LOG_EMERG, "In init_workers_on_other_threads, failed");
        init_on_other_thread_is_done = QV_TRUE;
        return;
    }
    uw_map->file = const_cast<char *>("");
    uw_map->reload = QV_URI_MAP_DEF_RELOAD;
    uw_map->reject_unsafe = qv_map_get_bool(init_map, "worker.reject_unsafe", QV_FALSE);
    // The environment has to point at the map before wc_open, which receives it.
    worker_env.uri_map = uw_map;
    worker_env.pool = nullptr;
    worker_env.server_name = nullptr;
    worker_env.virtual_host = nullptr;
    if (!wc_open(init_map, &worker_env, logger)) {
        qv_log(logger, QV_LOG_EMERG, "In init_workers_on_other_threads, failed");
        init_on_other_thread_is_done = QV_TRUE;
        return;
    }
    init_on_other_thread_is_ok = QV_TRUE;
    uri_worker_map_ext(uw_map, logger);
    uri_worker_map_switch(uw_map, logger);
    // Must follow the ok flag: qv_init reads ok as soon as it sees done, so the reverse order
    // could make a good start look failed.
    init_on_other_thread_is_done = QV_TRUE;
}

// With reject_unsafe, a URI that still holds '%' or '\\' after the server decoded it (an
// encoded escape, or a Windows path separator) is refused before any worker sees it.
bool is_unsafe_request(const char *uri, const char *worker_name) {
    if (!uw_map || !uw_map->reject_unsafe) {
        return false;
    }
    if (!uri || (!strchr(uri, '%') && !strchr(uri, '\\'))) {
        return false;
    }
    qv_log(logger, QV_LOG_WARNING,
           "refusing request URI '%s' for worker %s with 404: it contains '%%' or '\\' and "
           "reject_unsafe is set",
           uri, worker_name);
    return true;
}

// With use_uri_map, the worker of the URI map's rule for the request URI (in its normal
// form); null when no rule maps it (or an exclusion denies it). The rule lives as long as the
// map.
const char *worker_from_map(const char *uri, const qv_rule_extension_t **rule) {
    qv_rule_extension_t *ext = nullptr;
    const char *name = uw_map && uri
                           ? map_uri_to_worker_ext(uw_map, uri, nullptr, &ext, nullptr, logger)
                           : nullptr;
    if (QV_IS_DEBUG_LEVEL(logger)) {
        qv_log(logger, QV_LOG_DEBUG, "URI map gives worker %s for %s", name ? name : "(none)",
               uri ? uri : "(null)");
    }
    *rule = ext;
    return name;
}

// The matched rule's settings for this request only.
void apply_rule(const qv_rule_extension_t &rule, qv_request_extension_t *ext) {
    ext->reply_timeout = rule.reply_timeout;
    ext->activation = rule.activation;
    ext->fail_on_status_count = rule.fail_on_status_count;
    ext->fail_on_status = rule.fail_on_status;
    ext->use_server_errors = rule.use_server_errors;
}

// Rules route nothing unless a directive asks for them; the plug-in cannot see the
// directives, so it says how once at start-up.
void tell_about_map_routing() {
    int rules = uw_map ? uw_map->size[std::atomic_ref<int>(uw_map->index).load()] : 0;
    if (rules > 0) {
        qv_log(logger, QV_LOG_WARNING,
               "the URI map has %d rules (mount, orx14 contexts), which route requests only "
               "through a Service fn=\"qv_service\" directive with use_uri_map=\"true\"; other "
               "directives route by their worker parameter",
               rules);
    }
}

// The request path as the directives match it and the back-end gets it: the server's path
// when it is normal already, otherwise its normal form in `*copy`. False, with the reply's
// status set (400), when it has none.
bool normal_request_uri(Session *sn, Request *rq, const char *worker_name, bool by_map,
                        const char **uri, std::unique_ptr<char[]> *copy) {
    *uri = pblock_findval("uri", rq->reqpb);
    if (!*uri || qv_uri_is_normal(*uri)) {
        return true;
    }
    size_t len = strlen(*uri), n = 0;
    copy->reset(new (std::nothrow) char[len + 1]);
    int r = *copy ? qv_uri_normalize(*uri, len, 0, copy->get(), &n) : QV_URI_NORM_OK;
    if (r != QV_URI_NORM_OK || !*copy) {
        const char *name = worker_name ? worker_name : by_map ? "(from the URI map)" : "orx13";
        int status = *copy ? PROTOCOL_BAD_REQUEST : 500;
        qv_log(logger, QV_LOG_WARNING, "refusing request URI '%s' for worker %s with %d: %s", *uri,
               name, status, *copy ? qv_uri_norm_reason(r) : "out of memory");
        protocol_status(sn, rq, status, nullptr);
        return false;
    }
    *uri = copy->get();
    return true;
}

// ---- Start-up: the steps of qv_init, each reporting why it failed.

struct init_params_t {
    const char *worker_file = nullptr;
    const char *log_level = nullptr;
    const char *log_file = nullptr;
    const char *shm_file = nullptr;
    const char *reject_unsafe = nullptr;
    bool check_only = false;  // validate the configuration, open and create nothing
    // How many processes of the server serve requests: the published interface does not say,
    // so the Init line does ("server_processes"; 1 when absent or not a number).
    int processes = 1;
    std::string worker_path, log_path, shm_path;
};

// Joins without normalising: "../x" in /srv gives "/srv/../x". Null gives an empty string, and
// when the working directory cannot be read the name stays relative.
std::string absolute_path(const char *path) {
    if (!path || path[0] == '/') {
        return path ? path : "";
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// Start-up messages reach the web server's error log as well as the plug-in's.
void report_to_host(int level, const char *msg) {
    // The thresholds are tested from the highest down, so everything at error level or above
    // becomes LOG_MISCONFIG.
    int degree = level >= QV_LOG_ERROR_LEVEL     ? LOG_MISCONFIG
                 : level >= QV_LOG_WARNING_LEVEL ? LOG_WARN
                                                 : LOG_INFORM;
    // The text is passed as an argument and not as the format, because it can contain percent
    // signs, for example from a file name.
    log_error(degree, "qv_init", nullptr, nullptr, "%s", msg);
}

// A misspelt parameter would otherwise be ignored and its default used without a word
// (worker_fle= reading workers.properties): every name must be known.
bool init_names_known(const pblock *pb) {
    bool ok = true;
    for (int i = 0; pb && i < pb->hsize; i++) {
        for (const pb_entry *e = pb->ht[i]; e; e = e->next) {
            const char *name = e->param ? e->param->name : nullptr;
            if (!name || qv_init_key_known(name)) {
                continue;
            }
            const char *near = qv_init_key_suggest(name);
            std::string msg = std::string("unknown parameter '") + name +
                              "' in the Init line of qv_init; " +
                              (near ? std::string("did you mean '") + near + "'?"
                                    : "see doc/configuration.md for the parameters");
            report_to_host(QV_LOG_ERROR_LEVEL, msg.c_str());
            ok = false;
        }
    }
    return ok;
}

// While starting, the warnings and errors of the plug-in log (a worker that failed to
// initialise, say) go to the host's error log too, without their log prefix; lines that a
// report beside them already says are left out.
std::atomic<int> forwarded_errors{0};
// The logger's own write function while lines are captured, null at other times.
qv_log_write_fn plain_write = nullptr;

// Takes the place of the logger's write function during start-up. Forwarding comes on top: the
// unchanged line still goes to the plug-in's log through plain_write.
int capture_write(qv_logger_t *l, int level, int used, char *what) {
    if (level >= QV_LOG_WARNING_LEVEL && qv_report_forwards_line()) {
        std::string_view line(what, static_cast<size_t>(used));
        size_t at = line.find("): ");
        // Keeps what follows the first "): ", or the whole line if there is none. "x (42): no such
        // worker\n" is forwarded as "no such worker" once the loop below has cut the line end.
        std::string msg(at == std::string_view::npos ? line : line.substr(at + 3));
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) {
            msg.pop_back();
        }
        report_to_host(level, msg.c_str());
        if (level >= QV_LOG_ERROR_LEVEL) {
            // Counted so that abort_start knows the host's log already names a cause.
            forwarded_errors++;
        }
    }
    return plain_write ? plain_write(l, level, used, what) : 0;
}

// Hands writing back to the logger's own function. A second call finds plain_write null and leaves
// the logger alone, so both qv_init and release_all can call it.
void end_capture() {
    if (logger && plain_write) {
        logger->write_line = plain_write;
    }
    plain_write = nullptr;
}

// Takes down whatever a complete or partial start has built; parts that are null are skipped. The
// logger is closed after the map, the workers and the shared memory, because their closing steps
// still receive it or may log.
void release_all() {
    end_capture();
    if (uw_map) {
        uri_worker_map_free(&uw_map, logger);
    }
    if (init_map) {
        qv_map_free(&init_map);
    }
    wc_close(logger);
    qv_shm_close();
    if (logger) {
        qv_close_file_logger(&logger);
    }
    worker_env = qv_worker_env_t{};
    init_on_other_thread_is_done = 0;
    init_on_other_thread_is_ok = 0;
}

// Returns true in every case, since a missing log is no reason to refuse the start. Check mode
// opens no file at all.
bool open_log(const init_params_t &p) {
    if (p.check_only) {
        return true;
    }
    if (!qv_open_file_logger(&logger, p.log_path.c_str(), qv_parse_log_level(p.log_level))) {
        logger = nullptr;
        qv_report(nullptr, QV_LOG_WARNING,
                  "cannot open log_file '%s': %s; the plug-in runs without its log",
                  p.log_path.c_str(), strerror(errno));
        return true;
    }
    // The original function has to be saved before the swap, because capture_write passes each
    // line on to it.
    plain_write = logger->write_line;
    logger->write_line = capture_write;
    return true;
}

bool read_configuration(const init_params_t &p, qv_map_t **out) {
    qv_map_t *props = nullptr;
    if (!qv_map_alloc(&props)) {
        qv_report(logger, QV_LOG_ERROR, "out of memory reading '%s'", p.worker_path.c_str());
        return false;
    }
    *out = props;
    const char *file = p.worker_path.c_str();
    if (!qv_map_read_properties(props, nullptr, file, nullptr,
                                QV_MAP_DUPLICATES_MERGE | QV_MAP_REPORT_SKIPPED_LINES, logger) ||
        !qv_conf_check_references(props, file, logger)) {
        return false;
    }
    if (!qv_map_resolve_references(props, "worker.", 1, 1, logger)) {
        // The check above has said which reference fails; the others are resolved.
        qv_report_twin twin;
        qv_log(logger, QV_LOG_ERROR, "Error in resolving configuration references");
        qv_report(logger, QV_LOG_WARNING,
                  "the references in '%s' are resolved only in part; starting with what was "
                  "resolved",
                  file);
    }
    if (p.reject_unsafe) {
        // The host's parameter block is not ours to keep.
        const char *v = qv_pool_strdup(&props->pool, p.reject_unsafe);
        if (!v || !qv_map_add(props, "worker.reject_unsafe", v)) {
            return false;
        }
    }
    // Unknown types are reported by the check and refused where the workers are created; in
    // check mode nothing is created, so every reported error refuses.
    return qv_conf_check(props, file, logger) &&
           !(p.check_only && qv_report_count(QV_LOG_ERROR_LEVEL) > 0);
}

int parse_processes(const char *v) {
    int n = 0;
    if (!v) {
        return 1;
    }
    auto [end, ec] = std::from_chars(v, v + strlen(v), n);
    if (ec != std::errc() || *end || n < 1) {
        qv_report(nullptr, QV_LOG_WARNING,
                  "server_processes '%s' is not a count of processes; taking 1", v);
        return 1;
    }
    return n;
}

// A protocol worker without connection_pool_size keeps one connection per request thread of
// the process, so that every thread can hold one at the same time.
void set_default_pool_size() {
    conf_global_vars_s *g = conf_getglobals();
    int threads = g ? g->Vpool_maxthreads : 0;
    // Runs before the workers are created, so that the default is in place for them.
    if (threads > 0) {
        qv_set_worker_def_cache_size(0, threads);
        qv_log(logger, QV_LOG_INFO,
               "default connection_pool_size is %d, the web server's request threads per process",
               threads);
    } else {
        qv_log(logger, QV_LOG_INFO,
               "default connection_pool_size is %d: the web server does not tell its request "
               "threads per process",
               qv_get_worker_def_cache_size(0));
    }
}

// Without the segment every process keeps its own balancer states and console edits.
bool open_shared_memory(const init_params_t &p, qv_map_t *props) {
    qv_shm_size = static_cast<int>(qv_shm_calculate_size(props, logger));
    int rc = 0;
    if (p.check_only) {
        // Nothing is created: the folder that would hold the segment must take a new file.
        std::string dir = p.shm_path.substr(0, p.shm_path.rfind('/') + 1);
        rc = access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
    } else {
        rc = qv_shm_open(p.shm_path.c_str(), static_cast<size_t>(qv_shm_size), logger);
        if (rc != 0) {
            qv_report_twin twin;
            qv_log(logger, QV_LOG_ERROR,
                   "Initializing shm:%s errno=%d. Load balancing workers will not function "
                   "properly.",
                   qv_shm_name(), rc);
        }
    }
    if (rc == 0) {
        return true;
    }
    // One process keeps its balancer states and console edits as well in its own memory;
    // several would each keep their own.
    if (p.processes > 1) {
        qv_report(logger, QV_LOG_ERROR,
                  "cannot create the shared memory file '%s.%ld': %s; a server of several "
                  "processes needs it: make the directory exist and writable or change shm_file",
                  p.shm_path.c_str(), static_cast<long>(getpid()), strerror(rc));
        return false;
    }
    qv_report(logger, QV_LOG_WARNING,
              "cannot create the shared memory file '%s.%ld': %s; running with process memory "
              "(%sconsole edits stay in this process)",
              p.shm_path.c_str(), static_cast<long>(getpid()), strerror(rc),
              qv_conf_has_balancer(props) ? "balancer states and " : "");
    return true;
}

// Takes the properties over in every case: they are freed here if no thread starts, and belong to
// the thread otherwise. The caller must not touch them afterwards.
bool start_workers(qv_map_t *props) {
    if (!systhread_start(16, 0, init_workers_on_other_threads, props)) {
        qv_report(logger, QV_LOG_EMERG, "could not start the thread that creates the workers");
        qv_map_free(&props);
        return false;
    }
    for (int i = 0; i < QV_INIT_WAIT_SECONDS; i++) {
        // Sleeps before it looks, so even a quick start takes a second; 60 rounds make the limit
        // about a minute.
        systhread_sleep(1000);
        if (QV_IS_DEBUG_LEVEL(logger)) {
            qv_log(logger, QV_LOG_DEBUG, "qv_init, a second passed");
        }
        if (init_on_other_thread_is_done) {
            break;
        }
    }
    // The loop ends both when the thread is done and when time runs out, so the flag is tested
    // again. After a timeout the thread may still be running.
    if (!init_on_other_thread_is_done) {
        qv_report(logger, QV_LOG_EMERG, "the workers were not created within %d seconds",
                  QV_INIT_WAIT_SECONDS);
        return false;
    }
    return init_on_other_thread_is_ok != 0;
}

// Says why when nothing else did, and leaves no file and no open log behind.
int abort_start(const init_params_t &p, qv_map_t *props, bool release) {
    if (qv_report_count(QV_LOG_ERROR_LEVEL) == 0 && forwarded_errors == 0) {
        qv_report(nullptr, QV_LOG_ERROR, "start-up failed; see %s", p.log_path.c_str());
    }
    if (props) {
        qv_map_free(&props);
    }
    // The caller passes false while the start-up thread may still run, because release_all would
    // free the map and workers it is using.
    if (release) {
        release_all();
    }
    // Cleared last, so that the message above and anything reported during the release still reach
    // the host.
    qv_report_set_sink(nullptr);
    return REQ_ABORTED;
}

}  // namespace

extern "C" {

// qv_init registers this only after the workers are up, so at a restart no start-up thread is left
// to collide with the release.
NSAPI_PUBLIC void qv_term(void *) {
    release_all();
}

NSAPI_PUBLIC int qv_init(pblock *pb, Session *, Request *) {
    init_params_t p;
    p.worker_file = pblock_findval("worker_file", pb);
    p.log_level = pblock_findval("log_level", pb);
    p.log_file = pblock_findval("log_file", pb);
    p.shm_file = pblock_findval("shm_file", pb);
    p.reject_unsafe = pblock_findval("reject_unsafe", pb);
    p.check_only = qv_get_bool_code(pblock_findval("config_check", pb), QV_FALSE) != 0;
    if (!init_names_known(pb)) {
        return REQ_ABORTED;
    }

    if (!p.worker_file) {
        p.worker_file = "workers.properties";
    }
    if (!p.log_level) {
        p.log_level = QV_LOG_DEF_VERB;
    }
    if (!p.log_file) {
        fprintf(stderr, "Missing attribute %s in magnus.conf (qv_init) - aborting!\n", "log_file");
        return REQ_ABORTED;
    }
    if (!p.shm_file) {
        fprintf(stderr, "Missing attribute %s in magnus.conf (qv_init) - aborting!\n", "shm_file");
        return REQ_ABORTED;
    }
    fprintf(stderr,
            "In qv_init.\n   Worker file = %s.\n   Log level = %s.\n   Log File = %s\n   SHM "
            "File = %s\n",
            p.worker_file, p.log_level, p.log_file, p.shm_file);
    // Relative names mean the working directory at start-up, also if it changes later.
    p.worker_path = absolute_path(p.worker_file);
    p.log_path = absolute_path(p.log_file);
    p.shm_path = absolute_path(p.shm_file);

    qv_report_set_sink(report_to_host);
    forwarded_errors = 0;
    p.processes = parse_processes(pblock_findval("server_processes", pb));
    worker_env = qv_worker_env_t{};
    init_on_other_thread_is_done = 0;
    init_on_other_thread_is_ok = 0;

    qv_map_t *props = nullptr;
    if (!open_log(p) || !read_configuration(p, &props) || !open_shared_memory(p, props)) {
        return abort_start(p, props, true);
    }
    if (p.check_only) {
        qv_map_free(&props);
        release_all();
        qv_report_set_sink(nullptr);
        return REQ_PROCEED;
    }
    set_default_pool_size();
    if (!start_workers(props)) {
        // A thread still running owns the properties and the workers.
        return abort_start(p, nullptr, init_on_other_thread_is_done != 0);
    }
    magnus_atrestart(qv_term, nullptr);
    tell_about_map_routing();
    qv_log(logger, QV_LOG_INFO, "%s initialized", QV_PLUGIN_VERSION);
    end_capture();
    qv_report_set_sink(nullptr);
    return REQ_PROCEED;
}

NSAPI_PUBLIC int qv_service(pblock *pb, Session *sn, Request *rq) {
    // Lines written from the moment the request has its id carry it; none after the return.
    qv_log_request_scope request_in_log;
    const char *worker_name = pblock_findval("worker", pb);
    const char *uri_pattern = pblock_findval("path", pb);
    const char *by_map = pblock_findval("use_uri_map", pb);
    const qv_rule_extension_t *rule = nullptr;
    int rc = REQ_ABORTED;

    // Matched, and forwarded, in its normal form only: what the back-end resolves a path to
    // is then what the directive let through.
    const char *uri = nullptr;
    std::unique_ptr<char[]> normal;
    if (!normal_request_uri(sn, rq, worker_name, by_map != nullptr, &uri, &normal)) {
        return REQ_ABORTED;
    }
    if (uri_pattern && (!uri || shexp_cmp(uri, uri_pattern) != 0)) {
        return REQ_NOACTION;
    }
    if (by_map && qv_get_bool_code(by_map, QV_FALSE)) {
        worker_name = worker_from_map(uri, &rule);
        if (!worker_name) {
            return REQ_NOACTION;  // no rule maps it: the next directive may serve it
        }
    } else if (!worker_name) {
        worker_name = "orx13";
    }
    qv_worker_t *worker = wc_get_worker_for_name(worker_name, logger);
    if (!worker) {
        qv_log(logger, QV_LOG_ERROR, "could not find a worker for name %s", worker_name);
        return REQ_ABORTED;
    }

    if (is_unsafe_request(uri, worker_name)) {
        protocol_status(sn, rq, PROTOCOL_NOT_FOUND, nullptr);
        return REQ_ABORTED;
    }

    alignas(8) char buf[QV_REQUEST_POOL_SIZE];
    nsapi_private_data private_data;
    qv_ws_service_t s;
    qv_open_pool(&private_data.pool, buf, sizeof(buf));
    private_data.params = pb;
    private_data.session = sn;
    private_data.request = rq;
    private_data.uri = uri;
    qv_init_ws_service(&s);
    if (rule) {
        apply_rule(*rule, &s.extension);
    }
    s.host_private = &private_data;
    s.pool = &private_data.pool;

    start_maintenance();
    if (init_ws_service(&private_data, &s)) {
        qv_endpoint_t *e = nullptr;
        if (!worker->get_endpoint(worker, &e, logger)) {
            // No connection came free in time: the server is busy, not broken.
            protocol_status(sn, rq, 503, nullptr);
            qv_log(logger, QV_LOG_ERROR,
                   "worker %s has no free endpoint for the request, answering 503", worker_name);
        } else {
            int answer_status = 500;
            // Only a worker with back-end operations has an address to time the call for; a
            // balancer times its members itself.
            auto started = worker->backend ? std::chrono::steady_clock::now()
                                           : std::chrono::steady_clock::time_point{};
            int result = e->service(e, &s, logger, &answer_status);
            add_request_log_items(&s, worker, started);
            if (result > 0) {
                rc = REQ_PROCEED;
                if (QV_IS_DEBUG_LEVEL(logger)) {
                    qv_log(logger, QV_LOG_DEBUG, "service() returned OK");
                }
            } else {
                protocol_status(sn, rq, answer_status, nullptr);
                if (result == QV_ERR_CLIENT && answer_status == 200) {
                    rc = REQ_EXIT;
                    qv_log(logger, QV_LOG_INFO,
                           "service() failed because client aborted connection");
                } else if (s.headers_sent) {
                    // The client holds the head of a reply that will not be finished: only a
                    // closed connection tells it that the body it got is cut short.
                    rc = REQ_EXIT;
                    qv_log(logger, QV_LOG_ERROR,
                           "service() failed with http error %d after the reply began, "
                           "closing the client connection",
                           answer_status);
                } else {
                    rc = REQ_ABORTED;
                    qv_log(logger, QV_LOG_ERROR, "service() failed with http error %d",
                           answer_status);
                }
            }
            e->done(&e, logger);
        }
    }
    qv_close_pool(&private_data.pool);
    return rc;
}

}  // extern "C"
