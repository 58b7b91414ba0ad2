// Insertion-ordered name/value map with typed getters, and the reader of properties files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string_view>

#include "core/qv_log.h"
#include "core/qv_pool.h"

#define QV_MAP_DUPLICATES_REPLACE 0
#define QV_MAP_DUPLICATES_MERGE 1
// Added to the treatment: a line that is neither blank, a comment nor key=value is skipped
// with a warning that names its file and line (by default it is skipped silently).
#define QV_MAP_REPORT_SKIPPED_LINES 0x100

#define QV_MAP_POOL_SIZE 4096
#define QV_MAP_CAPACITY_STEP 50
// A properties line holds at most this many characters plus its NUL.
#define QV_MAP_LINE_SIZE 8192
// Deepest chain of "reference" inheritance that is followed.
#define QV_MAP_REFERENCE_DEPTH 20

struct qv_map_t {
    qv_pool_t pool;
    alignas(8) char first_block[QV_MAP_POOL_SIZE];
    char **names;
    void **values;
    uint32_t *keys;
    uint32_t capacity;
    uint32_t size;
};

int qv_map_alloc(qv_map_t **m);
int qv_map_free(qv_map_t **m);
int qv_map_open(qv_map_t *m);
int qv_map_close(qv_map_t *m);

void *qv_map_get(qv_map_t *m, const char *name, const void *def);
int qv_map_get_id(qv_map_t *m, const char *name);
const char *qv_map_get_string(qv_map_t *m, const char *name, const char *def);
int qv_map_get_int(qv_map_t *m, const char *name, int def);
double qv_map_get_double(qv_map_t *m, const char *name, double def);
int qv_map_get_bool(qv_map_t *m, const char *name, int def);
// Tokens live in the map's pool; a null result comes with a count of 0.
char **qv_map_get_string_list(qv_map_t *m, const char *name, unsigned *list_len, const char *def);
// Returns how many integers were stored into list (at most list_len).
int qv_map_get_int_list(qv_map_t *m, const char *name, int *list, unsigned list_len,
                        const char *def);

int qv_map_add(qv_map_t *m, const char *name, const void *value);
int qv_map_put(qv_map_t *m, const char *name, const void *value, void **old);
int qv_map_size(qv_map_t *m);
const char *qv_map_name_at(qv_map_t *m, int idex);
void *qv_map_value_at(qv_map_t *m, int idex);
void qv_map_dump(qv_map_t *m, qv_logger_t *l);
int qv_map_copy(qv_map_t *src, qv_map_t *dst);

int qv_get_bool_code(const char *v, int def);
const char *qv_get_bool(int v);

// Properties files. env is an optional extra source for $(name) substitution.
int qv_map_read_property(qv_map_t *m, qv_map_t *env, const char *str, int treatment,
                         qv_logger_t *l);
int qv_map_read_properties(qv_map_t *m, qv_map_t *env, const char *f, time_t *modified,
                           int treatment, qv_logger_t *l);
int qv_map_resolve_references(qv_map_t *m, const char *prefix, int wildcard, int depth,
                              qv_logger_t *l);
int qv_map_inherit_properties(qv_map_t *m, const char *from, const char *to, qv_logger_t *l);

// Property-name classes.
int qv_is_some_property(const char *prp_name, const char *suffix, const char *sep);
int qv_is_path_property(const char *prp_name);
int qv_is_cmd_line_property(const char *prp_name);
int qv_is_list_property(const char *prp_name);
int qv_is_unique_property(const char *prp_name);
int qv_is_deprecated_property(const char *prp_name);
int qv_is_valid_property(const char *prp_name);

// The text without the C library's white space at either end.
std::string_view qv_trim(std::string_view s);

int qv_stat(const char *f, struct stat *statbuf);
int qv_file_exists(const char *f);
// Writes 2 * len upper-case hex digits and a NUL into dst; returns dst.
char *qv_hextocstr(const unsigned char *src, char *dst, int len);
