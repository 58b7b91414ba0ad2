// Worker configuration keys: "worker.<name>.<key>" read with their defaults and fallbacks.
#include "core/qv_worker_keys.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/qv_key_catalogue.h"
#include "core/qv_map.h"
#include "core/qv_result.h"

namespace {

// Builds "worker.<wname>.<key>"; false when it does not fit (the key then reads as missing).
struct worker_key {
    // name() points into this buffer, so the pointer is good only while the worker_key lives.
    char buf[QV_WORKER_KEY_SIZE];
    bool ok;
    worker_key(const char *wname, const char *key) {
        // snprintf returns the length the whole key needs without its NUL, even when it had to cut
        // it. "lb1" and "port" give "worker.lb1.port", 15 characters, which needs 16 bytes; a
        // length equal to the buffer size is therefore already too long. A null name or key gives
        // -1 and fails the same test.
        int n = wname && key ? snprintf(buf, sizeof(buf), "worker.%s.%s", wname, key) : -1;
        ok = n >= 0 && static_cast<size_t>(n) < sizeof(buf);
        // A truncated key must not stay readable, since it could match some other, shorter key.
        if (!ok) {
            buf[0] = '\0';
        }
    }
    const char *name() const { return ok ? buf : nullptr; }
};

// A key that cannot be built gives def, just as a missing one does.
const char *get_string(qv_map_t *m, const char *wname, const char *key, const char *def) {
    worker_key k(wname, key);
    return k.ok ? qv_map_get_string(m, k.name(), def) : def;
}

// The number as a worker holds it: rounded and clamped as the key's catalogue row says.
int held(const char *key, long long v) {
    // The row is found by the bare key, not by the full "worker.<name>.<key>", so the same limits
    // hold for each worker.
    return static_cast<int>(qv_conf_clamp(key, v));
}

// The default passes through held() too, so a caller's def outside the key's range comes back
// clamped.
int get_int(qv_map_t *m, const char *wname, const char *key, int def) {
    worker_key k(wname, key);
    return held(key, k.ok ? qv_map_get_int(m, k.name(), def) : def);
}

// Booleans skip held(): def comes back unchanged when the key cannot be built.
int get_bool(qv_map_t *m, const char *wname, const char *key, int def) {
    worker_key k(wname, key);
    return k.ok ? qv_map_get_bool(m, k.name(), def) : def;
}

// Tests presence only, whatever the value is. get_int_with_fallback and qv_get_lb_worker_list use
// it to choose between two spellings of a key.
bool has_key(qv_map_t *m, const char *wname, const char *key) {
    worker_key k(wname, key);
    return k.ok && qv_map_get_id(m, k.name()) >= 0;
}

// On failure with valid output pointers, *list is null and *num is 0, so a caller that loops over
// the count does nothing. No default list is supplied; a caller that needs one must provide it.
int get_list(qv_map_t *m, const char *wname, const char *key, char ***list, unsigned *num) {
    if (!list || !num) {
        return QV_FALSE;
    }
    *list = nullptr;
    *num = 0;
    worker_key k(wname, key);
    if (!m || !k.ok) {
        return QV_FALSE;
    }
    *list = qv_map_get_string_list(m, k.name(), num, nullptr);
    // The count is cleared again because the map call was given num and may have written to it.
    if (!*list) {
        *num = 0;
        return QV_FALSE;
    }
    return QV_TRUE;
}

// The newer key wins when present and not negative; otherwise the older one is read.
int get_int_with_fallback(qv_map_t *m, const char *wname, const char *key, const char *old_key,
                          int def) {
    worker_key k(wname, key);
    // -1 stands for "not set" here, which is why a negative value in the file counts as missing
    // while 0 counts as set.
    int rv = k.ok && has_key(m, wname, key) ? qv_map_get_int(m, k.name(), -1) : -1;
    // With connection_pool_size=-1 and cachesize=20 the older key supplies 20; with
    // connection_pool_size=0 the 0 wins. A value from the older key is clamped twice, by its own
    // row inside get_int and then by the newer key's row.
    return held(key, rv >= 0 ? rv : get_int(m, wname, old_key, def));
}

// "-" switches the XML name-space items off.
const char *dash_means_empty(const char *v) {
    // Only the first character is looked at, so "-" and "-x" both become empty. Null passes
    // through, which keeps "not set" apart from "switched off".
    return v && *v == '-' ? "" : v;
}

// One value for the whole process, shared by all worker types; -1 means that none has been set.
std::atomic<int> def_cache_size{-1};

}  // namespace

const char *qv_get_worker_string(qv_map_t *m, const char *wname, const char *key, const char *def) {
    return get_string(m, wname, key, def);
}

