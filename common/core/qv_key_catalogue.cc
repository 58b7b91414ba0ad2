// The configuration key catalogue and what is derived from it alone.
#include "core/qv_key_catalogue.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/qv_result.h"
#include "core/qv_service.h"

namespace {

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

constexpr long long kDay = 86400;
constexpr long long kHourMs = 3600000;
constexpr long long kDayMs = 86400000;
constexpr long long kPingAll = 7;  // all probe bits of ping_mode
constexpr const char *kJni = "jni workers are not supported; remove it";

}  // namespace

// Every key the reader accepts. The documentation's key tables are checked against this one.
const qv_conf_key_t qv_conf_keys[] = {
    {"list", GL, QV_KEY_LIST, 0, 0, "", "orx13", nullptr,
     "worker.list: the workers to create (names)", nullptr},
    {"maintain", GL, QV_KEY_INT, 0, kDay, "s", "60", nullptr,
     "worker.maintain: interval of the maintenance pass (0: never)", nullptr},
    {"type", ALL, QV_KEY_WORDS, 0, 0, "", "orx13", "orx12,orx13,orx14,lb,status",
     "the worker's type", nullptr},
    {"reference", ALL, QV_KEY_STRING, 0, 0, "", "none", nullptr,
     "worker.NAME of a template whose settings this worker inherits (its own ones win)", nullptr},
    {"mount", ALL, QV_KEY_LIST, 0, 0, "", "none", nullptr,
     "URI patterns mapped to this worker (rule settings after ';'), for use_uri_map", nullptr},
    {"host", PROTO, QV_KEY_STRING, 0, 0, "", "localhost", nullptr,
     "the back-end's host name or address", nullptr},
    {"port", PROTO, QV_KEY_INT, 1, 65535, "", "8009 (orx14: 8011, orx12: 8007)", nullptr,
     "the back-end's port", nullptr},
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
     "time-out of every socket operation (0: none)", nullptr},
    {"socket_connect_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "socket_timeout * 1000", nullptr,
     "time-out of the TCP connect (0: the system's)", nullptr},
    {"socket_buffer", ORX, QV_KEY_INT, 0, 16777216, "bytes", "0", nullptr,
     "socket send and receive buffers (0: the system's; raised to max_packet_size)", nullptr},
    {"socket_keepalive", ORX, QV_KEY_BOOL, 0, 0, "", "false", nullptr,
     "TCP keep-alive on back-end connections", nullptr},
    {"connection_ping_interval", ORX, QV_KEY_INT, 0, kDay, "s", "0", nullptr,
     "probe idle connections this often (ping_mode I; 0: never)", nullptr},
    {"connect_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "0", nullptr,
     "wait for the probe answer after connecting (ping_mode C)", nullptr},
    {"prepost_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "0", nullptr,
     "wait for the probe answer before each request (ping_mode P)", nullptr},
    {"ping_timeout", ORX, QV_KEY_INT, 0, kHourMs, "ms", "10000", nullptr,
     "wait for a probe answer when no more specific time-out is set", nullptr},
    {"ping_mode", ORX, QV_KEY_LETTERS, 0, 0, "", "none", "C,P,I,A",
     "probes: C after connecting, P before each request, I idle connections, A all", nullptr},
    {"reply_timeout", ORX | O12, QV_KEY_INT, 0, kDayMs, "ms", "0", nullptr,
     "wait for each reply packet (0: for ever)", nullptr},
    {"recycle_timeout", NONE, QV_KEY_INT, 0, kDay, "s", "none", nullptr, "no longer read",
     "it has no effect; remove it"},
    {"retries", ORX | LB, QV_KEY_INT, 1, 100, "", "2", nullptr, "attempts per request (below 1: 1)",
     nullptr},
    {"retry_interval", ORX | LB, QV_KEY_INT, 0, kHourMs, "ms", "100", nullptr,
     "pause between attempts", nullptr},
    {"recovery_options", ORX, QV_KEY_INT, 0, 63, "", "0", nullptr,
     "bits: 1 no retry before headers, 2 none after, 4 close on client error, 8 HEAD, 16 GET, "
     "32 resend non-idempotent requests",
     nullptr},
    {"max_packet_size", ORX | MB, QV_KEY_INT, 1, 65536, "bytes", "8192", nullptr,
     "largest packet; rounded up to 1k, at least 8192", nullptr},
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
    {"recover_time", LB, QV_KEY_INT, 0, kDay, "s", "60", nullptr,
     "a member in error is tried again after this time", nullptr},
    {"error_escalation_time", LB, QV_KEY_INT, 0, kDay, "s", "recover_time / 2", nullptr,
     "a member whose errors last this long goes to error", nullptr},
    {"max_reply_timeouts", LB, QV_KEY_INT, 0, 1000000, "", "0", nullptr,
     "reply time-outs tolerated per maintenance interval before a member goes to error", nullptr},
    {"lbfactor", MB, QV_KEY_INT, 1, 100000, "", "1", nullptr,
     "the member's share of the load (higher: more requests)", nullptr},
    {"distance", MB, QV_KEY_INT, 0, 1000000, "", "0", nullptr,
     "members of the least distance are preferred", nullptr},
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
const size_t qv_conf_key_count = sizeof(qv_conf_keys) / sizeof(qv_conf_keys[0]);

