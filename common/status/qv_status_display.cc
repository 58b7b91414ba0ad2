// The list and show pages: balancers with their summary and members, protocol workers with
// their configuration and counters, in every output format. Each record type is one table
// of fields (machine formats) and one of columns (HTML).
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/qv_clock.h"
#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "status/qv_status_emit.h"
#include "status/qv_status_internal.h"

#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "shm/qv_shm.h"

namespace {

using ull = unsigned long long;

// A wide table scrolls inside its own box, so that a narrow window shows the rest of the page
// whole (the style is inline: a configured style sheet need not know it).
constexpr const char kScrollOpen[] = "<div class=\"scroll\" style=\"overflow-x:auto\">";
// Pairs with kScrollOpen: each table writer ends with this after its closing table tag, so a new
// exit path between the two must write it too.
constexpr const char kScrollClose[] = "</div>\n";

// A null or empty text becomes a non-breaking space, so that the table cell still has content.
// Used for the member texts that may be unset, such as the redirect and the domain.
const char *html_text(const char *v) {
    return v && *v ? v : "&nbsp;";
}

// The text goes into the caller's buffer, which must hold QV_STATUS_CELL_SIZE bytes, and the same
// pointer comes back so that the call can stand as a column's expression. The result is valid
// until the buffer is used for the next cell.
const char *cell_int(long long v, char *buf) {
    snprintf(buf, QV_STATUS_CELL_SIZE, "%lld", v);
    return buf;
}

// The unsigned twin of cell_int, with the same buffer rule; 64-bit counters above the signed range
// print correctly only through this one.
const char *cell_uint(unsigned long long v, char *buf) {
    snprintf(buf, QV_STATUS_CELL_SIZE, "%llu", v);
    return buf;
}

// Two bounds in one cell: 15 and 75 give "15/75". The buffer rule of cell_int holds here too.
const char *cell_pair(int a, int b, char *buf) {
    snprintf(buf, QV_STATUS_CELL_SIZE, "%d/%d", a, b);
    return buf;
}

// A protocol worker, alone or as a balancer member, as its records show it.
struct orx_view {
    qv_worker_t *pw;                   // the protocol worker
    // Points at the live settings rather than a copy: the tables read them through rd() at the
    // moment a row is written, not when the view is filled.
    const qv_backend_settings_t *cfg;  // its settings
    lb_sub_worker_t *sub;              // null: the worker alone
    const char *name;
    int type;
    const char *host;
    int port;
    char addr[QV_BACKEND_ADDRESS_TEXT];
    // The activation is null for a worker alone, which is why its field and column carry
    // SF_MEMBER.
    const char *activation, *state;
    // The balancer values lbmult and lbvalue stay 0 for a worker alone.
    uint64_t lbmult, lbvalue, used, transferred, read;
    unsigned errors, client_errors, reply_timeouts;
    // The window rs_min to rs_max is in seconds and is 0/0 unless the member is in error;
    // reset_age and error_age are seconds before the time the view was filled.
    int busy, max_busy, connected, rs_min, rs_max, map_count, reset_age, error_age;
    qv_shm_time_t last_reset, error_time;
    // Derived from err_time being non-empty; orx_exclude drops the SF_ERROR fields when it is
    // false.
    bool show_error;
    char err_time[QV_STATUS_TIME_BUF_SIZE], err_tz[QV_STATUS_TIME_BUF_SIZE];
    const char *state_class, *activation_class;  // CSS classes of the state and activation
    double recent_rate;                          // requests/s over the last minute, or < 0
    double backend_ms;                           // mean back-end time, or < 0
    // The member's texts, copied where request threads read them.
    char route[QV_LB_NAME_MAX], redirect[QV_LB_NAME_MAX], domain[QV_LB_NAME_MAX];
};

// Maps a member's shared state to its CSS class. Whatever is not idle, OK, busy or error falls to
// the default, so a newly added state would be shown as recovering until it gets a case here.
const char *member_state_class(int state) {
    switch (state) {
        case QV_LB_STATE_IDLE:
            return "st-idle";
        case QV_LB_STATE_OK:
            return "st-ok";
        case QV_LB_STATE_BUSY:
            return "st-busy";
        case QV_LB_STATE_ERROR:
            return "st-err";
        default:
            return "st-rec";  // recovering, forced recovery, probing
    }
}

// Indexed by the state of a worker alone, whose numbering is separate from the QV_LB_STATE values.
// The order of the names must follow that numbering, and a value outside 0 to 3 is shown as an
// error instead of reading past the array.
const char *orx_state_class(int state) {
    static const char *const names[] = {"st-idle", "st-ok", "st-err", "st-rec"};
    return state >= 0 && state < 4 ? names[state] : "st-err";
}

// Indexed directly by the activation value, so the order of the names matters. A value outside 0
// to 2 falls back to the active class.
const char *activation_class(int activation) {
    static const char *const names[] = {"act-act", "act-dis", "act-stp"};
    return activation >= 0 && activation < 3 ? names[activation] : "act-act";
}

// The number of requests is not stored separately: it is the sum over the time buckets. The time
// sum is in microseconds, so 450000 us over buckets that add up to 30 gives 450 ms / 30 = 15.0 ms.
// Buckets and sum are loaded one after another, not as one snapshot, so the mean is approximate
// while requests are being counted.
double mean_backend_ms(const qv_shm_lb_sub_worker_t *ms) {
    uint64_t count = 0;
    for (const unsigned &b : ms->backend_time_buckets) {
        count += qv_shm_load(b);
    }
    // No request yet: the negative value avoids a division by zero and makes decimal_cell print
    // "-".
    if (!count) {
        return -1;
    }
    return static_cast<double>(qv_shm_load(ms->backend_time_sum_us)) / 1000.0 /
           static_cast<double>(count);
}

// Fills the CSS classes and the two derived figures. A member takes its state from its own shared
// record, a worker alone from the back-end view b; the activation class is null and the mean time
// negative without a member.
void fill_look(orx_view &v, lb_sub_worker_t *sub, const qv_backend_view_t &b) {
    v.state_class =
        sub ? member_state_class(qv_shm_load(sub->shared->state)) : orx_state_class(b.state);
    v.activation_class = sub ? activation_class(rd(sub->activation)) : nullptr;
    v.recent_rate = b.recent_rate;
    v.backend_ms = sub ? mean_backend_ms(sub->shared) : -1;
}

// Estimates in how many seconds a member in error may be tried again. With recover_time 60, an
// error 45 s ago and maintain_time 60, the minimum is 60 - 45 = 15 and the maximum 15 + 60 = 75.
// v.sub must already be set, as it is read here whenever lb is not null.
void fill_recovery_window(orx_view &v, lb_worker_t *lb, int ms_min, time_t now) {
    v.rs_min = v.rs_max = 0;
    // The test of lb comes first because v.sub is null for a worker alone. A member in another
    // state keeps the 0/0 set above.
    if (!lb || qv_shm_load(v.sub->shared->state) != QV_LB_STATE_ERROR) {
        return;
    }
    v.rs_min =
        rd(lb->recover_time) - static_cast<int>(now - qv_shm_load(v.sub->shared->error_time));
    // The recover time has already passed: an error 100 s ago with recover_time 60 gives -40,
    // which becomes 0. This has to precede the maximum, which would otherwise come out too small.
    if (v.rs_min < 0) {
        v.rs_min = 0;
    }
    v.rs_max = v.rs_min + rd(lb->maintain_time);
    // The minimum is raised to the balancer's earliest next maintenance, ms_min. Only the minimum
    // moves: with ms_min 20 the window 15/75 becomes 20/75.
    if (v.rs_min < ms_min) {
        v.rs_min = ms_min;
    }
}

// Gathers what the tables need for one row. A non-null lb selects the member case and then sub
// must be non-null; with a null lb, sub is ignored. The view keeps pointers into the worker, its
// settings and the member, so it must not outlive them.
void fill_orx_view(orx_view &v, qv_worker_t *pw, lb_sub_worker_t *sub, lb_worker_t *lb, int ms_min,
                   int map_count, int mime, qv_logger_t *l) {
    // One clock reading serves the back-end view and each age below, so that the ages within a
    // record agree with one another.
    time_t now = qv_now();
    qv_backend_view_t b;
    qv_backend_view(pw, now, &b);
    v.pw = pw;
    v.cfg = qv_backend_settings(pw);
    // A null v.sub is the mark of a worker alone that fill_look, orx_exclude and emit_orx test, so
    // it follows lb and not the argument as passed.
    v.sub = lb ? sub : nullptr;
    v.name = lb ? sub->name : qv_backend_name(pw);
    v.type = lb ? sub->worker->type : pw->type;
    // Host and port get defaults first, so that both hold a defined value whatever the address
    // lookup writes.
    v.host = "";
    v.port = 0;
    qv_backend_address(pw, &v.host, &v.port);
    v.used = b.used;
    v.transferred = b.transferred;
    v.read = b.read;
    // A member's errors come from its own shared record in the balancer, a worker's from the
    // back-end counters. The client errors and reply timeouts below come from the back end in both
    // cases.
    v.errors = lb ? qv_shm_load(sub->shared->errors) : b.errors;
    v.client_errors = b.client_errors;
    v.reply_timeouts = b.reply_timeouts;
    v.busy = b.busy;
    v.max_busy = b.max_busy;
    v.connected = b.connected;
    v.last_reset = b.last_reset;
    // Can be 0 in the second of a reset; rate_cell and size_rate_cell test for that before
    // dividing by it.
    v.reset_age = static_cast<int>(now - v.last_reset);
    // Called only after v.sub is set above, since the window is computed from the member's state
    // and error time.
    fill_recovery_window(v, lb, ms_min, now);
    v.map_count = map_count;
    v.error_time = lb ? qv_shm_load(sub->shared->error_time) : b.error_time;
    v.error_age = 0;
    // Both texts start empty, so that a record without an error time is recognised by show_error
    // below.
    v.err_time[0] = v.err_tz[0] = '\0';
    if (v.error_time > 0) {
        v.error_age = static_cast<int>(now - v.error_time);
        status_strftime(static_cast<time_t>(v.error_time), mime, v.err_time, v.err_tz, l);
    }
    // Decided by the text and not by error_time: if the formatting leaves the text empty, the
    // error fields and the timestamp cell are left out as well.
    v.show_error = v.err_time[0] != '\0';
    qv_backend_address_text(pw, v.addr);
    v.activation = lb ? qv_lb_get_activation(sub, l) : nullptr;
    v.state = lb ? qv_lb_get_state(sub, l) : qv_backend_state_name(pw, b.state);
    v.lbmult = lb ? rd(sub->lbmult) : 0;
    v.lbvalue = lb ? qv_shm_load(sub->shared->lbvalue) : 0;
    // Empty texts stand for a worker alone; for a member they are overwritten by the copies below.
    v.route[0] = v.redirect[0] = v.domain[0] = '\0';
    if (lb) {
        qv_lb_copy_member_text(lb, sub->route, v.route);
        qv_lb_copy_member_text(lb, sub->redirect, v.redirect);
        qv_lb_copy_member_text(lb, sub->domain, v.domain);
    }
    // Gets v.sub rather than sub, so that a null lb gives the look of a worker alone even if a
    // member was passed.
    fill_look(v, v.sub, b);
}

// Makes one field entry: key k, flags f, and a lambda without captures that turns the view into a
// value. The expression e is pasted into the lambda, so it must call the view v and can use
// nothing local. It runs only when the field is read, which is what lets member fields dereference
// v.sub.
#define OSTR(k, e, f)                                                \
    {                                                                \
        k, [](const orx_view &v) { return status_value::str(e); }, f \
    }
// Like OSTR for signed numbers. Settings in which a negative value has a meaning belong here.
#define OINT(k, e, f)                                                \
    {                                                                \
        k, [](const orx_view &v) { return status_value::num(e); }, f \
    }
// Like OSTR for unsigned numbers, used for the counters. The int settings that go through it are
// cast to unsigned first; without the cast a negative int would be widened to a huge 64-bit value.
#define OUINT(k, e, f)                                                \
    {                                                                 \
        k, [](const orx_view &v) { return status_value::unum(e); }, f \
    }

// The record of a member or of a protocol worker, in XML order.
const status_field<orx_view> orx_fields[] = {
    OSTR("name", v.name, SF_NOT_PROP),
    OSTR("type", status_worker_type(v.type), 0),
    OSTR("host", v.host, 0),
    OINT("port", v.port, 0),
    OSTR("address", v.addr, 0),
    OINT("connection_pool_timeout", rd(v.cfg->cache_timeout), 0),
    OINT("ping_timeout", rd(v.cfg->ping_timeout), 0),
    OINT("connect_timeout", rd(v.cfg->connect_timeout), 0),
    OINT("prepost_timeout", rd(v.cfg->prepost_timeout), 0),
    OINT("reply_timeout", rd(v.cfg->reply_timeout), 0),
    OINT("connection_ping_interval", rd(v.cfg->connection_ping_interval), SF_XML_ONLY),
    OINT("retries", rd(v.cfg->retries), 0),
    OINT("connection_ping_interval", rd(v.cfg->connection_ping_interval), SF_NOT_XML),
    OUINT("recovery_options", static_cast<unsigned>(rd(v.cfg->recovery_options)), 0),
    OUINT("max_packet_size", static_cast<unsigned>(rd(v.cfg->max_packet_size)), 0),
    OSTR("activation", v.activation, SF_MEMBER),
    OINT("lbfactor", rd(v.sub->lbfactor), SF_MEMBER),
    OSTR("route", v.route, SF_MEMBER | SF_QUOTED),
    OSTR("redirect", v.redirect, SF_MEMBER | SF_QUOTED),
    OSTR("domain", v.domain, SF_MEMBER | SF_QUOTED),
    OINT("distance", rd(v.sub->distance), SF_MEMBER),
    OSTR("state", v.state, SF_MEMBER),
    OUINT("lbmult", v.lbmult, SF_MEMBER),
    OUINT("lbvalue", v.lbvalue, SF_MEMBER),
    OUINT("elected", v.used, SF_MEMBER),
    OUINT("errors", v.errors, SF_MEMBER),
    OUINT("used", v.used, SF_ORX),
    OUINT("errors", v.errors, SF_ORX),
    OUINT("client_errors", v.client_errors, 0),
    OUINT("reply_timeouts", v.reply_timeouts, 0),
    OUINT("transferred", v.transferred, 0),
    OUINT("read", v.read, 0),
    OINT("busy", v.busy, 0),
    OINT("max_busy", v.max_busy, 0),
    OINT("connected", v.connected, 0),
    OINT("time_to_recover_min", v.rs_min, SF_MEMBER),
    OINT("time_to_recover_max", v.rs_max, SF_MEMBER),
    OINT("map_count", v.map_count, SF_ORX),
    OINT("last_reset_at", static_cast<long>(v.last_reset), 0),
    OINT("last_reset_ago", v.reset_age, 0),
    OSTR("error_time_datetime", v.err_time, SF_ERROR),
    OSTR("error_time_tz", v.err_tz, SF_ERROR),
    OINT("error_time_unix_seconds", static_cast<int>(v.error_time), SF_ERROR),
    OINT("error_time_ago", v.error_age, SF_ERROR),
};

// Makes one HTML column without a title: heading h, flags f and a lambda returning the cell's
// text. The expression may format into buf or return a string that lives elsewhere, such as a
// member of v. Many expressions use just one of the two parameters, hence the maybe_unused marks.
#define OCELL(h, e, f)                                                                           \
    {                                                                                            \
        h,                                                                                       \
            []([[maybe_unused]] const orx_view &v, [[maybe_unused]] char *buf) -> const char * { \
                return e;                                                                        \
            },                                                                                   \
            f                                                                                    \
    }

// Total with the average rate since the last reset, cut to whole requests: 1234 requests in 60 s
// give "1234 (20/sec)".
const char *rate_cell(uint64_t total, const orx_view &v, char *buf) {
    // An age of 0 would divide by zero, and a negative one, after a clock step back, would turn
    // into a huge unsigned divisor. Both print -1 as the rate.
    if (v.reset_age > 0) {
        snprintf(buf, QV_STATUS_CELL_SIZE, "%llu (%d/sec)", static_cast<ull>(total),
                 static_cast<int>(total / static_cast<uint64_t>(v.reset_age)));
    } else {
        snprintf(buf, QV_STATUS_CELL_SIZE, "%llu (-1/sec)", static_cast<ull>(total));
    }
    return buf;
}

// The byte counterpart of rate_cell: total and rate are both shortened by status_strfsize, and an
// unknown rate is "-" instead of -1.
const char *size_rate_cell(uint64_t total, const orx_view &v, char *buf) {
    // Two buffers, because both texts are needed at once in the final snprintf; rate may point
    // into b2, so b2 has to live as long as rate.
    char b1[8], b2[8];
    status_strfsize(total, b1);
    // The division is done on raw bytes before shortening: 6000 bytes in 60 s pass 100 to
    // status_strfsize.
    const char *rate =
        v.reset_age > 0 ? status_strfsize(total / static_cast<uint64_t>(v.reset_age), b2) : "-";
    snprintf(buf, QV_STATUS_CELL_SIZE, "%s (%s/sec)", b1, rate);
    return buf;
}

// A negative value is the mark for "not known" set by mean_backend_ms or the back-end view, and
// gives "-" without touching buf. Otherwise one decimal is kept: 12.5 with the unit " ms" gives
// "12.5 ms". The unit brings its own leading space if it wants one.
const char *decimal_cell(double v, const char *unit, char *buf) {
    if (v < 0) {
        return "-";
    }
    snprintf(buf, QV_STATUS_CELL_SIZE, "%.1f%s", v, unit);
    return buf;
}

// Like OCELL with one more argument, the title t. It has no place for a CSS class, so the columns
// that need one, Act and State, are written out in full in the table.
#define OCOL(h, e, f, t)                                                                         \
    {                                                                                            \
        h,                                                                                       \
            []([[maybe_unused]] const orx_view &v, [[maybe_unused]] char *buf) -> const char * { \
                return e;                                                                        \
            },                                                                                   \
            f, t                                                                                 \
    }

// Class callback of the State column; the same class also marks the whole row in the counters
// tables.
const char *state_cls(const orx_view &v) {
    return v.state_class;
}

// Class callback of the Act column. It returns null for a worker alone, whose tables exclude that
// column through SF_MEMBER.
const char *activation_cls(const orx_view &v) {
    return v.activation_class;
}

// The counters row of a member (all columns) or of a protocol worker (no SF_MEMBER ones);
// the titles are the legend's texts.
const status_column<orx_view> orx_stat_columns[] = {
    OCOL("Name", v.name, SF_MEMBER, "Worker name"),
    {"Act", [](const orx_view &v, char *) -> const char * { return v.activation; }, SF_MEMBER,
     "Worker activation configuration: ACT=Active, DIS=Disabled, STP=Stopped", activation_cls},
    {"State", [](const orx_view &v, char *) -> const char * { return v.state; }, 0,
     "Worker error status: OK, ERR with substates IDLE (no requests handled), BUSY (all "
     "connections busy), REC (recovering), PRB (probing), FRC (forced recovery)",
     state_cls},
    OCOL("D", cell_int(rd(v.sub->distance), buf), SF_MEMBER, "Worker distance"),
    OCOL("F", cell_int(rd(v.sub->lbfactor), buf), SF_MEMBER, "Load Balancer factor"),
    OCOL("M", cell_uint(v.lbmult, buf), SF_MEMBER, "Load Balancer multiplicity"),
    OCOL("V", cell_uint(v.lbvalue, buf), SF_MEMBER, "Load Balancer value"),
    OCOL("Acc", rate_cell(v.used, v, buf), 0,
         "Number of requests (per second since the last reset)"),
    OCOL("Err", cell_uint(v.errors, buf), 0, "Number of failed requests"),
    OCOL("CE", cell_uint(v.client_errors, buf), 0, "Number of client errors"),
    OCOL("RE", cell_uint(v.reply_timeouts, buf), 0, "Number of reply timeouts (decayed)"),
    OCOL("Wr", size_rate_cell(v.transferred, v, buf), 0, "Number of bytes transferred"),
    OCOL("Rd", size_rate_cell(v.read, v, buf), 0, "Number of bytes read"),
    OCOL("Busy", cell_int(v.busy, buf), 0, "Current number of busy connections"),
    OCOL("Max", cell_int(v.max_busy, buf), 0, "Maximum number of busy connections"),
    OCOL("Con", cell_int(v.connected, buf), 0, "Current number of backend connections"),
    OCOL("Route", v.route, SF_MEMBER, "Worker route"),
    OCOL("RR", html_text(v.redirect), SF_MEMBER, "Route redirect"),
    OCOL("Cd", html_text(v.domain), SF_MEMBER, "Cluster domain"),
    OCOL("Rs", cell_pair(v.rs_min, v.rs_max, buf), SF_MEMBER,
         "Recovery scheduled in app. min/max seconds"),
    OCOL("LR", cell_int(v.reset_age, buf), 0, "Seconds since last reset of statistics counters"),
    OCOL("LE", v.show_error ? v.err_time : "&nbsp;", 0, "Timestamp of the last error"),
    // Columns added later go last, so that scripts reading cells by position keep working.
    OCOL("Now", decimal_cell(v.recent_rate, "/s", buf), 0,
         "Requests per second over the last minute"),
    OCOL("BT", decimal_cell(v.backend_ms, " ms", buf), SF_MEMBER,
         "Mean back-end time of the requests since the last reset"),
};

// The configuration row of a member (with its name) or of a protocol worker.
const status_column<orx_view> orx_conf_columns[] = {
    OCELL("Name", v.name, SF_MEMBER),
    OCELL("Type", status_worker_type(v.type), 0),
    OCELL("Hostname", v.host, 0),
    OCELL("Address:Port", v.addr, 0),
    OCELL("Connection Pool Timeout (s)", cell_int(rd(v.cfg->cache_timeout), buf), 0),
    OCELL("Connect Timeout (ms)", cell_int(rd(v.cfg->connect_timeout), buf), 0),
    OCELL("Prepost Timeout (ms)", cell_int(rd(v.cfg->prepost_timeout), buf), 0),
    OCELL("Reply Timeout (ms)", cell_int(rd(v.cfg->reply_timeout), buf), 0),
    OCELL("Retries", cell_int(rd(v.cfg->retries), buf), 0),
    OCELL("Recovery Options", cell_uint(static_cast<unsigned>(rd(v.cfg->recovery_options)), buf),
          0),
    OCELL("Max Packet Size (bytes)",
          cell_uint(static_cast<unsigned>(rd(v.cfg->max_packet_size)), buf), 0),
};

// The flags of the fields and columns a record of this view has not.
unsigned orx_exclude(const orx_view &v) {
    // Leaving out SF_MEMBER for a worker alone is more than layout: several of those entries
    // dereference v.sub, which is null then. The two flags also settle keys present twice in the
    // table, such as "errors", so that each record gets one of them at its own position.
    return (v.sub ? SF_ORX : SF_MEMBER) | (v.show_error ? 0u : static_cast<unsigned>(SF_ERROR));
}

// Writes one machine-format record. For a member lb must be non-null, since the record also
// carries the balancer's name; for a worker alone lb is not read and the worker's own name takes
// that place.
void emit_orx(status_emitter *e, const orx_view &v, lb_worker_t *lb) {
    status_record r{};
    if (v.sub) {
        r = {"member", 6, "Member:", v.name, lb->name, "balance_workers"};
    } else {
        r = {"orx", 2, "ORX Worker:", v.name, v.name, "list"};
    }
    // The exclusion is computed per record, so two members of one balancer can differ in whether
    // they have the error fields.
    status_emit(e, r, orx_fields, v, orx_exclude(v));
}

// A balancer and its summary.
struct lb_view {
    lb_worker_t *lb;
    const char *method, *lock;
    // The counts good, degraded and bad add up to the balancer's member count. The bounds ms_min
    // and ms_max are seconds until the next maintenance and never negative.
    int good, degraded, bad, busy, max_busy, map_count, ms_min, ms_max, reset_age;
    qv_shm_time_t last_reset;
};

// Computes the balancer's summary. It reads the members and settings as this process holds them,
// so display_worker_lb first pulls newer shared settings. The resulting ms_min is also the lower
// limit for the members' recovery windows.
void fill_lb_view(lb_view &v, qv_ws_service_t *s, qv_status_worker_t *w, lb_worker_t *lb,
                  qv_logger_t *l) {
    time_t now = qv_now();
    v.lb = lb;
    v.good = v.degraded = v.bad = 0;
    for (unsigned i = 0; i < lb->member_count; i++) {
        // The sign of the rating sorts the member: above zero good, below zero bad, zero degraded.
        int r = status_rate(&lb->members[i], w, l);
        if (r > 0) {
            v.good++;
        } else if (r < 0) {
            v.bad++;
        } else {
            v.degraded++;
        }
    }
    v.map_count = count_maps(s, lb->name, l);
    // Seconds left of the current maintenance interval. With maintain_time 60 and the last run 45
    // s ago this is 15, the maximum is 60 + 15 = 75, and the minimum ends as 13. If the last run
    // was 100 s ago, it is -40, the maximum 20 and the minimum 0.
    v.ms_min =
        rd(lb->maintain_time) - static_cast<int>(now - qv_shm_load(lb->shared->last_maintained));
    v.ms_max = rd(lb->maintain_time) + v.ms_min;
    // Two seconds of slack are taken off the minimum alone. This must stay after the line for
    // ms_max, which is built from the unreduced value.
    v.ms_min -= 2;
    if (v.ms_min < 0) {
        v.ms_min = 0;
    }
    // Reached when more than two intervals have passed since the last maintenance, for example 130
    // s with maintain_time 60: 60 - 70 = -10, shown as 0.
    if (v.ms_max < 0) {
        v.ms_max = 0;
    }
    v.busy = qv_shm_load(lb->shared->busy);
    v.max_busy = qv_shm_load(lb->shared->max_busy);
    v.last_reset = qv_shm_load(lb->shared->last_reset);
    v.reset_age = static_cast<int>(now - v.last_reset);
    v.method = qv_lb_get_method(lb, l);
    v.lock = qv_lb_get_lock(lb, l);
}

// The string form of a balancer field, always with flags 0. The maybe_unused mark is for the
// constant "lb", which does not look at the view.
#define LSTR(k, e)                                                                   \
    {                                                                                \
        k, []([[maybe_unused]] const lb_view &v) { return status_value::str(e); }, 0 \
    }
// The number form of a balancer field, also with flags 0; as in the orx macros, the expression
// must call the view v.
#define LINT(k, e)                                                  \
    {                                                               \
        k, [](const lb_view &v) { return status_value::num(e); }, 0 \
    }

// The name and the two sticky-session entries are written out because LSTR and LINT offer neither
// flags nor a boolean value.
const status_field<lb_view> lb_fields[] = {
    {"name", [](const lb_view &v) { return status_value::str(v.lb->name); }, SF_NOT_PROP},
    LSTR("type", "lb"),
    {"sticky_session",
     [](const lb_view &v) { return status_value::flag(rd(v.lb->sticky_session)); }, 0},
    {"sticky_session_force",
     [](const lb_view &v) { return status_value::flag(rd(v.lb->sticky_session_force)); }, 0},
    LINT("retries", rd(v.lb->retries)),
    LINT("recover_time", rd(v.lb->recover_time)),
    LINT("error_escalation_time", rd(v.lb->error_escalation_time)),
    LINT("max_reply_timeouts", rd(v.lb->max_reply_timeouts)),
    LSTR("method", v.method),
    LSTR("lock", v.lock),
    LINT("member_count", static_cast<int>(v.lb->member_count)),
    LINT("good", v.good),
    LINT("degraded", v.degraded),
    LINT("bad", v.bad),
    LINT("busy", v.busy),
    LINT("max_busy", v.max_busy),
    LINT("map_count", v.map_count),
    LINT("time_to_maintenance_min", v.ms_min),
    LINT("time_to_maintenance_max", v.ms_max),
    LINT("last_reset_at", static_cast<long>(v.last_reset)),
    LINT("last_reset_ago", v.reset_age),
};

// Like OCELL for a balancer, with the flags fixed at 0: html_lb_table shows these tables whole and
// excludes nothing.
#define LCELL(h, e)                                                                             \
    {                                                                                           \
        h,                                                                                      \
            []([[maybe_unused]] const lb_view &v, [[maybe_unused]] char *buf) -> const char * { \
                return e;                                                                       \
            },                                                                                  \
            0                                                                                   \
    }

// Numbers and booleans here are read from the live settings when the cell is written; the method
// and lock names were fetched by fill_lb_view.
const status_column<lb_view> lb_conf_columns[] = {
    {"Type", [](const lb_view &, char *) -> const char * { return "lb"; }, 0},
    LCELL("Sticky Sessions", qv_get_bool(rd(v.lb->sticky_session))),
    LCELL("Force Sticky Sessions", qv_get_bool(rd(v.lb->sticky_session_force))),
    LCELL("Retries", cell_int(rd(v.lb->retries), buf)),
    LCELL("LB Method", v.method),
    LCELL("Locking", v.lock),
    LCELL("Recover Wait Time (s)", cell_int(rd(v.lb->recover_time), buf)),
    LCELL("Error Escalation Time (s)", cell_int(rd(v.lb->error_escalation_time), buf)),
    LCELL("Max Reply Timeouts", cell_int(rd(v.lb->max_reply_timeouts), buf)),
};

// These cells use only values stored in the view, so the summary fits together as it was computed
// by fill_lb_view.
const status_column<lb_view> lb_summary_columns[] = {
    LCELL("Good", cell_int(v.good, buf)),
    LCELL("Degraded", cell_int(v.degraded, buf)),
    LCELL("Bad/Stopped", cell_int(v.bad, buf)),
    LCELL("Busy", cell_int(v.busy, buf)),
    LCELL("Max Busy", cell_int(v.max_busy, buf)),
    LCELL("Next Maintenance (min/max s)", cell_pair(v.ms_min, v.ms_max, buf)),
    LCELL("Last Reset (s ago)", cell_int(v.reset_age, buf)),
};

// Writes the opening bracket and the link but not the closing bracket, which the caller adds
// together with its own cell or row ending. The bit goes in the argument for options to set; the
// Show links pass theirs in the next one, for options to clear.
void hide_link(qv_ws_service_t *s, qv_status_endpoint_t *p, unsigned bit, qv_logger_t *l) {
    qv_puts(s, "[");
    status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                     bit, 0, nullptr, l);
}

