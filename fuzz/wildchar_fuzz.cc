// Wildcard matching of request paths against mount patterns.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/qv_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Input: flags byte, pattern, a NUL, text.
    if (size < 1 || size > 16 * 1024) {
        return 0;
    }
    std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t nul = in.find('\0');
    std::string pattern = in.substr(0, nul);
    std::string text = nul == std::string::npos ? std::string() : in.substr(nul + 1);
    text = text.c_str();
    int rc = qv_wildchar_match(text.c_str(), pattern.c_str(), data[0] & 1);
    if (rc < -1 || rc > 1) {
        __builtin_trap();
    }
    return 0;
}