const char *qv_get_worker_type(qv_map_t *m, const char *wname) {
    // A name whose keys cannot be built has no type, so such a worker is never created
    // with settings that were silently not read.
    worker_key k(wname, "type");
    return k.ok ? qv_map_get_string(m, k.name(), qv_key_text_default("type")) : "";
}

// Reads the one global key "worker.list", so no worker name is involved. Unlike get_list it passes
// the catalogue's default to the map.
int qv_get_worker_list(qv_map_t *m, char ***list, unsigned *num_of_workers) {
    if (!list || !num_of_workers) {
        return QV_FALSE;
    }
    *list = qv_map_get_string_list(m, "worker.list", num_of_workers, qv_key_text_default("list"));
    if (!*list) {
        *num_of_workers = 0;
        return QV_FALSE;
    }
    return QV_TRUE;
}

// A global key like "worker.list", so it is read directly, but it is still clamped by the
// "maintain" row.
int qv_get_worker_maintain_time(qv_map_t *m) {
    return held("maintain", qv_map_get_int(m, "worker.maintain", qv_key_int_default("maintain")));
}

const char *qv_get_worker_host(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "host", def);
}

int qv_get_worker_port(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "port", def);
}

const char *qv_get_worker_secret(qv_map_t *m, const char *wname) {
    return get_string(m, wname, "secret", nullptr);
}

const char *qv_get_worker_secret_key(qv_map_t *m, const char *wname) {
    return get_string(m, wname, "secretkey", nullptr);
}

// "route" is preferred, and "jvm_route" is read only when the first lookup gives null. def is
// passed to the second lookup alone; given to the first, it would hide a configured "jvm_route".
const char *qv_get_worker_route(qv_map_t *m, const char *wname, const char *def) {
    const char *v = get_string(m, wname, "route", nullptr);
    return v ? v : get_string(m, wname, "jvm_route", def);
}

const char *qv_get_worker_domain(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "domain", def);
}

const char *qv_get_worker_redirect(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "redirect", def);
}

// "connection_pool_size" is the newer spelling and "cachesize" the older; def applies when neither
// supplies a value.
int qv_get_worker_cache_size(qv_map_t *m, const char *wname, int def) {
    return get_int_with_fallback(m, wname, "connection_pool_size", "cachesize", def);
}

// Not compared with the pool size here, so a minimum above the maximum reaches the caller as
// configured.
int qv_get_worker_cache_size_min(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connection_pool_minsize", def);
}

int qv_get_worker_cache_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int_with_fallback(m, wname, "connection_pool_timeout", "cache_timeout", def);
}

int qv_get_worker_cache_acquire_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connection_acquire_timeout", def);
}

int qv_get_worker_socket_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "socket_timeout", def);
}

int qv_get_worker_socket_connect_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "socket_connect_timeout", def);
}

// Here def is a lower bound, not the value for a missing key. With def 8192, a setting of 4096 is
// raised to 8192 and 16384 stays, while a missing key or 0 gives 0.
int qv_get_worker_socket_buffer(qv_map_t *m, const char *wname, int def) {
    int i = get_int(m, wname, "socket_buffer", 0);
    if (i > 0 && i < def) {
        i = def;
    }
    return i;
}

int qv_get_worker_socket_keepalive(qv_map_t *m, const char *wname, int def) {
    return get_bool(m, wname, "socket_keepalive", def);
}

int qv_get_worker_conn_ping_interval(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connection_ping_interval", def);
}

int qv_get_worker_connect_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "connect_timeout", def);
}

int qv_get_worker_prepost_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "prepost_timeout", def);
}

// Read independently of the connect and prepost timeouts. A caller that wants one of them to
// default to another must pass that value as def.
int qv_get_worker_ping_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "ping_timeout", def);
}

int qv_get_worker_reply_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "reply_timeout", def);
}

// Reads no key: the caller's def is the result whatever the map holds.
int qv_get_worker_recycle_timeout(qv_map_t *, const char *, int def) {
    return def;
}

int qv_get_worker_retries(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "retries", def);
}

int qv_get_worker_recovery_opts(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "recovery_options", def);
}

int qv_get_worker_recover_timeout(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "recover_time", def);
}

int qv_get_worker_error_escalation_time(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "error_escalation_time", def);
}

int qv_get_worker_max_reply_timeouts(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "max_reply_timeouts", def);
}

int qv_get_worker_retry_interval(qv_map_t *m, const char *wname, int def) {
    return get_int(m, wname, "retry_interval", def);
}

// The default comes from the catalogue, and the value is rounded and clamped by the same row, so
// callers get a size that already fits its rules.
int qv_get_max_packet_size(qv_map_t *m, const char *wname) {
    return get_int(m, wname, "max_packet_size", qv_key_int_default("max_packet_size"));
}

