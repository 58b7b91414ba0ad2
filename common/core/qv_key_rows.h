// The rows of the key catalogue: every configuration key the reader accepts, with its
// readers, kind, range, what a number outside the range becomes, unit, default, words and
// meaning. Everything else about a key (the start-up check, the getters' defaults and
// clamps, the console's edit ranges, the checks of shared values, the documentation test)
// is read from its row, some of it while compiling (the console's tables).
#pragma once

#include <climits>
#include <cstddef>

#include "core/qv_service.h"

// Which workers read a key: bit (1 << type code) for the worker types, plus these two.
#define QV_KEY_OF(type) (1u << (type))
#define QV_KEY_MEMBER (1u << 8)  // read by a balancer from each of its members
#define QV_KEY_GLOBAL (1u << 9)  // worker.list, worker.maintain

enum qv_key_kind_t {
    QV_KEY_INT,       // decimal, k and m multiply by 1024 and 1048576
    QV_KEY_BOOL,      // true/false, yes/no, on/off, 1/0
    QV_KEY_WORDS,     // one of `words` (a leading part of one, any case) or its digit
    QV_KEY_LETTERS,   // letters out of `words`, any case
    QV_KEY_STRING,    // any text
    QV_KEY_LIST,      // names separated by commas or blanks
    QV_KEY_INT_LIST,  // numbers separated by commas or blanks, each within the range
};

// What a number outside a key's documented range means. The workers apply it, so the start
// goes on with a warning; a number beyond a limit no worker takes is refused.
enum qv_key_outside_t {
    QV_OUTSIDE_REFUSED,   // refused at start, 400 in a console edit
    QV_OUTSIDE_AS_IS,     // used as it is (a count of attempts, a bit set, a weight)
    QV_OUTSIDE_CLAMPED,   // held within the range (qv_conf_clamp says how)
    QV_OUTSIDE_NONE,      // a time-out or interval below 1: none
    QV_OUTSIDE_DISABLED,  // a port below 1: the contact is disabled, the worker is stopped
};
struct qv_key_policy_t {
    qv_key_outside_t below, above;
};

struct qv_conf_key_t {
    const char *name;
    unsigned readers;  // QV_KEY_* bits
    qv_key_kind_t kind;
    long long min, max;  // QV_KEY_INT and QV_KEY_INT_LIST (absolute value)
    const char *unit;    // "ms", "s", "bytes" or ""
    const char *def;     // the default, as the documentation shows it
    const char *words;   // QV_KEY_WORDS / QV_KEY_LETTERS: comma-separated
    const char *meaning;
    const char *deprecated_by;  // null, or what to use instead
    // What a number below `min` and above `max` becomes.
    qv_key_outside_t below = QV_OUTSIDE_REFUSED, above = QV_OUTSIDE_REFUSED;
    // A number is first rounded up to a multiple of `step` (0: not rounded); a clamped one is
    // held at `held_min` and above (0: at `min`), even within the documented range.
    long long step = 0;
    long long held_min = 0;
};