// Writes the heading of a worker with its action links, such as [S|E|R]. On the show page the S is
// plain text, as it would lead to the page already open.
void head_line(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *name, int cmd,
               int read_only, qv_logger_t *l) {
    qv_puts(s, "<hr/><h3>[");
    if (cmd == QV_STATUS_CMD_SHOW) {
        qv_puts(s, "S");
    } else {
        status_write_uri(s, p, "S", QV_STATUS_CMD_SHOW, QV_STATUS_MIME_UNKNOWN, name, "", 0, 0, "",
                         l);
    }
    // A read-only status worker offers no edit or reset link, so the bracket holds the S alone.
    if (!read_only) {
        qv_puts(s, "|");
        status_write_uri(s, p, "E", QV_STATUS_CMD_EDIT, QV_STATUS_MIME_UNKNOWN, name, "", 0, 0, "",
                         l);
        qv_puts(s, "|");
        status_write_uri(s, p, "R", QV_STATUS_CMD_RESET, QV_STATUS_MIME_UNKNOWN, name, "", 0, 0, "",
                         l);
    }
    qv_puts(s, "]&nbsp;&nbsp;");
    qv_putv(s, "Worker Status for ", name, "</h3>\n", nullptr);
}

// The configuration table of a protocol worker or of the members shown.
template <typename Rows>
void html_orx_conf_table(qv_ws_service_t *s, qv_status_endpoint_t *p, unsigned exclude, Rows rows,
                         qv_logger_t *l) {
    // The same exclude mask must go to the heads and the cells, or the values would stand under
    // the wrong headings.
    qv_putv(s, kScrollOpen, "<table><tr>", nullptr);
    status_html_heads(s, orx_conf_columns, exclude);
    // One more heading cell holds the Hide link; each row below ends with an empty cell to match
    // it.
    qv_puts(s, "<th>\n");
    hide_link(s, p, QV_STATUS_OPT_HIDE_ORX_CONF, l);
    qv_puts(s, "]</th></tr>");
    // The caller's rows function receives this row writer and calls it once per view. That way the
    // table needs no list of views: a worker alone passes its single view, a balancer walks its
    // members.
    rows([&](const orx_view &v) {
        qv_puts(s, "<tr>");
        status_html_cells(s, orx_conf_columns, v, exclude);
        qv_puts(s, "<td></td></tr>\n");
    });
    qv_putv(s, "</table>\n", kScrollClose, "<br/>\n", nullptr);
}