const qv_conf_key_t *qv_conf_key_find(const char *key) {
    for (size_t i = 0; key && i < qv_conf_key_count; i++) {
        if (strcmp(qv_conf_keys[i].name, key) == 0) {
            return &qv_conf_keys[i];
        }
    }
    return nullptr;
}

namespace {

// A whole decimal number at the start of `s`, ended by the text's end, a blank, a comma or a
// closing parenthesis.
bool leading_number(const char *s, long long *out) {
    const char *p = s;
    bool neg = *p == '-';
    p += neg ? 1 : 0;
    if (!isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        v = v * 10 + (*p - '0');
    }
    if (*p != '\0' && *p != ' ' && *p != ',' && *p != ')') {
        return false;
    }
    *out = neg ? -v : v;
    return true;
}

// The default of a row as a number, for a worker type when the row names one apart.
bool number_default(const char *key, const char *type, long long *out) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k || !k->def) {
        return false;
    }
    if (k->kind == QV_KEY_BOOL) {
        if (strcmp(k->def, "true") == 0 || strcmp(k->def, "false") == 0) {
            *out = k->def[0] == 't' ? 1 : 0;
            return true;
        }
        return false;
    }
    if (k->kind != QV_KEY_INT || !leading_number(k->def, out)) {
        return false;
    }
    const char *rest = strchr(k->def, ' ');
    if (!rest) {
        return true;
    }
    // Only a list of types apart may follow the number: " (orx14: 8011, orx12: 8007)".
    if (rest[1] != '(') {
        return false;
    }
    const size_t tl = type ? strlen(type) : 0;
    for (const char *p = rest + 2; *p; p++) {
        if (tl && strncmp(p, type, tl) == 0 && p[tl] == ':' && p[tl + 1] == ' ' &&
            (p == rest + 2 || p[-1] == ' ')) {
            return leading_number(p + tl + 2, out);
        }
    }
    return true;
}

}  // namespace

int qv_key_int_default(const char *key, const char *type) {
    long long v = 0;
    return number_default(key, type, &v) ? static_cast<int>(v) : 0;
}

bool qv_key_has_int_default(const char *key, const char *type) {
    long long v = 0;
    return number_default(key, type, &v);
}

const char *qv_key_text_default(const char *key) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k || !k->def || strcmp(k->def, "none") == 0) {
        return nullptr;
    }
    return k->def;
}

namespace {

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); j++) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

std::string_view last_component(const char *name) {
    std::string_view n(name ? name : "");
    size_t dot = n.rfind('.');
    return dot == std::string_view::npos ? n : n.substr(dot + 1);
}

}  // namespace

const char *qv_conf_suggest_key(const char *name) {
    std::string_view key = last_component(name);
    const char *best = nullptr;
    size_t best_d = key.size() < 5 ? 1 : 2;
    for (size_t i = 0; i < qv_conf_key_count; i++) {
        const qv_conf_key_t &k = qv_conf_keys[i];
        if (k.deprecated_by) {
            continue;
        }
        size_t d = edit_distance(key, k.name);
        if (d <= best_d) {
            best = k.name;
            best_d = d > 0 ? d - 1 : 0;
        }
    }
    return best;
}

const char *qv_closest_name(const char *name, const char *const *names, size_t count) {
    std::string_view key(name ? name : "");
    const char *best = nullptr;
    size_t best_d = key.size() < 5 ? 1 : 2;
    for (size_t i = 0; i < count; i++) {
        size_t d = edit_distance(key, names[i]);
        if (d <= best_d) {
            best = names[i];
            best_d = d > 0 ? d - 1 : 0;
        }
    }
    return best;
}

std::string qv_conf_deprecated_fix(const char *name) {
    const qv_conf_key_t *k = qv_conf_key_find(std::string(last_component(name)).c_str());
    if (!k || !k->deprecated_by) {
        return "remove it";
    }
    // A key or a key=value is what to write instead; a sentence says what to do.
    if (!strchr(k->deprecated_by, ' ')) {
        return std::string("use '") + k->deprecated_by + "'";
    }
    return k->deprecated_by;
}

