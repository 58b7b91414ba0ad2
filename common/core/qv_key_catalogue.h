// The catalogue of configuration keys: which workers read each key, its kind, range, unit,
// default, allowed words, meaning and replacement. The start-up check, the reader's
// suggestions, the documentation test and the checks of shared values all use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Which workers read a key: bit (1 << type code) for the worker types, plus these two.
#define QV_KEY_OF(type) (1u << (type))
#define QV_KEY_MEMBER (1u << 8)  // read by a balancer from each of its members
#define QV_KEY_GLOBAL (1u << 9)  // worker.list, worker.maintain

enum qv_key_kind_t {
    QV_KEY_INT,       // decimal, k and m multiply by 1024 and 1048576
    QV_KEY_BOOL,      // true/false, yes/no, on/off, 1/0
    QV_KEY_WORDS,     // one of `words` (a leading part of one, any case) or its digit
    QV_KEY_LETTERS,   // letters out of `words`, any case
    QV_KEY_STRING,    // any text
    QV_KEY_LIST,      // names separated by commas or blanks
    QV_KEY_INT_LIST,  // numbers separated by commas or blanks, each within the range
};

struct qv_conf_key_t {
    const char *name;
    unsigned readers;  // QV_KEY_* bits
    qv_key_kind_t kind;
    long long min, max;  // QV_KEY_INT and QV_KEY_INT_LIST (absolute value)
    const char *unit;    // "ms", "s", "bytes" or ""
    const char *def;     // the default, as the documentation shows it
    const char *words;   // QV_KEY_WORDS / QV_KEY_LETTERS: comma-separated
    const char *meaning;
    const char *deprecated_by;  // null, or what to use instead
};

extern const qv_conf_key_t qv_conf_keys[];
extern const size_t qv_conf_key_count;
const qv_conf_key_t *qv_conf_key_find(const char *key);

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

// What a number outside a key's documented range means. The workers apply it, so the start
// goes on with a warning; a number beyond a limit no worker takes is refused.
enum qv_key_outside_t {
    QV_OUTSIDE_REFUSED,   // refused at start, 400 in a console edit
    QV_OUTSIDE_AS_IS,     // used as it is (a count of attempts, a bit set, a weight)
    QV_OUTSIDE_CLAMPED,   // held within the range (qv_conf_clamp says how)
    QV_OUTSIDE_NONE,      // a time-out or interval below 1: none
    QV_OUTSIDE_DISABLED,  // a port below 1: the contact is disabled, the worker is stopped
};
struct qv_key_policy_t {
    qv_key_outside_t below, above;
};
qv_key_policy_t qv_conf_key_policy(const char *key);
// The value a worker holds for a number the reader gave: the clamps of the key's accessor.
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
