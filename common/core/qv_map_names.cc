// The property-name classes of the properties reader: which names are lists, unique,
// deprecated or supported at all.
#include <cstring>
#include <string_view>

#include "core/qv_map.h"
#include "core/qv_result.h"

namespace {

// Sorts property names into classes by their ending. A table pairs each ending with a set of bit
// flags, so one row can carry several classes: SUPPORTED | UNIQUE is 3. The list, unique,
// deprecated and supported tests go through in_class, which looks for a row that has the wanted
// flag and whose ending fits the name. The path and command-line tests bypass the table and check
// one fixed ending. No state is kept, so the tests can be called in any order, and a null name is
// in no class.
enum : unsigned { SUPPORTED = 1, UNIQUE = 2, DEPRECATED = 4, LIST = 8 };

// The suffix is stored without the dot that must precede it in a property name; in_class supplies
// that dot as the separator.
struct name_class_t {
    const char *suffix;
    unsigned classes;
};

// Each name with the classes it belongs to; one row per name, so a name's classes are
// seen (and changed) together.
constexpr name_class_t property_names[] = {
    {"sysprops", SUPPORTED | DEPRECATED},
    {"stderr", SUPPORTED | DEPRECATED},
    {"stdout", SUPPORTED | DEPRECATED},
    {"secret", SUPPORTED | UNIQUE},
    {"mx", SUPPORTED | DEPRECATED},
    {"ms", SUPPORTED | DEPRECATED},
    {"class_path", SUPPORTED | DEPRECATED},
    {"bridge", SUPPORTED | DEPRECATED},
    {"jvm_lib", SUPPORTED | DEPRECATED},
    {"ld_path", SUPPORTED | DEPRECATED},
    {"cmd_line", SUPPORTED | DEPRECATED},
    {"native_lib", SUPPORTED | DEPRECATED},
    {"reference", SUPPORTED | UNIQUE},
    {"host", SUPPORTED | UNIQUE},
    {"port", SUPPORTED | UNIQUE},
    {"type", SUPPORTED | UNIQUE},
    {"cachesize", SUPPORTED | UNIQUE | DEPRECATED},
    {"connection_pool_size", SUPPORTED | UNIQUE},
    {"connection_pool_minsize", SUPPORTED | UNIQUE},
    {"cache_timeout", SUPPORTED | UNIQUE | DEPRECATED},
    {"connection_pool_timeout", SUPPORTED | UNIQUE},
    {"connection_acquire_timeout", SUPPORTED | UNIQUE},
    {"recovery_options", SUPPORTED | UNIQUE},
    {"connect_timeout", SUPPORTED | UNIQUE},
    {"prepost_timeout", SUPPORTED | UNIQUE},
    {"ping_timeout", SUPPORTED | UNIQUE},
    {"ping_mode", SUPPORTED | UNIQUE},
    {"reply_timeout", SUPPORTED | UNIQUE},
    {"socket_timeout", SUPPORTED | UNIQUE},
    {"socket_connect_timeout", SUPPORTED | UNIQUE},
    {"socket_buffer", SUPPORTED | UNIQUE},
    {"socket_keepalive", SUPPORTED | UNIQUE},
    {"connection_ping_interval", SUPPORTED | UNIQUE},
    {"recycle_timeout", SUPPORTED | UNIQUE | DEPRECATED},
    {"lbfactor", SUPPORTED | UNIQUE},
    {"distance", SUPPORTED},
    {"balanced_workers", SUPPORTED | DEPRECATED},
    {"balance_workers", SUPPORTED | LIST},
    {"sticky_session", SUPPORTED | UNIQUE},
    {"sticky_session_force", SUPPORTED | UNIQUE},
    {"session_cookie", SUPPORTED | UNIQUE},
    {"session_path", SUPPORTED | UNIQUE},
    {"local_worker", SUPPORTED | UNIQUE | DEPRECATED},
    {"local_worker_only", SUPPORTED | UNIQUE | DEPRECATED},
    {"jvm_route", SUPPORTED | UNIQUE | DEPRECATED},
    {"route", SUPPORTED | UNIQUE},
    {"domain", SUPPORTED | UNIQUE},
    {"redirect", SUPPORTED | UNIQUE},
    {"mount", SUPPORTED | LIST},
    {"method", SUPPORTED | UNIQUE},
    {"lock", SUPPORTED | UNIQUE},
    {"disabled", SUPPORTED | UNIQUE | DEPRECATED},
    {"stopped", SUPPORTED | UNIQUE | DEPRECATED},
    {"activation", SUPPORTED | UNIQUE},
    {"recover_time", SUPPORTED | UNIQUE},
    {"error_escalation_time", SUPPORTED | UNIQUE},
    {"max_reply_timeouts", SUPPORTED | UNIQUE},
    {"retry_interval", SUPPORTED | UNIQUE},
    {"max_packet_size", SUPPORTED | UNIQUE},
    {"css", SUPPORTED | UNIQUE},
    {"ns", SUPPORTED | UNIQUE},
    {"xmlns", SUPPORTED | UNIQUE},
    {"doctype", SUPPORTED | UNIQUE},
    {"prefix", SUPPORTED | UNIQUE},
    {"read_only", SUPPORTED | UNIQUE},
    {"user", SUPPORTED | LIST},
    {"user_case_insensitive", SUPPORTED | UNIQUE},
    {"good", SUPPORTED | LIST},
    {"bad", SUPPORTED | LIST},
    {"secretkey", SUPPORTED},
    {"retries", SUPPORTED | UNIQUE},
    {"fail_on_status", SUPPORTED | LIST},
    {"list", SUPPORTED | LIST},
    {"maintain", SUPPORTED},
    {"csrf_check", SUPPORTED},
    {"worker.maintain", UNIQUE},
};

// Evaluated at compile time for the checks below. A row counts once if it shares at least one bit
// with cls.
constexpr size_t count_of(unsigned cls) {
    size_t n = 0;
    for (const name_class_t &p : property_names) {
        n += (p.classes & cls) ? 1 : 0;
    }
    return n;
}

// These totals pin the table: adding a row or changing a flag stops the build until they are
// updated. A new SUPPORTED | UNIQUE row, for instance, needs 54 and 76 here.
static_assert(count_of(LIST) == 7);
static_assert(count_of(DEPRECATED) == 20);
static_assert(count_of(UNIQUE) == 53);
static_assert(count_of(SUPPORTED) == 75);

// The flag is tested first, so endings are compared only for rows of the wanted class. A null name
// fails each comparison and yields false.
bool in_class(const char *name, unsigned cls) {
    for (const name_class_t &p : property_names) {
        if ((p.classes & cls) && qv_is_some_property(name, p.suffix, ".")) {
            return true;
        }
    }
    return false;
}

}  // namespace

