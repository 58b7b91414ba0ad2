// Prometheus text exposition of the shared counters: every metric family once, with its help
// and type lines, then one sample per balancer, member or protocol worker. The values come
// from the shared records, so every process of the server answers alike.
#include "status/qv_status_prom.h"

#include <cstdio>
#include <cstring>

#include "core/qv_clock.h"
#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "shm/qv_shm.h"
#include "status/qv_status_internal.h"

namespace {

// Answers a scrape in two stages: it copies the counters of the listed balancers, members and
// protocol workers into an array of source_t, then walks the table of families and prints a sample
// for the sources whose scope fits. read_sources runs twice over the same workers, once to count
// and once to fill, so both runs must take the same branches. A balancer stands directly before
// its members and adds up its totals from theirs. Printing works on the copy alone, so the values
// of one answer are read once. A refused or wrong request gets a short plain-text error instead.
enum scope_t { BALANCER, MEMBER, WORKER };

// The plain values of one balancer, member or worker.
enum value_t {
    // These are indexes into source_t::v. V_COUNT must stay last, as it sizes that array; the
    // three rating slots before it are filled for balancers only and printed by the RATING kind.
    V_MEMBERS,
    V_BUSY,
    V_MAX_BUSY,
    V_CONNECTIONS,
    V_REQUESTS,
    V_ERRORS,
    V_CLIENT_ERRORS,
    V_REPLY_TIMEOUTS,
    V_READ,
    V_WRITTEN,
    V_LOAD,
    V_LBFACTOR,
    V_GOOD,
    V_DEGRADED,
    V_BAD,
    V_COUNT
};

// Selects how put_sample prints a family: PLAIN reads one slot of v, INFO prints a constant 1 and
// carries its facts in labels, STATE, ACTIVATION and RATING print one sample per possible value,
// and HISTOGRAM prints buckets, sum and count.
enum kind_t { PLAIN, INFO, STATE, ACTIVATION, RATING, HISTOGRAM };

// Room for "host:port" with its NUL; read_orx cuts a longer address off rather than writing past
// the end.
constexpr size_t kAddrSize = 80;

// One balancer, member or protocol worker as read for this scrape.
struct source_t {
    // The pointers are borrowed from the workers and from constant name tables, so a source must
    // not outlive the request; only the back-end address is stored in the structure itself. The
    // whole structure has to be zeroed before it is filled.
    scope_t scope;
    const char *balancer;  // balancers and members
    const char *name;      // members and workers
    const char *type;
    qv_worker_t *worker;  // workers: the protocol worker, which names its states
    char backend[kAddrSize];
    int state;
    int activation;
    long long v[V_COUNT];
    // Requests per time range, not yet cumulative; put_histogram does the adding up. They stay
    // zero for protocol workers, which have no histogram family.
    unsigned long long buckets[QV_SHM_TIME_BUCKETS];
    unsigned long long sum_us;
};

// One row of the exposition. Rows that are not PLAIN carry V_COUNT as their value, which lies one
// past the end of source_t::v and must therefore never be used as an index.
struct family_t {
    scope_t scope;
    kind_t kind;
    value_t value;  // PLAIN only
    const char *name;
    const char *type;
    const char *help;
};

// In the order of the exposition; every name follows the Prometheus conventions (base units,
// "_total" on counters only). Reply time-outs decay with maintenance, so they are gauges.
constexpr family_t families[] = {
    {BALANCER, PLAIN, V_MEMBERS, "tarnel_balancer_members", "gauge", "Members of the balancer."},
    {BALANCER, RATING, V_COUNT, "tarnel_balancer_member_ratings", "gauge",
     "Members of the balancer by the console's rating of their state and activation."},
    {BALANCER, PLAIN, V_BUSY, "tarnel_balancer_busy", "gauge",
     "Requests in progress through the balancer."},
    {BALANCER, PLAIN, V_MAX_BUSY, "tarnel_balancer_max_busy", "gauge",
     "Most requests in progress through the balancer at once since the last reset."},
    {BALANCER, PLAIN, V_REQUESTS, "tarnel_balancer_requests_total", "counter",
     "Requests served by the members of the balancer."},
    {BALANCER, PLAIN, V_ERRORS, "tarnel_balancer_errors_total", "counter",
     "Errors the balancer counted for its members."},
    {BALANCER, PLAIN, V_CLIENT_ERRORS, "tarnel_balancer_client_errors_total", "counter",
     "Requests through the members that failed on the client side."},
    {BALANCER, PLAIN, V_REPLY_TIMEOUTS, "tarnel_balancer_reply_timeouts", "gauge",
     "Recent reply time-outs of the members, decayed by maintenance."},
    {BALANCER, PLAIN, V_READ, "tarnel_balancer_read_bytes_total", "counter",
     "Bytes read from the back-ends of the members."},
    {BALANCER, PLAIN, V_WRITTEN, "tarnel_balancer_written_bytes_total", "counter",
     "Bytes written to the back-ends of the members."},
    {BALANCER, HISTOGRAM, V_COUNT, "tarnel_balancer_backend_time_seconds", "histogram",
     "Time the back-ends of the members took per request, until the end of the reply."},

    {MEMBER, INFO, V_COUNT, "tarnel_member_info", "gauge",
     "A balancer member with its worker type and back-end address."},
    {MEMBER, STATE, V_COUNT, "tarnel_member_state", "gauge",
     "State of the member: 1 for the current state, 0 for the others."},
    {MEMBER, ACTIVATION, V_COUNT, "tarnel_member_activation", "gauge",
     "Activation of the member: 1 for the current activation, 0 for the others."},
    {MEMBER, PLAIN, V_BUSY, "tarnel_member_busy", "gauge",
     "Requests in progress on the member through the balancer."},
    {MEMBER, PLAIN, V_MAX_BUSY, "tarnel_member_max_busy", "gauge",
     "Most requests in progress on the member at once since the last reset."},
    {MEMBER, PLAIN, V_CONNECTIONS, "tarnel_member_connections", "gauge",
     "Open back-end connections of the member."},
    {MEMBER, PLAIN, V_REQUESTS, "tarnel_member_requests_total", "counter",
     "Requests served by the member."},
    {MEMBER, PLAIN, V_ERRORS, "tarnel_member_errors_total", "counter",
     "Errors the balancer counted for the member."},
    {MEMBER, PLAIN, V_CLIENT_ERRORS, "tarnel_member_client_errors_total", "counter",
     "Requests on the member that failed on the client side."},
    {MEMBER, PLAIN, V_REPLY_TIMEOUTS, "tarnel_member_reply_timeouts", "gauge",
     "Recent reply time-outs of the member, decayed by maintenance."},
    {MEMBER, PLAIN, V_READ, "tarnel_member_read_bytes_total", "counter",
     "Bytes read from the back-end of the member."},
    {MEMBER, PLAIN, V_WRITTEN, "tarnel_member_written_bytes_total", "counter",
     "Bytes written to the back-end of the member."},
    {MEMBER, PLAIN, V_LOAD, "tarnel_member_load", "gauge",
     "Load value of the member by the balancer's method."},
    {MEMBER, PLAIN, V_LBFACTOR, "tarnel_member_lbfactor", "gauge", "Load factor of the member."},
    {MEMBER, HISTOGRAM, V_COUNT, "tarnel_member_backend_time_seconds", "histogram",
     "Time the back-end of the member took per request, until the end of the reply."},

    {WORKER, INFO, V_COUNT, "tarnel_worker_info", "gauge",
     "A protocol worker with its type and back-end address."},
    {WORKER, STATE, V_COUNT, "tarnel_worker_state", "gauge",
     "State of the protocol worker: 1 for the current state, 0 for the others."},
    {WORKER, PLAIN, V_CONNECTIONS, "tarnel_worker_connections", "gauge",
     "Open back-end connections of the protocol worker."},
    {WORKER, PLAIN, V_BUSY, "tarnel_worker_busy", "gauge",
     "Requests in progress on the protocol worker."},
    {WORKER, PLAIN, V_MAX_BUSY, "tarnel_worker_max_busy", "gauge",
     "Most requests in progress on the protocol worker at once since the last reset."},
    {WORKER, PLAIN, V_REQUESTS, "tarnel_worker_requests_total", "counter",
     "Requests served by the protocol worker."},
    {WORKER, PLAIN, V_ERRORS, "tarnel_worker_errors_total", "counter",
     "Failed requests of the protocol worker."},
    {WORKER, PLAIN, V_CLIENT_ERRORS, "tarnel_worker_client_errors_total", "counter",
     "Requests on the protocol worker that failed on the client side."},
    {WORKER, PLAIN, V_REPLY_TIMEOUTS, "tarnel_worker_reply_timeouts", "gauge",
     "Recent reply time-outs of the protocol worker, decayed by maintenance."},
    {WORKER, PLAIN, V_READ, "tarnel_worker_read_bytes_total", "counter",
     "Bytes read from the back-end of the protocol worker."},
    {WORKER, PLAIN, V_WRITTEN, "tarnel_worker_written_bytes_total", "counter",
     "Bytes written to the back-end of the protocol worker."},
};

// Number of names taken from lb_state_type, counted from 0 up to and including the last constant
// named here. A state added behind it would get no sample until this is moved along.
constexpr int kMemberStates = QV_LB_STATE_PROBE + 1;
constexpr int kActivations = QV_LB_ACTIVATION_STOPPED + 1;

// Label values escaped as the text format wants them. The exposition must be UTF-8 as a
// whole (a scraper refuses all of it otherwise): a byte of another encoding, as a Latin-1
// properties file gives, is written as the Latin-1 character it is, as the HTML pages show it.
void put_escaped(qv_ws_service_t *s, const char *v) {
    // Text that needs no change is gathered from run up to c and written in one piece; a null
    // value is treated as empty text.
    const char *run = v ? v : "";
    for (const char *c = run;;) {
        auto u = static_cast<unsigned char>(*c);
        // A length of 0 marks a byte that does not begin a valid UTF-8 sequence. ASCII bytes, the
        // closing NUL included, count as 1 without asking.
        size_t seq = u >= 0x80 ? status_utf8_length(reinterpret_cast<const unsigned char *>(c)) : 1;
        if (*c && *c != '\\' && *c != '"' && *c != '\n' && seq > 0) {
            c += seq;
            continue;
        }
        // The pending run has to go out before the replacement, or the order of the text would
        // change. At the closing NUL this writes the tail, and nothing is left to escape.
        status_write(s, run, static_cast<size_t>(c - run));
        if (!*c) {
            return;
        }
        if (seq == 0) {
            // Two-byte UTF-8 for the code points 0x80 to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80
            // | 0x29 = 0xA9.
            const char latin1[2] = {static_cast<char>(0xC0 | (u >> 6)),
                                    static_cast<char>(0x80 | (u & 0x3F))};
            status_write(s, latin1, 2);
        } else {
            status_write(s, *c == '\n' ? "\\n" : *c == '"' ? "\\\"" : "\\\\", 2);
        }
        // Just the one replaced byte is skipped, and the next run begins behind it.
        c++;
        run = c;
    }
}

// Writes the separator before the label, not after it, so the caller needs no knowledge of how
// many follow. The label name goes out unescaped and must already be a valid one.
void put_label(qv_ws_service_t *s, bool *first, const char *name, const char *value) {
    qv_putv(s, *first ? "{" : ",", name, "=\"", nullptr);
    put_escaped(s, value);
    qv_puts(s, "\"");
    *first = false;
}

// "name[suffix]{the source's labels[,extra labels]} " for one sample; `extra` holds name and
// value pairs.
void put_series(qv_ws_service_t *s, const family_t &f, const char *suffix, const source_t &src,
                const char *const *extra = nullptr, int extra_pairs = 0) {
    // The argument list ends at a null pointer, so a missing suffix is passed as empty text.
    qv_putv(s, f.name, suffix ? suffix : "", nullptr);
    bool first = true;
    if (src.scope != WORKER) {
        put_label(s, &first, "balancer", src.balancer);
    }
    // A member carries both its balancer and its own name, which keeps members of the same name in
    // two balancers apart.
    if (src.scope != BALANCER) {
        put_label(s, &first, src.scope == MEMBER ? "member" : "worker", src.name);
    }
    for (int i = 0; i < extra_pairs; i++) {
        put_label(s, &first, extra[2 * i], extra[2 * i + 1]);
    }
    // The closing brace is written only if some label opened one.
    qv_puts(s, first ? " " : "} ");
}

// Prints one sample for each possible value, with 1 at the current one and 0 elsewhere, so a
// series does not vanish when the state changes. If current lies outside 0 to count - 1, all
// samples are 0.
void put_set(qv_ws_service_t *s, const family_t &f, const source_t &src, const char *label,
             const char *const *names, int count, int current) {
    for (int i = 0; i < count; i++) {
        const char *extra[] = {label, names[i]};
        put_series(s, f, nullptr, src, extra, 1);
        qv_puts(s, i == current ? "1\n" : "0\n");
    }
}

// Microseconds as seconds without trailing zeros ("0.005", "10"), whatever the locale.
void seconds_text(unsigned long long us, char *buf, size_t size) {
    // The fraction always has six digits, so 5000 gives "0.005000" and then "0.005". Integer
    // arithmetic keeps the decimal point independent of the locale.
    int n = snprintf(buf, size, "%llu.%06llu", us / 1000000, us % 1000000);
    // The point stops this loop, so zeros of the whole part survive: "10.000000" becomes "10."
    // here and "10" below, and 0 ends as "0".
    while (n > 0 && buf[n - 1] == '0') {
        buf[--n] = '\0';
    }
    if (n > 0 && buf[n - 1] == '.') {
        buf[--n] = '\0';
    }
}

// Prometheus buckets are cumulative: counts of 3, 2 and 0 are printed as 3, 5 and 5. The bounds
// come from qv_shm_time_bounds_us in microseconds and are printed in seconds.
void put_histogram(qv_ws_service_t *s, const family_t &f, const source_t &src) {
    unsigned long long total = 0;
    char le[32];
    for (int b = 0; b < QV_SHM_TIME_BUCKETS; b++) {
        total += src.buckets[b];
        if (b < QV_SHM_TIME_BUCKETS - 1) {
            // The last bucket has no upper bound in the table, so it must not be looked up there;
            // it is the "+Inf" bucket that the format demands.
            seconds_text(qv_shm_time_bounds_us[b], le, sizeof le);
        } else {
            strcpy(le, "+Inf");
        }
        const char *extra[] = {"le", le};
        put_series(s, f, "_bucket", src, extra, 1);
        qv_printf(s, "%llu\n", total);
    }
    put_series(s, f, "_sum", src);
    qv_printf(s, "%llu.%06llu\n", src.sum_us / 1000000, src.sum_us % 1000000);
    // The count is the same total as in the "+Inf" bucket, as the format requires, and not a
    // separately read counter that might differ from it.
    put_series(s, f, "_count", src);
    qv_printf(s, "%llu\n", total);
}

void put_sample(qv_ws_service_t *s, const family_t &f, const source_t &src) {
    switch (f.kind) {
        case PLAIN:
            put_series(s, f, nullptr, src);
            qv_printf(s, "%lld\n", src.v[f.value]);
            break;
        case INFO: {
            // Facts that are text go into labels, since a sample value can only be a number; the
            // value itself is a constant 1.
            const char *extra[] = {"type", src.type, "backend", src.backend};
            put_series(s, f, nullptr, src, extra, 2);
            qv_puts(s, "1\n");
            break;
        }
        case STATE:
            if (src.scope == MEMBER) {
                put_set(s, f, src, "state", lb_state_type, kMemberStates, src.state);
            } else {
                // Members take their state names from the balancer's table, but protocol workers
                // are asked one by one, because the names depend on the worker.
                const char *names[QV_BACKEND_STATE_COUNT];
                for (int i = 0; i < QV_BACKEND_STATE_COUNT; i++) {
                    names[i] = qv_backend_state_name(src.worker, i);
                }
                put_set(s, f, src, "state", names, QV_BACKEND_STATE_COUNT, src.state);
            }
            break;
        case ACTIVATION:
            put_set(s, f, src, "activation", lb_activation_type, kActivations, src.activation);
            break;
        case RATING:
            for (value_t v : {V_GOOD, V_DEGRADED, V_BAD}) {
                const char *extra[] = {"rating", v == V_GOOD  ? "good"
                                                 : v == V_BAD ? "bad"
                                                              : "degraded"};
                put_series(s, f, nullptr, src, extra, 1);
                qv_printf(s, "%lld\n", src.v[v]);
            }
            break;
        case HISTOGRAM:
            put_histogram(s, f, src);
            break;
    }
}

// The counters of a protocol worker's shared record.
void read_orx(source_t *src, qv_worker_t *pw) {
    qv_backend_view_t b;
    // Without a view the source keeps the zeros and the empty address it was given by the caller.
    if (!qv_backend_view(pw, qv_now(), &b)) {
        return;
    }
    src->v[V_BUSY] = b.busy;
    src->v[V_MAX_BUSY] = b.max_busy;
    src->v[V_CONNECTIONS] = b.connected;
    src->v[V_REQUESTS] = static_cast<long long>(b.used);
    src->v[V_ERRORS] = b.errors;
    src->v[V_CLIENT_ERRORS] = b.client_errors;
    src->v[V_REPLY_TIMEOUTS] = b.reply_timeouts;
    src->v[V_READ] = static_cast<long long>(b.read);
    src->v[V_WRITTEN] = static_cast<long long>(b.transferred);
    src->state = b.state;
    // Set beforehand so that the address is built from defined values even if the call fills in
    // neither.
    const char *host = "";
    int port = 0;
    qv_backend_address(pw, &host, &port);
    snprintf(src->backend, sizeof src->backend, "%s:%d", host, port);
}

// Combines two records: the protocol worker supplies traffic and connections, the balancer's
// record of the member supplies what belongs to this membership.
void read_member(source_t *src, lb_worker_t *lb, lb_sub_worker_t *m) {
    src->scope = MEMBER;
    src->balancer = lb->name;
    src->name = m->name;
    src->type = status_worker_type(m->worker ? m->worker->type : 0);
    // This must come first. It also fills busy, errors and state, which are then replaced by the
    // values of the member's own shared record.
    read_orx(src, protocol_of(m->worker));
    const qv_shm_lb_sub_worker_t *sh = m->shared;
    src->v[V_BUSY] = qv_shm_load(sh->busy);
    src->v[V_ERRORS] = qv_shm_load(sh->errors);
    src->v[V_LOAD] = static_cast<long long>(qv_shm_load(sh->lbvalue));
    src->v[V_LBFACTOR] = qv_shm_load(sh->lbfactor);
    src->state = qv_shm_load(sh->state);
    src->activation = qv_shm_load(sh->activation);
    // The buckets and the sum are loaded one after the other while requests may go on, so they can
    // differ by a few requests.
    for (int b = 0; b < QV_SHM_TIME_BUCKETS; b++) {
        src->buckets[b] = qv_shm_load(sh->backend_time_buckets[b]);
    }
    src->sum_us = qv_shm_load(sh->backend_time_sum_us);
}

// A balancer followed by its members; the balancer's counters are its members' together,
// its ratings those of the status worker `w`.
source_t *read_balancer(source_t *src, lb_worker_t *lb, qv_status_worker_t *w, qv_logger_t *l) {
    // A differing sequence number means that the shared record has moved on since this process
    // last took it over, so the balancer is pulled before its members are read and rated.
    if (rd(lb->sequence) != qv_shm_load(lb->shared->h.sequence)) {
        qv_lb_pull(lb, QV_FALSE, l);
    }
    // The balancer takes the first slot and src moves on to the members, so the caller must
    // provide 1 + member_count slots.
    source_t *b = src++;
    b->scope = BALANCER;
    b->balancer = lb->name;
    b->v[V_MEMBERS] = lb->member_count;
    b->v[V_BUSY] = qv_shm_load(lb->shared->busy);
    // The peak is taken from the balancer's own record, since peaks cannot be added: members that
    // reached 5 and 4 at different times would give 9, although there may never have been 9 at
    // once.
    b->v[V_MAX_BUSY] = qv_shm_load(lb->shared->max_busy);
    static constexpr value_t summed[] = {V_REQUESTS,       V_ERRORS, V_CLIENT_ERRORS,
                                         V_REPLY_TIMEOUTS, V_READ,   V_WRITTEN};
    for (unsigned i = 0; i < lb->member_count; i++, src++) {
        read_member(src, lb, &lb->members[i]);
        int rating = status_rate(&lb->members[i], w, l);
        // A positive rating counts as good, a negative one as bad and 0 as degraded, so the three
        // counts add up to the number of members.
        b->v[rating > 0 ? V_GOOD : rating < 0 ? V_BAD : V_DEGRADED]++;
        for (value_t v : summed) {
            b->v[v] += src->v[v];
        }
        for (int k = 0; k < QV_SHM_TIME_BUCKETS; k++) {
            b->buckets[k] += src->buckets[k];
        }
        b->sum_us += src->sum_us;
    }
    return src;
}

// The type is checked before the cast, because private_data has a different meaning for other
// worker types.
lb_worker_t *lb_of(qv_worker_t *w) {
    return w && w->type == QV_LB_WORKER_TYPE ? static_cast<lb_worker_t *>(w->private_data)
                                             : nullptr;
}

// Reads every listed balancer, member and protocol worker into `out` (null: only counts).
unsigned read_sources(qv_status_worker_t *w, source_t *out, qv_logger_t *l) {
    qv_worker_env_t *env = w->env;
    unsigned n = 0;
    // An environment without a list of workers, or a name that finds no worker, adds nothing; the
    // answer is then simply shorter.
    for (unsigned i = 0; env && env->worker_names && i < env->worker_count; i++) {
        qv_worker_t *jw =
            env->worker_names[i] ? wc_get_worker_for_name(env->worker_names[i], l) : nullptr;
        if (!jw || !jw->private_data) {
            continue;
        }
        if (lb_worker_t *lb = lb_of(jw); lb && lb->shared) {
            if (out) {
                read_balancer(out + n, lb, w, l);
            }
            // Must agree with what read_balancer fills, one slot for the balancer and one for each
            // member; three members advance n by 4.
            n += 1 + lb->member_count;
        } else if (qv_worker_t *pw = protocol_of(jw)) {
            if (out) {
                source_t *src = out + n;
                // Done in the filling run only, since the count does not depend on the values.
                qv_backend_pull_if_changed(pw, QV_FALSE, l);
                src->scope = WORKER;
                src->name = qv_backend_name(pw);
                src->type = status_worker_type(jw->type);
                src->worker = pw;
                read_orx(src, pw);
            }
            n++;
        }
    }
    return n;
}

// Logs the message and sends the same text as the body, so msg must be fit for the client to see.
void answer_error(qv_ws_service_t *s, qv_status_worker_t *w, int status, const char *reason,
                  const char *msg, qv_logger_t *l) {
    qv_log(l, QV_LOG_WARNING, "Status worker '%s' metrics: %s", w->name, msg);
    static const char *const names[] = {"Content-Type", "Cache-Control"};
    static const char *const values[] = {"text/plain", "no-cache"};
    // The callback may be absent; the body is written in either case.
    if (s->start_response) {
        s->start_response(s, status, reason, names, values, 2);
    }
    qv_putv(s, msg, "\n", nullptr);
}

}  // namespace