// Shows a protocol worker that is not looked at as a balancer member, in the format of the
// request, followed by its maps.
void display_worker_orx(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *pw,
                        qv_logger_t *l) {
    int cmd = status_current_cmd(p, l);
    int mime = status_current_mime(p, l);
    bool hide_conf = status_current_opt(p, l) & QV_STATUS_OPT_HIDE_ORX_CONF;
    // Comes before the view is filled, so that changed settings are taken over before they are
    // shown.
    qv_backend_pull_if_changed(pw, QV_FALSE, l);
    const char *name = qv_backend_name(pw);
    orx_view v;
    // Null member and balancer select the worker-alone case; the 0 for ms_min has no effect there.
    // The map count is passed in because only this kind of record has that field.
    fill_orx_view(v, pw, nullptr, nullptr, 0, count_maps(s, name, l), mime, l);
    status_emitters emitters(s, p->worker);
    // A null emitter means the format is not written from the field table. HTML is then handled by
    // the branch below.
    if (status_emitter *e = emitters.pick(mime)) {
        emit_orx(e, v, nullptr);
    } else if (mime == QV_STATUS_MIME_HTML) {
        head_line(s, p, name, cmd, status_is_read_only(p, l), l);
        if (hide_conf) {
            qv_puts(s, "<p>\n");
            // The link stays on the current kind of page: show remains show, and any other command
            // becomes list.
            status_write_uri(s, p, "Show ORX Configuration",
                             cmd == QV_STATUS_CMD_SHOW ? QV_STATUS_CMD_SHOW : QV_STATUS_CMD_LIST,
                             QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0,
                             QV_STATUS_OPT_HIDE_ORX_CONF, "", l);
            qv_puts(s, "</p>\n");
        } else {
            // The rows function for a single worker: it hands its one view to the row writer.
            html_orx_conf_table(
                s, p, SF_MEMBER, [&](auto row) { row(v); }, l);
        }
        qv_putv(s, kScrollOpen, "<table><tr>", nullptr);
        status_html_heads(s, orx_stat_columns, SF_MEMBER);
        // The row is opened by hand between heads and cells because it carries the state's CSS
        // class.
        qv_putv(s, "</tr>\n<tr class=\"", v.state_class, "\">", nullptr);
        status_html_cells(s, orx_stat_columns, v, SF_MEMBER);
        qv_putv(s, "</tr>\n</table>\n", kScrollClose, nullptr);
    }
    // Every format lists the rules, as the balancer view does: scripts need them as well.
    display_maps(s, p, name, l);
}

