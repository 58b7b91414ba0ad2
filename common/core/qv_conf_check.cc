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
#include <utility>
#include <vector>

#include "core/qv_config_keys.h"
#include "core/qv_pieces.h"
#include "core/qv_report.h"
#include "core/qv_result.h"
#include "core/qv_service.h"

// Reads the file afresh on each call and returns the 1-based number of the last line that sets the
// name, or 0 when there is no such line or the file cannot be read.
int qv_conf_line_of(const char *file, const char *name) {
    if (!file || !name) {
        return 0;
    }
    std::ifstream in(file);
    std::string line;
    int n = 0, found = 0;
    while (std::getline(in, line)) {
        n++;
        std::string_view t(line);
        // Everything from the first '#' is dropped before '=' is looked for, so a commented-out
        // setting is not found.
        t = t.substr(0, t.find('#'));
        size_t eq = t.find('=');
        // Only the trimmed text before the first '=' is compared, and as a whole: "worker.a.port =
        // 8009" matches worker.a.port, but a name standing inside a value does not.
        if (eq != std::string_view::npos && qv_trim(t.substr(0, eq)) == name) {
            found = n;
        }
    }
    return found;
}

namespace {

// State of one check: the map, the file for positions and the logger.
struct checker_t {
    qv_map_t *m;
    const char *file;
    qv_logger_t *l;
    // Cleared by errors only; warnings leave it true. It is never set back, so one error anywhere
    // decides the result of the whole check.
    bool ok = true;

