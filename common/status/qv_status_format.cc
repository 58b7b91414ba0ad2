// Writers, value formatters, ratings and the link and form helpers of the status pages.
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/qv_result.h"
#include "core/qv_worker.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "shm/qv_shm.h"
#include "status/qv_status_internal.h"

namespace {

// One request's pending output. A page is assembled on one request thread, so the buffer
// belongs to the thread; writes for any other service record go straight through.
struct output_buffer {
    qv_ws_service_t *s = nullptr;
    size_t len = 0;
    // Bytes 0 to len - 1 are pending. len may reach the full 16384, because a write that just fits
    // is kept until the next write or flush.
    char data[16384];
};

thread_local output_buffer out_buf;
// Not owned: the caller's string must stay alive until the sink is replaced or this thread's
// output object is destroyed.
thread_local std::string *capture_sink = nullptr;

// Whether this request's XML is being captured to be written as JSON.
bool capturing(qv_ws_service_t *s) {
    return capture_sink && out_buf.s == s;
}

// The callback takes an unsigned count while lengths here are size_t, so the data goes out in
// pieces of at most 0x40000000 bytes. A length of 0x50000000 becomes one write of 0x40000000 and
// one of 0x10000000.
void raw_write(qv_ws_service_t *s, const char *data, size_t len) {
    while (len > 0) {
        unsigned chunk = len > 0x40000000u ? 0x40000000u : static_cast<unsigned>(len);
        if (s->write) {
            s->write(s, data, chunk);
        }
        data += chunk;
        len -= chunk;
    }
}

}  // namespace

// Opens the thread's buffer for s. The object holds no state of its own, so only one may be open
// per thread at a time: a second would drop the first one's pending bytes, and its destructor
// would close the buffer for both.
qv_status_output::qv_status_output(qv_ws_service_t *s) {
    // Nothing pending can belong to this request; never send it to an older record.
    out_buf.len = 0;
    out_buf.s = s;
}

// The flush must come first, since it needs the record that the next line clears. Resetting the
// sink keeps a pointer to a caller's string from outliving this request on the thread.
qv_status_output::~qv_status_output() {
    flush();
    out_buf.s = nullptr;
    capture_sink = nullptr;
}

// An empty buffer causes no write. The record stays open, so later writes are collected again;
// captured text is never in the buffer and is not sent from here.
void qv_status_output::flush() {
    if (out_buf.s && out_buf.len) {
        raw_write(out_buf.s, out_buf.data, out_buf.len);
    }
    out_buf.len = 0;
}

// A null sink turns capturing off. Bytes already pending when a sink is set stay in the buffer and
// are not moved to it.
void status_capture(std::string *sink) {
    capture_sink = sink;
}

void status_write(qv_ws_service_t *s, const char *data, size_t len) {
    if (!s || !data || !len) {
        return;
    }
    output_buffer &b = out_buf;
    // The sink takes the open request's writes only; a write for another record goes on to the
    // direct write below.
    if (capture_sink && b.s == s) {
        capture_sink->append(data, len);
        return;
    }
    if (b.s != s) {
        raw_write(s, data, len);
        return;
    }
    // Pending bytes go out before the new ones, which keeps the order. With 16000 bytes pending, a
    // write of 500 would make 16500, so the 16000 are sent and the 500 start the buffer afresh.
    if (b.len + len > sizeof b.data) {
        raw_write(s, b.data, b.len);
        b.len = 0;
        // Data that would fill the whole buffer gains nothing from a copy and is sent directly;
        // the buffer was emptied just above, so nothing is overtaken.
        if (len >= sizeof b.data) {
            raw_write(s, data, len);
            return;
        }
    }
    memcpy(b.data + b.len, data, len);
    b.len += len;
}

// A null text shows up as "(null)" in the page. The result tells only whether there was a record,
// not whether the bytes were delivered.
int qv_puts(qv_ws_service_t *s, const char *str) {
    if (!s) {
        return QV_FALSE;
    }
    if (!str) {
        str = "(null)";
    }
    status_write(s, str, strlen(str));
    return QV_TRUE;
}

