// Pieces shared by the source files of the status manager only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/qv_worker_keys.h"
#include "lb/qv_lb_worker.h"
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

enum class attribute_kind { activation, number, unsigned_number, text };

// What else a changed attribute sets going.
enum class attribute_effect {
    none,
    reset_lb_values,  // the balancer's load values start again
    update_mult,      // the balancer's multiplicities follow the factors
    route_domain,     // an empty domain follows the route's prefix
    pool_timeout,     // idle connections count from now when the time-out is switched on
    packet_size,      // the balancer's packet size grows to its largest member's
};

inline constexpr long long status_int_max = 2147483647;

// One attribute of a member or of its protocol worker: how the console shows it, parses it,
// checks it, stores it and what follows a change. The member form and the all-members form,
// their commits and the range check all read this table; a new attribute is a new row.
struct member_attribute_t {
    const char *code;
    const char *label;
    const char *key;  // the configuration key: its name in the log and its range
    attribute_kind kind;
    long long min, max;
    int lb_sub_worker_t::*member;                   // a member's number, or null
    int orx_worker_t::*orx;                         // the protocol worker's number, or null
    char (lb_sub_worker_t::*text)[QV_LB_NAME_MAX];  // a member's text, or null
    attribute_effect effect;
};

namespace status_rows {
using K = attribute_kind;
using E = attribute_effect;
using M = lb_sub_worker_t;
using O = orx_worker_t;
constexpr member_attribute_t member_int(const char *code, const char *label, const char *key,
                                        long long min, int M::*field, E effect = E::none) {
    return {code, label, key, K::number, min, status_int_max, field, nullptr, nullptr, effect};
}
constexpr member_attribute_t member_text(const char *code, const char *label, const char *key,
                                         char (M::*field)[QV_LB_NAME_MAX], E effect = E::none) {
    return {code, label, key, K::text, 0, 0, nullptr, nullptr, field, effect};
}
constexpr member_attribute_t orx_int(const char *code, const char *label, const char *key,
                                     long long min, int O::*field, E effect = E::none) {
    return {code, label, key, K::number, min, status_int_max, nullptr, field, nullptr, effect};
}
// Kept as int but compared as unsigned numbers (bit sets, sizes).
constexpr member_attribute_t orx_uint(const char *code, const char *label, const char *key,
                                      long long min, long long max, int O::*field,
                                      E effect = E::none) {
    return {code, label, key, K::unsigned_number, min, max, nullptr, field, nullptr, effect};
}
}  // namespace status_rows

// The attributes of a member and its protocol worker, in form order (a member's first).
inline constexpr member_attribute_t all_member_attributes[] = {
    {"vwa", "Activation", "activation", attribute_kind::activation, 0, QV_LB_ACTIVATION_STOPPED,
     &lb_sub_worker_t::activation, nullptr, nullptr, attribute_effect::reset_lb_values},
    status_rows::member_int("vwf", "LB Factor", "lbfactor", 1, &lb_sub_worker_t::lbfactor,
                            attribute_effect::update_mult),
    status_rows::member_text("vwn", "Route", "route", &lb_sub_worker_t::route,
                             attribute_effect::route_domain),
    status_rows::member_text("vwr", "Redirect Route", "redirect", &lb_sub_worker_t::redirect),
    status_rows::member_text("vwc", "Cluster Domain", "domain", &lb_sub_worker_t::domain),
    status_rows::member_int("vwd", "Distance", "distance", 0, &lb_sub_worker_t::distance),
    status_rows::orx_int("vacpt", "Connection Pool Timeout (s)", "connection_pool_timeout", 0,
                         &orx_worker_t::cache_timeout, attribute_effect::pool_timeout),
    status_rows::orx_int("vapng", "Ping Timeout (ms)", "ping_timeout", 0,
                         &orx_worker_t::ping_timeout),
    status_rows::orx_int("vact", "Connect Timeout (ms)", "connect_timeout", 0,
                         &orx_worker_t::connect_timeout),
    status_rows::orx_int("vapt", "Prepost Timeout (ms)", "prepost_timeout", 0,
                         &orx_worker_t::prepost_timeout),
    status_rows::orx_int("vart", "Reply Timeout (ms)", "reply_timeout", 0,
                         &orx_worker_t::reply_timeout),
    status_rows::orx_int("var", "Retries", "retries", 1, &orx_worker_t::retries),
    status_rows::orx_int("vari", "Retry Interval (ms)", "retry_interval", 1,
                         &orx_worker_t::retry_interval),
    status_rows::orx_int("vacpi", "Connection Ping Interval (s)", "connection_ping_interval", 1,
                         &orx_worker_t::connection_ping_interval),
    status_rows::orx_uint("varo", "Recovery Options", "recovery_options", 0, status_int_max,
                          &orx_worker_t::recovery_options),
    status_rows::orx_uint("vamps", "Max Packet Size (bytes)", "max_packet_size", QV_MIN_PACKET_SIZE,
                          QV_MAX_PACKET_SIZE, &orx_worker_t::max_packet_size,
                          attribute_effect::packet_size),
};
