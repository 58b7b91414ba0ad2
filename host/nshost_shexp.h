// Shell-expression matching for directive filters: * ? [set] [^set] (a|b) \x and a ~
// exclusion ("*~*.gif": anything but .gif), as the server's shexp_cmp exposes them.
#pragma once

namespace nshost {

// 0 when `str` matches `exp`, 1 when it does not, -1 when `exp` is malformed.
int shexp_compare(const char *str, const char *exp);
// True when `exp` is well formed.
bool shexp_is_valid(const char *exp);

}  // namespace nshost
