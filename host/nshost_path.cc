#include "nshost_path.h"

#include <cstring>

#include "nshost_http_util.h"

namespace nshost {

using http_detail::hexval;

namespace {

// The byte the escape at p[i] stands for, or -1.
int escape_at(const char *p, size_t n, size_t i) {
    if (p[i] != '%' || i + 2 >= n || hexval(p[i + 1]) < 0 || hexval(p[i + 2]) < 0) {
        return -1;
    }
    return hexval(p[i + 1]) * 16 + hexval(p[i + 2]);
}

bool separator_or_nul(int byte) {
    return byte == '/' || byte == '\\' || byte == 0;
}

// The bytes that can start what ambiguous() looks for; the others pass at a glance.
struct SuspectTable {
    bool of[256] = {};
    constexpr SuspectTable() {
        for (int c : {int{'\\'}, 0, int{'%'}, 0xc0, 0xc1, 0xe0, 0xf0}) {
            of[c] = true;
        }
    }
};
constexpr SuspectTable kSuspect{};

// Whether a decoded path holds what a decoder behind us could still read as a separator, a
// dot or the end of the path.
bool ambiguous(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (!kSuspect.of[c]) {
            continue;
        }
        const unsigned char next = i + 1 < n ? static_cast<unsigned char>(p[i + 1]) : 0;
        const bool overlong = ((c == 0xc0 || c == 0xc1) && next >= 0x80 && next <= 0xbf) ||
                              (c == 0xe0 && next >= 0x80 && next <= 0x9f) ||
                              (c == 0xf0 && next >= 0x80 && next <= 0x8f);
        if (separator_or_nul(c) && c != '/') {
            return true;
        }
        if (overlong || separator_or_nul(escape_at(p, n, i))) {
            return true;
        }
    }
    return false;
}

// 1 for a "." segment, 2 for "..", 0 otherwise; its parameters do not count.
int dot_segment(const char *seg, size_t n) {
    if (n == 0 || seg[0] != '.') {  // most segments: no need to look for parameters
        return 0;
    }
    size_t name = 0;
    while (name < n && seg[name] != ';') {
        name++;
    }
    if (name == 1 && seg[0] == '.') {
        return 1;
    }
    return name == 2 && seg[0] == '.' && seg[1] == '.' ? 2 : 0;
}

}  // namespace

bool normalize_path(const char *in, size_t n, char *out, size_t *out_len) {
    size_t len = 0;
    for (size_t i = 0; i < n;) {
        // The bytes up to the next '%' as they are, in one move.
        const void *pct = std::memchr(in + i, '%', n - i);
        const size_t stop = pct ? static_cast<size_t>(static_cast<const char *>(pct) - in) : n;
        const size_t plain = stop - i;
        std::memmove(out + len, in + i, plain);
        len += plain;
        i += plain;
        if (i == n) {
            break;
        }
        const int byte = escape_at(in, n, i);
        if (byte >= 0 && separator_or_nul(byte)) {
            return false;
        }
        out[len++] = byte >= 0 ? static_cast<char>(byte) : in[i];
        i += byte >= 0 ? 3 : 1;
    }
    out[len] = '\0';
    *out_len = len;
    if (ambiguous(out, len)) {
        return false;
    }
    if (len == 0 || out[0] != '/') {
        return true;
    }
    // In place, as RFC 3986 (5.2.4) removes dot segments, but a ".." above the root refuses.
    size_t w = 0;
    for (size_t r = 0; r < len;) {
        size_t e = r + 1;
        while (e < len && out[e] != '/') {
            e++;
        }
        const int dots = dot_segment(out + r + 1, e - r - 1);
        if (dots == 2) {
            if (w == 0) {
                return false;
            }
            while (out[--w] != '/') {
            }
        } else if (dots == 0) {
            if (w != r) {  // only after a dot segment
                std::memmove(out + w, out + r, e - r);
            }
            w += e - r;
        }
        if (dots != 0 && e == len) {
            out[w++] = '/';
        }
        r = e;
    }
    out[w] = '\0';
    *out_len = w;
    return true;
}

}  // namespace nshost
