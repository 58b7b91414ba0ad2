// The catalogue of configuration keys (types, ranges, allowed words, defaults, meaning) and
// the start-up check built on it: a configuration the workers would misread is refused with
// the file, line, key, value and what to write instead.
#pragma once

#include <cstddef>

#include "core/qv_map.h"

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

// " in FILE:LINE" for the last line of `file` that sets `name`, " in FILE" when no line does
// (the key was inherited or added), "" without a file.
int qv_conf_line_of(const char *file, const char *name);

// Before references are resolved: every "reference" names settings that exist, and no chain of
// references comes back to where it started. False after reporting what is wrong.
int qv_conf_check_references(qv_map_t *m, const char *file, qv_logger_t *l);
// The resolved configuration: every value within its key's range or words, every listed
// worker and balancer member defined and of a known type, no balancer among balancer members.
// Warns about protocol workers without time-outs and keys their worker does not read.
int qv_conf_check(qv_map_t *m, const char *file, qv_logger_t *l);
// True when a worker of type lb is listed.
int qv_conf_has_balancer(qv_map_t *m);
