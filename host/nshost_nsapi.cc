/*
 * Fills the two NSAPI dispatch tables that plug-ins call through and supplies the functions behind
 * the slots nshost supports. Each table first gets stubs that log and fail, then the supported
 * slots are overwritten. Session calls look up their Exchange and forward to it, while network
 * handles are Exchange pointers themselves. Threads and restart functions that plug-ins hand over
 * sit in two process-wide lists, each behind its own lock, which the stop and fork paths work
 * through.
 */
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
#include <type_traits>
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
// Allocated with new and not deleted here, so no static destructor takes the list away from a
// thread still running at exit.
std::vector<RestartFn> *g_restart_fns = new std::vector<RestartFn>();
// Guarded by g_restart_lock, like the list; it makes the run happen once per process.
bool g_restart_ran = false;

struct PluginThread {
    pthread_t tid;
    void (*fn)(void *);
    void *arg;
    // Set by the thread itself without a lock, as its last act before returning.
    std::atomic<bool> done{false};
    // Read and written under g_threads_lock; a second pthread_join on the same tid would be
    // undefined.
    bool joined = false;
};
std::mutex g_threads_lock;
std::vector<PluginThread *> *g_threads = new std::vector<PluginThread *>();

void *thread_main(void *p) {
    auto *t = static_cast<PluginThread *>(p);
    t->fn(t->arg);
    // The release store pairs with the acquire loads in the reaping code: whoever sees true also
    // sees what fn wrote, and a join then waits only for the return.
    t->done.store(true, std::memory_order_release);
    return nullptr;
}

// pblock_find (remove 0) and pblock_remove (remove 1).
pb_param *t_pblock_fr(const char *name, pblock *pb, int remove) {
    if (!name || !pb) {
        return nullptr;
    }
    // A removed parameter is only unlinked; its memory stays in the block's arena, so the caller
    // can still read it.
    return remove ? pb_remove(pb, name) : pb_find(pb, name);
}

// Parameters live in their block's arena and go with it.
int t_param_free(pb_param *pp) {
    return pp ? 1 : 0;
}