// Returns 0 without touching list when the key cannot be built or there is no room for a code.
// Negative codes are meaningful to is_http_status_fail, so they must not be dropped.
int qv_get_worker_fail_on_status(qv_map_t *m, const char *wname, int *list, unsigned list_size) {
    worker_key k(wname, "fail_on_status");
    if (!k.ok || !list || !list_size) {
        return 0;
    }
    return qv_map_get_int_list(m, k.name(), list, list_size, nullptr);
}

int qv_get_lb_worker_list(qv_map_t *m, const char *lb_wname, char ***list,
                          unsigned *num_of_workers) {
    // Presence decides, not content. If "balance_workers" is there but yields no list, the result
    // is QV_FALSE and "balanced_workers" is not tried.
    if (has_key(m, lb_wname, "balance_workers")) {
        return get_list(m, lb_wname, "balance_workers", list, num_of_workers);
    }
    return get_list(m, lb_wname, "balanced_workers", list, num_of_workers);
}

int qv_get_lb_factor(qv_map_t *m, const char *wname) {
    return get_int(m, wname, "lbfactor", qv_key_int_default("lbfactor"));
}

int qv_get_distance(qv_map_t *m, const char *wname) {
    return get_int(m, wname, "distance", qv_key_int_default("distance"));
}

int qv_get_is_sticky_session(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "sticky_session", qv_key_int_default("sticky_session"));
}

int qv_get_is_sticky_session_force(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "sticky_session_force", qv_key_int_default("sticky_session_force"));
}

const char *qv_get_lb_session_cookie(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "session_cookie", def);
}

const char *qv_get_lb_session_path(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "session_path", def);
}

// "disabled" and "stopped" are separate keys, and neither getter looks at the other; a caller must
// combine them itself.
int qv_get_is_worker_disabled(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "disabled", qv_key_int_default("disabled"));
}

int qv_get_is_worker_stopped(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "stopped", qv_key_int_default("stopped"));
}

int qv_get_worker_mount_list(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "mount", list, num);
}

int qv_get_worker_user_list(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "user", list, num);
}

int qv_get_worker_good_rating(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "good", list, num);
}

int qv_get_worker_bad_rating(qv_map_t *m, const char *wname, char ***list, unsigned *num) {
    return get_list(m, wname, "bad", list, num);
}

int qv_get_worker_user_case_insensitive(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "user_case_insensitive", qv_key_int_default("user_case_insensitive"));
}

int qv_get_is_read_only(qv_map_t *m, const char *wname) {
    return get_bool(m, wname, "read_only", qv_key_int_default("read_only"));
}

// Here a "-" is returned as it stands, unlike for "ns" and "xmlns", where it means empty.
const char *qv_get_worker_style_sheet(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "css", def);
}

// The dash rule is applied after the default is chosen, so a def of "-" also comes back as an
// empty string.
const char *qv_get_worker_name_space(qv_map_t *m, const char *wname, const char *def) {
    return dash_means_empty(get_string(m, wname, "ns", def));
}

const char *qv_get_worker_xmlns(qv_map_t *m, const char *wname, const char *def) {
    return dash_means_empty(get_string(m, wname, "xmlns", def));
}

const char *qv_get_worker_xml_doctype(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "doctype", def);
}

const char *qv_get_worker_prop_prefix(qv_map_t *m, const char *wname, const char *def) {
    return get_string(m, wname, "prefix", def);
}

// The type argument is ignored. Until a positive size is set the answer is 1, which is also
// stored, so a caller never gets a size of 0 or less.
int qv_get_worker_def_cache_size(int) {
    int sz = def_cache_size.load(std::memory_order_relaxed);
    if (sz <= 0) {
        def_cache_size.store(1, std::memory_order_relaxed);
        return 1;
    }
    return sz;
}

// Stores sz unchecked; a value of 0 or less is turned into 1 by the next
// qv_get_worker_def_cache_size.
void qv_set_worker_def_cache_size(int, int sz) {
    def_cache_size.store(sz, std::memory_order_relaxed);
}

// A positive entry gives 1 and a negated one gives -1: with the codes 404 and -503, status 404
// gives 1, 503 gives -1 and 500 gives 0. Callers must tell the two nonzero results apart. The
// first matching entry decides, so order matters if a status is listed with both signs.
int is_http_status_fail(unsigned count, const int *codes, int status) {
    // A null codes ends the loop before the first read, so it gives 0 whatever the count says.
    for (unsigned i = 0; codes && i < count; i++) {
        if (codes[i] == status) {
            return 1;
        }
        if (codes[i] == -status) {
            return -1;
        }
    }
    return 0;
}