// Writes its strings one after another up to a null pointer, which every call must pass last. A
// null in the middle ends the list there and the strings after it are not written.
int qv_putv(qv_ws_service_t *s, ...) {
    if (!s) {
        return QV_FALSE;
    }
    va_list va;
    va_start(va, s);
    for (const char *str = va_arg(va, const char *); str; str = va_arg(va, const char *)) {
        status_write(s, str, strlen(str));
    }
    va_end(va);
    return QV_TRUE;
}

// Formats into a fixed stack buffer, so one call writes at most QV_STATUS_PRINTF_SIZE - 1 bytes.
// Texts that may be longer belong in qv_puts, qv_putv or status_write, which have no such limit.
int qv_printf(qv_ws_service_t *s, const char *fmt, ...) {
    if (!s || !fmt) {
        return -1;
    }
    char buf[QV_STATUS_PRINTF_SIZE];
    va_list va;
    va_start(va, fmt);
    int rc = vsnprintf(buf, sizeof buf, fmt, va);
    va_end(va);
    if (rc > 0) {
        // vsnprintf returns the length the full text would have had. When that does not fit, only
        // the bytes really in buf are written, without the terminator, while the caller still gets
        // the full length.
        size_t n = static_cast<size_t>(rc) < sizeof buf ? static_cast<size_t>(rc) : sizeof buf - 1;
        status_write(s, buf, n);
    }
    return rc;
}

// XML writers: one attribute per line, element names behind the worker's prefix.

int qv_print_xml_start_elt(qv_ws_service_t *s, qv_status_worker_t *w, int indentation,
                           int close_tag, const char *name) {
    // "%*s" with an empty string yields the indentation as spaces. Without close_tag the start tag
    // stays open for the attribute writers, and qv_print_xml_stop_elt has to end it.
    qv_printf(s, close_tag ? "%*s<%s%s>\n" : "%*s<%s%s\n", indentation, "", w->ns, name);
    return QV_TRUE;
}

// Ends a start tag left open for attributes: with close_tag the element is finished as "/>",
// without it children may follow and qv_print_xml_close_elt must write the end tag.
int qv_print_xml_stop_elt(qv_ws_service_t *s, int indentation, int close_tag) {
    qv_printf(s, close_tag ? "%*s/>\n" : "%*s>\n", indentation, "");
    return QV_TRUE;
}

int qv_print_xml_close_elt(qv_ws_service_t *s, qv_status_worker_t *w, int indentation,
                           const char *name) {
    qv_printf(s, "%*s</%s%s>\n", indentation, "", w->ns, name);
    return QV_TRUE;
}

size_t status_utf8_length(const unsigned char *v) {
    unsigned char c = v[0];
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (c >= 0xF5) {
        n = 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((v[i] & 0xC0) != 0x80) {
            return 0;
        }
    }
    if ((c == 0xE0 && v[1] < 0xA0) || (c == 0xED && v[1] >= 0xA0) || (c == 0xF0 && v[1] < 0x90) ||
        (c == 0xF4 && v[1] >= 0x90)) {
        return 0;
    }
    return n;
}

namespace {

// The reference for one byte that cannot stand as it is, or null.
const char *xml_reference(const unsigned char *v, char *buf, size_t *skip) {
    *skip = 1;
    switch (*v) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        default:
            break;
    }
    if (*v < 0x20 && *v != '\t' && *v != '\n' && *v != '\r') {
        return "?";  // no XML 1.0 document may hold these, not even as references
    }
    if (*v < 0x80) {
        return nullptr;
    }
    size_t n = status_utf8_length(v);
    if (n) {
        *skip = n;
        return nullptr;
    }
    // A byte of another encoding: taken as the Latin-1 character the HTML pages show.
    snprintf(buf, 8, "&#x%02X;", *v);
    return buf;
}

}  // namespace

