// The parameters of the plug-in's Init line (`Init fn="qv_init" worker_file=... `): which
// names it knows, and the likely meaning of a name it does not (a typo).
#pragma once

#include <cstddef>

// The known names, in the order the documentation gives them; a new parameter of qv_init
// goes here, or its Init line is refused.
extern const char *const qv_init_keys[];
extern const size_t qv_init_key_count;

// True when `name` is a parameter of the Init line (or one a web server adds to it).
bool qv_init_key_known(const char *name);

// The known name closest to `name`, or null when none is close.
const char *qv_init_key_suggest(const char *name);
