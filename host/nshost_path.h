// The request path as this server matches it: escapes decoded once, "." and ".." segments
// resolved, and the spellings that a plug-in's back-end could read as another path refused.
#pragma once

#include <cstddef>

namespace nshost {

// Normalises the `n` bytes of a request path at `in` into `out` (room for n + 1 bytes; the
// result is never longer) and sets `*out_len`. False, for a 400, when the path climbs above
// the root, holds an escape of "/", "\\" or NUL (also a doubly encoded one), a "\\", a NUL
// or overlong UTF-8. A segment's parameters (";...") belong to it: "..;x" climbs like "..".
bool normalize_path(const char *in, size_t n, char *out, size_t *out_len);

}  // namespace nshost
