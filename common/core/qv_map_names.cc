// The property-name classes of the properties reader: which names are lists, unique,
// deprecated or supported at all.
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/qv_map.h"
#include "core/qv_result.h"

namespace {

const char *const list_properties[] = {"balance_workers", "mount", "user", "good", "bad",
                                       "fail_on_status",  "list"};

const char *const deprecated_properties[] = {"sysprops",
                                             "stderr",
                                             "stdout",
                                             "mx",
                                             "ms",
                                             "class_path",
                                             "bridge",
                                             "jvm_lib",
                                             "ld_path",
                                             "cmd_line",
                                             "native_lib",
                                             "cachesize",
                                             "cache_timeout",
                                             "recycle_timeout",
                                             "balanced_workers",
                                             "jvm_route",
                                             "local_worker",
                                             "local_worker_only",
                                             "disabled",
                                             "stopped"};

const char *const unique_properties[] = {"secret",
                                         "reference",
                                         "host",
                                         "port",
                                         "type",
                                         "cachesize",
                                         "connection_pool_size",
                                         "connection_pool_minsize",
                                         "cache_timeout",
                                         "connection_pool_timeout",
                                         "connection_acquire_timeout",
                                         "recovery_options",
                                         "connect_timeout",
                                         "prepost_timeout",
                                         "ping_timeout",
                                         "ping_mode",
                                         "reply_timeout",
                                         "socket_timeout",
                                         "socket_connect_timeout",
                                         "socket_buffer",
                                         "socket_keepalive",
                                         "connection_ping_interval",
                                         "recycle_timeout",
                                         "lbfactor",
                                         "sticky_session",
                                         "sticky_session_force",
                                         "session_cookie",
                                         "session_path",
                                         "local_worker",
                                         "local_worker_only",
                                         "jvm_route",
                                         "route",
                                         "domain",
                                         "redirect",
                                         "method",
                                         "lock",
                                         "disabled",
                                         "stopped",
                                         "activation",
                                         "recover_time",
                                         "error_escalation_time",
                                         "max_reply_timeouts",
                                         "retry_interval",
                                         "max_packet_size",
                                         "css",
                                         "read_only",
                                         "retries",
                                         "worker.maintain",
                                         "ns",
                                         "xmlns",
                                         "doctype",
                                         "prefix",
                                         "user_case_insensitive"};

const char *const supported_properties[] = {"sysprops",
                                            "stderr",
                                            "stdout",
                                            "secret",
                                            "mx",
                                            "ms",
                                            "class_path",
                                            "bridge",
                                            "jvm_lib",
                                            "ld_path",
                                            "cmd_line",
                                            "native_lib",
                                            "reference",
                                            "host",
                                            "port",
                                            "type",
                                            "cachesize",
                                            "connection_pool_size",
                                            "connection_pool_minsize",
                                            "cache_timeout",
                                            "connection_pool_timeout",
                                            "connection_acquire_timeout",
                                            "recovery_options",
                                            "connect_timeout",
                                            "prepost_timeout",
                                            "ping_timeout",
                                            "ping_mode",
                                            "reply_timeout",
                                            "socket_timeout",
                                            "socket_connect_timeout",
                                            "socket_buffer",
                                            "socket_keepalive",
                                            "connection_ping_interval",
                                            "recycle_timeout",
                                            "lbfactor",
                                            "distance",
                                            "balanced_workers",
                                            "balance_workers",
                                            "sticky_session",
                                            "sticky_session_force",
                                            "session_cookie",
                                            "session_path",
                                            "local_worker",
                                            "local_worker_only",
                                            "jvm_route",
                                            "route",
                                            "domain",
                                            "redirect",
                                            "mount",
                                            "method",
                                            "lock",
                                            "disabled",
                                            "stopped",
                                            "activation",
                                            "recover_time",
                                            "error_escalation_time",
                                            "max_reply_timeouts",
                                            "retry_interval",
                                            "max_packet_size",
                                            "css",
                                            "ns",
                                            "xmlns",
                                            "doctype",
                                            "prefix",
                                            "read_only",
                                            "user",
                                            "user_case_insensitive",
                                            "good",
                                            "bad",
                                            "secretkey",
                                            "retries",
                                            "fail_on_status",
                                            "list",
                                            "maintain",
                                            "csrf_check"};

static_assert(std::size(list_properties) == 7);
static_assert(std::size(deprecated_properties) == 20);
static_assert(std::size(unique_properties) == 53);
static_assert(std::size(supported_properties) == 75);

template <size_t N>
bool in_class(const char *name, const char *const (&table)[N]) {
    for (const char *suffix : table) {
        if (qv_is_some_property(name, suffix, ".")) {
            return true;
        }
    }
    return false;
}

}  // namespace

int qv_is_some_property(const char *prp_name, const char *suffix, const char *sep) {
    if (!prp_name || !suffix || !sep) {
        return QV_FALSE;
    }
    std::string_view name(prp_name), sp(sep), sx(suffix);
    if (name.size() < sp.size() + sx.size()) {
        return QV_FALSE;
    }
    std::string_view tail = name.substr(name.size() - sx.size() - sp.size());
    return tail.substr(0, sp.size()) == sp && tail.substr(sp.size()) == sx ? QV_TRUE : QV_FALSE;
}

int qv_is_path_property(const char *prp_name) {
    return qv_is_some_property(prp_name, "path", "_");
}

int qv_is_cmd_line_property(const char *prp_name) {
    return qv_is_some_property(prp_name, "cmd_line", ".");
}

int qv_is_list_property(const char *prp_name) {
    return in_class(prp_name, list_properties) ? QV_TRUE : QV_FALSE;
}

int qv_is_unique_property(const char *prp_name) {
    return in_class(prp_name, unique_properties) ? QV_TRUE : QV_FALSE;
}

int qv_is_deprecated_property(const char *prp_name) {
    return in_class(prp_name, deprecated_properties) ? QV_TRUE : QV_FALSE;
}

int qv_is_valid_property(const char *prp_name) {
    if (!prp_name) {
        return QV_FALSE;
    }
    if (strncmp(prp_name, "worker.", 7) != 0) {
        return QV_TRUE;
    }
    return in_class(prp_name, supported_properties) ? QV_TRUE : QV_FALSE;
}
