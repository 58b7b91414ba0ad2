// The request path in its one normal form, before anything matches it: escapes decoded once,
// "." and ".." segments resolved, and the spellings that a back-end could read as another
// path refused.
#pragma once

#include <cstddef>

enum qv_uri_norm_result {
    QV_URI_NORM_OK = 0,
    QV_URI_NORM_ABOVE_ROOT,     // a ".." segment with nothing left to climb out of
    QV_URI_NORM_ENCODED_SLASH,  // an escape of "/" or "\\", also a doubly encoded one
    QV_URI_NORM_BACKSLASH,      // a "\\", which some back-ends read as "/"
    QV_URI_NORM_NUL,            // a NUL byte, or an escape of it
    QV_URI_NORM_OVERLONG_UTF8,  // an overlong UTF-8 sequence, which lenient decoders read as ASCII
};

// Normalises the `len` bytes at `in` into `out` (room for `len` + 1 bytes; the result is never
// longer) and sets `*out_len`. With `decode`, percent escapes are decoded first (once); without,
// `in` is taken as already decoded by the web server. A segment's path parameters (";...")
// belong to it: "..;x" climbs like "..", and is removed with its parameters. A path that does
// not start with "/" is checked but left as it is. Returns QV_URI_NORM_OK or why it refused.
int qv_uri_normalize(const char *in, size_t len, int decode, char *out, size_t *out_len);

// True when `uri` is already normal: normalising it refuses nothing and changes nothing.
bool qv_uri_is_normal(const char *uri);

// A few words for a log line saying why a path was refused.
const char *qv_uri_norm_reason(int result);
