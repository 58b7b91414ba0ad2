// Session identifiers of a request: the path parameter first, then every cookie of the
// configured name, joined by ';' so that selection can try each route in turn.

#include <strings.h>

#include <cctype>
#include <cstring>

#include "core/qv_log.h"
#include "lb/qv_lb_internal.h"

namespace {

// Takes the first occurrence of `name` directly followed by '=' and at least one character, copies
// the rest of the URI into the request's pool and cuts the copy, so the URI itself stays
// unchanged. With the name ";sid", "/a;sid=X.n1;v=2?q=1" gives "X.n1".
char *get_path_param(qv_ws_service_t *s, const char *name) {
    const char *uri = s->request_uri;
    size_t nl = strlen(name);
    if (!uri || nl == 0) {
        return nullptr;
    }
    for (const char *p = strstr(uri, name); p; p = strstr(p + 1, name)) {
        const char *v = p + nl;
        if (*v == '=' && v[1]) {
            char *id = qv_pool_strdup(s->pool, v + 1);
            if (!id) {
                return nullptr;
            }
            // Either cut may fall on the first character and leave an empty string, which
            // get_sessionid turns into null.
            char *cut = strchr(id, '?');
            if (cut) {
                *cut = '\0';
            }
            cut = strchr(id, ';');
            if (cut) {
                *cut = '\0';
            }
            return id;
        }
    }
    return nullptr;
}

char *get_cookie(qv_ws_service_t *s, const char *name) {
    size_t nl = strlen(name);
    if (nl == 0 || !s->header_names || !s->header_values) {
        return nullptr;
    }
    char *result = nullptr;
    size_t result_len = 0;
    for (uint32_t i = 0; i < s->header_count; i++) {
        const char *hn = s->header_names[i];
        const char *hv = s->header_values[i];
        if (!hn || !hv || strcasecmp(hn, "cookie") != 0) {
            continue;
        }
        const char *p = strstr(hv, name);
        while (p) {
            // The start of the header is tested first, so p[-1] is never read before it. The name
            // "sid" is thus not found inside "xsid=1".
            bool starts = p == hv || p[-1] == ';' || p[-1] == ',' ||
                          isspace(static_cast<unsigned char>(p[-1]));
            const char *q = p + nl;
            if (starts) {
                while (isspace(static_cast<unsigned char>(*q))) {
                    q++;
                }
                if (*q == '=' && q[1]) {
                    q++;
                    size_t vl = strcspn(q, ";,");
                    // Old text, ';', new value and terminator: "A.n1" joined with "B.n2" needs 4 +
                    // 1 + 4 + 1 = 10 bytes.
                    size_t need = result ? result_len + 1 + vl + 1 : vl + 1;
                    char *n = static_cast<char *>(qv_pool_alloc(s->pool, need));
                    if (!n) {
                        // When the pool gives no memory, the identifiers joined so far are still
                        // returned.
                        return result;
                    }
                    size_t at = 0;
                    if (result) {
                        memcpy(n, result, result_len);
                        n[result_len] = ';';
                        at = result_len + 1;
                    }
                    memcpy(n + at, q, vl);
                    n[at + vl] = '\0';
                    result = n;
                    result_len = at + vl;
                    // The search resumes behind the value, so the name occurring inside a value is
                    // not taken for another cookie.
                    p = strstr(q + vl, name);
                    continue;
                }
            }
            p = strstr(p + 1, name);
        }
    }
    return result;
}

}  // namespace

// The result must be writable, since get_most_suitable_worker splits it in place at each ';'.
char *get_sessionid(qv_ws_service_t *s, lb_worker_t *lb, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!s || !lb) {
        return nullptr;
    }
    char *id = get_path_param(s, lb->session_path);
    if (!id) {
        id = get_cookie(s, lb->session_cookie);
    }
    // With null, selection skips the session routes, and the sessions method counts the request as
    // a new session.
    if (id && !*id) {
        qv_log(l, QV_LOG_INFO, "Detected empty session identifier.");
        id = nullptr;
    }
    return id;
}