// Configuration texts may hold characters that would end the attribute or the document, or
// bytes that are no UTF-8; those are written as character references so that every answer
// stays well-formed XML.
int qv_print_xml_att_string(qv_ws_service_t *s, int indentation, const char *key,
                            const char *value) {
    qv_printf(s, "%*s%s=\"", indentation, "", key);
    if (capturing(s)) {
        status_write(s, QV_STATUS_JSON_TEXT_MARK, 1);
    }
    const unsigned char *v = reinterpret_cast<const unsigned char *>(value ? value : "");
    const unsigned char *run = v;
    char buf[8];
    while (*v) {
        size_t skip;
        const char *ref = xml_reference(v, buf, &skip);
        if (!ref) {
            v += skip;
            continue;
        }
        status_write(s, reinterpret_cast<const char *>(run), static_cast<size_t>(v - run));
        qv_puts(s, ref);
        v += skip;
        run = v;
    }
    status_write(s, reinterpret_cast<const char *>(run), static_cast<size_t>(v - run));
    qv_puts(s, "\"\n");
    return QV_TRUE;
}

int qv_print_xml_att_bool(qv_ws_service_t *s, int indentation, const char *key, bool value) {
    qv_printf(s, "%*s%s=\"%s%s\"\n", indentation, "", key,
              capturing(s) ? QV_STATUS_JSON_BOOL_MARK : "", value ? "True" : "False");
    return QV_TRUE;
}

int qv_print_xml_att_int(qv_ws_service_t *s, int indentation, const char *key, int value) {
    qv_printf(s, "%*s%s=\"%d\"\n", indentation, "", key, value);
    return QV_TRUE;
}

int qv_print_xml_att_uint(qv_ws_service_t *s, int indentation, const char *key, unsigned value) {
    qv_printf(s, "%*s%s=\"%u\"\n", indentation, "", key, value);
    return QV_TRUE;
}

int qv_print_xml_att_long(qv_ws_service_t *s, int indentation, const char *key, long value) {
    qv_printf(s, "%*s%s=\"%ld\"\n", indentation, "", key, value);
    return QV_TRUE;
}

int qv_print_xml_att_uint32(qv_ws_service_t *s, int indentation, const char *key, uint32_t value) {
    qv_printf(s, "%*s%s=\"%" PRIu32 "\"\n", indentation, "", key, value);
    return QV_TRUE;
}

int qv_print_xml_att_uint64(qv_ws_service_t *s, int indentation, const char *key, uint64_t value) {
    // The cast gives %llu the exact type it needs, since uint64_t is unsigned long on some
    // platforms.
    qv_printf(s, "%*s%s=\"%llu\"\n", indentation, "", key, static_cast<unsigned long long>(value));
    return QV_TRUE;
}

// Properties writers: "<prefix>[.<element>].<key>=<value>".

