// A small NSAPI plug-in for nshost's own tests, written against the published interface's
// public names: it calls every function nshost provides (body echo, status and headers,
// chunked replies with net_flush, REQ_NOACTION / REQ_ABORTED / REQ_EXIT, access-log items,
// threads and both kinds of restart functions) and, on /missing, some that it does not.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nsapi/nsapi30.h"

namespace {

// Gives the host three server functions to call: an Init that proves threads, globals and the
// restart hook before it reports success, a Service that picks one behaviour by request URI, and a
// second Service that answers whatever gets past its path filter. Plain replies go through reply,
// which completes the header block before the status line is sent and only then writes the body.
// Two pieces of state are shared between calls, a marker set by the test thread and the name of
// the restart file, and test_init sets both in motion.
std::atomic<int> g_thread_ran{0};
// Held through a pointer, so no static destructor can free the name before the restart hook reads
// it. Stays null without restart_file, and the hook then does nothing.
std::string *g_restart_file = nullptr;

// Stores the value it is pointed to instead of a fixed one, so the wait for 42 in test_init also
// proves that arg reached the thread.
void thread_body(void *arg) {
    g_thread_ran.store(*static_cast<int *>(arg));
}

// Writes "WHAT PID" to the restart file: "restart" from daemon_atrestart, "stop" from
// magnus_atrestart.
void on_restart(void *what) {
    if (!g_restart_file) {
        return;
    }
    int fd = open(g_restart_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) {
        return;
    }
    char line[64];
    int n = std::snprintf(line, sizeof line, "%s %d\n", static_cast<const char *>(what),
                          static_cast<int>(getpid()));
    if (write(fd, line, static_cast<size_t>(n)) < 0) {
    }
    close(fd);
}

// Value of `key` in a query string "a=1&b=2", or `def`.
long query_long(const char *query, const char *key, long def) {
    if (!query) {
        return def;
    }
    size_t kl = std::strlen(key);
    // Steps to the pair after the next '&'; the last pair has none, which makes p null and ends
    // the loop.
    for (const char *p = query; p && *p;
         p = std::strchr(p, '&') ? std::strchr(p, '&') + 1 : nullptr) {
        // The '=' right after the key keeps a longer name from matching: for "n" in "name=1&n=4"
        // the first pair fails because p[1] is 'a', and the second gives 4. A value without digits
        // gives 0, not def.
        if (std::strncmp(p, key, kl) == 0 && p[kl] == '=') {
            return std::strtol(p + kl + 1, nullptr, 10);
        }
    }
    return def;
}

// A query item with its %XX escapes decoded.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

int reply(Session *sn, Request *rq, int status, const char *type, const std::string &body) {
    // pblock_nvinsert adds and does not replace, so without this removal the reply would carry the
    // preset type and the new one.
    param_free(pblock_remove("content-type", rq->srvhdrs));
    pblock_nvinsert("content-type", type, rq->srvhdrs);
    // Has to be in srvhdrs before protocol_start_response sends them. A HEAD reply, which ends
    // below without a body, still tells the length this way.
    pblock_nvinsert("content-length", std::to_string(body.size()).c_str(), rq->srvhdrs);
    protocol_status(sn, rq, status, nullptr);
    int rc = protocol_start_response(sn, rq);
    if (rc == REQ_NOACTION) {
        return REQ_PROCEED;
    }
    if (rc != REQ_PROCEED) {
        return REQ_EXIT;
    }
    if (!body.empty() &&
        net_write(sn->csd, body.data(), static_cast<int>(body.size())) == IO_ERROR) {
        return REQ_EXIT;
    }
    return REQ_PROCEED;
}

}  // namespace