int status_prom_requested(qv_status_endpoint_t *p, qv_logger_t *l) {
    const char *mime = nullptr;
    // With no such parameter mime stays null, and the request is not one for the exposition. The
    // comparison is exact, including case.
    status_get_string(p, "mime", nullptr, &mime, l);
    return mime && !strcmp(mime, QV_STATUS_PROM_MIME);
}

int status_prom_service(qv_ws_service_t *s, qv_status_endpoint_t *p, int denied, const char *err,
                        qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    int cmd = status_current_cmd(p, l);
    // The denial is tested first, so a user who is not allowed learns nothing about other errors
    // in the request.
    if (denied) {
        answer_error(s, w, 403, "Forbidden", "Access denied.", l);
    } else if (err) {
        answer_error(s, w, 400, "Bad Request", err, l);
    } else if (cmd != QV_STATUS_CMD_LIST) {
        // Only the list has an exposition; every other command changes or shows one worker.
        answer_error(s, w, 400, "Bad Request", "Invalid command.", l);
    } else {
        // The first run only counts. With no sources at all nothing is allocated, and the answer
        // consists of the build information.
        unsigned n = read_sources(w, nullptr, l);
        auto *src =
            static_cast<source_t *>(n ? qv_pool_alloc(s->pool, n * sizeof(source_t)) : nullptr);
        if (n && !src) {
            answer_error(s, w, 500, "Internal Server Error",
                         "could not allocate the metrics of the workers", l);
            QV_TRACE_EXIT(l);
            return QV_TRUE;
        }
        if (n) {
            // Needed because read_balancer adds to its totals with += and because read_orx may
            // leave a source untouched.
            memset(src, 0, n * sizeof(source_t));
            read_sources(w, src, l);
        }
        static const char *const names[] = {"Content-Type", "Cache-Control"};
        static const char *const values[] = {QV_STATUS_PROM_CONTENT_TYPE, "no-cache"};
        if (s->start_response) {
            s->start_response(s, 200, "OK", names, values, 2);
        }
        qv_puts(s,
                "# HELP tarnel_build_info Version of the plug-in.\n"
                "# TYPE tarnel_build_info gauge\n"
                "tarnel_build_info{version=\"" QV_STATUS_VERSION "\"} 1\n");
        // The format wants all samples of a family together, so the families form the outer loop
        // and the sources are searched again for each one.
        for (const family_t &f : families) {
            bool any = false;
            // A family without any source is left out entirely, rather than printed as help and
            // type lines with nothing below.
            for (unsigned i = 0; i < n && !any; i++) {
                any = src[i].scope == f.scope;
            }
            if (!any) {
                continue;
            }
            // The help text is not escaped, so the table must not contain a backslash or a line
            // break in it.
            qv_putv(s, "# HELP ", f.name, " ", f.help, "\n# TYPE ", f.name, " ", f.type, "\n",
                    nullptr);
            for (unsigned i = 0; i < n; i++) {
                if (src[i].scope == f.scope) {
                    put_sample(s, f, src[i]);
                }
            }
        }
    }
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}