// The texts between a one-row table's parts: before its Hide link, after it, at the end.
struct table_joints {
    const char *before_hide, *after_hide, *end;
};

// Writes a table of one heading row and one value row for either column set of the balancer; N is
// deduced from the array. The two tables differ in the markup around the Hide link, which comes in
// through the joints j.
template <unsigned N>
void html_lb_table(qv_ws_service_t *s, qv_status_endpoint_t *p,
                   const status_column<lb_view> (&cols)[N], const lb_view &v, unsigned hide_bit,
                   const table_joints &j, qv_logger_t *l) {
    qv_putv(s, kScrollOpen, "<table><tr>", nullptr);
    status_html_heads(s, cols, 0);
    qv_puts(s, j.before_hide);
    hide_link(s, p, hide_bit, l);
    // This text closes the bracket opened by hide_link as well as the heading row, and opens the
    // value row that the cells below go into.
    qv_puts(s, j.after_hide);
    status_html_cells(s, cols, v, 0);
    qv_putv(s, j.end, kScrollClose, nullptr);
}

// Writes the links for the hidden sections first and then the balancer tables that are not hidden.
// The members' own tables are written by html_members.
void html_lb_tables(qv_ws_service_t *s, qv_status_endpoint_t *p, const lb_view &v, int view_cmd,
                    unsigned opt, qv_logger_t *l) {
    // Stays true until a link is written. The first link opens the paragraph, later ones put a
    // separator in front, and the paragraph is closed only if it was opened.
    bool first = true;
    auto show_link = [&](bool cond, const char *text, unsigned bit) {
        if (!cond) {
            return;
        }
        qv_puts(s, first ? "<p>\n" : "&nbsp;&nbsp;|&nbsp;&nbsp;");
        first = false;
        status_write_uri(s, p, text, view_cmd, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0, bit, "",
                         l);
    };
    bool hide_members = opt & QV_STATUS_OPT_HIDE_MEMBERS;
    show_link(opt & QV_STATUS_OPT_HIDE_LB_CONF, "Show LB Configuration",
              QV_STATUS_OPT_HIDE_LB_CONF);
    show_link(opt & QV_STATUS_OPT_HIDE_LB_SUMMARY, "Show LB Summary",
              QV_STATUS_OPT_HIDE_LB_SUMMARY);
    // The ORX configuration is part of the members section, so its link is offered only while that
    // section is visible; with the members hidden it would change nothing on the page.
    show_link(!hide_members && (opt & QV_STATUS_OPT_HIDE_ORX_CONF), "Show ORX Configuration",
              QV_STATUS_OPT_HIDE_ORX_CONF);
    show_link(hide_members, "Show Balancer Members", QV_STATUS_OPT_HIDE_MEMBERS);
    if (!first) {
        qv_puts(s, "</p>\n");
    }
    if (!(opt & QV_STATUS_OPT_HIDE_LB_CONF)) {
        html_lb_table(s, p, lb_conf_columns, v, QV_STATUS_OPT_HIDE_LB_CONF,
                      {"<th>\n", "]</th></tr><tr>", "<td></td></tr>\n</table>\n"}, l);
        qv_puts(s, "<br/>\n");
    }
    if (!(opt & QV_STATUS_OPT_HIDE_LB_SUMMARY)) {
        html_lb_table(s, p, lb_summary_columns, v, QV_STATUS_OPT_HIDE_LB_SUMMARY,
                      {"<th>", "]</th></tr>\n<tr>", "<td></td></tr>\n</table>\n\n"}, l);
    }
}