extern "C" {

// Init fn="test_init" restart_file="..." [fail="1"]
NSAPI_PUBLIC int test_init(pblock *pb, Session *, Request *) {
    if (pblock_findval("fail", pb)) {
        log_error(LOG_FAILURE, "test_init", nullptr, nullptr, "asked to fail");
        return REQ_ABORTED;
    }
    if (const char *f = pblock_findval("restart_file", pb)) {
        g_restart_file = new std::string(f);
    }
    static int token = 42;
    if (!systhread_start(16, 0, thread_body, &token)) {
        return REQ_ABORTED;
    }
    for (int i = 0; i < 200 && g_thread_ran.load() != 42; i++) {
        systhread_sleep(10);
    }
    if (g_thread_ran.load() != 42) {
        return REQ_ABORTED;
    }
    conf_global_vars_s *g = conf_getglobals();
    if (!g || g->Vport <= 0 || !g->Vserver_hostname) {
        return REQ_ABORTED;
    }
    daemon_atrestart(on_restart, const_cast<char *>("restart"));
    magnus_atrestart(on_restart, const_cast<char *>("stop"));
    log_error(LOG_INFORM, "test_init", nullptr, nullptr, "test plug-in ready on port %d", g->Vport);
    return REQ_PROCEED;
}

// Service fn="test_service" [path="shexp"]: what it does depends on the request path.
NSAPI_PUBLIC int test_service(pblock *pb, Session *sn, Request *rq) {
    const char *uri = pblock_findval("uri", rq->reqpb);
    const char *path = pblock_findval("path", pb);
    if (path && shexp_cmp(uri, path) != 0) {
        return REQ_NOACTION;
    }
    const char *query = pblock_findval("query", rq->reqpb);
    const char *method = pblock_findval("method", rq->reqpb);
    std::string u = uri ? uri : "";

    if (u == "/echo") {
        std::string body;
        char buf[1000];
        int n;
        while ((n = netbuf_getbytes(sn->inbuf, buf, sizeof buf)) > 0) {
            body.append(buf, static_cast<size_t>(n));
        }
        if (n == NETBUF_ERROR) {
            return REQ_EXIT;
        }
        char *cl = nullptr;
        if (request_header(const_cast<char *>("content-length"), &cl, sn, rq) == REQ_ABORTED) {
            return REQ_ABORTED;
        }
        char *te = nullptr;
        request_header(const_cast<char *>("transfer-encoding"), &te, sn, rq);
        const char *user = pblock_findval("auth-user", rq->vars);
        const char *atype = pblock_findval("auth-type", rq->vars);
        pb_param *uri_param = pblock_find("uri", rq->reqpb);
        pblock_nvinsert("X-Uri", uri_param ? uri_param->value : "(none)", rq->srvhdrs);
        pblock_nvinsert("X-Method", method ? method : "", rq->srvhdrs);
        pblock_nvinsert("X-Query", query ? query : "(none)", rq->srvhdrs);
        pblock_nvinsert("X-Content-Length", cl ? cl : "(none)", rq->srvhdrs);
        pblock_nvinsert("X-Transfer-Encoding", te ? te : "(none)", rq->srvhdrs);
        pblock_nvinsert("X-Auth",
                        user ? (std::string(atype ? atype : "") + ":" + user).c_str() : "(none)",
                        rq->srvhdrs);
        return reply(sn, rq, 200, "application/octet-stream", body);
    }
    if (u == "/headers") {
        std::string body;
        for (int i = 0; i < rq->headers->hsize; i++) {
            for (pb_entry *e = rq->headers->ht[i]; e && e->param; e = e->next) {
                body += std::string(e->param->name) + "=" + e->param->value + "\n";
            }
        }
        return reply(sn, rq, 200, "text/plain", body);
    }
    if (u == "/chunked") {
        long n = query_long(query, "n", 3);
        long size = query_long(query, "size", 5);
        protocol_status(sn, rq, 200, nullptr);
        if (protocol_start_response(sn, rq) == REQ_NOACTION) {
            return REQ_PROCEED;
        }
        std::string piece(static_cast<size_t>(size), 'x');
        for (long i = 0; i < n; i++) {
            piece[0] = static_cast<char>('a' + i % 26);
            if (net_write(sn->csd, piece.data(), static_cast<int>(piece.size())) == IO_ERROR) {
                return REQ_EXIT;
            }
            if (net_flush(sn->csd) == IO_ERROR) {
                return REQ_EXIT;
            }
        }
        return REQ_PROCEED;
    }
    if (u == "/status") {
        long code = query_long(query, "code", 200);
        pblock_nvinsert("x-test", "yes", rq->srvhdrs);
        protocol_status(sn, rq, static_cast<int>(code), "Custom Reason");
        protocol_start_response(sn, rq);
        std::string body = "status " + std::to_string(code);
        net_write(sn->csd, body.data(), static_cast<int>(body.size()));
        return REQ_PROCEED;
    }
    if (u == "/abort") {
        long code = query_long(query, "code", 0);
        if (code) {
            protocol_status(sn, rq, static_cast<int>(code), nullptr);
        }
        return REQ_ABORTED;
    }
    if (u == "/abort-late") {
        protocol_status(sn, rq, 200, nullptr);
        protocol_start_response(sn, rq);
        net_write(sn->csd, "partial", 7);
        net_flush(sn->csd);
        return REQ_ABORTED;
    }
    if (u == "/missing") {  // functions nshost does not provide: each fails as it would
        char digits[16] = "";
        void *mem = MALLOC(16);
        int itoa = util_itoa(5, digits);
        const Filter *filter = filter_find("none");
        return reply(sn, rq, 200, "text/plain",
                     std::string("malloc=") + (mem ? "set" : "null") +
                         " itoa=" + std::to_string(itoa) + " filter=" + (filter ? "set" : "null"));
    }
    if (u == "/exit") {
        return REQ_EXIT;
    }
    if (u == "/empty") {
        return REQ_PROCEED;
    }
    if (u == "/reply-head") {
        // Each name=value of the query (%XX decoded) is a reply header as it is, but for
        // _reason, the status line's reason; the body is five bytes.
        const std::string q = query ? query : "";
        std::string reason;
        bool has_reason = false;
        for (size_t at = 0; at < q.size();) {
            const size_t amp = std::min(q.find('&', at), q.size());
            const std::string item = q.substr(at, amp - at);
            const size_t eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) == "_reason") {
                reason = unescape(item.substr(eq + 1));
                has_reason = true;
            } else if (eq != std::string::npos) {
                pblock_nvinsert(unescape(item.substr(0, eq)).c_str(),
                                unescape(item.substr(eq + 1)).c_str(), rq->srvhdrs);
            }
            at = amp + 1;
        }
        protocol_status(sn, rq, 200, has_reason ? reason.c_str() : nullptr);
        if (protocol_start_response(sn, rq) == REQ_PROCEED) {
            net_write(sn->csd, "hello", 5);
        }
        return REQ_PROCEED;
    }
    if (u == "/bad-header") {
        pblock_nvinsert("X-Evil", "a\r\nInjected: yes", rq->srvhdrs);
        return reply(sn, rq, 200, "text/plain", "ok");
    }
    if (u == "/log") {
        pblock_nvinsert("QV_FIRST", "one", rq->vars);
        pblock_nvinsert("QV_SECOND", "two \"quoted\"", rq->vars);
        // A value that would write a line of its own if the error log took it as it is.
        log_error(LOG_WARN, "test_service", sn, rq, "value 'a\n[info] forged'");
        // ?n=N&size=S: N more items of S bytes each, escaped to four times that.
        const char *q = pblock_findval("query", rq->reqpb);
        long n = query_long(q, "n", 0), size = query_long(q, "size", 0);
        for (long i = 0; i < n && i < 1000 && size < 100000; i++) {
            pblock_nvinsert(("QV_" + std::to_string(i)).c_str(),
                            std::string(static_cast<size_t>(size), '"').c_str(), rq->vars);
        }
        return reply(sn, rq, 200, "text/plain", "logged");
    }
    if (u == "/info") {
        conf_global_vars_s *g = conf_getglobals();
        const char *ip = pblock_findval("ip", sn->client);
        char *dns = session_dns_lookup(sn, 0);
        std::string body =
            std::string("port=") + std::to_string(g->Vport) + "\nname=" + g->Vserver_hostname +
            "\nsecure=" + std::to_string(g->Vsecurity_active) + "\nversion=" + system_version() +
            "\nip=" + (ip ? ip : "(null)") + "\ndns=" + (dns ? dns : "(null)") +
            "\nprotocol=" + pblock_findval("protocol", rq->reqpb) + "\n";
        return reply(sn, rq, 200, "text/plain", body);
    }
    if (u == "/sleep") {
        int ms = static_cast<int>(query_long(query, "ms", 100));
        log_error(LOG_INFORM, "test_service", sn, rq, "sleeping %d ms", ms);
        systhread_sleep(ms);
        return reply(sn, rq, 200, "text/plain", "slept");
    }
    if (u.rfind("/uri/", 0) == 0) {
        return reply(sn, rq, 200, "text/plain", u);
    }
    if (u == "/thread") {  // which request thread serves this
        return reply(sn, rq, 200, "text/plain", std::to_string(gettid()));
    }
    return REQ_NOACTION;
}

// Service fn="test_second" tag="...": answers whatever reaches it.
NSAPI_PUBLIC int test_second(pblock *pb, Session *sn, Request *rq) {
    const char *tag = pblock_findval("tag", pb);
    const char *path = pblock_findval("path", pb);
    if (path && shexp_cmp(pblock_findval("uri", rq->reqpb), path) != 0) {
        return REQ_NOACTION;
    }
    return reply(sn, rq, 200, "text/plain", std::string("second:") + (tag ? tag : ""));
}

}  // extern "C"