// True when the name ends in sep followed by suffix, compared case-sensitively. "worker.w1.port"
// with "port" and "." matches on its last five characters, while "worker.w1.myport" fails because
// 'y' stands where the dot must be.
int qv_is_some_property(const char *prp_name, const char *suffix, const char *sep) {
    if (!prp_name || !suffix || !sep) {
        return QV_FALSE;
    }
    std::string_view name(prp_name), sp(sep), sx(suffix);
    // Keeps the unsigned subtraction below from wrapping on a name shorter than the ending.
    if (name.size() < sp.size() + sx.size()) {
        return QV_FALSE;
    }
    std::string_view tail = name.substr(name.size() - sx.size() - sp.size());
    return tail.substr(0, sp.size()) == sp && tail.substr(sp.size()) == sx ? QV_TRUE : QV_FALSE;
}

// The separator is an underscore, so "class_path" and "session_path" qualify but a name ending in
// ".path" does not.
int qv_is_path_property(const char *prp_name) {
    return qv_is_some_property(prp_name, "path", "_");
}

int qv_is_cmd_line_property(const char *prp_name) {
    return qv_is_some_property(prp_name, "cmd_line", ".");
}

int qv_is_list_property(const char *prp_name) {
    return in_class(prp_name, LIST) ? QV_TRUE : QV_FALSE;
}

int qv_is_unique_property(const char *prp_name) {
    return in_class(prp_name, UNIQUE) ? QV_TRUE : QV_FALSE;
}

int qv_is_deprecated_property(const char *prp_name) {
    return in_class(prp_name, DEPRECATED) ? QV_TRUE : QV_FALSE;
}

// Only names starting with "worker." are checked against the table; any other non-null name
// passes. So "worker.w1.port" is valid and "worker.w1.prt" is not.
int qv_is_valid_property(const char *prp_name) {
    if (!prp_name) {
        return QV_FALSE;
    }
    if (strncmp(prp_name, "worker.", 7) != 0) {
        return QV_TRUE;
    }
    return in_class(prp_name, SUPPORTED) ? QV_TRUE : QV_FALSE;
}