// The S|E|R|T links of one member's row.
void html_member_actions(qv_ws_service_t *s, qv_status_endpoint_t *p, lb_worker_t *lb,
                         const orx_view &v, bool single, int read_only, qv_logger_t *l) {
    lb_sub_worker_t *wr = v.sub;
    // Opens the member's row and writes its first cell. The row is left open: html_members adds
    // the counter cells and closes it.
    qv_putv(s, "<tr class=\"member ", v.state_class, " ", v.activation_class, "\">\n<td>[",
            nullptr);
    // With a single member on the page its S is plain text, as the link would lead back to the
    // same page.
    if (single) {
        qv_puts(s, "S");
    } else {
        status_write_uri(s, p, "S", QV_STATUS_CMD_SHOW, QV_STATUS_MIME_UNKNOWN, lb->name, wr->name,
                         0, 0, "", l);
    }
    if (!read_only) {
        qv_puts(s, "|");
        status_write_uri(s, p, "E", QV_STATUS_CMD_EDIT, QV_STATUS_MIME_UNKNOWN, lb->name, wr->name,
                         0, 0, "", l);
        qv_puts(s, "|");
        status_write_uri(s, p, "R", QV_STATUS_CMD_RESET, QV_STATUS_MIME_UNKNOWN, lb->name, wr->name,
                         0, 0, "", l);
        // The recover link appears only for a member in error. The state is loaded afresh, so it
        // can be newer than the one behind the row's class and State cell.
        if (qv_shm_load(wr->shared->state) == QV_LB_STATE_ERROR) {
            qv_puts(s, "|");
            status_write_uri(s, p, "T", QV_STATUS_CMD_RECOVER, QV_STATUS_MIME_UNKNOWN, lb->name,
                             wr->name, 0, 0, "", l);
        }
    }
    qv_puts(s, "]");
    qv_puts(s, "&nbsp;</td>");
}

