// What is derived from the key catalogue's rows (core/qv_key_rows.h): defaults, clamps, the
// ranges shared values are checked against, suggestions for typos. The start-up check, the
// getters, the console and the documentation test use it.
#pragma once

#include <string>
#include <string_view>

#include "core/qv_key_rows.h"

// The defaults the workers apply come from the rows, so that each is written once. A number:
// the row's default when it is one ("2", "true" as 1), or the number the row gives a worker
// type apart ("8009 (orx14: 8011, orx12: 8007)" for `type` "orx14"). A row whose default is
// derived from other settings or described has none (0; qv_key_has_int_default says which).
int qv_key_int_default(const char *key, const char *type = nullptr);
bool qv_key_has_int_default(const char *key, const char *type = nullptr);
// A text key's default as written in its row; null for "none" or an unknown key.
const char *qv_key_text_default(const char *key);
// The key closest to an unknown name's last component (a typo's likely meaning), or null.
const char *qv_conf_suggest_key(const char *name);
// The name of `names` closest to `name` by the same measure, or null when none is close.
const char *qv_closest_name(const char *name, const char *const *names, size_t count);
// What to do about a deprecated name: "use 'KEY'" or a sentence.
std::string qv_conf_deprecated_fix(const char *name);

// What a number outside the key's range becomes (refused for an unknown key).
qv_key_policy_t qv_conf_key_policy(const char *key);
// The number a worker holds for a number the reader gave, as the key's row says: rounded to
// its step, and held within its range on each side the row clamps; any other number as it is
// (the start refuses it, or the worker gives it a meaning of its own). The getters apply it.
long long qv_conf_clamp(const char *key, long long v);

// Whether `v` is a value the key can hold once read: its range widened by what the workers
// accept beyond it, 0/1 for a boolean, the code of one of its words. Keys without a range
// (and unknown ones) hold anything.
int qv_conf_value_in_range(const char *key, long long v);
// The numbers an integer key can hold, as qv_conf_value_in_range takes them; false for a key
// that is no integer.
int qv_conf_holdable_range(const char *key, long long *lo, long long *hi);

// The word of `candidates` (comma-separated) nearest to `word` within a typo's distance, or
// "" when none is that near.
std::string qv_conf_nearest(std::string_view word, std::string_view candidates);
