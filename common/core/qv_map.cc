// Insertion-ordered name/value map and the reader of properties files.
#include "core/qv_map.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/qv_key_catalogue.h"
#include "core/qv_report.h"
#include "core/qv_result.h"

namespace {

// Values of the secret settings never reach the log, at any level.
bool is_secret_name(const char *name) {
    if (!name) {
        return false;
    }
    std::string_view n(name);
    return n.ends_with(".secret") || n.ends_with(".secretkey");
}

// Messages that print a property value take it through here, so a secret is replaced by a fixed
// text while its name still shows. The value comes back as the same pointer, not a copy.
const char *logged_value(const char *name, const char *value) {
    return is_secret_name(name) ? "(not shown)" : value;
}

// Longest text the integer reader looks at (the rest of a 100-byte work buffer is the NUL).
constexpr size_t kIntWorkSize = 100;
// At most this many "$(" references are examined in one value.
constexpr int kMaxSubstitutions = 21;

// Packs the first four characters into one integer, first character highest, and pads a shorter
// name with zero bytes: "ab" gives 0x61620000. Equal names have equal keys, but the reverse does
// not hold: "worker.a" and "worker.b" both pack "work".
uint32_t name_key(const char *name) {
    uint32_t key = 0;
    int i = 0;
    for (; i < 4 && name[i]; i++) {
        key = (key << 8) | static_cast<unsigned char>(name[i]);
    }
    for (; i < 4; i++) {
        key <<= 8;
    }
    return key;
}

// Linear search in insertion order that returns the first match, or -1. The integer key rejects
// most mismatches cheaply; strcmp must still decide, because names that share their first four
// characters share a key.
int find(qv_map_t *m, const char *name) {
    if (!m || !name) {
        return -1;
    }
    uint32_t key = name_key(name);
    for (uint32_t i = 0; i < m->size; i++) {
        if (m->keys[i] == key && strcmp(m->names[i], name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Makes room for one more entry. The three arrays run in parallel, so index i must mean the same
// entry in each. The map's fields change after all three allocations have succeeded; a failure
// therefore leaves the map as it was.
bool grow(qv_map_t *m) {
    if (m->size < m->capacity) {
        return true;
    }
    // Keeps the addition below from wrapping around to a small capacity.
    if (m->capacity > UINT32_MAX - QV_MAP_CAPACITY_STEP) {
        return false;
    }
    uint32_t capacity = m->capacity + QV_MAP_CAPACITY_STEP;
    auto names = static_cast<char **>(qv_pool_alloc(&m->pool, sizeof(char *) * capacity));
    auto values = static_cast<void **>(qv_pool_alloc(&m->pool, sizeof(void *) * capacity));
    auto keys = static_cast<uint32_t *>(qv_pool_alloc(&m->pool, sizeof(uint32_t) * capacity));
    if (!names || !values || !keys) {
        return false;
    }
    // A map that has had no entry yet has null arrays, which must not be handed to memcpy.
    if (m->capacity) {
        memcpy(names, m->names, sizeof(char *) * m->capacity);
        memcpy(values, m->values, sizeof(void *) * m->capacity);
        memcpy(keys, m->keys, sizeof(uint32_t) * m->capacity);
    }
    m->names = names;
    m->values = values;
    m->keys = keys;
    m->capacity = capacity;
    return true;
}

// atoi's reading (blanks, sign, digits) without its overflow: held within int.
long long read_decimal(const char *s) {
    while (isspace(static_cast<unsigned char>(*s))) {
        s++;
    }
    bool neg = false;
    if (*s == '+' || *s == '-') {
        neg = *s == '-';
        s++;
    }
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        // Once the value has passed INT_MAX further digits are dropped, so it stays below about
        // 2.2e10. That is still out of int range, so clamp_int sees the overflow, and it is small
        // enough for the caller to multiply by 1024 * 1024 within a long long.
        if (v < INT_MAX + 1LL) {
            v = v * 10 + (*s - '0');
        }
    }
    return neg ? -v : v;
}

int clamp_int(long long v) {
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

// Copies text into the map's pool and ends it with a NUL, which a string_view need not have. Null
// means the allocation failed.
char *pool_string(qv_map_t *m, std::string_view s) {
    char *rc = static_cast<char *>(qv_pool_alloc(&m->pool, s.size() + 1));
    if (rc) {
        memcpy(rc, s.data(), s.size());
        rc[s.size()] = '\0';
    }
    return rc;
}

// Where the file reader stands, for messages about the line being processed.
struct read_position_t {
    const char *file;
    int line;
};
// Set by qv_map_read_properties around its loop and read by where(). It is kept per thread so that
// two threads reading files at once do not mix up their positions. The file name is borrowed from
// the caller, so it must be cleared before that call returns.
thread_local read_position_t read_position = {nullptr, 0};

// " in FILE:LINE" while a file is read, "" for a line handed in on its own.
std::string where() {
    if (!read_position.file) {
        return "";
    }
    return " in " + std::string(read_position.file) + ":" + std::to_string(read_position.line);
}

// Names the closest known key when the catalogue offers one, and otherwise points to the
// documentation.
void report_unknown(const std::string &name, qv_logger_t *l) {
    const char *near = qv_conf_suggest_key(name.c_str());
    if (near) {
        qv_report(l, QV_LOG_ERROR, "unknown key '%s'%s; did you mean '%s'?", name.c_str(),
                  where().c_str(), near);
    } else {
        qv_report(l, QV_LOG_ERROR, "unknown key '%s'%s; see doc/configuration.md for the keys",
                  name.c_str(), where().c_str());
    }
}

// The global "worker.maintain" has no dot before its key, so the suffix test misses it.
bool is_unique_name(const char *name) {
    // A name accepted here holds a single value, so a repeated key replaces the earlier value even
    // when duplicates are to be merged.
    return qv_is_unique_property(name) || strcmp(name, "worker.maintain") == 0 ||
           qv_is_some_property(name, "secretkey", ".");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The map

int qv_map_alloc(qv_map_t **m) {
    if (!m) {
        return QV_FALSE;
    }
    *m = static_cast<qv_map_t *>(malloc(sizeof(qv_map_t)));
    // Room for the struct comes from malloc, so a map made here must go back through qv_map_free,
    // which closes the pool before freeing the struct that contains its first block.
    if (!*m) {
        return QV_FALSE;
    }
    return qv_map_open(*m);
}

int qv_map_free(qv_map_t **m) {
    if (!m || !*m) {
        return QV_FALSE;
    }
    qv_map_close(*m);
    free(*m);
    *m = nullptr;
    return QV_TRUE;
}

// Prepares raw memory: no field is read first, so opening a map that is already in use would lose
// track of its pool.
int qv_map_open(qv_map_t *m) {
    if (!m) {
        return QV_FALSE;
    }
    // The pool starts with a buffer inside the map itself, so an open map must stay at its address
    // and must not be copied as a plain struct.
    qv_open_pool(&m->pool, m->first_block, sizeof(m->first_block));
    m->names = nullptr;
    m->values = nullptr;
    m->keys = nullptr;
    m->capacity = 0;
    m->size = 0;
    return QV_TRUE;
}

// Gives up the pool and with it the arrays, the names and any values placed there. Values that a
// caller stored from its own memory are not freed. The map must be opened again before new entries
// are added.
int qv_map_close(qv_map_t *m) {
    if (!m) {
        return QV_FALSE;
    }
    qv_close_pool(&m->pool);
    m->names = nullptr;
    m->values = nullptr;
    m->keys = nullptr;
    m->capacity = 0;
    m->size = 0;
    return QV_TRUE;
}

// The default stands in for a missing name, not for a null value: an entry stored with null
// returns null. Use qv_map_get_id to tell the two cases apart.
void *qv_map_get(qv_map_t *m, const char *name, const void *def) {
    int i = find(m, name);
    return const_cast<void *>(i >= 0 ? m->values[i] : def);
}

int qv_map_get_id(qv_map_t *m, const char *name) {
    return find(m, name);
}

const char *qv_map_get_string(qv_map_t *m, const char *name, const char *def) {
    return static_cast<const char *>(qv_map_get(m, name, def));
}

// Reads a number with an optional k or m suffix: "8k" gives 8192 and "2m" gives 2097152, while
// "3000m" is held at INT_MAX. A null or empty value gives the default, but text without leading
// digits reads as 0.
int qv_map_get_int(qv_map_t *m, const char *name, int def) {
    char def_text[32];
    // The default takes the same path as a stored value; its last character is a digit, so it
    // picks up no multiplier.
    snprintf(def_text, sizeof(def_text), "%d", def);
    const char *rc = qv_map_get_string(m, name, def_text);
    if (!rc || !*rc) {
        return def;
    }
    size_t len = strlen(rc);
    // No int needs more digits than this; a longer text is refused rather than cut.
    if (len >= kIntWorkSize) {
        return def;
    }
    // The suffix is cut off in a copy, since the text belongs to the map or to the caller. Copying
    // len + 1 bytes brings the NUL along.
    char buf[kIntWorkSize];
    memcpy(buf, rc, len + 1);
    long long multit = 1;
    char last = buf[len - 1];
    if (last == 'm' || last == 'M') {
        buf[len - 1] = '\0';
        multit = 1024 * 1024;
    } else if (last == 'k' || last == 'K') {
        buf[len - 1] = '\0';
        multit = 1024;
    }
    return clamp_int(read_decimal(buf) * multit);
}

double qv_map_get_double(qv_map_t *m, const char *name, double def) {
    // Large enough for "%f" of the widest finite double: a sign, 309 digits, the point and six
    // decimals make 317 characters.
    char def_text[512];
    snprintf(def_text, sizeof(def_text), "%f", def);
    const char *rc = qv_map_get_string(m, name, def_text);
    return rc ? atof(rc) : def;
}

// The default survives its trip through text: "0" and "1" map to themselves, and any other number
// is not recognised, so qv_get_bool_code hands the default back.
int qv_map_get_bool(qv_map_t *m, const char *name, int def) {
    char def_text[32];
    snprintf(def_text, sizeof(def_text), "%d", def);
    return qv_get_bool_code(qv_map_get_string(m, name, def_text), def);
}

// Splits a value at blanks, tabs and commas. Runs of separators yield no empty tokens, so "a, b"
// gives two. The array has no null terminator; the count in list_len is its only end mark. Each
// call takes fresh pool memory, so repeated calls make the map's pool grow.
char **qv_map_get_string_list(qv_map_t *m, const char *name, unsigned *list_len, const char *def) {
    if (list_len) {
        *list_len = 0;
    }
    const char *l = qv_map_get_string(m, name, def);
    if (!m || !l) {
        return nullptr;
    }
    // strtok_r writes NULs into the text it splits, so it works on a copy and the stored value
    // stays whole.
    char *v = qv_pool_strdup(&m->pool, l);
    if (!v) {
        return nullptr;
    }
    char **ar = nullptr;
    unsigned capacity = 0, idex = 0;
    char *lasts = nullptr;
    for (char *p = strtok_r(v, " \t,", &lasts); p; p = strtok_r(nullptr, " \t,", &lasts)) {
        if (idex == capacity) {
            // Grows by five pointers at a time. On the first round ar is null and the old size is
            // 0.
            ar = static_cast<char **>(qv_pool_realloc(&m->pool, sizeof(char *) * (capacity + 5), ar,
                                                      sizeof(char *) * capacity));
            if (!ar) {
                return nullptr;
            }
            capacity += 5;
        }
        ar[idex] = qv_pool_strdup(&m->pool, p);
        // Leaves the count at the 0 set on entry, so a caller does not see a partial list.
        if (!ar[idex]) {
            return nullptr;
        }
        idex++;
    }
    if (list_len) {
        *list_len = idex;
    }
    return ar;
}

// Same separators as the string list, but the numbers go into the caller's array and tokens beyond
// list_len are ignored. There is no k or m suffix here: "8k" reads as 8. Each number is held
// within int.
int qv_map_get_int_list(qv_map_t *m, const char *name, int *list, unsigned list_len,
                        const char *def) {
    const char *l = qv_map_get_string(m, name, def);
    if (!m || !list || !list_len || !l) {
        return 0;
    }
    char *v = qv_pool_strdup(&m->pool, l);
    if (!v) {
        return 0;
    }
    unsigned idex = 0;
    char *lasts = nullptr;
    for (char *p = strtok_r(v, " \t,", &lasts); p && idex < list_len;
         p = strtok_r(nullptr, " \t,", &lasts)) {
        list[idex++] = clamp_int(read_decimal(p));
    }
    return static_cast<int>(idex);
}

// Appends without looking for an existing entry. Lookups return the first match, so a second entry
// of the same name is reachable by index but not by name; use qv_map_put to replace.
int qv_map_add(qv_map_t *m, const char *name, const void *value) {
    if (!m || !name || !grow(m)) {
        return QV_FALSE;
    }
    char *copy = qv_pool_strdup(&m->pool, name);
    if (!copy) {
        return QV_FALSE;
    }
    // The name is copied, the value is not: the pointer must stay valid for as long as the map is
    // used. The size goes up last, once all three slots are filled.
    m->values[m->size] = const_cast<void *>(value);
    m->names[m->size] = copy;
    m->keys[m->size] = name_key(name);
    m->size++;
    return QV_TRUE;
}

// Replaces in place, so an existing entry keeps its index and its position in the order. old
// receives the previous pointer, or null for a new name; the previous value is not freed.
int qv_map_put(qv_map_t *m, const char *name, const void *value, void **old) {
    if (!m || !name) {
        return QV_FALSE;
    }
    int i = find(m, name);
    if (i >= 0) {
        if (old) {
            *old = m->values[i];
        }
        m->values[i] = const_cast<void *>(value);
        return QV_TRUE;
    }
    if (old) {
        *old = nullptr;
    }
    return qv_map_add(m, name, value);
}

// The -1 for a null map lets index loops such as the one in qv_map_dump end at once.
int qv_map_size(qv_map_t *m) {
    return m ? static_cast<int>(m->size) : -1;
}

const char *qv_map_name_at(qv_map_t *m, int idex) {
    if (!m || idex < 0 || static_cast<uint32_t>(idex) >= m->size) {
        return nullptr;
    }
    return m->names[idex];
}

void *qv_map_value_at(qv_map_t *m, int idex) {
    if (!m || idex < 0 || static_cast<uint32_t>(idex) >= m->size) {
        return nullptr;
    }
    return m->values[idex];
}

// Treats each value as a NUL-terminated string, so it suits maps of strings and not maps that hold
// other pointers.
void qv_map_dump(qv_map_t *m, qv_logger_t *l) {
    if (!m) {
        return;
    }
    int s = qv_map_size(m);
    for (int i = 0; i < s; i++) {
        const char *name = qv_map_name_at(m, i);
        const char *value = static_cast<const char *>(qv_map_value_at(m, i));
        if (!name) {
            qv_log(l, QV_LOG_WARNING, "Map contains empty name at index %d\n", i);
        }
        if (!value) {
            qv_log(l, QV_LOG_WARNING, "Map contains empty value for name '%s' at index %d\n",
                   name ? name : "(null)", i);
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Dump of map: '%s' -> '%s'", name ? name : "(null)",
                   value ? logged_value(name, value) : "(null)");
        }
    }
}

// Adds what dst does not have yet; entries already in dst win. Values are duplicated as strings
// into dst's pool, so dst does not depend on src afterwards. A failure midway leaves the entries
// copied so far in dst.
int qv_map_copy(qv_map_t *src, qv_map_t *dst) {
    if (!src || !dst) {
        return QV_FALSE;
    }
    int s = qv_map_size(src);
    for (int i = 0; i < s; i++) {
        const char *name = src->names[i];
        if (qv_map_get_id(dst, name) >= 0) {
            continue;
        }
        const char *value = static_cast<const char *>(src->values[i]);
        const char *copy = value ? qv_pool_strdup(&dst->pool, value) : nullptr;
        if ((value && !copy) || !qv_map_add(dst, name, copy)) {
            return QV_FALSE;
        }
    }
    return QV_TRUE;
}

int qv_get_bool_code(const char *v, int def) {
    if (!v) {
        return def;
    }
    // A first letter of F or N is enough for false, as T or Y is for true below. "off" and "on"
    // are compared whole because they begin with the same letter. Anything else, such as "10" or
    // an empty text, gives the default.
    if (strcasecmp(v, "off") == 0 || *v == 'F' || *v == 'f' || *v == 'N' || *v == 'n' ||
        strcmp(v, "0") == 0) {
        return 0;
    }
    if (strcasecmp(v, "on") == 0 || *v == 'T' || *v == 't' || *v == 'Y' || *v == 'y' ||
        strcmp(v, "1") == 0) {
        return 1;
    }
    return def;
}

const char *qv_get_bool(int v) {
    return v ? "True" : "False";
}

// ---------------------------------------------------------------------------------------
// Properties files

// Substitutes $(name) from the map, the process environment or the extra map, in that order.
// A replacement is never scanned again; an unknown name stays as it is.
static std::string replace_properties(qv_map_t *m, qv_map_t *env, std::string value) {
    size_t start = 0;
    // The count covers references left unreplaced as well; any text after the last one examined
    // stays as it is. A "$(" without a closing parenthesis also ends the search.
    for (int count = 0;; count++) {
        size_t ref = value.find("$(", start);
        if (ref == std::string::npos || count >= kMaxSubstitutions) {
            break;
        }
        size_t end = value.find(')', ref);
        if (end == std::string::npos) {
            break;
        }
        std::string name = value.substr(ref + 2, end - ref - 2);
        const char *rep = qv_map_get_string(m, name.c_str(), nullptr);
        if (!rep) {
            rep = getenv(name.c_str());
        }
        if (!rep && env) {
            rep = qv_map_get_string(env, name.c_str(), nullptr);
        }
        if (!rep) {
            // Resumes at the closing parenthesis, so the unknown reference is not found again.
            start = end;
            continue;
        }
        size_t rep_len = strlen(rep);
        // With a set to "/opt", "$(a)/x" has ref 0 and end 3; the four characters become "/opt"
        // and the search goes on at index 4, just past the replacement.
        value.replace(ref, end + 1 - ref, rep, rep_len);
        start = ref + rep_len;
    }
    return value;
}

// Handles one key=value line: trim, check the key, substitute references, settle duplicates, then
// store. Blank lines, lines without '=' and keys or values that are empty count as success and
// change nothing. An unknown key or a failed allocation returns QV_FALSE.
int qv_map_read_property(qv_map_t *m, qv_map_t *env, const char *str, int treatment,
                         qv_logger_t *l) {
    if (!m || !str) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    try {
        std::string_view line = qv_trim(str);
        // The first '=' divides the line, so a value may contain more of them: "a=b=c" gives the
        // key a and the value "b=c".
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string_view::npos) {
            return QV_TRUE;
        }
        std::string name(qv_trim(line.substr(0, eq)));
        std::string_view raw = qv_trim(line.substr(eq + 1));
        if (name.empty() || raw.empty()) {
            return QV_TRUE;
        }
        if (!qv_is_valid_property(name.c_str())) {
            qv_report_twin twin;
            qv_log(l, QV_LOG_ERROR,
                   "The attribute '%s' is not supported - please check the documentation for "
                   "the supported attributes.",
                   name.c_str());
            report_unknown(name, l);
            return QV_FALSE;
        }
        if (qv_is_deprecated_property(name.c_str())) {
            qv_report_twin twin;
            qv_log(l, QV_LOG_WARNING,
                   "The attribute '%s' is deprecated - please check the documentation for the "
                   "correct replacement.",
                   name.c_str());
            qv_report(l, QV_LOG_WARNING, "deprecated key '%s'%s: %s", name.c_str(), where().c_str(),
                      qv_conf_deprecated_fix(name.c_str()).c_str());
        }
        // Substitution happens as the line is read, so a reference to another key sees what the
        // map holds at this point, not what later lines set. This includes the key's own earlier
        // value.
        std::string value = replace_properties(m, env, std::string(raw));
        const char *oldv = qv_map_get_string(m, name.c_str(), nullptr);
        char *v = nullptr;
        if (!oldv) {
            v = pool_string(m, value);
        } else if (treatment == QV_MAP_DUPLICATES_MERGE && !is_unique_name(name.c_str())) {
            // The separator follows the kind of property: a list property read as "a" and then "b"
            // becomes "a,b", a path "a:b", a command line "a b". Other names are joined with '*'.
            char sep = '*';
            if (qv_is_path_property(name.c_str())) {
                sep = ':';
            } else if (qv_is_cmd_line_property(name.c_str())) {
                sep = ' ';
            } else if (qv_is_list_property(name.c_str())) {
                sep = ',';
            }
            // The joined text is a new pool string. The earlier value is left untouched, so
            // pointers already handed out keep their content.
            std::string merged = std::string(oldv) + sep + value;
            v = pool_string(m, merged);
            if (v) {
                qv_log(l, QV_LOG_DEBUG, "Concatenated value is: %s -> %s", name.c_str(),
                       logged_value(name.c_str(), v));
            }
        } else {
            // Reached when duplicates are to be replaced, and for single-valued names even when
            // merging is on.
            qv_report_twin twin;
            qv_log(l, QV_LOG_WARNING,
                   "Duplicate key '%s' detected - previous value '%s' will be overwritten with "
                   "'%s'.",
                   name.c_str(), logged_value(name.c_str(), oldv),
                   logged_value(name.c_str(), value.c_str()));
            qv_report(l, QV_LOG_WARNING, "duplicate key '%s'%s: '%s' replaces '%s'", name.c_str(),
                      where().c_str(), logged_value(name.c_str(), value.c_str()),
                      logged_value(name.c_str(), oldv));
            v = pool_string(m, value);
        }
        if (!v) {
            qv_log(l, QV_LOG_ERROR, "NULL parameters");
            return QV_FALSE;
        }
        qv_log(l, QV_LOG_DEBUG, "Adding property '%s' with value '%s' to map.", name.c_str(),
               logged_value(name.c_str(), v));
        // The value already lives in this map's pool, so it lasts as long as the entry that points
        // to it.
        return qv_map_put(m, name.c_str(), v, nullptr);
    } catch (const std::bad_alloc &) {
        // The std::string work above can throw; the failure is turned into the same return code as
        // a failed pool allocation.
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
}

// True when the stream stands at a line end or the end of the file; the newline is consumed.
static bool at_line_end(FILE *fp) {
    int c = getc(fp);
    if (c == EOF || c == '\n') {
        return true;
    }
    ungetc(c, fp);
    return false;
}

// Refuses what cannot be read as a whole: a reader that stopped early would hand back a
// partial configuration as if it were complete.
static FILE *open_properties(const char *f, struct stat *st, qv_logger_t *l) {
    if (qv_stat(f, st) != 0) {
        qv_report(l, QV_LOG_ERROR, "cannot read properties file '%s': %s", f, strerror(errno));
        return nullptr;
    }
    // On Linux, fopen can open a directory for reading and the error would show up only at the
    // first read, so the file type is checked beforehand.
    if (!S_ISREG(st->st_mode)) {
        qv_report(l, QV_LOG_ERROR, "cannot read properties file '%s': %s", f,
                  S_ISDIR(st->st_mode) ? "it is a directory" : "it is not a regular file");
        return nullptr;
    }
    // The "e" asks glibc to close the descriptor on exec, so child programs do not inherit it.
    FILE *fp = fopen(f, "re");
    if (!fp) {
        qv_report(l, QV_LOG_ERROR, "cannot read properties file '%s': %s", f, strerror(errno));
    }
    return fp;
}

// A key without a value is skipped as the reader skips it, but not silently: for the
// console's user list it means that every user is let in.
static void report_empty_value(const char *line, const char *f, int line_no, qv_logger_t *l) {
    // The comment has already been cut off by the caller, so "key= # note" counts as a key without
    // a value. A line without '=' is left to is_pair_line.
    std::string_view t = qv_trim(line);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || !qv_trim(t.substr(eq + 1)).empty()) {
        return;
    }
    std::string name(qv_trim(t.substr(0, eq)));
    if (name.empty()) {
        return;
    }
    bool users = qv_is_some_property(name.c_str(), "user", ".");
    qv_report(l, QV_LOG_WARNING, "'%s' in %s:%d has no value; the line is skipped%s", name.c_str(),
              f, line_no,
              users ? ": a status worker without users takes requests from every user"
                    : " and the key keeps its default");
}

// A line holding something other than a comment must be a key=value pair.
static bool is_pair_line(const char *line) {
    // Blank lines, including those that held just a comment, pass as fine, so no warning is given
    // for them.
    std::string_view t = qv_trim(line);
    return t.empty() || t.find('=') != std::string_view::npos;
}

// Feeds the file line by line to qv_map_read_property and stops at the first line that fails.
// Entries read before that stay in the map, so the caller must go by the return value. modified is
// written on success alone.
int qv_map_read_properties(qv_map_t *m, qv_map_t *env, const char *f, time_t *modified,
                           int treatment, qv_logger_t *l) {
    if (!m || !f) {
        return QV_FALSE;
    }
    bool report_skipped = (treatment & QV_MAP_REPORT_SKIPPED_LINES) != 0;
    // The flag must go before the treatment is passed on, since qv_map_read_property compares it
    // for equality: 0x101 would not match QV_MAP_DUPLICATES_MERGE.
    treatment &= ~QV_MAP_REPORT_SKIPPED_LINES;
    struct stat st;
    FILE *fp = open_properties(f, &st, l);
    if (!fp) {
        return QV_FALSE;
    }
    int rc = QV_TRUE;
    char buf[QV_MAP_LINE_SIZE];
    int line_no = 0;
    read_position = {f, 0};
    while (fgets(buf, sizeof(buf), fp)) {
        line_no++;
        read_position.line = line_no;
        // A full buffer without a newline can still be a complete line: 8191 characters fill it
        // and leave the newline unread. at_line_end then consumes that newline, which would
        // otherwise come back as an extra line and shift the line numbers.
        size_t len = strlen(buf);
        // A line that does not fit is refused as a whole rather than read in pieces.
        if (len == sizeof(buf) - 1 && buf[len - 1] != '\n' && !at_line_end(fp)) {
            qv_report(l, QV_LOG_ERROR,
                      "Line %d of properties file '%s' is longer than %d characters - "
                      "reading stopped.",
                      line_no, f, QV_MAP_LINE_SIZE - 1);
            rc = QV_FALSE;
            break;
        }
        // A '#' starts a comment wherever it stands, even inside a value: "a=b#c" is read as
        // "a=b".
        char *comment = strchr(buf, '#');
        if (comment) {
            *comment = '\0';
        }
        if (report_skipped && !is_pair_line(buf)) {
            std::string text(qv_trim(buf));
            qv_report(l, QV_LOG_WARNING,
                      "'%s' in %s:%d is not a key=value line; it is skipped (write key=value or "
                      "start a comment with #)",
                      text.c_str(), f, line_no);
            continue;
        }
        if (report_skipped) {
            report_empty_value(buf, f, line_no, l);
        }
        if (!*buf) {
            continue;
        }
        rc = qv_map_read_property(m, env, buf, treatment, l);
        if (!rc) {
            break;
        }
    }
    // fgets returns null both at the end of the file and on a read error; ferror tells them apart,
    // so a broken read is not taken for a complete file.
    if (rc && ferror(fp)) {
        qv_report(l, QV_LOG_ERROR, "cannot read properties file '%s' after line %d: %s", f, line_no,
                  strerror(errno));
        rc = QV_FALSE;
    }
    // Lines handed in later on their own must not be reported under this file's name.
    read_position = {nullptr, 0};
    fclose(fp);
    if (rc && modified) {
        *modified = st.st_mtime;
    }
    return rc;
}

// Inheritance appends entries while the walk that caused it goes on, and copied references
// are followed too; references that nest a worker inside its own template (directly or
// through another worker) would grow the map without end. The walk therefore stops at
// bounds far above any real configuration: n * n entries (every reference copying every
// entry) and names four times as long as the longest one read from the file.
struct growth_limit_t {
    uint32_t entries;
    size_t name_len;
};

static growth_limit_t growth_limit(const qv_map_t *m) {
    // Held in 64 bits so that the square cannot overflow. With 100 entries the limit is 1000 +
    // 10000 = 11000; from 1000 entries on, the cap of 1000000 applies.
    uint64_t n = m->size;
    uint64_t entries = 1000 + n * n;
    size_t longest = 0;
    for (uint32_t i = 0; i < m->size; i++) {
        size_t len = strlen(m->names[i]);
        longest = len > longest ? len : longest;
    }
    // A longest name of 40 would give 160 and is raised to 256; one of 100 gives 400. The result
    // is capped at 8191, the longest line the reader accepts.
    size_t name_len = longest * 4 < 256 ? 256 : longest * 4;
    return {entries > 1000000 ? 1000000 : static_cast<uint32_t>(entries),
            name_len < QV_MAP_LINE_SIZE - 1 ? name_len : QV_MAP_LINE_SIZE - 1};
}

static bool self_nested_reference(const char *name, const char *value) {
    static constexpr std::string_view kRef = ".reference";
    std::string_view n(name);
    if (!value || n.size() <= kRef.size() || n.substr(n.size() - kRef.size()) != kRef) {
        return false;
    }
    size_t vlen = strlen(value);
    // The value must end at a dot in the name. "worker.a.b.reference" pointing to "worker.a" is
    // nested, whereas "worker.ab.reference" pointing to "worker.a" merely shares its letters.
    return vlen > 0 && n.size() > vlen && n.compare(0, vlen, value) == 0 && n[vlen] == '.';
}

// Copies each entry whose name starts with from to the same name under to: from "worker.t." to
// "worker.a.", "worker.t.port" becomes "worker.a.port". Having no entry with the source prefix is
// an error. Entries added before a failure remain.
static int inherit(qv_map_t *m, const char *from, const char *to, qv_logger_t *l,
                   growth_limit_t limit) {
    if (!m || !from || !to) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    size_t from_len = strlen(from);
    size_t to_len = strlen(to);
    bool found = false, failed = false;
    // Only the entries present now, so the copy never visits its own new entries.
    uint32_t count = m->size;
    for (uint32_t i = 0; i < count && !failed; i++) {
        // Fetched anew on each round because qv_map_add may replace the arrays; the name strings
        // themselves stay where they are.
        const char *name = m->names[i];
        if (strncmp(name, from, from_len) != 0) {
            continue;
        }
        // When the target extends the source (worker.a.b from worker.a), the target's own
        // entries also start with the source prefix; copying them would nest without end.
        if (to_len > from_len && strncmp(name, to, to_len) == 0) {
            continue;
        }
        // Set before the next check, so a source whose only match is such a reference still counts
        // as found.
        found = true;
        // A reference to a worker that contains it (worker.a.b -> worker.a) makes every copy
        // of itself nest once more; its own inheritance has been done where it stands.
        if (self_nested_reference(name, static_cast<const char *>(m->values[i]))) {
            continue;
        }
        const char *rest = name + from_len;
        size_t rest_len = strlen(rest);
        if (to_len + rest_len > limit.name_len || m->size >= limit.entries) {
            qv_log(l, QV_LOG_ERROR,
                   "Inheriting '%s' into '%s' makes the properties grow beyond their limits "
                   "(%u entries, names of %zu characters) - the references nest without end",
                   from, to, limit.entries, limit.name_len);
            failed = true;
            break;
        }
        char *new_name = static_cast<char *>(qv_pool_alloc(&m->pool, to_len + rest_len + 1));
        if (!new_name) {
            qv_log(l, QV_LOG_ERROR, "Error in string allocation for attribute '%s.%s'", to, rest);
            failed = true;
            break;
        }
        memcpy(new_name, to, to_len);
        memcpy(new_name + to_len, rest, rest_len + 1);
        // Settings the target already has win over inherited ones.
        if (qv_map_get_id(m, new_name) >= 0) {
            continue;
        }
        // The new entry shares the value pointer with its source; no text is duplicated.
        if (!qv_map_add(m, new_name, m->values[i])) {
            qv_log(l, QV_LOG_ERROR, "Error when adding attribute '%s'", new_name);
            failed = true;
        }
    }
    if (!found || failed) {
        qv_log(l, QV_LOG_ERROR, "Reference '%s' not found", from);
        return QV_FALSE;
    }
    return QV_TRUE;
}

int qv_map_inherit_properties(qv_map_t *m, const char *from, const char *to, qv_logger_t *l) {
    // The limit is taken from the map's size before copying. For a null map the zeros go unused,
    // as inherit refuses it first.
    return m ? inherit(m, from, to, l, growth_limit(m)) : inherit(m, from, to, l, {0, 0});
}

// Works depth first: if a refers to b and b to c, b is completed from c before a copies from b.
// The limit is handed down unchanged; computing it again at each level would let it rise with the
// map it is meant to bound.
static int resolve(qv_map_t *m, const char *prefix, int wildcard, int depth, qv_logger_t *l,
                   growth_limit_t limit) {
    // Also ends circles such as a referring to b and b to a, which come back as a failure.
    if (depth > QV_MAP_REFERENCE_DEPTH) {
        qv_log(l, QV_LOG_ERROR, "Recursion limit %d for worker references with prefix '%s' reached",
               QV_MAP_REFERENCE_DEPTH, prefix);
        return QV_FALSE;
    }
    qv_log(l, QV_LOG_DEBUG, "Checking for references with prefix %s with%s wildcard (recursion %d)",
           prefix, wildcard ? "" : "out", depth);
    static constexpr std::string_view kRef = ".reference";
    size_t prelen = strlen(prefix);
    int rc = QV_TRUE;
    // The size is re-read on purpose: entries added while walking are visited too. A
    // reference that fails leaves the others to be resolved.
    for (uint32_t i = 0; i < m->size; i++) {
        const char *v = static_cast<const char *>(m->values[i]);
        const char *name = m->names[i];
        if (!v || !*v || strncmp(name, prefix, prelen) != 0) {
            continue;
        }
        std::string_view remain(name + prelen);
        // Without the wildcard the name must be exactly the prefix plus ".reference". With it, the
        // prefix "worker." also accepts "worker.a.reference", whose remainder "a.reference" has
        // the right ending.
        bool is_ref = remain == kRef || (wildcard && remain.size() > kRef.size() &&
                                         remain.substr(remain.size() - kRef.size()) == kRef);
        if (!is_ref) {
            continue;
        }
        size_t vlen = strlen(v);
        // For "worker.a.reference" with the value "worker.b", to becomes "worker.a." and from
        // becomes "worker.b.". The closing dot keeps "worker.b2.port" from matching; the two extra
        // bytes hold the dot and the NUL.
        size_t tlen = strlen(name) - kRef.size();
        char *from = static_cast<char *>(qv_pool_alloc(&m->pool, vlen + 2));
        char *to = static_cast<char *>(qv_pool_alloc(&m->pool, tlen + 2));
        if (!from || !to) {
            qv_log(l, QV_LOG_ERROR, "Error in string allocation");
            rc = QV_FALSE;
            break;
        }
        memcpy(from, v, vlen);
        from[vlen] = '.';
        from[vlen + 1] = '\0';
        memcpy(to, name, tlen);
        to[tlen] = '.';
        to[tlen + 1] = '\0';
        // The source is resolved by its exact name, hence no wildcard. Nothing is copied from it
        // when its own references fail.
        int one = resolve(m, v, 0, depth + 1, l, limit);
        if (one) {
            qv_log(l, QV_LOG_DEBUG, "Copying values from %s to %s", from, to);
            one = inherit(m, from, to, l, limit);
        }
        if (!one) {
            rc = QV_FALSE;
        }
    }
    return rc;
}

int qv_map_resolve_references(qv_map_t *m, const char *prefix, int wildcard, int depth,
                              qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!m || !prefix) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    // The growth limit is fixed here, before any inherited entry has been added, and holds for the
    // whole walk.
    int rc = resolve(m, prefix, wildcard, depth, l, growth_limit(m));
    return rc;
}

std::string_view qv_trim(std::string_view s) {
    // The cast matters: isspace is undefined for negative values, which a plain char above 127 can
    // have. The result is a view into the caller's text and must not outlive it; text of blanks
    // alone gives an empty view.
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

int qv_stat(const char *f, struct stat *statbuf) {
    if (!f || !statbuf) {
        // Null arguments fail in the manner of stat itself, so callers can print strerror(errno)
        // in either case.
        errno = EINVAL;
        return -1;
    }
    return stat(f, statbuf);
}

int qv_file_exists(const char *f) {
    struct stat st;
    // True for regular files alone; a directory of that name counts as absent. stat follows
    // symbolic links, so a link to a regular file is accepted.
    if (f && qv_stat(f, &st) == 0 && S_ISREG(st.st_mode)) {
        return QV_TRUE;
    }
    return QV_FALSE;
}

char *qv_hextocstr(const unsigned char *src, char *dst, int len) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!dst) {
        return dst;
    }
    char *p = dst;
    // dst needs room for 2 * len + 1 characters. The high half of each byte comes first, so 0x3f
    // is written as "3F". A null src or a len of 0 or less yields an empty string.
    for (int i = 0; src && i < len; i++) {
        *p++ = kHex[src[i] >> 4];
        *p++ = kHex[src[i] & 0x0f];
    }
    *p = '\0';
    return dst;
}
