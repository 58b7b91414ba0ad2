// The balancing methods, one row each: the name the configuration, the logs and the lists
// use, the console's label, what a request adds to its member's load, and whether that load
// decays. The row's place in the table is the method's code in the shared record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct qv_lb_method_t {
    const char *name;   // "Request": configuration value, log lines, the lists
    const char *label;  // "Requests": the console's edit form
    // What a request adds to its member's load, as plain data (every balanced request reads
    // it, and a multiplication costs less than a call): `mult` (the member's multiplier)
    // when it starts, unless `start_new_sessions_only` and it carries a session id; bytes
    // moved times `mult` when it ends, if `end_bytes`.
    bool start_counts;
    bool start_new_sessions_only;
    bool end_bytes;
    // The load counts what is in flight: the start's share is taken off again at the end,
    // and maintenance neither decays nor levels nor resets it.
    bool in_flight;

    // Load a request adds to its member when it starts; `in_session` whether the request
    // carries a session id.
    constexpr uint64_t on_start(uint64_t mult, bool in_session) const {
        return start_counts && !(start_new_sessions_only && in_session) ? mult : 0;
    }
    // Load it adds when it ends, having moved `bytes`.
    constexpr uint64_t on_end(uint64_t mult, uint64_t bytes) const {
        return end_bytes ? bytes * mult : 0;
    }
};

// A new method is a new row here (its word joins the "method" key's in the catalogue, which
// a test holds to this table).
inline constexpr qv_lb_method_t qv_lb_methods[] = {
    // name, label, start_counts, start_new_sessions_only, end_bytes, in_flight
    {"Request", "Requests", true, false, false, false},
    {"Traffic", "Traffic", false, false, true, false},
    {"Busyness", "Busyness", true, false, false, true},
    {"Sessions", "Sessions", true, true, false, false},
};
inline constexpr int qv_lb_method_count = static_cast<int>(std::size(qv_lb_methods));

// The codes tests and the shared record's readers name.
#define QV_LB_METHOD_REQUESTS 0
#define QV_LB_METHOD_TRAFFIC 1
#define QV_LB_METHOD_BUSYNESS 2
#define QV_LB_METHOD_SESSIONS 3

// The row of a code; a code no row has (a damaged shared record) counts nothing and decays.
inline constexpr qv_lb_method_t qv_lb_method_unknown = {"unknown", "unknown", false,
                                                        false,     false,     false};

// The row of a method code; inline, as every balanced request looks it up.
inline const qv_lb_method_t &qv_lb_method(int code) {
    if (code < 0 || code >= qv_lb_method_count) {
        return qv_lb_method_unknown;
    }
    return qv_lb_methods[code];
}
// The code of a method text: its first letter (any case) or its digit; 0 for an unknown or
// missing one.
int qv_lb_method_of(const char *v);

// The names by code, "unknown" after the last, then null.
inline constexpr auto qv_lb_method_names = [] {
    std::array<const char *, qv_lb_method_count + 2> a{};
    for (size_t i = 0; i < std::size(qv_lb_methods); i++) {
        a[i] = qv_lb_methods[i].name;
    }
    a[std::size(qv_lb_methods)] = "unknown";
    return a;
}();
inline constexpr auto qv_lb_method_labels = [] {
    std::array<const char *, qv_lb_method_count> a{};
    for (size_t i = 0; i < std::size(qv_lb_methods); i++) {
        a[i] = qv_lb_methods[i].label;
    }
    return a;
}();