namespace {

struct key_policy_entry_t {
    const char *key;
    qv_key_policy_t policy;
};

constexpr qv_key_outside_t R = QV_OUTSIDE_REFUSED;
constexpr qv_key_outside_t AS_IS = QV_OUTSIDE_AS_IS;
constexpr qv_key_outside_t CLAMP = QV_OUTSIDE_CLAMPED;
constexpr qv_key_outside_t NO = QV_OUTSIDE_NONE;

// Keys whose numbers outside the documented range still have a meaning; every other key
// refuses them.
constexpr key_policy_entry_t kPolicies[] = {
    {"retries", {CLAMP, AS_IS}},
    {"lbfactor", {CLAMP, AS_IS}},
    {"distance", {R, AS_IS}},
    {"recovery_options", {R, AS_IS}},
    {"max_packet_size", {CLAMP, CLAMP}},
    {"maintain", {CLAMP, R}},
    {"port", {QV_OUTSIDE_DISABLED, R}},
    {"reply_timeout", {NO, R}},
    {"connect_timeout", {NO, R}},
    {"prepost_timeout", {NO, R}},
    {"socket_timeout", {NO, R}},
    {"socket_connect_timeout", {NO, R}},
    {"retry_interval", {NO, R}},
    {"connection_ping_interval", {NO, R}},
};

}  // namespace

qv_key_policy_t qv_conf_key_policy(const char *key) {
    for (const key_policy_entry_t &e : kPolicies) {
        if (key && strcmp(e.key, key) == 0) {
            return e.policy;
        }
    }
    return {R, R};
}

long long qv_conf_clamp(const char *key, long long v) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k) {
        return v;
    }
    qv_key_policy_t p = qv_conf_key_policy(key);
    if (strcmp(key, "max_packet_size") == 0) {
        // Rounded up to whole kilobytes, then held within the smallest and largest packet.
        v = (v + 1023) / 1024 * 1024;
        return std::clamp(v, 8192LL, 65536LL);
    }
    if (v < k->min && p.below == QV_OUTSIDE_CLAMPED) {
        return k->min;
    }
    if (v < k->min && (p.below == QV_OUTSIDE_NONE || p.below == QV_OUTSIDE_DISABLED)) {
        return 0;
    }
    return v;
}

int qv_conf_holdable_range(const char *key, long long *lo, long long *hi) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k || k->kind != QV_KEY_INT || !lo || !hi) {
        return QV_FALSE;
    }
    qv_key_policy_t p = qv_conf_key_policy(key);
    *lo = k->min;
    *hi = k->max;
    if (p.below == QV_OUTSIDE_NONE) {
        *lo = INT_MIN;  // a configured -1 is kept: it means none as 0 does
    } else if (p.below == QV_OUTSIDE_DISABLED) {
        *lo = 0;
    }
    if (p.above == QV_OUTSIDE_AS_IS) {
        *hi = INT_MAX;
    }
    return QV_TRUE;
}

int qv_conf_value_in_range(const char *key, long long v) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k) {
        return QV_TRUE;
    }
    switch (k->kind) {
        case QV_KEY_INT: {
            long long lo = 0, hi = 0;
            qv_conf_holdable_range(key, &lo, &hi);
            return v >= lo && v <= hi;
        }
        case QV_KEY_BOOL:
            return v == 0 || v == 1;
        case QV_KEY_WORDS: {
            // Activation lists its display names after the three words.
            long long codes = 1;
            for (const char *c = k->words; *c; c++) {
                codes += *c == ',';
            }
            if (strcmp(key, "activation") == 0) {
                codes = 3;
            }
            return v >= 0 && v < codes;
        }
        case QV_KEY_LETTERS:
            return v >= 0 && v <= kPingAll;
        default:
            return QV_TRUE;
    }
}

std::string qv_conf_nearest(std::string_view word, std::string_view candidates) {
    std::string best;
    size_t best_d = word.size() < 5 ? 1 : 2;
    size_t at = 0;
    while (at <= candidates.size()) {
        size_t comma = candidates.find(',', at);
        std::string_view c = candidates.substr(
            at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        std::string lower(c), w(word);
        for (char &ch : lower) {
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        for (char &ch : w) {
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        size_t d = edit_distance(w, lower);
        if (!c.empty() && d > 0 && d <= best_d) {
            best = std::string(c);
            best_d = d - 1;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        at = comma + 1;
    }
    return best;
}
