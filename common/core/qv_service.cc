// The per-request service record.
#include "core/qv_service.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

// The endpoint's private_data counts as an argument too, so a caller that gets true may use it
// unchecked. `answer_status` may itself be the missing one, hence the second test before the 500
// is stored.
bool qv_service_args_ok(qv_endpoint_t *e, qv_ws_service_t *s, int *answer_status, qv_logger_t *l,
                        const char *file, int line, const char *func, int level) {
    if (e && e->private_data && s && answer_status) {
        return true;
    }
    qv_log(l, file, line, func, level, "NULL parameters");
    if (answer_status) {
        *answer_status = 500;
    }
    return false;
}

// Clears the whole record, pool and callbacks included, so it must run before the host fills in
// anything. Only defaults other than zero are then set.
void qv_init_ws_service(qv_ws_service_t *s) {
    if (!s) {
        return;
    }
    *s = qv_ws_service_t{};
    s->server_port = 80;
    s->ssl_key_bits = -1;
    s->extension.reply_timeout = -1;
    s->reply_status = 200;
}

namespace {

// A decimal integer of at most 63 bits without sign, space or other characters.
bool parse_length(const char *v, uint64_t *out) {
    if (!v || !*v) {
        return false;
    }
    uint64_t n = 0;
    for (const char *p = v; *p; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so n never overflows. With n = 922337203685477580 a next digit
        // 7 gives exactly INT64_MAX and passes, while for 8 the limit drops to 922337203685477579
        // and the value is refused.
        if (n > (INT64_MAX - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
    }
    *out = n;
    return true;
}

}  // namespace

const char *qv_reply_head_problem(int status, const char *const *names, const char *const *values,
                                  unsigned count) {
    if (status < 200) {
        return "an interim status where the final one belongs";
    }
    if (status > 999) {
        return "a status beyond three digits";
    }
    bool seen = false;
    uint64_t length = 0;
    for (unsigned i = 0; i < count; i++) {
        // Null names are skipped, and with no names array only the status is judged.
        if (!names || !names[i] || strcasecmp(names[i], "Content-Length") != 0) {
            continue;
        }
        uint64_t v = 0;
        if (!values || !parse_length(values[i], &v)) {
            return "a Content-Length that is not a non-negative integer within range";
        }
        // Numbers are compared, not texts: "5" and "005" agree.
        if (seen && v != length) {
            return "Content-Length headers of different values";
        }
        seen = true;
        length = v;
    }
    return nullptr;
}

// Compares whole names without regard to case; a null name counts as not secret.
bool qv_header_is_secret(const char *name) {
    static const char *const kSecret[] = {"Cookie",      "Cookie2",       "Set-Cookie",
                                          "Set-Cookie2", "Authorization", "Proxy-Authorization"};
    if (!name) {
        return false;
    }
    for (const char *n : kSecret) {
        if (strcasecmp(name, n) == 0) {
            return true;
        }
    }
    return false;
}

// Returns `value` itself or a literal, never a copy, so the result lives no longer than `value`
// does.
const char *qv_loggable_value(const char *name, const char *value) {
    return qv_header_is_secret(name) ? "(masked)" : value;
}