    // " in FILE:LINE" of the key, or " in FILE" when no line of the file sets it.
    std::string at(const std::string &name) const {
        if (!file) {
            return "";
        }
        int line = qv_conf_line_of(file, name.c_str());
        std::string rc = " in " + std::string(file);
        return line > 0 ? rc + ":" + std::to_string(line) : rc;
    }
    const char *get(const std::string &name) const {
        return qv_map_get_string(m, name.c_str(), nullptr);
    }
    std::string key(const std::string &worker, const char *k) const {
        return "worker." + worker + "." + k;
    }
    bool has_own_settings(const std::string &worker) const {
        // The closing dot matters: without it, worker "node1" would seem to be defined by
        // "worker.node10.port".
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
        // An unknown type becomes an empty string, because a std::string must not be built from
        // null.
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
// letter), or by its position as a digit.
bool is_allowed_word(std::string_view v, const char *words) {
    std::vector<std::string> list = split(words, ",");
    for (size_t i = 0; i < list.size(); i++) {
        // With the list "Request,Session", "req" and "S" pass in either case, while "requests"
        // fails because it is longer than the word it begins with.
        if (v.size() <= list[i].size() && strncasecmp(v.data(), list[i].c_str(), v.size()) == 0) {
            return true;
        }
    }
    // The digit counts from zero: a list of three words takes '0', '1' and '2'.
    return v.size() == 1 && v[0] >= '0' && v[0] < static_cast<char>('0' + list.size());
}

std::string words_text(const char *words) {
    std::string out;
    for (const std::string &w : split(words, ",")) {
        out += (out.empty() ? "" : ", ") + w;
    }
    return out;
}

// Judges one value by the kind of its key. An error is reported and noted in c.ok, but does not
// stop the check, so one start shows all the mistakes. The messages quote v as written, while the
// tests use the trimmed val.
void check_value(checker_t &c, const std::string &name, const char *v, const qv_conf_key_t &k) {
    std::string_view val = qv_trim(v ? v : "");
    long long n = 0;
    switch (k.kind) {
        case QV_KEY_INT:
            if (!parse_number(val, &n)) {
                qv_report(c.l, QV_LOG_ERROR, "'%s'%s: '%s' is not a number; use %s", name.c_str(),
                          c.at(name).c_str(), v, range_text(k).c_str());
                c.ok = false;
            } else if (n < k.min || n > k.max) {
                qv_report(c.l, QV_LOG_ERROR, "'%s'%s: %s is out of range; use %s", name.c_str(),
                          c.at(name).c_str(), v, range_text(k).c_str());
                c.ok = false;
            }
            break;
        case QV_KEY_INT_LIST:
            for (const std::string &t : split(val, ", \t")) {
                // The sign is ignored for the range, so with a range of 400-599 both 404 and -404
                // pass. n is compared only after a successful parse, and each bad item gets its
                // own message.
                if (!parse_number(t, &n) || llabs(n) < k.min || llabs(n) > k.max) {
                    qv_report(c.l, QV_LOG_ERROR, "'%s'%s: '%s' is not a status code; use %s",
                              name.c_str(), c.at(name).c_str(), t.c_str(), range_text(k).c_str());
                    c.ok = false;
                }
            }
            break;
        case QV_KEY_BOOL:
            if (!is_bool_word(val)) {
                qv_report(c.l, QV_LOG_ERROR, "'%s'%s: '%s' is not a boolean; use true or false",
                          name.c_str(), c.at(name).c_str(), v);
                c.ok = false;
            }
            break;
        case QV_KEY_WORDS:
            if (!is_allowed_word(val, k.words)) {
                qv_report(c.l, QV_LOG_ERROR, "'%s'%s: '%s' is not allowed; use one of %s",
                          name.c_str(), c.at(name).c_str(), v, words_text(k.words).c_str());
                c.ok = false;
            }
            break;
        case QV_KEY_LETTERS:
            for (char ch : val) {
                if (!strchr("CPIAcpia", ch)) {
                    qv_report(c.l, QV_LOG_ERROR,
                              "'%s'%s: '%s' is not allowed; use letters of %s (C connect, "
                              "P prepost, I interval, A all)",
                              name.c_str(), c.at(name).c_str(), v, words_text(k.words).c_str());
                    c.ok = false;
                    // Leaves only the loop over the letters: one message per value is enough,
                    // however many letters are wrong.
                    break;
                }
            }
            break;
        // Free text has no form to check here. The names in worker lists are looked up later, by
        // check_workers and check_members.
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
        // This key has no worker name in its middle, so it is handled before the general lookup,
        // with a message that points to qv_init instead of a line of the file.
        if (name == "worker.reject_unsafe") {
            if (!is_bool_word(qv_trim(v ? v : ""))) {
                qv_report(c.l, QV_LOG_ERROR,
                          "reject_unsafe '%s' of qv_init is not a boolean; use true or false", v);
                c.ok = false;
            }
            continue;
        }
        // The key is what follows the last dot, "port" in "worker.node1.port". The prefix test
        // above guarantees that there is a dot. A key that the table does not know is passed over
        // without a message.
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
    bool reply = qv_get_worker_reply_timeout(c.m, n, 0) > 0;
    int socket_timeout = qv_get_worker_socket_timeout(c.m, n, 0);
    // The socket timeout is in seconds and the connect timeout in milliseconds. The first serves
    // as the default of the second, so socket_timeout=5 alone counts as a connect timeout of 5000
    // and draws no warning for it.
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
        // With both missing the text reads "has no reply_timeout and no socket_connect_timeout",
        // and the two suggested settings are likewise joined by "and".
        missing += std::string(missing.empty() ? "" : " and no ") + "socket_connect_timeout";
        fix += (fix.empty() ? "" : " and ") + ("worker." + w + ".socket_connect_timeout=5000");
    }
    qv_report(c.l, QV_LOG_WARNING,
              "worker '%s' has no %s: a back-end that does not answer holds its requests for "
              "ever; set e.g. %s",
              n, missing.c_str(), fix.c_str());
}

// Returns true when the name was reported. Callers then skip the worker, so a mistyped name does
// not also bring a complaint about its type.
bool report_undefined(checker_t &c, const std::string &w, const std::string &listed_in) {
    if (c.has_own_settings(w)) {
        return false;
    }
    qv_report(c.l, QV_LOG_ERROR,
              "worker '%s' named in '%s'%s has no settings of its own; define "
              "worker.%s.type (and host, port) or remove the name",
              w.c_str(), listed_in.c_str(), c.at(listed_in).c_str(), w.c_str());
    c.ok = false;
    return true;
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

void check_members(checker_t &c, const std::string &lb) {
    std::string list_key = c.key(lb, "balance_workers");
    if (!c.get(list_key)) {
        // The other spelling of the key is tried only when the first is absent. list_key then
        // holds the one really in use, so the messages below point to the right line.
        list_key = c.key(lb, "balanced_workers");
    }
    const char *v = c.get(list_key);
    std::vector<std::string> members = split(v ? v : "", ", \t");
    if (members.empty()) {
        qv_report(c.l, QV_LOG_ERROR, "balancer '%s'%s has no members; set %s", lb.c_str(),
                  c.at(c.key(lb, "type")).c_str(), c.key(lb, "balance_workers").c_str());
        // Nothing below makes sense without members, so the check of this balancer ends here.
        c.ok = false;
        return;
    }
    std::vector<std::pair<std::string, std::string>> routes;  // member, route
    for (const std::string &mb : members) {
        // A member without a route of its own goes by its name. So node1 without a route clashes
        // with a node2 whose route is set to "node1".
        const char *route = qv_get_worker_route(c.m, mb.c_str(), mb.c_str());
        for (const auto &[other, r] : routes) {
            // Each member is compared with those listed before it. The same name listed twice is
            // not reported as a shared route.
            if (r == route && other != mb) {
                qv_report(c.l, QV_LOG_ERROR,
                          "members '%s' and '%s' of balancer '%s' share the route '%s'; give "
                          "each its own worker.NAME.route",
                          other.c_str(), mb.c_str(), lb.c_str(), route);
                c.ok = false;
            }
        }
        // Stored before the checks that may skip this member, so its route is still compared with
        // those of later ones.
        routes.emplace_back(mb, route);
        if (mb == lb) {
            qv_report(c.l, QV_LOG_ERROR,
                      "balancer '%s' lists itself as a member in '%s'%s; remove '%s' from it",
                      lb.c_str(), list_key.c_str(), c.at(list_key).c_str(), lb.c_str());
            c.ok = false;
            continue;
        }
        // The order matters: the type is looked at only when the member has settings at all.
        if (report_undefined(c, mb, list_key) || !check_type(c, mb)) {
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
        // True, because this worker is checked in its role as a member, where the keys read only
        // by members do have an effect.
        warn_unread_keys(c, mb, t, true);
        if (t == QV_ORX13_WORKER_TYPE || t == QV_ORX14_WORKER_TYPE) {
            warn_missing_timeouts(c, mb);
        }
    }
}

void check_workers(checker_t &c) {
    char **list = nullptr;
    unsigned n = 0;
    if (!c.get("worker.list")) {
        // Only a warning, since a configuration without the list still starts with the default
        // worker.
        qv_report(c.l, QV_LOG_WARNING,
                  "no worker.list%s: starting the default worker '%s' on localhost:8009",
                  c.file ? (" in " + std::string(c.file)).c_str() : "", QV_DEF_WORKER_TYPE);
    }
    if (!qv_get_worker_list(c.m, &list, &n)) {
        return;
    }
    for (unsigned i = 0; i < n; i++) {
        std::string w = list[i];
        // The names count as mistakes only when they come from worker.list. The default worker
        // used in its absence may well have no settings.
        if (c.get("worker.list") && report_undefined(c, w, "worker.list")) {
            continue;
        }
        if (!check_type(c, w)) {
            continue;
        }
        int t = type_code(c.type_of(w));
        warn_unread_keys(c, w, t, false);
        // Members are reached through their balancer and need not stand in worker.list themselves.
        if (t == QV_LB_WORKER_TYPE) {
            check_members(c, w);
        } else if (t == QV_ORX13_WORKER_TYPE || t == QV_ORX14_WORKER_TYPE) {
            warn_missing_timeouts(c, w);
        }
    }
}

}  // namespace

// Follows each reference line from name to name until the chain ends, comes back to a name already
// met, or reaches a name without settings. The last two are errors, and each stops only its own
// chain, so the other lines are still checked.
int qv_conf_check_references(qv_map_t *m, const char *file, qv_logger_t *l) {
    if (!m) {
        return QV_FALSE;
    }
    checker_t c{m, file, l};
    static constexpr std::string_view kRef = ".reference";
    try {
        for (int i = 0; i < qv_map_size(m); i++) {
            std::string name = qv_map_name_at(m, i);
            // "worker." has 7 characters and ".reference" 10, so a longer name has something
            // between them: "worker.a.reference" with 18 is taken, "worker.reference" with 16 is
            // not.
            if (name.rfind("worker.", 0) != 0 || name.size() <= kRef.size() + 7 ||
                name.compare(name.size() - kRef.size(), kRef.size(), kRef) != 0) {
                continue;
            }
            std::string from = name.substr(0, name.size() - kRef.size());
            std::vector<std::string> chain = {from};
            std::set<std::string> seen = {from};
            // The value of a reference is itself a prefix such as "worker.t", so the next key is
            // formed by adding ".reference" to it. A missing or empty value ends the chain.
            for (const char *to = c.get(name); to && *to;
                 to = c.get(std::string(to) + ".reference")) {
                chain.push_back(to);
                // A name that cannot be inserted was met before. This is also what ends the walk,
                // as a chain can pass only once through each name. For two workers that refer to
                // each other the path reads "worker.a -> worker.b -> worker.a".
                if (!seen.insert(to).second) {
                    std::string path;
                    for (const std::string &p : chain) {
                        path += (path.empty() ? "" : " -> ") + p;
                    }
                    qv_report(l, QV_LOG_ERROR,
                              "reference loop%s: %s; remove one of these reference lines",
                              c.at(name).c_str(), path.c_str());
                    c.ok = false;
                    break;
                }
                // The dot keeps "worker.t" from being found through the settings of "worker.t2".
                std::string prefix = std::string(to) + ".";
                bool found = false;
                for (int j = 0; j < qv_map_size(m) && !found; j++) {
                    found = strncmp(qv_map_name_at(m, j), prefix.c_str(), prefix.size()) == 0;
                }
                if (!found) {
                    // The missing name was pushed last, so the one before it holds the faulty
                    // line. In a chain from a through b to an undefined c, the message names b's
                    // reference, not a's.
                    std::string by = chain[chain.size() - 2] + ".reference";
                    qv_report(l, QV_LOG_ERROR,
                              "'%s'%s names '%s', which has no settings; define %s* or fix "
                              "the name",
                              by.c_str(), c.at(by).c_str(), to, prefix.c_str());
                    c.ok = false;
                    break;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        // Running out of memory counts as a failed check; the exception is not let out to the
        // caller.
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
