// Pieces shared by the source files of the status manager only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "orx/qv_orx_records.h"
#include "shm/qv_shm.h"
#include "status/qv_status.h"

// Collects the writes of one request so that a page goes out in a few large writes; the
// writers append to it while it is open on the calling thread for that service record.
class qv_status_output {
  public:
    explicit qv_status_output(qv_ws_service_t *s);
    ~qv_status_output();
    qv_status_output(const qv_status_output &) = delete;
    qv_status_output &operator=(const qv_status_output &) = delete;
    void flush();
};

void status_write(qv_ws_service_t *s, const char *data, size_t len);

// While a sink is set, this thread's writes for the open request go to it instead.
void status_capture(std::string *sink);

// Our own XML answer as JSON: elements become objects of their attributes, the repeatable
// ones (balancer, member, orx, map) arrays. While the XML is captured for this, the text and
// boolean writers put a mark byte (no XML value can hold one) before each value, so that texts
// stay strings even when they look like numbers ("route": "1"), booleans become true/false,
// and the numbers of the number writers become numbers.
#define QV_STATUS_JSON_TEXT_MARK "\x01"
#define QV_STATUS_JSON_BOOL_MARK "\x02"
std::string status_xml_to_json(const std::string &xml);

// The service of a status endpoint: one whole answer per request.
int status_service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status);

// Request values the views read again and again.
int status_current_cmd(qv_status_endpoint_t *p, qv_logger_t *l);
// The format the pages are written in (JSON is written as XML, then converted).
int status_current_mime(qv_status_endpoint_t *p, qv_logger_t *l);
// The format the request asked for.
int status_requested_mime(qv_status_endpoint_t *p, qv_logger_t *l);
unsigned status_current_opt(qv_status_endpoint_t *p, qv_logger_t *l);
int status_is_read_only(qv_status_endpoint_t *p, qv_logger_t *l);
int status_has_wildcard(const char *s);
// Whether a command changes shared state (update, reset, recover).
bool status_cmd_changes(int cmd);

// The length of the well-formed UTF-8 sequence at the NUL-terminated v, or 0 (a byte of
// another encoding, or a sequence cut short).
size_t status_utf8_length(const unsigned char *v);

// 32 random hex digits and a NUL into `out` (33 bytes); false when no randomness is had.
bool status_random_hex(char *out);

// Whether `given` is the token `expected`, in a time that does not tell how much of it matched.
bool status_token_matches(const char *given, const char *expected);

// The built-in style sheet of the pages when the css key names none.
extern const char status_default_style[];

// The text of msg_buf, formatted; returns it.
const char *status_set_msg(qv_status_endpoint_t *p, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Settings that views and updates on other request threads may be changing.
template <typename T>
T rd(const T &field) {
    return qv_shm_load(field);
}

inline orx_worker_t *orx_of(qv_worker_t *w) {
    return w ? static_cast<orx_worker_t *>(w->private_data) : nullptr;
}

inline bool is_orx(const qv_worker_t *w) {
    return w->type == QV_ORX13_WORKER_TYPE || w->type == QV_ORX14_WORKER_TYPE;
}

struct member_attribute_t {
    const char *code;
    const char *label;
};

// The attributes that can be edited for all members at once, in form order.
inline constexpr member_attribute_t all_member_attributes[] = {
    {"vwa", "Activation"},
    {"vwf", "LB Factor"},
    {"vwn", "Route"},
    {"vwr", "Redirect Route"},
    {"vwc", "Cluster Domain"},
    {"vwd", "Distance"},
    {"vacpt", "Connection Pool Timeout (s)"},
    {"vapng", "Ping Timeout (ms)"},
    {"vact", "Connect Timeout (ms)"},
    {"vapt", "Prepost Timeout (ms)"},
    {"vart", "Reply Timeout (ms)"},
    {"var", "Retries"},
    {"vari", "Retry Interval (ms)"},
    {"vacpi", "Connection Ping Interval (s)"},
    {"varo", "Recovery Options"},
    {"vamps", "Max Packet Size (bytes)"},
};