// The form that edits one attribute of all members.
void html_all_members_form(qv_ws_service_t *s, qv_status_endpoint_t *p, lb_worker_t *lb,
                           qv_logger_t *l) {
    const char *cur_cmd;
    // The form is for all members: a member the page shows alone must not go along.
    status_start_form(s, p, "get", QV_STATUS_CMD_EDIT, "sw");
    qv_printf(s, "<input type=\"hidden\" name=\"%s\" value=\"%s\"/>\n", "w", lb->name);
    // The current command travels along as "from". cur_cmd has no initial value, so it may be
    // looked at only after status_get_string has succeeded; the order of the two conditions
    // matters.
    if (status_get_string(p, "cmd", nullptr, &cur_cmd, l) && cur_cmd) {
        qv_printf(s, "<input type=\"hidden\" name=\"%s\" value=\"%s\"/>\n", "from", cur_cmd);
    }
    qv_puts(s, "<table><tr><td><b>E</b>dit this attribute for all members:</td><td>");
    qv_putv(s, "<select name=\"", "att", "\" size=\"1\">\n", nullptr);
    // The choices come from the shared attribute table, so an attribute added there appears in
    // this form without a change here.
    for (const auto &a : all_member_attributes) {
        qv_putv(s, "<option value=\"", a.code, "\">", a.label, "</option>\n", nullptr);
    }
    qv_puts(s, "</select></td><td><input type=\"submit\" value=\"Go\"/></tr></table></form>\n");
}