namespace {

// Picks the format by whether there is an element name. Both formats must end in the same
// conversion, matching the type of v, because the compiler does not check them here.
template <typename... A>
void prop_line(qv_ws_service_t *s, qv_status_worker_t *w, const char *name, const char *key,
               const char *fmt_with, const char *fmt_without, A... v) {
    if (name) {
        qv_printf(s, fmt_with, w->prefix, name, key, v...);
    } else {
        qv_printf(s, fmt_without, w->prefix, key, v...);
    }
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

int qv_print_prop_att_string(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                             const char *key, const char *value) {
    // A null value is written as an empty one, so the key still appears in the answer.
    prop_line(s, w, name, key, "%s.%s.%s=%s\n", "%s.%s=%s\n", value ? value : "");
    return QV_TRUE;
}

int qv_print_prop_att_int(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                          const char *key, int value) {
    prop_line(s, w, name, key, "%s.%s.%s=%d\n", "%s.%s=%d\n", value);
    return QV_TRUE;
}

int qv_print_prop_att_uint(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                           const char *key, unsigned value) {
    prop_line(s, w, name, key, "%s.%s.%s=%u\n", "%s.%s=%u\n", value);
    return QV_TRUE;
}

int qv_print_prop_att_long(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                           const char *key, long value) {
    prop_line(s, w, name, key, "%s.%s.%s=%ld\n", "%s.%s=%ld\n", value);
    return QV_TRUE;
}

int qv_print_prop_att_uint32(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                             const char *key, uint32_t value) {
    prop_line(s, w, name, key, "%s.%s.%s=%u\n", "%s.%s=%u\n", static_cast<unsigned>(value));
    return QV_TRUE;
}

int qv_print_prop_att_uint64(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                             const char *key, uint64_t value) {
    prop_line(s, w, name, key, "%s.%s.%s=%llu\n", "%s.%s=%llu\n",
              static_cast<unsigned long long>(value));
    return QV_TRUE;
}

#pragma GCC diagnostic pop

// One value of a numbered list entry: "<prefix>[.<name>].<list>.<num>.<key>=<value>". The number
// keeps entries of the same list apart.
int qv_print_prop_item_int(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                           const char *list, int num, const char *key, int value) {
    if (name) {
        qv_printf(s, "%s.%s.%s.%d.%s=%d\n", w->prefix, name, list, num, key, value);
    } else {
        qv_printf(s, "%s.%s.%d.%s=%d\n", w->prefix, list, num, key, value);
    }
    return QV_TRUE;
}

int qv_print_prop_item_string(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                              const char *list, int num, const char *key, const char *value) {
    if (!value) {
        value = "";
    }
    if (name) {
        qv_printf(s, "%s.%s.%s.%d.%s=%s\n", w->prefix, name, list, num, key, value);
    } else {
        qv_printf(s, "%s.%s.%d.%s=%s\n", w->prefix, list, num, key, value);
    }
    return QV_TRUE;
}

// Value formatters.

char *status_strfsize(uint64_t size, char *buf) {
    // Writes at most four characters and the terminator, so buf needs five bytes. Sizes below 973
    // are printed as they are with a blank in place of the unit; above that the unit changes at
    // 973 instead of 1024, because four digits and a unit would not fit.
    static const char units[] = "KMGTPE";
    const char *u = units;
    // The values are bounded to four characters; the compiler cannot see it.
    char tmp[32];
    if (size < 973) {
        snprintf(tmp, sizeof tmp, "%d ", static_cast<int>(size));
        memcpy(buf, tmp, 5);
        buf[4] = '\0';
        return buf;
    }
    uint64_t rem;
    for (;;) {
        rem = size % 1024;
        size /= 1024;
        // Each round divides by 1024 and keeps just the last remainder for rounding. 1000 gives n
        // = 0 and r = 1000 in K, as does 1000 * 1024 in M.
        if (size > 972 && u[1]) {
            u++;
            continue;
        }
        break;
    }
    int n = static_cast<int>(size);
    int r = static_cast<int>(rem);
    // One decimal fits only while the result stays below 10. With n = 9, r = 972 still rounds to
    // 9.9, while 973 would round to 10.0 and so takes the other branch, giving "10K".
    if (n < 9 || (n == 9 && r <= 972)) {
        // Tenths of the unit, rounded to nearest: r = 512 gives (2560 + 256) / 512 = 5, so 1536
        // becomes "1.5K". r = 1000 gives 10, which carries into n, so 1000 becomes "1.0K".
        int d = (r * 5 + 256) / 512;
        if (d > 9) {
            n++;
            d = 0;
        }
        snprintf(tmp, sizeof tmp, "%d.%d%c", n, d, *u);
    } else {
        if (r > 511) {
            n++;
        }
        snprintf(tmp, sizeof tmp, "%d%c", n, *u);
    }
    memcpy(buf, tmp, 5);
    buf[4] = '\0';
    return buf;
}

// Both buffers need QV_STATUS_TIME_BUF_SIZE bytes and are valid strings on every return. The
// result is the length of the time text, 0 if it could not be made; the zone text does not affect
// it.
int status_strftime(time_t clock, int mime, char *buf_time, char *buf_tz, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    struct tm res;
    buf_time[0] = '\0';
    buf_tz[0] = '\0';
    if (!localtime_r(&clock, &res)) {
        return 0;
    }
    const char *fmt = mime == QV_STATUS_MIME_HTML ? "%a, %d %b %Y %X %Z" : "%Y%m%d%H%M%S";
    size_t rc = strftime(buf_time, QV_STATUS_TIME_BUF_SIZE, fmt, &res);
    // strftime leaves the buffer's contents undefined when it returns 0, so the text is emptied
    // again.
    if (rc == 0) {
        buf_time[0] = '\0';
    }
    if (strftime(buf_tz, QV_STATUS_TIME_BUF_SIZE, "%Z", &res) == 0) {
        buf_tz[0] = '\0';
    }
    return static_cast<int>(rc);
}

// A rating mask has one byte per activation (lowest active, then disabled, then stopped) and in
// each byte one bit per state. An activation letter selects a whole byte, a state letter the same
// bit in all three bytes, so combining the two with AND leaves one bit. status_rate builds its
// masks from the same constants; both must change together.
uint32_t status_get_single_rating(const char rating, qv_logger_t *l) {
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "rating retrieval for '%c'", rating);
    }
    switch (rating) {
        case 'A':
        case 'a':
            return 0x000000FF;
        case 'D':
        case 'd':
            return 0x0000FF00;
        case 'S':
        case 's':
            return 0x00FF0000;
        case 'O':
        case 'o':
            return 0x00010101;
        case 'I':
        case 'i':
        case 'N':
        case 'n':
            return 0x00020202;
        case 'B':
        case 'b':
            return 0x00040404;
        case 'R':
        case 'r':
            return 0x00080808;
        case 'E':
        case 'e':
            return 0x00101010;
        default:
            qv_log(l, QV_LOG_WARNING, "Unknown rating type '%c'", rating);
            return 0;
    }
}

