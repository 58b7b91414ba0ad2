// The start-up check of a resolved configuration.
#include "core/qv_conf_check.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/qv_key_catalogue.h"
#include "core/qv_pieces.h"
#include "core/qv_report.h"
#include "core/qv_result.h"
#include "core/qv_service.h"
#include "core/qv_worker_keys.h"

namespace {

// State of one check: the map, the file for positions and the logger.
struct checker_t {
    checker_t(qv_map_t *map, const char *f, qv_logger_t *logger) : m(map), file(f), l(logger) {}
    qv_map_t *m;
    const char *file;
    qv_logger_t *l;
    bool ok = true;
    std::set<std::string> listed, members;

    // The last line of the file that sets each name, read once on the first message.
    mutable std::unordered_map<std::string, int> lines;
    mutable bool lines_read = false;

    // " in FILE:LINE" of the key, or " in FILE" when no line of the file sets it.
    std::string at(const std::string &name) const {
        if (!file) {
            return "";
        }
        if (!lines_read) {
            read_lines();
        }
        auto it = lines.find(name);
        std::string rc = " in " + std::string(file);
        return it != lines.end() ? rc + ":" + std::to_string(it->second) : rc;
    }
    void read_lines() const {
        lines_read = true;
        std::ifstream in(file);
        std::string line;
        for (int n = 1; std::getline(in, line); n++) {
            std::string_view t(line);
            t = t.substr(0, t.find('#'));
            size_t eq = t.find('=');
            if (eq != std::string_view::npos) {
                lines[std::string(qv_trim(t.substr(0, eq)))] = n;
            }
        }
    }
    const char *get(const std::string &name) const {
        return qv_map_get_string(m, name.c_str(), nullptr);
    }
    std::string key(const std::string &worker, const char *k) const {
        return "worker." + worker + "." + k;
    }
    bool has_own_settings(const std::string &worker) const {
        std::string prefix = "worker." + worker + ".";
        for (int i = 0; i < qv_map_size(m); i++) {
            if (strncmp(qv_map_name_at(m, i), prefix.c_str(), prefix.size()) == 0) {
                return true;
            }
        }
        return false;
    }
    std::string type_of(const std::string &worker) const {
        const char *t = qv_get_worker_type(m, worker.c_str());
        return t ? t : "";
    }
};

std::string range_text(const qv_conf_key_t &k) {
    std::string r = std::to_string(k.min) + "-" + std::to_string(k.max);
    // A key without a unit has an empty string there, not null. With min 0, max 10 and unit "s"
    // the text is "0-10 (s)".
    return *k.unit ? r + " (" + k.unit + ")" : r;
}

// A number as the map's reader takes it, strictly: sign, digits, optional k or m.
bool parse_number(std::string_view v, long long *out) {
    // The suffix is taken off first, then the sign, and the rest must be digits: "-2k" gives a
    // factor of 1024, a minus sign and 2, so -2048. On false *out is left untouched.
    v = qv_trim(v);
    long long mult = 1;
    if (!v.empty() && (v.back() == 'k' || v.back() == 'K')) {
        mult = 1024;
        v.remove_suffix(1);
    } else if (!v.empty() && (v.back() == 'm' || v.back() == 'M')) {
        mult = 1024 * 1024;
        v.remove_suffix(1);
    }
    bool neg = !v.empty() && v.front() == '-';
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
        v.remove_prefix(1);
    }
    // Twelve digits are the limit so that nothing overflows: 999999999999 times 1048576 is about
    // 1.05e18, well within a long long. An empty value, or a sign or suffix alone, is refused.
    if (v.empty() || v.size() > 12) {
        return false;
    }
    long long n = 0;
    for (char c : v) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    *out = (neg ? -n : n) * mult;
    return true;
}