// Bundles what is needed to walk a balancer's members, for the emitters and for HTML alike. A null
// swr means all members, otherwise the walk is limited to that one. ms_min comes from
// fill_lb_view, which therefore has to run first.
struct members_ctx {
    qv_ws_service_t *s;
    qv_status_endpoint_t *p;
    lb_worker_t *lb;
    lb_sub_worker_t *swr;
    int ms_min;
    int mime;
    qv_logger_t *l;

    template <typename F>
    void each(F fn) const {
        for (unsigned i = 0; i < lb->member_count; i++) {
            lb_sub_worker_t *wr = &lb->members[i];
            // Compares addresses, so swr must point into this balancer's own member array.
            if (swr && swr != wr) {
                continue;
            }
            qv_worker_t *pw = protocol_of(wr->worker);
            // A member without a protocol worker gets no row, although it still counts in the
            // summary, which goes through the whole member array.
            if (!pw) {
                continue;
            }
            // A new view for each member and each walk, living only during the call: fn must not
            // keep the reference. The map count is given as 0 because its field is not part of a
            // member's record.
            orx_view v;
            fill_orx_view(v, pw, wr, lb, ms_min, 0, mime, l);
            fn(wr, v);
        }
    }
};

// Writes the members section: heading with links, configuration table, counters table and edit
// form. The two tables walk the members separately, so the views are filled anew for the second
// one.
void html_members(const members_ctx &m, int view_cmd, unsigned opt, int read_only) {
    qv_ws_service_t *s = m.s;
    qv_status_endpoint_t *p = m.p;
    qv_logger_t *l = m.l;
    qv_puts(s, "<h4>Balancer Members [");
    // With a single member shown, a way back to the whole balancer is offered first.
    if (m.swr) {
        status_write_uri(s, p, "Show All Members", QV_STATUS_CMD_SHOW, QV_STATUS_MIME_UNKNOWN,
                         m.lb->name, "", 0, 0, "", l);
        qv_puts(s, "]&nbsp;&nbsp;[");
    }
    // Goes back with view_cmd, so hiding the members keeps the reader on the list or show page
    // they came from.
    status_write_uri(s, p, "Hide", view_cmd, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                     QV_STATUS_OPT_HIDE_MEMBERS, 0, nullptr, l);
    qv_puts(s, "]</h4>\n");
    if (!(opt & QV_STATUS_OPT_HIDE_ORX_CONF)) {
        // Two nested callbacks: the table passes in its row writer, and each() calls it for every
        // member shown. The exclude mask is 0, so the name column appears, unlike for a worker
        // alone.
        html_orx_conf_table(
            s, p, 0,
            [&](auto row) { m.each([&](lb_sub_worker_t *, const orx_view &v) { row(v); }); }, l);
    }
    // The empty first heading stands over the action links that html_member_actions puts into the
    // first cell of each row.
    qv_putv(s, kScrollOpen, "<table><tr><th>&nbsp;</th>", nullptr);
    status_html_heads(s, orx_stat_columns, 0);
    qv_puts(s, "</tr>\n");
    m.each([&](lb_sub_worker_t *, const orx_view &v) {
        html_member_actions(s, p, m.lb, v, m.swr != nullptr, read_only, l);
        status_html_cells(s, orx_stat_columns, v, 0);
        qv_puts(s, "</tr>\n");
    });
    qv_putv(s, "</table>", kScrollClose, "<br/>\n", nullptr);
    if (!read_only) {
        html_all_members_form(s, p, m.lb, l);
    }
}

// Shows a balancer with its members and maps. The order counts: take over changed settings, fill
// the summary, set up the member walk with its ms_min, and then write.
void display_worker_lb(qv_ws_service_t *s, qv_status_endpoint_t *p, lb_worker_t *lb,
                       lb_sub_worker_t *swr, qv_logger_t *l) {
    int cmd = status_current_cmd(p, l);
    int view_cmd = cmd == QV_STATUS_CMD_SHOW ? QV_STATUS_CMD_SHOW : QV_STATUS_CMD_LIST;
    int mime = status_current_mime(p, l);
    unsigned opt = status_current_opt(p, l);
    int read_only = status_is_read_only(p, l);
    // The process keeps its own copy of the settings with a sequence number. A difference from the
    // shared number means the copy is out of date, so it is pulled before anything below reads it.
    if (rd(lb->sequence) != qv_shm_load(lb->shared->h.sequence)) {
        qv_lb_pull(lb, QV_FALSE, l);
    }
    lb_view v;
    fill_lb_view(v, s, p->worker, lb, l);
    members_ctx m{s, p, lb, swr, v.ms_min, mime, l};
    status_emitters emitters(s, p->worker);
    status_emitter *e = emitters.pick(mime);
    // One record description for opening and closing, so that both ends name the same element.
    const status_record r{"balancer", 2, "Balancer Worker:", lb->name, nullptr, "list"};
    if (e) {
        // The last argument, which emit_orx does not pass, goes with the separate close at the end
        // of this function: members and maps are written in between.
        status_emit(e, r, lb_fields, v, 0, true);
        // The option to hide members applies to the machine formats as well, not just to the HTML
        // page.
        if (!(opt & QV_STATUS_OPT_HIDE_MEMBERS)) {
            m.each([&](lb_sub_worker_t *, const orx_view &ov) { emit_orx(e, ov, lb); });
        }
    } else if (mime == QV_STATUS_MIME_HTML) {
        head_line(s, p, lb->name, cmd, read_only, l);
        html_lb_tables(s, p, v, view_cmd, opt, l);
        if (!(opt & QV_STATUS_OPT_HIDE_MEMBERS)) {
            html_members(m, view_cmd, opt, read_only);
        }
    }
    display_maps(s, p, lb->name, l);
    // Must follow display_maps, so that the maps still fall inside the balancer's record. HTML has
    // no emitter and needs no close.
    if (e) {
        e->close(r);
    }
}

