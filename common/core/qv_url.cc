// Canonical URL encoding.
#include "core/qv_url.h"

#include <array>
#include <string_view>

#include "core/qv_result.h"

namespace {

// The bytes kept as they are: letters, digits, '/' and the marks below. A table, as every
// byte of every request path is looked up.
constexpr auto kept_bytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++) {
        t[static_cast<size_t>(c)] =
            c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (char c : std::string_view("~$-_.+!*'(),;:@&=")) {
        t[static_cast<unsigned char>(c)] = true;
    }
    return t;
}();

bool is_kept(unsigned char c) {
    return kept_bytes[c];
}

}  // namespace

void qv_c2hex(int ch, char *x) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    unsigned char c = static_cast<unsigned char>(ch);
    x[0] = '%';
    x[1] = kHex[c >> 4];
    x[2] = kHex[c & 0x0f];
}

int qv_canonenc(const char *x, char *y, int maxlen) {
    if (!x || !y || maxlen <= 0) {
        return QV_FALSE;
    }
    int j = 0;
    for (int i = 0; x[i] != '\0' && j < maxlen; i++, j++) {
        unsigned char c = static_cast<unsigned char>(x[i]);
        if (is_kept(c)) {
            y[j] = static_cast<char>(c);
            continue;
        }
        // An escape fills y[j] to y[j + 2]; the loop's own j++ accounts for its third character.
        if (j + 2 >= maxlen) {
            return QV_FALSE;
        }
        qv_c2hex(c, &y[j]);
        j += 2;
    }
    // The loop also ends when y is full, and the NUL needs a place: capacity 4 takes "abc" but not
    // "abcd".
    if (j >= maxlen) {
        return QV_FALSE;
    }
    y[j] = '\0';
    return QV_TRUE;
}