bool is_bool_word(std::string_view v) {
    static const char *const words[] = {"true", "false", "yes", "no", "on", "off",
                                        "1",    "0",     "t",   "f",  "y",  "n"};
    for (const char *w : words) {
        // The lengths are compared first, since strncasecmp over v.size() characters alone would
        // let "tr" pass for "true". It also keeps the comparison inside the view, which need not
        // end in a zero.
        if (v.size() == strlen(w) && strncasecmp(v.data(), w, v.size()) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> split(std::string_view v, const char *seps) {
    std::vector<std::string> out;
    // Each piece is copied into a string of its own, so callers can pass it on as a C string.
    qv_for_each_piece(v, seps, [&out](std::string_view piece) { out.emplace_back(piece); });
    return out;
}

// A word is taken by any leading part of an allowed word (the accessors read the first
// letter), by a word that extends an allowed one ("Requests"), or by its position as a digit.
bool is_allowed_word(std::string_view v, const char *words) {
    std::vector<std::string> list = split(words, ",");
    for (size_t i = 0; i < list.size(); i++) {
        size_t n = std::min(v.size(), list[i].size());
        if (!v.empty() && strncasecmp(v.data(), list[i].c_str(), n) == 0) {
            return true;
        }
    }
    return v.size() == 1 && v[0] >= '0' && v[0] < static_cast<char>('0' + list.size());
}

std::string words_text(const char *words) {
    std::string out;
    for (const std::string &w : split(words, ",")) {
        out += (out.empty() ? "" : ", ") + w;
    }
    return out;
}

// The word the accessors make of a value: the word whose first letter the value starts with
// (any case), the word of its digit, else the first word. Activation's display names after
// its three words only repeat them.
std::string word_read_as(std::string_view v, const std::string &key, const char *words) {
    std::vector<std::string> list = split(words, ",");
    size_t n = key == "activation" ? 3 : list.size();
    for (size_t i = 0; !v.empty() && i < n; i++) {
        if (tolower(static_cast<unsigned char>(v[0])) ==
                tolower(static_cast<unsigned char>(list[i][0])) ||
            v[0] == static_cast<char>('0' + i)) {
            return list[i];
        }
    }
    return list.empty() ? "" : list[0];
}

std::string did_you_mean(std::string_view v, std::string_view words) {
    std::string near = qv_conf_nearest(v, words);
    return near.empty() ? "" : "; did you mean '" + near + "'?";
}

// The worker a key belongs to: "a" of "worker.a.port".
std::string worker_of(const std::string &name) {
    size_t first = name.find('.'), last = name.rfind('.');
    return first == last ? "" : name.substr(first + 1, last - first - 1);
}

// A number outside the documented range: what the workers make of it, or a refusal.
void check_range(checker_t &c, const std::string &name, long long n, const qv_conf_key_t &k) {
    if (n >= k.min && n <= k.max) {
        return;
    }
    qv_key_policy_t p = qv_conf_key_policy(k.name);
    std::string where = c.at(name), range = range_text(k);
    const char *at = where.c_str();
    switch (n < k.min ? p.below : p.above) {
        case QV_OUTSIDE_REFUSED:
            qv_report(c.l, QV_LOG_ERROR, "'%s'%s: %lld is out of range; use %s", name.c_str(), at,
                      n, range.c_str());
            c.ok = false;
            break;
        case QV_OUTSIDE_AS_IS:
            qv_report(c.l, QV_LOG_WARNING, "'%s'%s: %lld is outside %s; it is used as it is",
                      name.c_str(), at, n, range.c_str());
            break;
        case QV_OUTSIDE_CLAMPED:
            qv_report(c.l, QV_LOG_WARNING, "'%s'%s: %lld is outside %s; it becomes %lld",
                      name.c_str(), at, n, range.c_str(), qv_conf_clamp(k.name, n));
            break;
        case QV_OUTSIDE_NONE:
            qv_report(c.l, QV_LOG_WARNING, "'%s'%s: %lld is below %lld; it counts as 0 (none)",
                      name.c_str(), at, n, k.min);
            break;
        case QV_OUTSIDE_DISABLED:
            qv_report(c.l, QV_LOG_WARNING,
                      "'%s'%s: %lld is below %lld: the contact is disabled, worker '%s' is "
                      "created but stopped",
                      name.c_str(), at, n, k.min, worker_of(name).c_str());
            break;
    }
}

void check_int(checker_t &c, const std::string &name, const char *v, const qv_conf_key_t &k) {
    std::string_view val = qv_trim(v ? v : "");
    long long strict = 0;
    // Exactly what the workers read: the map's integer reader.
    long long n = qv_map_get_int(c.m, name.c_str(), 0);
    if (!parse_number(val, &strict)) {
        qv_report(c.l, QV_LOG_WARNING, "'%s'%s: '%s' is not a number; it is read as %lld",
                  name.c_str(), c.at(name).c_str(), v, n);
    }
    check_range(c, name, n, k);
}

// Status codes: a text that is no code, or a number that is none, never matches a reply.
void check_status_list(checker_t &c, const std::string &name, std::string_view val,
                       const qv_conf_key_t &k) {
    long long n = 0;
    for (const std::string &t : split(val, ", \t")) {
        if (!parse_number(t, &n) || llabs(n) < k.min || llabs(n) > k.max) {
            qv_report(c.l, QV_LOG_WARNING,
                      "'%s'%s: '%s' is not a status code (%s); it matches no reply", name.c_str(),
                      c.at(name).c_str(), t.c_str(), range_text(k).c_str());
        }
    }
}

// ping_mode: the letters in turn, other characters ignored; blanks and commas only part them.
void check_ping_letters(checker_t &c, const std::string &name, std::string_view val) {
    std::string ignored;
    int bits = 0;
    for (char ch : val) {
        const char *at = strchr("CPIAcpia", ch);
        if (ch == '\0' || !at) {
            if (ch != ' ' && ch != '\t' && ch != ',') {
                ignored += ch;
            }
            continue;
        }
        int bit[] = {1, 2, 4, 7};
        bits |= bit[(at - "CPIAcpia") % 4];
    }
    if (ignored.empty()) {
        return;
    }
    std::string became;
    for (int b = 0; b < 3; b++) {
        if (bits & (1 << b)) {
            became += "CPI"[b];
        }
    }
    qv_report(c.l, QV_LOG_WARNING,
              "'%s'%s: '%s' holds '%s', which is ignored; it is read as %s (letters C connect, "
              "P prepost, I interval, A all)",
              name.c_str(), c.at(name).c_str(), std::string(val).c_str(), ignored.c_str(),
              became.empty() ? "none" : became.c_str());
}

void check_value(checker_t &c, const std::string &name, const char *v, const qv_conf_key_t &k) {
    std::string_view val = qv_trim(v ? v : "");
    switch (k.kind) {
        case QV_KEY_INT:
            check_int(c, name, v, k);
            break;
        case QV_KEY_INT_LIST:
            check_status_list(c, name, val, k);
            break;
        case QV_KEY_BOOL:
            if (!is_bool_word(val)) {
                // The boolean reader: a word's first letter, else the key's default.
                int b = qv_get_bool_code(std::string(val).c_str(), strcmp(k.def, "true") == 0);
                qv_report(c.l, QV_LOG_WARNING, "'%s'%s: '%s' is not a boolean; it is read as %s%s",
                          name.c_str(), c.at(name).c_str(), v, b ? "true" : "false",
                          did_you_mean(val, "true,false,yes,no,on,off").c_str());
            }
            break;
        case QV_KEY_WORDS:
            if (!is_allowed_word(val, k.words)) {
                qv_report(c.l, QV_LOG_WARNING, "'%s'%s: '%s' is not one of %s; it is read as %s%s",
                          name.c_str(), c.at(name).c_str(), v, words_text(k.words).c_str(),
                          word_read_as(val, k.name, k.words).c_str(),
                          did_you_mean(val, k.words).c_str());
            }
            break;
        case QV_KEY_LETTERS:
            check_ping_letters(c, name, val);
            break;
        case QV_KEY_STRING:
        case QV_KEY_LIST:
            break;
    }
}

// Every worker setting's value, wherever it stands (templates included).
void check_values(checker_t &c) {
    for (int i = 0; i < qv_map_size(c.m); i++) {
        std::string name = qv_map_name_at(c.m, i);
        const char *v = static_cast<const char *>(qv_map_value_at(c.m, i));
        if (name.rfind("worker.", 0) != 0) {
            continue;
        }
        if (name == "worker.reject_unsafe") {
            std::string_view val = qv_trim(v ? v : "");
            if (!is_bool_word(val)) {
                // The URI map reads it as the booleans are read, without it: false.
                qv_report(c.l, QV_LOG_WARNING,
                          "reject_unsafe '%s' of qv_init is not a boolean; it is read as %s%s", v,
                          qv_get_bool_code(v, 0) ? "true" : "false",
                          did_you_mean(val, "true,false,yes,no,on,off").c_str());
            }
            continue;
        }
        size_t dot = name.rfind('.');
        const qv_conf_key_t *k = qv_conf_key_find(name.c_str() + dot + 1);
        // Types are checked where the worker is created from them (check_type).
        if (k && strcmp(k->name, "type") != 0) {
            check_value(c, name, v, *k);
        }
    }
}

// Keys of a worker that its type does not read are mistakes worth a warning.
void warn_unread_keys(checker_t &c, const std::string &worker, int type, bool member) {
    std::string prefix = "worker." + worker + ".";
    for (int i = 0; i < qv_map_size(c.m); i++) {
        std::string name = qv_map_name_at(c.m, i);
        // A further dot after the prefix means the setting belongs to another name: for worker
        // "a", "worker.a.b.port" is a setting of "a.b".
        if (name.rfind(prefix, 0) != 0 || name.find('.', prefix.size()) != std::string::npos) {
            continue;
        }
        const qv_conf_key_t *k = qv_conf_key_find(name.c_str() + prefix.size());
        // readers is a bit mask of the worker types that read the key. Nothing is said about
        // unknown and deprecated keys, nor about keys read by members when this worker is checked
        // as one.
        if (!k || k->deprecated_by || (k->readers & QV_KEY_OF(type)) ||
            (member && (k->readers & QV_KEY_MEMBER))) {
            continue;
        }
        qv_report(c.l, QV_LOG_WARNING, "key '%s'%s has no effect on worker '%s' of type %s%s",
                  name.c_str(), c.at(name).c_str(), worker.c_str(),
                  qv_get_worker_type(c.m, worker.c_str()),
                  (k->readers & QV_KEY_MEMBER) ? " (only balancer members read it)" : "");
    }
}

// Without these a back-end that accepts connections but never answers holds every request.
void warn_missing_timeouts(checker_t &c, const std::string &w) {
    const char *n = w.c_str();
    int socket_timeout = qv_get_worker_socket_timeout(c.m, n, 0);
    // Without a reply time-out each reply packet is awaited for socket_timeout seconds.
    bool reply = qv_get_worker_reply_timeout(c.m, n, 0) > 0 || socket_timeout > 0;
    bool connect = qv_get_worker_socket_connect_timeout(c.m, n, socket_timeout * 1000) > 0;
    if (reply && connect) {
        return;
    }
    std::string missing, fix;
    if (!reply) {
        missing = "reply_timeout";
        fix = "worker." + w + ".reply_timeout=60000";
    }
    if (!connect) {
        missing += std::string(missing.empty() ? "" : " and no ") + "socket_connect_timeout";
        fix += (fix.empty() ? "" : " and ") + ("worker." + w + ".socket_connect_timeout=5000");
    }
    qv_report(c.l, QV_LOG_WARNING,
              "worker '%s' has no %s: a back-end that does not answer holds its requests for "
              "ever; set e.g. %s",
              n, missing.c_str(), fix.c_str());
}

// The names of the workers that have settings, comma-separated: the candidates of a typo.
std::string defined_workers(const checker_t &c) {
    std::set<std::string> names;
    for (int i = 0; i < qv_map_size(c.m); i++) {
        std::string w = worker_of(qv_map_name_at(c.m, i));
        if (!w.empty() && w.find('.') == std::string::npos) {
            names.insert(w);
        }
    }
    std::string out;
    for (const std::string &n : names) {
        out += (out.empty() ? "" : ",") + n;
    }
    return out;
}

// A worker without settings gets every default: an orx13 worker on localhost:8009.
void warn_undefined(checker_t &c, const std::string &w, const std::string &listed_in) {
    if (c.has_own_settings(w)) {
        return;
    }
    qv_report(c.l, QV_LOG_WARNING,
              "worker '%s' named in '%s'%s has no settings of its own: it is an %s worker on "
              "%s:%d; define worker.%s.type (and host, port) or remove the name%s",
              w.c_str(), listed_in.c_str(), c.at(listed_in).c_str(), qv_key_text_default("type"),
              qv_key_text_default("host"), qv_key_int_default("port", qv_key_text_default("type")),
              w.c_str(), did_you_mean(w, defined_workers(c)).c_str());
}

// The types a worker can be created with (jni has a code but no implementation).
int type_code(const std::string &type) {
    static const struct {
        const char *name;
        int code;
    } types[] = {{"orx12", QV_ORX12_WORKER_TYPE},
                 {"orx13", QV_ORX13_WORKER_TYPE},
                 {"orx14", QV_ORX14_WORKER_TYPE},
                 {"lb", QV_LB_WORKER_TYPE},
                 {"status", QV_STATUS_WORKER_TYPE}};
    for (const auto &t : types) {
        if (type == t.name) {
            return t.code;
        }
    }
    // Callers read 0 as "not supported", so no type in the table may have that code.
    return 0;
}

// False only tells the caller to skip the checks that depend on the type; c.ok stays as it was.
bool check_type(checker_t &c, const std::string &w) {
    std::string type = c.type_of(w);
    if (type_code(type)) {
        return true;
    }
    std::string name = c.key(w, "type");
    qv_report(c.l, QV_LOG_ERROR,
              "worker '%s'%s has type '%s', which is not supported; use one of "
              "orx12, orx13, orx14, lb, status",
              w.c_str(), c.at(name).c_str(), type.c_str());
    // Not refused here: creating the worker refuses it and says so in its own words.
    return false;
}

// An orx14 worker logs on with its secret key; without one it cannot be created.
void check_secret_key(checker_t &c, const std::string &w) {
    const char *key = qv_get_worker_secret_key(c.m, w.c_str());
    if (key && *key) {
        return;
    }
    qv_report(c.l, QV_LOG_ERROR, "worker '%s'%s of type orx14 has no secretkey; set %s", w.c_str(),
              c.at(c.key(w, "type")).c_str(), c.key(w, "secretkey").c_str());
    c.ok = false;
}

void check_members(checker_t &c, const std::string &lb) {
    std::string list_key = c.key(lb, "balance_workers");
    if (!c.get(list_key)) {
        list_key = c.key(lb, "balanced_workers");
    }
    const char *v = c.get(list_key);
    std::vector<std::string> members = split(v ? v : "", ", \t");
    if (members.empty()) {
        qv_report(c.l, QV_LOG_ERROR, "balancer '%s'%s has no members; set %s", lb.c_str(),
                  c.at(c.key(lb, "type")).c_str(), c.key(lb, "balance_workers").c_str());
        c.ok = false;
        return;
    }
    std::vector<std::pair<std::string, std::string>> routes;  // member, route
    for (const std::string &mb : members) {
        const char *route = qv_get_worker_route(c.m, mb.c_str(), mb.c_str());
        for (const auto &[other, r] : routes) {
            if (r == route && other != mb) {
                qv_report(c.l, QV_LOG_ERROR,
                          "members '%s' and '%s' of balancer '%s' share the route '%s'; give "
                          "each its own worker.NAME.route",
                          other.c_str(), mb.c_str(), lb.c_str(), route);
                c.ok = false;
            }
        }
        routes.emplace_back(mb, route);
        if (mb == lb) {
            qv_report(c.l, QV_LOG_ERROR,
                      "balancer '%s' lists itself as a member in '%s'%s; remove '%s' from it",
                      lb.c_str(), list_key.c_str(), c.at(list_key).c_str(), lb.c_str());
            c.ok = false;
            continue;
        }
        warn_undefined(c, mb, list_key);
        if (!check_type(c, mb)) {
            continue;
        }
        int t = type_code(c.type_of(mb));
        if (t == QV_LB_WORKER_TYPE || t == QV_STATUS_WORKER_TYPE) {
            // Balancers are not nested: a balancer inside a balancer (or a cycle of them) has no
            // meaning for sessions and failover and no room in the shared segment.
            qv_report(c.l, QV_LOG_ERROR,
                      "balancer '%s' has member '%s' of type %s in '%s'%s; members must be "
                      "orx12, orx13 or orx14 workers",
                      lb.c_str(), mb.c_str(), c.type_of(mb).c_str(), list_key.c_str(),
                      c.at(list_key).c_str());
            c.ok = false;
            continue;
        }
        // A listed member is looked at where the list is.
        if (!c.listed.count(mb)) {
            if (t == QV_ORX14_WORKER_TYPE) {
                check_secret_key(c, mb);
            }
            warn_unread_keys(c, mb, t, true);
            if (t == QV_ORX13_WORKER_TYPE || t == QV_ORX14_WORKER_TYPE) {
                warn_missing_timeouts(c, mb);
            }
        }
    }
}

// The members of every listed balancer: route, lbfactor and the like are theirs.
void collect_members(checker_t &c, char **list, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        c.listed.insert(list[i]);
        if (type_code(c.type_of(list[i])) != QV_LB_WORKER_TYPE) {
            continue;
        }
        const char *v = c.get(c.key(list[i], "balance_workers"));
        if (!v) {
            v = c.get(c.key(list[i], "balanced_workers"));
        }
        for (const std::string &mb : split(v ? v : "", ", \t")) {
            c.members.insert(mb);
        }
    }
}

// A user list of separators only names nobody, and the console then lets everyone in.
void warn_empty_users(checker_t &c, const std::string &w) {
    std::string key = c.key(w, "user");
    const char *v = c.get(key);
    if (v && split(v, ", \t").empty()) {
        qv_report(c.l, QV_LOG_WARNING,
                  "'%s'%s names no user: status worker '%s' takes requests from every user",
                  key.c_str(), c.at(key).c_str(), w.c_str());
    }
}

void check_workers(checker_t &c) {
    char **list = nullptr;
    unsigned n = 0;
    if (!c.get("worker.list")) {
        qv_report(
            c.l, QV_LOG_WARNING, "no worker.list%s: starting the default worker '%s' on %s:%d",
            c.file ? (" in " + std::string(c.file)).c_str() : "", qv_key_text_default("list"),
            qv_key_text_default("host"), qv_key_int_default("port", qv_key_text_default("type")));
    }
    if (!qv_get_worker_list(c.m, &list, &n)) {
        return;
    }
    collect_members(c, list, n);
    for (unsigned i = 0; i < n; i++) {
        std::string w = list[i];
        if (c.get("worker.list")) {
            warn_undefined(c, w, "worker.list");
        }
        if (!check_type(c, w)) {
            continue;
        }
        int t = type_code(c.type_of(w));
        if (t == QV_ORX14_WORKER_TYPE) {
            check_secret_key(c, w);
        }
        warn_unread_keys(c, w, t, c.members.count(w) > 0);
        if (t == QV_STATUS_WORKER_TYPE) {
            warn_empty_users(c, w);
        }
        if (t == QV_LB_WORKER_TYPE) {
            check_members(c, w);
        } else if (t == QV_ORX13_WORKER_TYPE || t == QV_ORX14_WORKER_TYPE) {
            warn_missing_timeouts(c, w);
        }
    }
}

}  // namespace

namespace {

// The references of a configuration as a graph: each worker prefix ("worker.a") to the
// prefix it inherits from, and every prefix that some setting stands under.
struct reference_graph_t {
    std::vector<std::string> from;  // in map order
    std::unordered_map<std::string, std::string> to;
    std::unordered_set<std::string> defined;

    explicit reference_graph_t(qv_map_t *m) {
        static constexpr std::string_view kRef = ".reference";
        for (int i = 0; i < qv_map_size(m); i++) {
            std::string_view name = qv_map_name_at(m, i);
            for (size_t dot = name.find('.'); dot != std::string_view::npos;
                 dot = name.find('.', dot + 1)) {
                defined.emplace(name.substr(0, dot));
            }
            const char *v = static_cast<const char *>(qv_map_value_at(m, i));
            if (name.rfind("worker.", 0) != 0 || name.size() <= kRef.size() + 7 ||
                name.substr(name.size() - kRef.size()) != kRef || !v || !*v) {
                continue;
            }
            std::string f(name.substr(0, name.size() - kRef.size()));
            if (to.emplace(f, v).second) {
                from.push_back(f);
            }
        }
    }
};

// Each chain of references is walked once: a worker's depth is that of the worker it
// inherits from plus one, so the whole check is linear in the number of references.
struct reference_walk_t {
    checker_t &c;
    const reference_graph_t &g;
    std::unordered_map<std::string, int> depth;  // 0: being walked
    std::string defined_names;

    // The depth of `start`'s chain (references up to a worker without one), or -1 for a loop.
    int walk(const std::string &start) {
        std::vector<std::string> path;
        std::string at = start;
        int below = 0;
        for (;;) {
            auto d = depth.find(at);
            if (d != depth.end()) {
                below = d->second;
                break;
            }
            auto next = g.to.find(at);
            if (next == g.to.end()) {
                break;
            }
            depth[at] = 0;
            path.push_back(at);
            at = next->second;
            if (!g.defined.count(at)) {
                warn_missing(path.back(), at);
            }
        }
        if (below == 0 && depth.count(at)) {
            report_loop(path, at);
            below = -1;
        }
        for (size_t i = path.size(); i-- > 0;) {
            depth[path[i]] = below < 0 ? -1 : below + static_cast<int>(path.size() - i);
        }
        return below < 0 ? -1 : depth[start];
    }
    void report_loop(const std::vector<std::string> &path, const std::string &again) {
        // A long path is shown by its ends, so that the line stays readable.
        std::string text;
        for (size_t i = 0; i < path.size(); i++) {
            if (path.size() > 8 && i == 3) {
                text += " -> ... (" + std::to_string(path.size() - 6) + " more)";
                i = path.size() - 4;
                continue;
            }
            text += (text.empty() ? "" : " -> ") + path[i];
        }
        text += " -> " + again;
        std::string name = path.front() + ".reference";
        qv_report(c.l, QV_LOG_ERROR, "reference loop%s: %s; remove one of these reference lines",
                  c.at(name).c_str(), text.c_str());
        c.ok = false;
    }
    void warn_missing(const std::string &by, const std::string &to) {
        if (defined_names.empty()) {
            defined_names = defined_workers(c);
        }
        std::string name = by + ".reference";
        std::string near = qv_conf_nearest(worker_of(to + ".x"), defined_names);
        near = near.empty() ? "" : "; did you mean 'worker." + near + "'?";
        qv_report(c.l, QV_LOG_WARNING,
                  "'%s'%s names '%s', which has no settings: nothing is inherited from it; define "
                  "%s.* or fix the name%s",
                  name.c_str(), c.at(name).c_str(), to.c_str(), to.c_str(), near.c_str());
    }
};

}  // namespace

int qv_conf_check_references(qv_map_t *m, const char *file, qv_logger_t *l) {
    if (!m) {
        return QV_FALSE;
    }
    checker_t c{m, file, l};
    try {
        reference_graph_t g(m);
        reference_walk_t w{c, g, {}, {}};
        for (const std::string &f : g.from) {
            if (w.depth.count(f)) {
                continue;
            }
            int d = w.walk(f);
            if (d > QV_CONF_REFERENCE_CHAIN_MAX) {
                std::string name = f + ".reference";
                qv_report(l, QV_LOG_WARNING,
                          "'%s'%s starts a chain of %d references, more than the %d that are "
                          "followed: '%s' and every worker of the chain more than %d references "
                          "from its end inherit nothing; shorten the chain",
                          name.c_str(), c.at(name).c_str(), d, QV_CONF_REFERENCE_CHAIN_MAX,
                          f.c_str(), QV_CONF_REFERENCE_CHAIN_MAX);
            }
        }
    } catch (const std::bad_alloc &) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    return c.ok ? QV_TRUE : QV_FALSE;
}

int qv_conf_check(qv_map_t *m, const char *file, qv_logger_t *l) {
    if (!m) {
        return QV_FALSE;
    }
    checker_t c{m, file, l};
    try {
        // Both passes run whatever the first one finds, so all their messages come out of a single
        // start. Warnings alone still give QV_TRUE.
        check_values(c);
        check_workers(c);
    } catch (const std::bad_alloc &) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    return c.ok ? QV_TRUE : QV_FALSE;
}

// Looks only at the workers that qv_get_worker_list returns, and stops at the first balancer. When
// no list can be had the answer is QV_FALSE.
int qv_conf_has_balancer(qv_map_t *m) {
    char **list = nullptr;
    unsigned n = 0;
    if (!qv_get_worker_list(m, &list, &n)) {
        return QV_FALSE;
    }
    for (unsigned i = 0; i < n; i++) {
        const char *t = qv_get_worker_type(m, list[i]);
        // The type may be null, which strcmp must not be given.
        if (t && strcmp(t, "lb") == 0) {
            return QV_TRUE;
        }
    }
    return QV_FALSE;
}
