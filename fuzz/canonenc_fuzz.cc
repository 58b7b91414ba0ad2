// URL encoding of arbitrary request URIs: the result always fits the destination it was given,
// and whenever it succeeds it decodes back to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qv_url.h"

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses how tight the destination is: from no room at all up to the
    // three bytes per character plus NUL that always suffice.
    size_t slack = data[0];
    std::string src(reinterpret_cast<const char *>(data + 1), size - 1);
    src = src.substr(0, src.find('\0'));
    size_t full = 3 * src.size() + 1;
    size_t cap = slack >= 128 ? full : std::min(full, slack % 64);
    std::string dst(cap + 16, '\x7f');  // guard bytes after the destination
    int ok = qv_canonenc(src.c_str(), dst.data(), static_cast<int>(cap));
    for (size_t i = cap; i < dst.size(); i++) {
        if (dst[i] != '\x7f')
            abort();  // wrote past the destination
    }
    if (cap == full && !ok)
        abort();  // three bytes per character always fit
    if (!ok)
        return 0;
    size_t len = strnlen(dst.data(), cap);
    if (len >= cap)
        abort();  // not terminated inside the destination
    std::string back;
    for (size_t i = 0; i < len; i++) {
        if (dst[i] == '%') {
            if (i + 2 >= len)
                abort();
            int hi = hex(dst[i + 1]), lo = hex(dst[i + 2]);
            if (hi < 0 || lo < 0)
                abort();
            back.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            back.push_back(dst[i]);
        }
    }
    if (back != src)
        abort();
    return 0;
}