// Chooses the display by worker type. A balancer is taken from private_data and gets swr along;
// for a protocol worker swr is not used. A missing balancer or protocol worker is logged and
// nothing is written for it.
void display_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw,
                    lb_sub_worker_t *swr, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (jw->type == QV_LB_WORKER_TYPE) {
        lb_worker_t *lb = static_cast<lb_worker_t *>(jw->private_data);
        if (!lb) {
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' lb worker is (null)", w->name);
            return;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s lb worker '%s'", w->name, "displaying",
                   lb->name);
        }
        display_worker_lb(s, p, lb, swr, l);
    } else if (is_protocol(jw)) {
        qv_worker_t *pw = protocol_of(jw);
        if (!pw) {
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' aw worker is (null)", w->name);
            return;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s orx worker '%s'", w->name, "displaying",
                   qv_backend_name(pw));
        }
        display_worker_orx(s, p, pw, l);
    } else if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' worker type not implemented", w->name);
    }
}

// A name without a worker is logged and gives null; both callers then skip it and go on with the
// rest of the list.
qv_worker_t *find_listed(qv_status_worker_t *w, const char *name, qv_logger_t *l) {
    qv_worker_t *jw = wc_get_worker_for_name(name, l);
    if (!jw) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' could not find worker '%s'", w->name, name);
    }
    return jw;
}

// Writes one section of the list page, balancers or protocol workers, with its heading in the
// current format. The count must be known beforehand because it stands in the heading, ahead of
// the workers.
void list_workers_type(qv_ws_service_t *s, qv_status_endpoint_t *p, bool list_lb, int count,
                       qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    int mime = status_current_mime(p, l);
    unsigned bit = list_lb ? QV_STATUS_OPT_HIDE_LB_WORKERS : QV_STATUS_OPT_HIDE_ORX_WORKERS;
    // A hidden section ends here, before the XML element is opened, so nothing is left to close.
    // HTML offers a link to bring it back; the other formats write nothing.
    if (status_current_opt(p, l) & bit) {
        if (mime == QV_STATUS_MIME_HTML) {
            qv_puts(s, "<p>\n");
            status_write_uri(s, p, list_lb ? "Show Load Balancing Workers" : "Show ORX Workers",
                             QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0,
                             bit, nullptr, l);
            qv_puts(s, "</p>\n");
        }
        return;
    }
    // Used twice in the HTML heading: a count of 1 gives "Worker (1 Worker)", a count of 3
    // "Workers (3 Workers)".
    const char *suffix = count >= 2 ? "s" : "";
    if (mime == QV_STATUS_MIME_XML) {
        // Left open for the workers written by the loop; the matching close after the loop must
        // use the same element name.
        qv_print_xml_start_elt(s, w, 0, 0, list_lb ? "balancers" : "orx_workers");
        qv_print_xml_att_int(s, 2, "count", count);
        qv_print_xml_stop_elt(s, 0, 0);
    } else if (mime == QV_STATUS_MIME_TXT) {
        qv_printf(s, list_lb ? "Balancer Workers: count=%d\n" : "ORX Workers: count=%d\n", count);
    } else if (mime == QV_STATUS_MIME_PROP) {
        qv_print_prop_att_int(s, w, nullptr, list_lb ? "lb_count" : "orx_count", count);
    } else if (mime == QV_STATUS_MIME_HTML) {
        // Both format strings take suffix, count and suffix in this order; a change to one has to
        // be made to the other.
        qv_printf(s,
                  list_lb ? "<hr/><h2>Listing Load Balancing Worker%s (%d Worker%s) ["
                          : "<hr/><h2>Listing ORX Worker%s (%d Worker%s) [",
                  suffix, count, suffix);
        status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr,
                         nullptr, bit, 0, nullptr, l);
        qv_puts(s, "]</h2>\n");
    }
    qv_worker_env_t *env = w->env;
    // The conditions on env and its name array stand in the loop test, so a missing environment
    // simply gives an empty list.
    for (unsigned i = 0; env && env->worker_names && i < env->worker_count; i++) {
        const char *name = env->worker_names[i];
        if (!name) {
            continue;
        }
        qv_worker_t *jw = find_listed(w, name, l);
        if (!jw) {
            continue;
        }
        // True when the worker is a balancer and balancers are wanted, or neither is the case. The
        // second pass thus also hands over types that are not protocol workers, for which
        // display_worker writes nothing.
        if ((jw->type == QV_LB_WORKER_TYPE) == list_lb) {
            display_worker(s, p, jw, nullptr, l);
        }
    }
    if (mime == QV_STATUS_MIME_XML) {
        qv_print_xml_close_elt(s, w, 0, list_lb ? "balancers" : "orx_workers");
    }
}

}  // namespace

// Goes over the configured names once to count each kind and then once more per kind to write it.
// Balancers therefore come first, whatever the order of the names.
int list_workers(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    int lb_count = 0, orx_count = 0;
    qv_worker_env_t *env = w->env;
    for (unsigned i = 0; env && env->worker_names && i < env->worker_count; i++) {
        const char *name = env->worker_names[i];
        if (!name) {
            continue;
        }
        qv_worker_t *jw = find_listed(w, name, l);
        if (!jw) {
            continue;
        }
        if (jw->type == QV_LB_WORKER_TYPE) {
            lb_count++;
        } else if (is_protocol(jw)) {
            orx_count++;
        }
    }
    // A kind without workers gets no section at all, not even an empty heading.
    if (lb_count) {
        list_workers_type(s, p, true, lb_count, l);
    }
    if (orx_count) {
        list_workers_type(s, p, false, orx_count, l);
    }
    return QV_TRUE;
}

// Shows one worker, or one member of a balancer, named by the request. It returns QV_FALSE when a
// name cannot be fetched or found, and display_worker runs only after the lookups have succeeded.
int show_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    const char *worker;
    const char *sub_worker;
    qv_worker_t *jw = nullptr;
    lb_sub_worker_t *swr = nullptr;
    // The order matters: worker and sub_worker have no value until the fetch has succeeded, and
    // only then is worker used for the search.
    if (!fetch_worker_and_sub_worker(p, "showing", &worker, &sub_worker, l) ||
        !search_worker(s, p, &jw, worker, l)) {
        return QV_FALSE;
    }
    // A missing or empty member name is no error: swr stays null and the whole balancer is shown.
    if (sub_worker && *sub_worker &&
        !search_sub_worker(s, p, jw, worker, &swr, sub_worker, nullptr, l)) {
        return QV_FALSE;
    }
    display_worker(s, p, jw, swr, l);
    return QV_TRUE;
}