namespace qv_key_rows {

constexpr unsigned O12 = QV_KEY_OF(QV_ORX12_WORKER_TYPE);
constexpr unsigned O13 = QV_KEY_OF(QV_ORX13_WORKER_TYPE);
constexpr unsigned O14 = QV_KEY_OF(QV_ORX14_WORKER_TYPE);
constexpr unsigned LB = QV_KEY_OF(QV_LB_WORKER_TYPE);
constexpr unsigned ST = QV_KEY_OF(QV_STATUS_WORKER_TYPE);
constexpr unsigned ORX = O13 | O14;
constexpr unsigned PROTO = O12 | O13 | O14;
constexpr unsigned ALL = PROTO | LB | ST;
constexpr unsigned MB = QV_KEY_MEMBER;
constexpr unsigned GL = QV_KEY_GLOBAL;
constexpr unsigned NONE = 0;

constexpr qv_key_outside_t R = QV_OUTSIDE_REFUSED;
constexpr qv_key_outside_t AS_IS = QV_OUTSIDE_AS_IS;
constexpr qv_key_outside_t CLAMP = QV_OUTSIDE_CLAMPED;
constexpr qv_key_outside_t NO = QV_OUTSIDE_NONE;
constexpr qv_key_outside_t DISABLED = QV_OUTSIDE_DISABLED;

constexpr long long kDay = 86400;
constexpr long long kHourMs = 3600000;
constexpr long long kDayMs = 86400000;
constexpr const char *kJni = "jni workers are not supported; remove it";

// Every key the reader accepts. The documentation's key tables are checked against this one.
inline constexpr qv_conf_key_t keys[] = {
    {"list", GL, QV_KEY_LIST, 0, 0, "", "orx13", nullptr,
     "worker.list: the workers to create (names)", nullptr},
    {"maintain", GL, QV_KEY_INT, 0, kDay, "s", "60", nullptr,
     "worker.maintain: interval of the maintenance pass (0: never)", nullptr, CLAMP, R},
    {"type", ALL, QV_KEY_WORDS, 0, 0, "", "orx13", "orx12,orx13,orx14,lb,status",
     "the worker's type", nullptr},
    {"reference", ALL, QV_KEY_STRING, 0, 0, "", "none", nullptr,
     "worker.NAME of a template whose settings this worker inherits (its own ones win)", nullptr},
    {"mount", ALL, QV_KEY_LIST, 0, 0, "", "none", nullptr,
     "URI patterns mapped to this worker (rule settings after ';'), for use_uri_map", nullptr},
    {"host", PROTO, QV_KEY_STRING, 0, 0, "", "localhost", nullptr,
     "the back-end's host name or address", nullptr},
    {"port", PROTO, QV_KEY_INT, 1, 65535, "", "8009 (orx14: 8011, orx12: 8007)", nullptr,
     "the back-end's port", nullptr, DISABLED, R},
    {"secret", ORX | LB, QV_KEY_STRING, 0, 0, "", "none", nullptr,
     "shared secret sent with every request (never logged)", nullptr},
    {"secretkey", O14, QV_KEY_STRING, 0, 0, "", "none", nullptr,
     "key of the MD5 login (never logged)", nullptr},
    {"connection_pool_size", ORX, QV_KEY_INT, 1, 4096, "", "threads", nullptr,
     "back-end connections per web-server process", nullptr},
    {"cachesize", ORX, QV_KEY_INT, 1, 4096, "", "threads", nullptr,
     "older name of connection_pool_size", "connection_pool_size"},
    {"connection_pool_minsize", ORX, QV_KEY_INT, 0, 4096, "", "(pool size + 1) / 2", nullptr,
     "connections kept when idle ones are closed", nullptr},
    {"connection_pool_timeout", ORX, QV_KEY_INT, 0, kDay, "s", "0", nullptr,
     "idle time after which a pooled connection is closed (0: never)", nullptr},
    {"cache_timeout", ORX, QV_KEY_INT, 0, kDay, "s", "0", nullptr,
     "older name of connection_pool_timeout", "connection_pool_timeout"},
    {"connection_acquire_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "retries * retry_interval",
     nullptr, "wait for a free pooled connection", nullptr},
    {"socket_timeout", ORX | O12, QV_KEY_INT, 0, kDay, "s", "0", nullptr,
     "time-out of every socket operation (0: none)", nullptr, NO, R},
    {"socket_connect_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "socket_timeout * 1000", nullptr,
     "time-out of the TCP connect (0: the system's)", nullptr, NO, R},
    {"socket_buffer", ORX, QV_KEY_INT, 0, 16777216, "bytes", "0", nullptr,
     "socket send and receive buffers (0: the system's; raised to max_packet_size)", nullptr},
    {"socket_keepalive", ORX, QV_KEY_BOOL, 0, 0, "", "false", nullptr,
     "TCP keep-alive on back-end connections", nullptr},
    {"connection_ping_interval", ORX, QV_KEY_INT, 0, kDay, "s", "0", nullptr,
     "probe idle connections this often (ping_mode I; 0: never)", nullptr, NO, R},
    {"connect_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "0", nullptr,
     "wait for the probe answer after connecting (ping_mode C)", nullptr, NO, R},
    {"prepost_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "0", nullptr,
     "wait for the probe answer before each request (ping_mode P)", nullptr, NO, R},
    {"ping_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "10000", nullptr,
     "wait for a probe answer when no more specific time-out is set", nullptr},
    {"ping_mode", ORX, QV_KEY_LETTERS, 0, 0, "", "none", "C,P,I,A",
     "probes: C after connecting, P before each request, I idle connections, A all", nullptr},
    {"reply_timeout", ORX | O12, QV_KEY_INT, 0, kDayMs, "ms", "0", nullptr,
     "wait for each reply packet (0: for ever)", nullptr, NO, R},
    {"recycle_timeout", NONE, QV_KEY_INT, 0, kDay, "s", "none", nullptr, "no longer read",
     "it has no effect; remove it"},
    {"retries", ORX | LB, QV_KEY_INT, 1, 100, "", "2", nullptr, "attempts per request (below 1: 1)",
     nullptr, CLAMP, AS_IS},
    {"retry_interval", ORX | LB, QV_KEY_INT, 0, kHourMs, "ms", "100", nullptr,
     "pause between attempts", nullptr, NO, R},
    {"recovery_options", ORX, QV_KEY_INT, 0, 63, "", "0", nullptr,
     "bits: 1 no retry before headers, 2 none after, 4 close on client error, 8 HEAD, 16 GET, "
     "32 resend non-idempotent requests",
     nullptr, R, AS_IS},
    {"max_packet_size", ORX | MB, QV_KEY_INT, 1, 65536, "bytes", "8192", nullptr,
     "largest packet; rounded up to 1k, at least 8192", nullptr, CLAMP, CLAMP, 1024, 8192},
    {"fail_on_status", ORX, QV_KEY_INT_LIST, 100, 599, "", "none", nullptr,
     "HTTP statuses that fail the member (a negative one: without an error state)", nullptr},
    {"balance_workers", LB, QV_KEY_LIST, 0, 0, "", "none (required)", nullptr,
     "the balancer's members (orx12, orx13 or orx14 workers)", nullptr},
    {"balanced_workers", LB, QV_KEY_LIST, 0, 0, "", "none", nullptr,
     "older name of balance_workers", "balance_workers"},
    {"sticky_session", LB, QV_KEY_BOOL, 0, 0, "", "true", nullptr,
     "send a request with a session route to the member of that route", nullptr},
    {"sticky_session_force", LB, QV_KEY_BOOL, 0, 0, "", "false", nullptr,
     "fail a sticky request rather than send it to another member", nullptr},
    {"session_cookie", LB, QV_KEY_STRING, 0, 0, "", "JSESSIONID", nullptr,
     "cookie that carries the session id", nullptr},
    {"session_path", LB, QV_KEY_STRING, 0, 0, "", ";jsessionid", nullptr,
     "path parameter that carries the session id", nullptr},
    {"method", LB, QV_KEY_WORDS, 0, 0, "", "Request", "Request,Traffic,Busyness,Sessions",
     "what the least load counts", nullptr},
    {"lock", LB, QV_KEY_WORDS, 0, 0, "", "Optimistic", "Optimistic,Pessimistic",
     "Pessimistic takes the shared lock for every load update", nullptr},
    {"recover_time", LB, QV_KEY_INT, 1, kDay, "s", "60", nullptr,
     "a member in error is tried again after this time", nullptr, CLAMP, R},
    {"error_escalation_time", LB, QV_KEY_INT, 0, kDay, "s", "recover_time / 2", nullptr,
     "a member whose errors last this long goes to error", nullptr},
    {"max_reply_timeouts", LB, QV_KEY_INT, 0, 1000000, "", "0", nullptr,
     "reply time-outs tolerated per maintenance interval before a member goes to error", nullptr},
    {"lbfactor", MB, QV_KEY_INT, 1, 100000, "", "1", nullptr,
     "the member's share of the load (higher: more requests)", nullptr, CLAMP, AS_IS},
    {"distance", MB, QV_KEY_INT, 0, 1000000, "", "0", nullptr,
     "members of the least distance are preferred", nullptr, R, AS_IS},
    {"route", MB, QV_KEY_STRING, 0, 0, "", "the worker's name", nullptr,
     "the member's session route (the session id's ending .route)", nullptr},
    {"jvm_route", MB, QV_KEY_STRING, 0, 0, "", "none", nullptr, "older name of route", "route"},
    {"domain", MB, QV_KEY_STRING, 0, 0, "", "none", nullptr,
     "members of one domain stand in for each other first", nullptr},
    {"redirect", MB, QV_KEY_STRING, 0, 0, "", "none", nullptr,
     "member that takes over this member's sessions when it fails", nullptr},
    {"activation", MB, QV_KEY_WORDS, 0, 0, "", "Active", "Active,Disabled,Stopped,ACT,DIS,STP",
     "Disabled: sticky requests only; Stopped: none", nullptr},
    {"disabled", MB, QV_KEY_BOOL, 0, 0, "", "false", nullptr, "older form of activation",
     "activation=disabled"},
    {"stopped", MB, QV_KEY_BOOL, 0, 0, "", "false", nullptr, "older form of activation",
     "activation=stopped"},
    {"local_worker", NONE, QV_KEY_BOOL, 0, 0, "", "none", nullptr, "no longer read",
     "it has no effect; remove it"},
    {"local_worker_only", NONE, QV_KEY_BOOL, 0, 0, "", "none", nullptr, "no longer read",
     "it has no effect; remove it"},
    {"css", ST, QV_KEY_STRING, 0, 0, "", "none", nullptr, "style sheet URL of the HTML pages",
     nullptr},
    {"read_only", ST, QV_KEY_BOOL, 0, 0, "", "false", nullptr, "no edits, resets or recovers",
     nullptr},
    {"user", ST, QV_KEY_LIST, 0, 0, "", "none (anyone)", nullptr,
     "users (as authenticated by the web server) allowed to use the console", nullptr},
    {"user_case_insensitive", ST, QV_KEY_BOOL, 0, 0, "", "false", nullptr,
     "compare user names ignoring case", nullptr},
    {"csrf_check", ST, QV_KEY_BOOL, 0, 0, "", "true", nullptr,
     "browser changes need a POST with the console's token; scripts send the X-Tarnel-Console "
     "header",
     nullptr},
    {"good", ST, QV_KEY_LIST, 0, 0, "", "built-in", nullptr, "member states rated good", nullptr},
    {"bad", ST, QV_KEY_LIST, 0, 0, "", "built-in", nullptr, "member states rated bad", nullptr},
    {"ns", ST, QV_KEY_STRING, 0, 0, "", "qv:", nullptr, "XML element prefix (- for none)", nullptr},
    {"xmlns", ST, QV_KEY_STRING, 0, 0, "", "the console's name space", nullptr,
     "XML name-space declaration (- for none)", nullptr},
    {"doctype", ST, QV_KEY_STRING, 0, 0, "", "none", nullptr, "XML document type line", nullptr},
    {"prefix", ST, QV_KEY_STRING, 0, 0, "", "worker", nullptr,
     "first name component of the properties output", nullptr},
    {"sysprops", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"stderr", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"stdout", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"mx", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"ms", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"class_path", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"bridge", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"jvm_lib", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"ld_path", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"cmd_line", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
    {"native_lib", NONE, QV_KEY_STRING, 0, 0, "", "none", nullptr, "no longer read", kJni},
};

constexpr bool same_name(const char *a, const char *b) {
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

}  // namespace qv_key_rows

inline constexpr const auto &qv_conf_keys = qv_key_rows::keys;
inline constexpr size_t qv_conf_key_count =
    sizeof(qv_key_rows::keys) / sizeof(qv_key_rows::keys[0]);

constexpr const qv_conf_key_t *qv_conf_key_find(const char *key) {
    for (size_t i = 0; key && i < qv_conf_key_count; i++) {
        if (qv_key_rows::same_name(qv_key_rows::keys[i].name, key)) {
            return &qv_key_rows::keys[i];
        }
    }
    return nullptr;
}

// The least number a worker holds of a key whose smaller numbers are clamped.
constexpr long long qv_key_least_held(const qv_conf_key_t &k) {
    return k.held_min ? k.held_min : k.min;
}

struct qv_key_range_t {
    long long lo, hi;
};

// Not constexpr, so that a console row naming no integer key of the catalogue does not compile.
inline qv_key_range_t qv_key_no_integer_key() {
    return {1, 0};
}

// The numbers a console edit may give a worker for an integer key: what the workers hold of
// it (a clamped number's range, 0 for none or a disabled contact, any weight above), within
// an int and from `floor` on where the console takes less than the reader.
constexpr qv_key_range_t qv_key_edit_range(const char *key, long long floor = INT_MIN) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k || k->kind != QV_KEY_INT) {
        return qv_key_no_integer_key();
    }
    long long lo = k->min, hi = k->max;
    if (k->below == QV_OUTSIDE_CLAMPED) {
        lo = qv_key_least_held(*k);
    } else if (k->below == QV_OUTSIDE_DISABLED) {
        lo = 0;
    }
    if (k->above == QV_OUTSIDE_AS_IS) {
        hi = INT_MAX;
    }
    return {lo > floor ? lo : floor, hi < INT_MAX ? hi : INT_MAX};
}