int t_request_header(char *name, char **value, Session *, Request *rq) {
    if (!name || !value || !rq || !rq->headers) {
        return REQ_ABORTED;
    }
    *value = const_cast<char *>(pb_findval(rq->headers, name));
    // An absent header is no error: the result is still REQ_PROCEED, with *value set to null, so
    // callers must test the value too.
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

char *t_system_version() {
    return const_cast<char *>("nshost/1.0");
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
    if (!buf || !buf->sd) {
        return NETBUF_ERROR;
    }
    // The descriptor field carries an Exchange pointer, not a system file descriptor, so it must
    // not reach read() or poll().
    return static_cast<Exchange *>(buf->sd)->read_body(buffer, size);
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
    // Owned by g_threads once the thread runs; the pointer doubles as the handle given to the
    // plug-in.
    auto *t = new PluginThread;
    t->fn = fn;
    t->arg = arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Zero or a negative size keeps the default stack; a size below PTHREAD_STACK_MIN is raised to
    // it, since pthread_attr_setstacksize rejects smaller ones.
    if (stksz > 0) {
        const size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
        size_t sz = static_cast<size_t>(stksz) < min ? min : static_cast<size_t>(stksz);
        pthread_attr_setstacksize(&attr, sz);
    }
    int rc = pthread_create(&t->tid, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error number and does not set errno, hence rc in the message.
        host_log("error", "systhread_start: cannot start a thread (errno=%d)", rc);
        // No thread was started, so nothing else refers to t and it can go at once.
        delete t;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_threads_lock);
    // A plug-in may start a thread now and then for as long as the server runs (a
    // maintenance pass each interval): the ended ones are joined here, not kept till exit.
    std::erase_if(*g_threads, [](PluginThread *done) {
        // Only a thread that is neither joined nor done is kept; joining a running one here would
        // block the caller while it holds g_threads_lock.
        if (!done->joined && !done->done.load(std::memory_order_acquire)) {
            return false;
        }
        if (!done->joined) {
            pthread_join(done->tid, nullptr);
        }
        delete done;
        return true;
    });
    // Added after the reaping pass, so that a thread that ends at once is not deleted before its
    // handle is returned.
    g_threads->push_back(t);
    return t;
}

void t_systhread_sleep(int ms) {
    if (ms <= 0) {
        return;
    }
    // Split into seconds and nanoseconds, as tv_nsec must stay below one thousand million: 2500 ms
    // gives 2 s and 500000000 ns.
    struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // On a signal nanosleep writes the time left back into ts, so the next turn sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// magnus_atrestart and daemon_atrestart alike: fn(data) runs once as the process stops.
void t_atrestart(void (*fn)(void *), void *data) {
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

// Formats into a fixed buffer, so a message over 4095 bytes is cut, then adds the client and URI
// where known. Returns 0 once logged and -1 for a null format.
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
    // One known value is enough for the long form, with a dash for the other: func "f" and URI
    // "/a" without a client give "f: for host - trying /a: " and the message.
    if (ip || uri) {
        host_log(degree_name(degree), "%s: for host %s trying %s: %s", fn, ip ? ip : "-",
                 uri ? uri : "-", msg);
    } else {
        host_log(degree_name(degree), "%s: %s", fn, msg);
    }
    return 0;
}

// ---- the tables

// A slot nshost does not implement: says so in the error log and fails the way the function
// fails (a null pointer, -1, or REQ_ABORTED, which is -1 too), so that the plug-in goes on.
template <int Table, size_t Slot, typename F>
struct Missing;

// Indexed by slot number, which comes from the field's offset, so the names must stand in the
// order of the table's fields.
const char *const kSlots30[] = {
#define NSHOST_NAME(name) #name,
    NSAPI30_SLOTS(NSHOST_NAME)};
const char *const kSlots302[] = {NSAPI302_SLOTS(NSHOST_NAME)};
#undef NSHOST_NAME

// Chooses the failure value from the return type at compile time; the message names the slot
// through the table and index baked into each stub.
template <int Table, size_t Slot, typename R>
R not_provided() {
    host_log("error", "NSAPI function %s is not provided by nshost",
             Table == 30 ? kSlots30[Slot] : kSlots302[Slot]);
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        return static_cast<R>(-1);
    }
}

template <int Table, size_t Slot, typename R, typename... A>
struct Missing<Table, Slot, R (*)(A...)> {
    static R call(A...) { return not_provided<Table, Slot, R>(); }
};
// A function type with a trailing ellipsis does not match the specialisation above, so variadic
// slots need this one.
template <int Table, size_t Slot, typename R, typename... A>
struct Missing<Table, Slot, R (*)(A..., ...)> {
    static R call(A..., ...) { return not_provided<Table, Slot, R>(); }
};

// The slot's field comes pasted, so that a public name of the same spelling stays unexpanded.
#define NSHOST_MISSING(table, type, field) \
    t.field =                              \
        Missing<table, offsetof(type, field) / sizeof(void (*)()), decltype(type::field)>::call;

// A slot's type keeps no printf attribute as a template argument; the stubs read no format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

// Every slot in order: first each its own stub, then the functions nshost has.
nsapi30_dispatch_t make_table30() {
    // Starts uninitialised: a field absent from NSAPI30_SLOTS and not assigned below would hold an
    // indeterminate pointer.
    nsapi30_dispatch_t t;
// The slot index is the offset divided by the size of a function pointer: with 8-byte pointers,
// offset 16 is slot 2.
#define NSHOST_MISSING30(name) NSHOST_MISSING(30, nsapi30_dispatch_t, f_##name)
    NSAPI30_SLOTS(NSHOST_MISSING30)
#undef NSHOST_MISSING30
    t.f_system_version = t_system_version;
    // Both registrations share one list, so their functions run mixed, in the order they were
    // registered.
    t.f_magnus_atrestart = t_atrestart;
    t.f_daemon_atrestart = t_atrestart;
    t.f_pblock_findval = nsapi_pblock_findval;
    t.f_pblock_nvinsert = nsapi_pblock_nvinsert;
    t.f_pblock_fr = t_pblock_fr;
    t.f_param_free = t_param_free;
    t.f_request_header = t_request_header;
    t.f_session_dns_lookup = t_session_dns_lookup;
    t.f_conf_getglobals = t_conf_getglobals;
    t.f_shexp_cmp = t_shexp_cmp;
    t.f_http_status = t_protocol_status;
    t.f_http_start_response = t_protocol_start_response;
    t.f_netbuf_getbytes = t_netbuf_getbytes;
    t.f_net_write = t_net_write;
    t.f_systhread_start = t_systhread_start;
    t.f_systhread_sleep = t_systhread_sleep;
    t.f_log_error = t_log_error;
    return t;
}

nsapi302_dispatch_t make_table302() {
    nsapi302_dispatch_t t;
#define NSHOST_MISSING302(name) NSHOST_MISSING(302, nsapi302_dispatch_t, f_##name)
    NSAPI302_SLOTS(NSHOST_MISSING302)
#undef NSHOST_MISSING302
    t.f_net_flush = t_net_flush;
    return t;
}
#undef NSHOST_MISSING
#pragma GCC diagnostic pop

nsapi30_dispatch_t g_table = make_table30();
nsapi302_dispatch_t g_table302 = make_table302();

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
        // Copied so that the functions run without the lock: one that registers another would
        // otherwise deadlock on it. What is added during the run is not in this copy.
        fns = *g_restart_fns;
    }
    for (const RestartFn &r : fns) {
        r.fn(r.data);
    }
}

void reset_restart_state_after_fork() {
    std::lock_guard<std::mutex> g(g_restart_lock);
    // Only the flag is cleared; the list inherited through the fork stays, so the child can run
    // the same functions.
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
        // Threads still running after the wait are left alone, so this join does not wait on
        // plug-in work.
        if (!t->joined && t->done.load(std::memory_order_acquire)) {
            pthread_join(t->tid, nullptr);
            // The record stays in the list, marked, until the next t_systhread_start deletes it.
            t->joined = true;
        }
    }
}

}  // namespace nshost

nsapi30_dispatch_t *__nsapi30_table = &nshost::g_table;
nsapi302_dispatch_t *__nsapi302_table = &nshost::g_table302;
