// Pieces shared by the source files of the status manager only.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/qv_key_rows.h"
#include "core/qv_worker.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_worker.h"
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

// A worker that forwards to a back-end: it fills the worker contract's back-end operations.
inline bool is_protocol(const qv_worker_t *w) {
    return w->backend != nullptr;
}

// A listed worker or a balancer member as a protocol worker: null for any other (a member may
// be an orx12 worker, which has no back-end operations) and for one without its record.
inline qv_worker_t *protocol_of(qv_worker_t *w) {
    return w && is_protocol(w) && qv_backend_settings(w) ? w : nullptr;
}

enum class attribute_kind {
    activation,       // a member's activation: three radio buttons
    number,           // an int field
    unsigned_number,  // an int field compared as an unsigned number (bit sets, sizes)
    text,             // a member's text
    flag,             // a balancer's boolean: a checkbox
    choice,           // a balancer's code of one of `choice`'s words: radio buttons
};

// What else a changed attribute sets going.
enum class attribute_effect {
    none,
    reset_lb_values,  // the balancer's load values start again
    update_mult,      // the balancer's multiplicities follow the factors
    route_domain,     // an empty domain follows the route's prefix
    pool_timeout,     // idle connections count from now when the time-out is switched on
    packet_size,      // the balancer's packet size grows to its largest member's
};

// The words a balancer's choice offers, in code order, and how the console reads and names them.
struct attribute_choice_t {
    const char *const *labels;
    int count;
    int (*code_of)(const char *);  // a word (its first letter) or a digit; the first for none
    const char *(*name_of)(lb_worker_t *, qv_logger_t *);  // the current value's, for the log
};

// One attribute the console edits: of a balancer, of a member or of a member's protocol
// worker. How the console shows it, parses it, checks it, stores it and what follows a change;
// the forms, the commits and the range check read only the rows. A number's range is the
// configuration key's as the key catalogue gives it (what every process takes from the shared
// records), from a floor of the console's own where it takes less than the configuration.
struct member_attribute_t {
    const char *code;
    const char *label;
    const char *key;  // the configuration key: its name in the log and its range
    attribute_kind kind;
    long long min, max;
    int lb_sub_worker_t::*member;                   // a member's number, or null
    int qv_backend_settings_t::*setting;            // the protocol worker's number, or null
    char (lb_sub_worker_t::*text)[QV_LB_NAME_MAX];  // a member's text, or null
    attribute_effect effect;
    int lb_worker_t::*lb = nullptr;              // a balancer's setting, or null
    const attribute_choice_t *choice = nullptr;  // a balancer's choice's words
};

namespace status_rows {
using K = attribute_kind;
using E = attribute_effect;
using M = lb_sub_worker_t;
using O = qv_backend_settings_t;
using B = lb_worker_t;
constexpr long long kNoFloor = INT_MIN;
constexpr member_attribute_t member_int(const char *code, const char *label, const char *key,
                                        int M::*field, E effect = E::none) {
    const qv_key_range_t r = qv_key_edit_range(key);
    return {code, label, key, K::number, r.lo, r.hi, field, nullptr, nullptr, effect};
}
constexpr member_attribute_t member_text(const char *code, const char *label, const char *key,
                                         char (M::*field)[QV_LB_NAME_MAX], E effect = E::none) {
    return {code, label, key, K::text, 0, 0, nullptr, nullptr, field, effect};
}
constexpr member_attribute_t protocol_int(const char *code, const char *label, const char *key,
                                          int O::*field, long long floor = kNoFloor,
                                          E effect = E::none) {
    const qv_key_range_t r = qv_key_edit_range(key, floor);
    return {code, label, key, K::number, r.lo, r.hi, nullptr, field, nullptr, effect};
}
// Kept as int but compared as unsigned numbers (bit sets, sizes).
constexpr member_attribute_t protocol_uint(const char *code, const char *label, const char *key,
                                           int O::*field, E effect = E::none) {
    const qv_key_range_t r = qv_key_edit_range(key);
    return {code, label, key, K::unsigned_number, r.lo, r.hi, nullptr, field, nullptr, effect};
}
constexpr member_attribute_t lb_int(const char *code, const char *label, const char *key,
                                    int B::*field, long long floor = kNoFloor) {
    const qv_key_range_t r = qv_key_edit_range(key, floor);
    return {code, label, key, K::number, r.lo, r.hi, nullptr, nullptr, nullptr, E::none, field};
}
constexpr member_attribute_t lb_flag(const char *code, const char *label, const char *key,
                                     int B::*field) {
    return {code, label, key, K::flag, 0, 1, nullptr, nullptr, nullptr, E::none, field};
}
constexpr member_attribute_t lb_choice(const char *code, const char *label, const char *key,
                                       int B::*field, const attribute_choice_t &choice) {
    return {code,    label,   key,     K::choice, 0,     choice.count - 1,
            nullptr, nullptr, nullptr, E::none,   field, &choice};
}
}  // namespace status_rows

