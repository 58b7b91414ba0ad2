// Small text and clock helpers the HTTP engine's files share.
#pragma once

#include <strings.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace nshost::http_detail {

// The bytes of a token, by table: every request's field names and every reply header's name
// are checked byte by byte.
struct TcharTable {
    bool ok[256] = {};
    constexpr TcharTable() {
        for (int c = 0; c < 256; c++) {
            ok[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }
        for (const char *p = "!#$%&'*+-.^_`|~"; *p; p++) {
            ok[static_cast<unsigned char>(*p)] = true;
        }
    }
};
inline constexpr TcharTable kTchars{};

inline bool is_tchar(unsigned char c) {
    return kTchars.ok[c];
}

inline bool ieq(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

// Whether a field name is `lower` (a name in lower case), in any case of its letters.
inline bool lower_is(std::string_view name, std::string_view lower) {
    if (name.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); i++) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != lower[i]) {
            return false;
        }
    }
    return true;
}

// A field value without the spaces and tabs that may follow it on its line.
inline std::string_view trim_trailing_ows(std::string_view v) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
    }
    return v;
}

// -1 marks a byte that is no hex digit, so callers test for >= 0; 'b' gives 11.
inline int hexval(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The monotonic clock does not jump when the wall time is set, so deadlines hold; its values mean
// something only as differences.
inline int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline double elapsed_since(const struct timespec &t0) {
    struct timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1 - 0.8 =
    // 0.2.
    return static_cast<double>(t1.tv_sec - t0.tv_sec) +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

}  // namespace nshost::http_detail
