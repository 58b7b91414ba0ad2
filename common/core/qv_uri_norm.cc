#include "core/qv_uri_norm.h"

#include <array>
#include <cstring>

namespace {

int hexval(char c) {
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

// The byte an escape at p[i] stands for, or -1 when there is none.
int escaped(const char *p, size_t n, size_t i) {
    if (p[i] != '%' || i + 2 >= n) {
        return -1;
    }
    int hi = hexval(p[i + 1]), lo = hexval(p[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

int escape_result(int byte) {
    return byte == '/' || byte == '\\' ? QV_URI_NORM_ENCODED_SLASH
           : byte == 0                 ? QV_URI_NORM_NUL
                                       : QV_URI_NORM_OK;
}

// The bytes that can begin a finding of check_bytes; most of a path is none of these.
constexpr auto may_begin_finding = [] {
    // NUL, '\\', '%' and the lead bytes of overlong UTF-8
    constexpr unsigned char firsts[] = {0x00, 0x5c, 0x25, 0xc0, 0xc1, 0xe0, 0xf0};
    std::array<bool, 256> t{};
    for (unsigned char c : firsts) {
        t[c] = true;
    }
    return t;
}();

// The bytes of a decoded path that another decoder after us could read as a separator, a
// dot or the end: a backslash, a NUL, an escape still left of "/", "\\" or NUL (the client
// encoded it twice), and overlong UTF-8.
int check_bytes(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (!may_begin_finding[c]) {
            continue;
        }
        const unsigned char next = i + 1 < n ? static_cast<unsigned char>(p[i + 1]) : 0;
        if (c == 0) {
            return QV_URI_NORM_NUL;
        }
        if (c == '\\') {
            return QV_URI_NORM_BACKSLASH;
        }
        if (int r = escape_result(escaped(p, n, i)); r != QV_URI_NORM_OK) {
            return r;
        }
        if (((c == 0xc0 || c == 0xc1) && next >= 0x80 && next <= 0xbf) ||
            (c == 0xe0 && next >= 0x80 && next <= 0x9f) ||
            (c == 0xf0 && next >= 0x80 && next <= 0x8f)) {
            return QV_URI_NORM_OVERLONG_UTF8;
        }
    }
    return QV_URI_NORM_OK;
}

// 1 for ".", 2 for "..", 0 for any other segment; parameters after ";" do not count.
int dots_of(const char *seg, size_t n) {
    size_t name = 0;
    while (name < n && seg[name] != ';') {
        name++;
    }
    if (name == 1 && seg[0] == '.') {
        return 1;
    }
    return name == 2 && seg[0] == '.' && seg[1] == '.' ? 2 : 0;
}

// Resolves the dot segments of the path out[0..n) in place, as RFC 3986 (5.2.4) does, but
// refuses a ".." that would climb above the root instead of dropping it.
int remove_dot_segments(char *out, size_t n, size_t *out_len) {
    size_t w = 0;
    for (size_t r = 0; r < n;) {
        size_t s = r + 1, e = s;  // out[r] is the "/" before the segment out[s..e)
        while (e < n && out[e] != '/') {
            e++;
        }
        const bool last = e == n;
        const int dots = dots_of(out + s, e - s);
        if (dots == 2) {
            if (w == 0) {
                return QV_URI_NORM_ABOVE_ROOT;
            }
            while (out[w - 1] != '/') {
                w--;
            }
            w--;
        } else if (dots == 0) {
            std::memmove(out + w, out + r, e - r);
            w += e - r;
        }
        if (dots != 0 && last) {
            out[w++] = '/';
        }
        r = e;
    }
    out[w] = '\0';
    *out_len = w;
    return QV_URI_NORM_OK;
}

}  // namespace

int qv_uri_normalize(const char *in, size_t len, int decode, char *out, size_t *out_len) {
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        int byte = decode ? escaped(in, len, i) : -1;
        if (byte < 0) {
            out[n++] = in[i];
            continue;
        }
        if (int r = escape_result(byte); r != QV_URI_NORM_OK) {
            return r;
        }
        out[n++] = static_cast<char>(byte);
        i += 2;
    }
    out[n] = '\0';
    *out_len = n;
    if (int r = check_bytes(out, n); r != QV_URI_NORM_OK) {
        return r;
    }
    if (n == 0 || out[0] != '/') {
        return QV_URI_NORM_OK;
    }
    return remove_dot_segments(out, n, out_len);
}

bool qv_uri_is_normal(const char *uri) {
    const size_t n = std::strlen(uri);
    if (check_bytes(uri, n) != QV_URI_NORM_OK) {
        return false;
    }
    if (n == 0 || uri[0] != '/') {
        return true;
    }
    for (size_t s = 1, e; s <= n; s = e + 1) {
        e = s;
        while (e < n && uri[e] != '/') {
            e++;
        }
        if (dots_of(uri + s, e - s) != 0) {
            return false;
        }
    }
    return true;
}

const char *qv_uri_norm_reason(int result) {
    switch (result) {
        case QV_URI_NORM_OK:
            return "it is normal";
        case QV_URI_NORM_ABOVE_ROOT:
            return "its '..' segments climb above the root";
        case QV_URI_NORM_ENCODED_SLASH:
            return "it holds an encoded '/' or '\\'";
        case QV_URI_NORM_BACKSLASH:
            return "it holds a '\\'";
        case QV_URI_NORM_NUL:
            return "it holds a NUL byte";
        case QV_URI_NORM_OVERLONG_UTF8:
            return "it holds an overlong UTF-8 sequence";
        default:
            return "it cannot be normalised";
    }
}