// Reads "<activation>", "<state>" or two of them joined by a dot; only the first letter of each
// part counts. "a.e" gives 0x000000FF & 0x00101010 = 0x00000010. An empty text logs a warning and
// gives 0, a mask that matches nothing.
uint32_t status_get_rating(const char *rating, qv_logger_t *l) {
    if (!rating) {
        rating = "";
    }
    // Leading blanks and dots are skipped, so ".e" is read like "e" and means that state under any
    // activation.
    while (*rating == ' ' || *rating == '\t' || *rating == '.') {
        rating++;
    }
    uint32_t mask = status_get_single_rating(*rating, l);
    if (*rating) {
        const char *dot = strchr(rating + 1, '.');
        // A trailing dot adds no second part; "a." rates like "a".
        if (dot && dot[1]) {
            mask &= status_get_single_rating(dot[1], l);
        }
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "rating for '%s' is '%08x'", rating, mask);
    }
    return mask;
}

// Returns -1 for bad, 1 for good and 0 for neither. The activation picks the byte and the state
// the bit: an active member in state error gives 0x000000FF & 0x00101010 = 0x10, which is then
// compared with the worker's two masks.
int status_rate(lb_sub_worker_t *wr, qv_status_worker_t *w, qv_logger_t *l) {
    uint32_t mask = 0;
    // Loaded once into a local, so the switch and the warning see the same value even if another
    // request changes it meanwhile.
    int activation = qv_shm_load(wr->activation);
    switch (activation) {
        case QV_LB_ACTIVATION_ACTIVE:
            mask = 0x000000FF;
            break;
        case QV_LB_ACTIVATION_DISABLED:
            mask = 0x0000FF00;
            break;
        case QV_LB_ACTIVATION_STOPPED:
            mask = 0x00FF0000;
            break;
        default:
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' unknown activation type '%d'", w->name,
                   activation);
    }
    int state = qv_shm_load(wr->shared->state);
    switch (state) {
        case QV_LB_STATE_IDLE:
            mask &= 0x00020202;
            break;
        case QV_LB_STATE_OK:
            mask &= 0x00010101;
            break;
        case QV_LB_STATE_RECOVER:
        case QV_LB_STATE_FORCE:
        case QV_LB_STATE_PROBE:
            mask &= 0x00080808;
            break;
        case QV_LB_STATE_BUSY:
            mask &= 0x00040404;
            break;
        case QV_LB_STATE_ERROR:
            mask &= 0x00101010;
            break;
        default:
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' unknown state type '%d'", w->name, state);
    }
    int rc = 0;
    // Bad is tested first, so a member matched by both masks counts as bad.
    if (mask & w->bad_mask) {
        rc = -1;
    } else if (mask & w->good_mask) {
        rc = 1;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' rating of activation '%s' and state '%s' for good '%08x' and "
               "bad '%08x' is %d",
               w->name, qv_lb_get_activation(wr, l), qv_lb_get_state(wr, l), w->good_mask,
               w->bad_mask, rc);
    }
    return rc;
}

