// Header names are compared without regard to the case of their letters.
#pragma once

#include <strings.h>

// strcasecmp(name, other) == 0, with the first letters compared before the call: most
// names that are looked for differ there from most names that are met.
inline bool qv_header_name_is(const char *name, const char *other) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(name[0]) == lower(other[0]) && strcasecmp(name, other) == 0;
}