// The attributes of a member and its protocol worker, in form order (a member's first).
inline constexpr member_attribute_t all_member_attributes[] = {
    {"vwa", "Activation", "activation", attribute_kind::activation, 0, QV_LB_ACTIVATION_STOPPED,
     &lb_sub_worker_t::activation, nullptr, nullptr, attribute_effect::reset_lb_values},
    status_rows::member_int("vwf", "LB Factor", "lbfactor", &lb_sub_worker_t::lbfactor,
                            attribute_effect::update_mult),
    status_rows::member_text("vwn", "Route", "route", &lb_sub_worker_t::route,
                             attribute_effect::route_domain),
    status_rows::member_text("vwr", "Redirect Route", "redirect", &lb_sub_worker_t::redirect),
    status_rows::member_text("vwc", "Cluster Domain", "domain", &lb_sub_worker_t::domain),
    status_rows::member_int("vwd", "Distance", "distance", &lb_sub_worker_t::distance),
    status_rows::protocol_int("vacpt", "Connection Pool Timeout (s)", "connection_pool_timeout",
                              &qv_backend_settings_t::cache_timeout, status_rows::kNoFloor,
                              attribute_effect::pool_timeout),
    status_rows::protocol_int("vapng", "Ping Timeout (ms)", "ping_timeout",
                              &qv_backend_settings_t::ping_timeout),
    status_rows::protocol_int("vact", "Connect Timeout (ms)", "connect_timeout",
                              &qv_backend_settings_t::connect_timeout),
    status_rows::protocol_int("vapt", "Prepost Timeout (ms)", "prepost_timeout",
                              &qv_backend_settings_t::prepost_timeout),
    status_rows::protocol_int("vart", "Reply Timeout (ms)", "reply_timeout",
                              &qv_backend_settings_t::reply_timeout),
    status_rows::protocol_int("var", "Retries", "retries", &qv_backend_settings_t::retries),
    // The console takes no 0 for these two (the configuration does).
    status_rows::protocol_int("vari", "Retry Interval (ms)", "retry_interval",
                              &qv_backend_settings_t::retry_interval, 1),
    status_rows::protocol_int("vacpi", "Connection Ping Interval (s)", "connection_ping_interval",
                              &qv_backend_settings_t::connection_ping_interval, 1),
    status_rows::protocol_uint("varo", "Recovery Options", "recovery_options",
                               &qv_backend_settings_t::recovery_options),
    status_rows::protocol_uint("vamps", "Max Packet Size (bytes)", "max_packet_size",
                               &qv_backend_settings_t::max_packet_size,
                               attribute_effect::packet_size),
};

// The protocol worker's port, edited with its host (a change of either is resolved at once);
// its value is the address's (qv_backend_address).
inline constexpr member_attribute_t port_attribute =
    status_rows::protocol_int("vaprt", "Port", "port", nullptr);

inline constexpr attribute_choice_t lb_method_choice = {
    qv_lb_method_labels.data(), qv_lb_method_count, qv_lb_get_method_code, qv_lb_get_method};
// The lock's names are its labels.
inline constexpr attribute_choice_t lb_lock_choice = {lb_locking_type, QV_LB_LOCK_PESSIMISTIC + 1,
                                                      qv_lb_get_lock_code, qv_lb_get_lock};

// The balancer's own settings, in form and commit order.
inline constexpr member_attribute_t balancer_attributes[] = {
    status_rows::lb_int("vlr", "Retries", "retries", &lb_worker_t::retries),
    // The console takes no 0 for these two (the configuration does).
    status_rows::lb_int("vlri", "Retry Interval (ms)", "retry_interval",
                        &lb_worker_t::retry_interval, 1),
    status_rows::lb_int("vlt", "Recover Wait Time (s)", "recover_time", &lb_worker_t::recover_time),
    status_rows::lb_int("vlee", "Error Escalation Time (s)", "error_escalation_time",
                        &lb_worker_t::error_escalation_time, 1),
    status_rows::lb_int("vlx", "Max Reply Timeouts", "max_reply_timeouts",
                        &lb_worker_t::max_reply_timeouts),
    status_rows::lb_flag("vls", "Sticky Sessions", "sticky_session", &lb_worker_t::sticky_session),
    status_rows::lb_flag("vlf", "Force Sticky Sessions", "sticky_session_force",
                         &lb_worker_t::sticky_session_force),
    status_rows::lb_choice("vlm", "LB Method", "method", &lb_worker_t::method, lb_method_choice),
    status_rows::lb_choice("vll", "Locking", "lock", &lb_worker_t::lock, lb_lock_choice),
};