// A type outside the table yields its entry 0, so the result can be used without a check for a bad
// index.
const char *status_worker_type(int t) {
    if (t < 0 || t > QV_LAST_WORKER_TYPE) {
        return worker_type[0];
    }
    return worker_type[t];
}

// Links and forms.

void status_start_form(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *method, int cmd,
                       const char *overwrite) {
    // Only opens the form and writes its hidden fields; the visible fields and the end tag are
    // left to the caller. Without a method nothing is written.
    if (!method) {
        return;
    }
    qv_printf(s, "<form method=\"%s\" action=\"%s\">\n", method, s->request_uri);
    if (cmd != QV_STATUS_CMD_UNKNOWN) {
        qv_printf(s, "<input type=\"hidden\" name=\"%s\" value=\"%s\"/>\n", "cmd",
                  status_cmd_text(cmd));
    }
    qv_map_t *m = p->req_params;
    int sz = m ? qv_map_size(m) : 0;
    for (int i = 0; i < sz; i++) {
        const char *k = qv_map_name_at(m, i);
        const char *v = static_cast<const char *>(qv_map_value_at(m, i));
        // The request's cmd is dropped only when the form wrote its own above. With an unknown cmd
        // it is carried over, so the form stays on the same command.
        if (cmd != QV_STATUS_CMD_UNKNOWN && strcmp(k, "cmd") == 0) {
            continue;
        }
        if (overwrite && strcmp(k, overwrite) == 0) {
            continue;
        }
        // A token from the request is never passed on; the endpoint's own is added below, and only
        // for commands that change shared state.
        if (!strcmp(k, QV_STATUS_TOKEN_PARAM)) {
            continue;
        }
        qv_printf(s, "<input type=\"hidden\" name=\"%s\" value=\"%s\"/>\n", k, v);
    }
    if (status_cmd_changes(cmd) && p->token[0]) {
        qv_printf(s, "<input type=\"hidden\" name=\"%s\" value=\"%s\"/>\n", QV_STATUS_TOKEN_PARAM,
                  p->token);
    }
}

namespace {

// Carries the request's other parameters over to the link; returns the "opt" value it saw.
template <typename Param>
unsigned status_copy_params(qv_map_t *m, Param &param, int cmd, int mime, const char *worker,
                            const char *sub_worker, const char *attribute, int save_sub_worker,
                            int restore_sub_worker) {
    unsigned opt = 0;
    int sz = m ? qv_map_size(m) : 0;
    for (int i = 0; i < sz; i++) {
        const char *k = qv_map_name_at(m, i);
        const char *v = static_cast<const char *>(qv_map_value_at(m, i));
        if (!strcmp(k, "cmd") && cmd != QV_STATUS_CMD_UNKNOWN) {
            continue;
        }
        if (!strcmp(k, "mime") && mime != QV_STATUS_MIME_UNKNOWN) {
            continue;
        }
        if (!strcmp(k, "from")) {
            continue;
        }
        // Tests the pointer, not the text: an empty worker drops the request's "w", and
        // status_write_uri adds none in its place. The same holds for an empty sub_worker or
        // attribute.
        if (!strcmp(k, "w") && worker) {
            continue;
        }
        if (!strcmp(k, "sw")) {
            // A link to an edit, reset or recover page keeps the current member as "psw", so that
            // a later link can turn it back into "sw" below.
            if (save_sub_worker) {
                param("psw", v);
                continue;
            }
            if (sub_worker || cmd == QV_STATUS_CMD_LIST || restore_sub_worker) {
                continue;
            }
        }
        if (!strcmp(k, "psw") && restore_sub_worker && cmd != QV_STATUS_CMD_LIST) {
            param("sw", v);
            continue;
        }
        if (!strcmp(k, "att") &&
            (attribute || (cmd != QV_STATUS_CMD_EDIT && cmd != QV_STATUS_CMD_UPDATE))) {
            continue;
        }
        // Drops the values of an edit form, whose names start with "v" (such as "vwa"), unless the
        // link itself is an update.
        if (k[0] == 'v' && cmd != QV_STATUS_CMD_UPDATE) {
            continue;
        }
        if (!strcmp(k, "opt")) {
            opt = static_cast<unsigned>(atoi(v));
            continue;
        }
        if (!strcmp(k, QV_STATUS_TOKEN_PARAM)) {
            continue;
        }
        param(k, v);
    }
    return opt;
}

}  // namespace

