#include "nshost_nsapi.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "nsapi/nsapi30.h"
#include "nshost_http.h"
#include "nshost_log.h"
#include "nshost_pblock.h"
#include "nshost_shexp.h"

namespace nshost {

namespace {

struct RestartFn {
    void (*fn)(void *);
    void *data;
};

std::mutex g_restart_lock;
std::vector<RestartFn> *g_restart_fns = new std::vector<RestartFn>();
bool g_restart_ran = false;

struct PluginThread {
    pthread_t tid;
    void (*fn)(void *);
    void *arg;
    std::atomic<bool> done{false};
    bool joined = false;
};
std::mutex g_threads_lock;
std::vector<PluginThread *> *g_threads = new std::vector<PluginThread *>();

void *thread_main(void *p) {
    auto *t = static_cast<PluginThread *>(p);
    t->fn(t->arg);
    t->done.store(true, std::memory_order_release);
    return nullptr;
}

char *t_pblock_findval(const char *name, const pblock *pb) {
    if (!name || !pb) {
        return nullptr;
    }
    return const_cast<char *>(pb_findval(pb, name));
}

pb_param *t_pblock_nvinsert(const char *name, const char *value, pblock *pb) {
    if (!name || !pb) {
        return nullptr;
    }
    return pb_insert(pb, name, value ? value : "");
}

pb_param *t_pblock_remove(const char *name, pblock *pb) {
    if (!name || !pb) {
        return nullptr;
    }
    return pb_remove(pb, name);
}

// Parameters live in their block's arena and go with it.
void t_param_free(pb_param *) {}

int t_request_header(char *name, char **value, Session *, Request *rq) {
    if (!name || !value || !rq || !rq->headers) {
        return REQ_ABORTED;
    }
    *value = const_cast<char *>(pb_findval(rq->headers, name));
    return REQ_PROCEED;
}

char *t_session_dns_lookup(Session *sn, int) {
    Exchange *ex = exchange_of(sn);
    return ex ? ex->dns_lookup() : nullptr;
}

conf_global_vars_s *g_globals = nullptr;

conf_global_vars_s *t_conf_getglobals() {
    return g_globals;
}

const char *t_system_version() {
    return "nshost/1.0";
}

int t_shexp_cmp(const char *str, const char *exp) {
    return shexp_compare(str, exp);
}

void t_protocol_status(Session *sn, Request *, int n, const char *r) {
    if (Exchange *ex = exchange_of(sn)) {
        ex->set_status(n, r);
    }
}

int t_protocol_start_response(Session *sn, Request *) {
    Exchange *ex = exchange_of(sn);
    return ex ? ex->start_response() : REQ_ABORTED;
}

int t_netbuf_getbytes(netbuf *buf, char *buffer, int size) {
    if (!buf || !buf->ex) {
        return NETBUF_ERROR;
    }
    return buf->ex->read_body(buffer, size);
}

int t_net_write(SYS_NETFD sd, const void *buf, int sz) {
    if (!sd) {
        return IO_ERROR;
    }
    return static_cast<Exchange *>(sd)->write_body(buf, sz);
}

int t_net_flush(SYS_NETFD sd) {
    if (!sd) {
        return IO_ERROR;
    }
    return static_cast<Exchange *>(sd)->flush_output() ? 0 : IO_ERROR;
}

SYS_THREAD t_systhread_start(int, int stksz, void (*fn)(void *), void *arg) {
    if (!fn) {
        return nullptr;
    }
    auto *t = new PluginThread;
    t->fn = fn;
    t->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stksz > 0) {
        const size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t sz = static_cast<size_t>(stksz) < min ? min : static_cast<size_t>(stksz);
        pthread_attr_setstacksize(&attr, sz);
    }
    int rc = pthread_create(&t->tid, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        host_log("error", "systhread_start: cannot start a thread (errno=%d)", rc);
        delete t;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_threads_lock);
    // A plug-in may start a thread now and then for as long as the server runs (a
    // maintenance pass each interval): the ended ones are joined here, not kept till exit.
    std::erase_if(*g_threads, [](PluginThread *done) {
        if (!done->joined && !done->done.load(std::memory_order_acquire)) {
            return false;
        }
        if (!done->joined) {
            pthread_join(done->tid, nullptr);
        }
        delete done;
        return true;
    });
    g_threads->push_back(t);
    return t;
}

void t_systhread_sleep(int ms) {
    if (ms <= 0) {
        return;
    }
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void t_daemon_atrestart(void (*fn)(void *), void *data) {
    if (!fn) {
        return;
    }
    std::lock_guard<std::mutex> g(g_restart_lock);
    g_restart_fns->push_back({fn, data});
}

const char *degree_name(int degree) {
    switch (degree) {
        case LOG_WARN:
            return "warning";
        case LOG_MISCONFIG:
            return "config";
        case LOG_SECURITY:
            return "security";
        case LOG_FAILURE:
            return "failure";
        case LOG_CATASTROPHE:
            return "catastrophe";
        case LOG_INFORM:
            return "info";
        case LOG_VERBOSE:
            return "verbose";
        default:
            return "unknown";
    }
}

int t_log_error(int degree, const char *func, Session *sn, Request *rq, const char *fmt, ...) {
    if (!fmt) {
        return -1;
    }
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const char *ip = sn && sn->client ? pb_findval(sn->client, "ip") : nullptr;
    const char *uri = rq && rq->reqpb ? pb_findval(rq->reqpb, "uri") : nullptr;
    char fn[256];
    std::snprintf(fn, sizeof fn, "%s", func ? func : "-");
    if (ip || uri) {
        host_log(degree_name(degree), "%s: for host %s trying %s: %s", fn, ip ? ip : "-",
                 uri ? uri : "-", msg);
    } else {
        host_log(degree_name(degree), "%s: %s", fn, msg);
    }
    return 0;
}

nsapi30_dispatch_t g_table = {
    t_pblock_findval,   t_pblock_nvinsert,    t_pblock_remove,           t_param_free,
    t_request_header,   t_session_dns_lookup, t_conf_getglobals,         t_system_version,
    t_shexp_cmp,        t_protocol_status,    t_protocol_start_response, t_netbuf_getbytes,
    t_net_write,        t_net_flush,          t_systhread_start,         t_systhread_sleep,
    t_daemon_atrestart, t_log_error,
};

}  // namespace

void set_globals(conf_global_vars_s *g) {
    g_globals = g;
}

void run_restart_functions() {
    std::vector<RestartFn> fns;
    {
        std::lock_guard<std::mutex> g(g_restart_lock);
        if (g_restart_ran) {
            return;
        }
        g_restart_ran = true;
        fns = *g_restart_fns;
    }
    for (const RestartFn &r : fns) {
        r.fn(r.data);
    }
}

void reset_restart_state_after_fork() {
    std::lock_guard<std::mutex> g(g_restart_lock);
    g_restart_ran = false;
}

void join_finished_threads() {
    // A thread that has just done its work gets a moment to end.
    for (int i = 0; i < 50; i++) {
        bool all_done = true;
        {
            std::lock_guard<std::mutex> g(g_threads_lock);
            for (PluginThread *t : *g_threads) {
                all_done = all_done && (t->joined || t->done.load(std::memory_order_acquire));
            }
        }
        if (all_done) {
            break;
        }
        t_systhread_sleep(2);
    }
    std::lock_guard<std::mutex> g(g_threads_lock);
    for (PluginThread *t : *g_threads) {
        if (!t->joined && t->done.load(std::memory_order_acquire)) {
            pthread_join(t->tid, nullptr);
            t->joined = true;
        }
    }
}

}  // namespace nshost

nsapi30_dispatch_t *__nsapi30_table = &nshost::g_table;