void status_write_uri(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *text, int cmd,
                      int mime, const char *worker, const char *sub_worker, unsigned add_options,
                      unsigned rm_options, const char *attribute, qv_logger_t *l) {
    const char *arg;
    int sep = 0;
    // A command that changes something is a small form that POSTs its parameters and the
    // token: a link would put the token into URLs, logs and histories.
    const bool form = text && status_cmd_changes(cmd);
    auto param = [&](const char *name, const char *value) {
        if (form) {
            qv_putv(s, "<input type=\"hidden\" name=\"", name, "\" value=\"", value, "\"/>",
                    nullptr);
        } else {
            qv_putv(s, sep ? "&amp;" : "?", name, "=", value, nullptr);
        }
        sep = 1;
    };
    if (form) {
        qv_putv(s, "<form class=\"action\" method=\"post\" action=\"", s->request_uri,
                "\" style=\"display:inline;margin:0\">", nullptr);
    } else {
        if (text) {
            qv_puts(s, "<a href=\"");
        }
        qv_puts(s, s->request_uri);
    }

    status_get_string(p, "from", nullptr, &arg, l);
    int from = status_cmd_int(arg);
    status_get_string(p, "cmd", nullptr, &arg, l);
    int prev = status_cmd_int(arg);

    int restore_sub_worker = 0;
    int save_sub_worker = 0;
    if (cmd == QV_STATUS_CMD_SHOW && prev == QV_STATUS_CMD_EDIT) {
        restore_sub_worker = 1;
    }
    if (cmd == QV_STATUS_CMD_UNKNOWN &&
        (prev == QV_STATUS_CMD_UPDATE || prev == QV_STATUS_CMD_RESET ||
         prev == QV_STATUS_CMD_RECOVER)) {
        cmd = from;
        restore_sub_worker = 1;
    }
    bool saving_cmd =
        cmd == QV_STATUS_CMD_EDIT || cmd == QV_STATUS_CMD_RESET || cmd == QV_STATUS_CMD_RECOVER;
    if (saving_cmd) {
        save_sub_worker = 1;
    }

    if (cmd != QV_STATUS_CMD_UNKNOWN) {
        param("cmd", status_cmd_text(cmd));
        if (saving_cmd) {
            param("from", status_cmd_text(prev));
        }
    }
    if (mime != QV_STATUS_MIME_UNKNOWN) {
        param("mime", status_mime_text(mime));
    }
    if (worker && worker[0]) {
        param("w", worker);
    }
    if (sub_worker && sub_worker[0] && cmd != QV_STATUS_CMD_LIST) {
        param("sw", sub_worker);
    }
    if (attribute && attribute[0]) {
        param("att", attribute);
    }

    unsigned opt = status_copy_params(p->req_params, param, cmd, mime, worker, sub_worker,
                                      attribute, save_sub_worker, restore_sub_worker);
    if (add_options || rm_options || opt) {
        char buf[16];
        snprintf(buf, sizeof buf, "%u", (opt | add_options) & ~rm_options);
        param("opt", buf);
    }
    if (form) {
        if (p->token[0]) {
            param(QV_STATUS_TOKEN_PARAM, p->token);
        }
        qv_puts(s, "<button type=\"submit\" class=\"link\"");
        if (cmd == QV_STATUS_CMD_RESET) {
            qv_puts(s, " data-confirm=\"Reset the counters of this worker?\"");
        }
        qv_putv(s, ">", text, "</button></form>", nullptr);
    } else if (text) {
        qv_putv(s, "\">", text, "</a>", nullptr);
    }
}
