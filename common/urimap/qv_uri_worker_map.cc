// URI-to-worker map: rules, generations, lookups, mapping file and extension resolution.
#include "urimap/qv_uri_worker_map.h"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/qv_clock.h"
#include "core/qv_guard.h"
#include "core/qv_map.h"
#include "core/qv_match.h"
#include "core/qv_pieces.h"
#include "core/qv_result.h"
#include "core/qv_uri_norm.h"
#include "core/qv_worker.h"

// Maps request paths to worker names by sorted rules held in two generations, one being served and
// one being built. Rules are added to the generation not in service, uri_worker_map_ext then
// resolves their extensions, and uri_worker_map_switch puts them in force; a reload from the file
// runs clear, add, ext and switch in that order under the map's lock. Lookups take no lock on the
// rules but count themselves into the generation they walk, and clear waits for that count to
// reach zero before it reuses the storage. Rules from the file live and die with their generation,
// while others are carried along.
const char *const uri_worker_map_source_type[] = {
    "unknown", "worker definition", "QvMount", "uriworkermap", "orx14", nullptr};

namespace {

// Number of names in uri_worker_map_source_type without the closing null; both have to be changed
// together, or source_name reads past the names or hides one.
constexpr int kSourceCount = 5;
constexpr int kMaxUri = QV_URI_MAP_MAX_URI;
// Slots added each time an array of rules is full.
constexpr int kGrowStep = 4;
// A reload waits at most this long for lookups to leave the generation it rebuilds.
constexpr int kDrainWaitMs = 10000;

const char *activation_name(int code) {
    // Indexed by the activation code, so the order must follow the QV_LB_ACTIVATION_ constants.
    static constexpr const char *names[] = {"ACT", "DIS", "STP"};
    return code >= 0 && code < 3 ? names[code] : "unknown";
}

// Passing a null pointer to %s is undefined, so log calls put optional texts through here.
const char *null_text(const char *s) {
    return s ? s : "(null)";
}

int current_index(const qv_uri_map_t *m) {
    // The default sequentially consistent order is needed here: pin relies on the index and the
    // reader counts being seen in one common order. The cast is there because atomic_ref is given
    // a plain int, although nothing is written.
    return std::atomic_ref<int>(const_cast<int &>(m->index)).load();
}

// The generation under construction: 1 while 0 is in service, and 0 while 1 is.
int next_index(const qv_uri_map_t *m) {
    return (current_index(m) + 1) % 2;
}

time_t load_time(time_t &t) {
    // Lookups read these times without the lock. Relaxed order is enough, as no other data is
    // published through them.
    return std::atomic_ref<time_t>(t).load(std::memory_order_relaxed);
}

void store_time(time_t &t, time_t v) {
    std::atomic_ref<time_t>(t).store(v, std::memory_order_relaxed);
}

// Pins the current generation for one walk. The index is re-read after counting in, so
// a reload that has already moved on never sees a reader it did not wait for.
int pin(qv_uri_map_t *m) {
    for (;;) {
        int g = current_index(m);
        // Counting in comes before the second look at the index. If a switch from 0 to 1 falls
        // between the two reads, the second one shows 1, the count on 0 is taken back and the loop
        // starts again.
        m->readers[g].fetch_add(1);
        if (current_index(m) == g) {
            return g;
        }
        m->readers[g].fetch_sub(1);
    }
}

// Takes the number that pin returned, not the current index: a switch may have happened in
// between, and the count would then be taken from the wrong generation.
void unpin(qv_uri_map_t *m, int g) {
    m->readers[g].fetch_sub(1);
}

// Waits until no lookup walks generation g; false after kDrainWaitMs.
bool drain(qv_uri_map_t *m, int g) {
    // The generation is no longer current, so lookups that arrive now do not stay on it and the
    // count can only run down. The first 1000 rounds just yield, for lookups are short; after that
    // each round sleeps, up to kDrainWaitMs times.
    for (int spins = 0; m->readers[g].load() != 0; spins++) {
        if (spins < 1000) {
            sched_yield();
        } else if (spins - 1000 >= kDrainWaitMs) {
            return false;
        } else {
            qv_sleep(1);
        }
    }
    return true;
}

// Only forgets the rules; their storage belongs to the pools, which the caller resets or closes
// separately.
void empty_generation(qv_uri_map_t *m, int g) {
    m->rules[g] = nullptr;
    m->size[g] = 0;
    m->capacity[g] = 0;
    m->nosize[g] = 0;
}

void init_extension(qv_rule_extension_t *e) {
    *e = qv_rule_extension_t{};
    // -1 stands for "not given", so that a rule which sets 0 can be told apart.
    e->reply_timeout = -1;
}

int count_slashes(const char *s) {
    int n = 0;
    for (; *s; s++) {
        n += *s == '/';
    }
    return n;
}

// Sort order of a generation: more "/" first, then longer, then the higher source.
int rule_order(const qv_uri_map_rule_t *ra, const qv_uri_map_rule_t *rb) {
    // The more specific pattern has to be met first, as a lookup takes the first match: "/a/b"
    // with two slashes sorts before "/abcdef" with one.
    int sa = count_slashes(ra->context), sb = count_slashes(rb->context);
    if (sa != sb) {
        return sa > sb ? -1 : 1;
    }
    if (ra->len != rb->len) {
        return ra->len > rb->len ? -1 : 1;
    }
    if (ra->source != rb->source) {
        return ra->source > rb->source ? -1 : 1;
    }
    // 0 means that neither goes first; uri_worker_map_add then keeps them in the order of their
    // adding.
    return 0;
}

const char *source_name(int source) {
    return source >= 0 && source < kSourceCount ? uri_worker_map_source_type[source]
                                                : uri_worker_map_source_type[0];
}

// atoi without its undefined overflow: out-of-range numbers are held at the int limits.
int parse_int(const char *s) {
    // Text without a leading number gives 0, and "300x" gives 300. strtol holds numbers too large
    // for a long at its own limits, which are then brought down to those of int.
    long v = strtol(s, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Parses the ";"-separated extensions after the worker name (value is a writable copy).
void parse_extensions(char *value, qv_rule_extension_t *e, qv_logger_t *l) {
    char *save = nullptr;
    // strtok_r writes NULs into value and skips empty pieces, so ";;" does no harm. The text
    // fields of e point into value afterwards, which must therefore live as long as the rule.
    for (char *p = strtok_r(value, ";", &save); p; p = strtok_r(nullptr, ";", &save)) {
        if (starts_with(p, "reply_timeout=")) {
            e->reply_timeout = parse_int(p + strlen("reply_timeout="));
        } else if (starts_with(p, "use_server_errors=")) {
            e->use_server_errors = parse_int(p + strlen("use_server_errors="));
        } else {
            struct {
                const char *key;
                const char **field;
            } texts[] = {{"active=", &e->active},
                         {"disabled=", &e->disabled},
                         {"stopped=", &e->stopped},
                         {"fail_on_status=", &e->fail_on_status_text}};
            bool known = false;
            for (auto &t : texts) {
                if (!starts_with(p, t.key)) {
                    continue;
                }
                known = true;
                // The first list is kept and a repeated one is dropped with a warning:
                // "active=a;active=b" leaves "a". The two numeric keys above differ in this, there
                // the last one counts.
                if (*t.field) {
                    qv_log(l, QV_LOG_WARNING, "extension '%s' in uri worker map only allowed once",
                           t.key);
                } else {
                    *t.field = p + strlen(t.key);
                }
                break;
            }
            if (!known) {
                qv_log(l, QV_LOG_WARNING, "unknown extension '%s' in uri worker map", p);
            }
        }
    }
}

// Adds a rule, or, for a pattern with "|", the text before it and the text without it.
int add_rule_or_pair(qv_uri_map_t *m, const char *pattern, const char *value, int source,
                     qv_logger_t *l) {
    const char *bar = strchr(pattern, '|');
    if (!bar) {
        if (!uri_worker_map_add(m, pattern, value, source, l)) {
            qv_log(l, QV_LOG_ERROR, "invalid mapping rule %s->%s", pattern, null_text(value));
            return QV_FALSE;
        }
        return QV_TRUE;
    }
    size_t n = strlen(pattern);
    char *text = static_cast<char *>(malloc(n + 1));
    if (!text) {
        qv_log(l, QV_LOG_ERROR, "invalid mapping rule %s->%s", pattern, null_text(value));
        return QV_FALSE;
    }
    size_t before = static_cast<size_t>(bar - pattern);
    memcpy(text, pattern, before);
    text[before] = '\0';
    int rc = QV_TRUE;
    // A failure here does not stop the second rule from being tried; the result only tells that
    // one of them failed.
    if (!uri_worker_map_add(m, text, value, source, l)) {
        qv_log(l, QV_LOG_ERROR, "invalid mapping rule %s->%s", text, null_text(value));
        rc = QV_FALSE;
    }
    memcpy(text + before, bar + 1, n - before);  // the rest, with its NUL
    if (!uri_worker_map_add(m, text, value, source, l)) {
        qv_log(l, QV_LOG_ERROR, "invalid mapping rule %s->%s", text, null_text(value));
        rc = QV_FALSE;
    }
    // Can be freed at once, since uri_worker_map_add keeps its own copies.
    free(text);
    return rc;
}

// Returns the index of the first rule that fits, or -1. As the generation is sorted, the first is
// also the most specific. The caller must hold generation g so that it is not rebuilt during the
// walk.
int find_match(qv_uri_map_t *m, int g, const char *text, qv_logger_t *l) {
    for (int i = 0; i < m->size[g]; i++) {
        const qv_uri_map_rule_t *r = m->rules[g][i];
        // Exclusion rules never select a worker; they are looked at afterwards by is_excluded.
        if (r->type & (QV_MATCH_DISABLED | QV_MATCH_NOMATCH)) {
            continue;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Attempting to map context URI '%s=%s' source '%s'", r->context,
                   r->worker, source_name(r->source));
        }
        if (r->type & QV_MATCH_WILDCHAR) {
            if (qv_wildchar_match(text, r->context, 0) == 0) {
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG, "Found a wildchar match '%s=%s'", r->context,
                           r->worker);
                }
                return i;
            }
        } else if (strcmp(text, r->context) == 0) {
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "Found an exact match '%s=%s'", r->context, r->worker);
            }
            return i;
        }
    }
    return -1;
}

// Tells whether an active "!" rule forbids this worker for the text. One hit is enough, so the
// order of the rules does not matter here.
bool is_excluded(qv_uri_map_t *m, int g, const char *worker, const char *text, qv_logger_t *l) {
    for (int i = 0; i < m->size[g]; i++) {
        const qv_uri_map_rule_t *r = m->rules[g][i];
        if (!(r->type & QV_MATCH_NOMATCH) || (r->type & QV_MATCH_DISABLED)) {
            continue;
        }
        // An exclusion applies to the worker it names, or to every worker if it names "*".
        if (strcmp(r->worker, worker) != 0 && strcmp(r->worker, "*") != 0) {
            continue;
        }
        if (r->type & QV_MATCH_WILDCHAR) {
            if (qv_wildchar_match(text, r->context, 0) == 0) {
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG, "Found a wildchar no match '%s=%s' source '%s'",
                           r->context, r->worker, source_name(r->source));
                }
                return true;
            }
        } else if (strcmp(text, r->context) == 0) {
            if (QV_IS_DEBUG_LEVEL(l)) {
                qv_log(l, QV_LOG_DEBUG, "Found an exact no match '%s=%s' source '%s'", r->context,
                       r->worker, source_name(r->source));
            }
            return true;
        }
    }
    return false;
}

// Per-member activation overrides of a balancer rule.
void resolve_activations(const uri_worker_map_workers_t &workers, qv_uri_map_rule_t *r,
                         qv_worker_t *w, qv_pool_t *p, qv_logger_t *l) {
    qv_rule_extension_t *e = &r->extension;
    auto count_fn = workers.member_count;
    auto name_fn = workers.member_name;
    // Both callbacks are needed to match names to positions; with one missing the balancer is
    // treated as having no known members.
    int count = count_fn && name_fn ? count_fn(w) : 0;
    if (!e->activation && count > 0) {
        // Taken from the pool that holds the rule itself, so the array lasts exactly as long as
        // the rule that points to it.
        e->activation =
            static_cast<int *>(qv_pool_alloc(p, static_cast<size_t>(count) * sizeof(int)));
        if (!e->activation) {
            qv_log(l, QV_LOG_ERROR, "can't alloc extensions activation list");
            return;
        }
        qv_log(l, QV_LOG_DEBUG, "Allocated activations array of size %d for lb worker %s", count,
               r->worker);
        // Members that no list names stay unset, which keeps them apart from those given an
        // activation here.
        for (int i = 0; i < count; i++) {
            e->activation[i] = QV_LB_ACTIVATION_UNSET;
        }
        e->activation_count = count;
    }
    // Without known members there is no array (the balancer reads one entry per member,
    // so a shorter one must never be handed out); every name below is then reported.
    struct {
        const char *list;
        int code;
    } steps[] = {{e->active, QV_LB_ACTIVATION_ACTIVE},
                 {e->disabled, QV_LB_ACTIVATION_DISABLED},
                 {e->stopped, QV_LB_ACTIVATION_STOPPED}};
    char member[256];
    // The lists are applied in this order and a later one wins: "active=a;stopped=a" ends with a
    // stopped, after a warning that 'ACT' is replaced by 'STP'.
    for (auto &s : steps) {
        if (!s.list) {
            continue;
        }
        qv_for_each_piece(s.list, ", ", [&](std::string_view name) {
            // The copy exists for the log messages, which need a closing NUL, and may be cut at
            // 255 characters. The comparison below uses the full name.
            size_t n = name.size() < sizeof member - 1 ? name.size() : sizeof member - 1;
            memcpy(member, name.data(), n);
            member[n] = '\0';
            int j = 0;
            // With no array the count is 0, so name_fn, which may be null in that case, is not
            // called.
            for (; j < e->activation_count; j++) {
                const char *mn = name_fn(w, j);
                if (mn && name == mn) {
                    break;
                }
            }
            if (j == e->activation_count) {
                qv_log(l, QV_LOG_WARNING, "could not find member %s of load balancer %s", member,
                       r->worker);
                // Leaves only the lambda: the unknown name is skipped and the rest of the list is
                // still applied.
                return;
            }
            if (e->activation[j] != QV_LB_ACTIVATION_UNSET) {
                qv_log(l, QV_LOG_WARNING,
                       "inconsistent activation overwrite for member %s of load balancer %s: "
                       "'%s' replaced by '%s'",
                       member, r->worker, activation_name(e->activation[j]),
                       activation_name(s.code));
            }
            e->activation[j] = s.code;
        });
    }
}

// Turns the text list into numbers. The caller must have checked that the text is not null, since
// a string_view is built from it.
void resolve_fail_on_status(qv_uri_map_rule_t *r, qv_pool_t *p, qv_logger_t *l) {
    qv_rule_extension_t *e = &r->extension;
    std::string_view text = e->fail_on_status_text;
    // An upper bound found by counting separators: "404,503" gives 2, while "404, 503" gives 3
    // because the comma and the space both count. Slots that get no number stay 0.
    int count = 1;
    for (char c : text) {
        count += c == ',' || c == ' ';
    }
    int *codes = static_cast<int *>(qv_pool_alloc(p, static_cast<size_t>(count) * sizeof(int)));
    if (!codes) {
        qv_log(l, QV_LOG_ERROR, "can't alloc extensions fail_on_status list");
        return;
    }
    qv_log(l, QV_LOG_DEBUG, "Allocated fail_on_status array of size %d for worker %s", count,
           r->worker);
    memset(codes, 0, static_cast<size_t>(count) * sizeof(int));
    int i = 0;
    char num[32];
    qv_for_each_piece(text, ", ", [&](std::string_view piece) {
        // Cut to fit num; parse_int needs a closing NUL, which a string_view does not provide.
        size_t n = piece.size() < sizeof num - 1 ? piece.size() : sizeof num - 1;
        memcpy(num, piece.data(), n);
        num[n] = '\0';
        codes[i++] = parse_int(num);  // pieces never outnumber separators plus one
    });
    // Set only after the array is filled, so a failed allocation leaves the rule without a list.
    e->fail_on_status = codes;
    e->fail_on_status_count = count;
}

}  // namespace

// Creates a map with two empty generations and, given init_data, adds its rules. These land in the
// generation not yet in service, so the caller still has to resolve and switch before lookups find
// them.
int uri_worker_map_alloc(qv_uri_map_t **uw_map, qv_map_t *init_data, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_uri_map_t *m = new (std::nothrow) qv_uri_map_t;
    *uw_map = m;
    if (!m) {
        return QV_FALSE;
    }
    // The pthread call returns its error code directly and does not set errno, so rc is what gets
    // logged.
    int rc = pthread_mutex_init(&m->lock, nullptr);
    if (rc != 0) {
        qv_log(l, QV_LOG_ERROR, "creating thread lock (errno=%d)", rc);
        delete m;
        *uw_map = nullptr;
        return QV_FALSE;
    }
    // Two kinds of storage: this pool lasts as long as the map, while each generation has one of
    // its own that is reset whenever the generation is rebuilt.
    qv_open_pool(&m->pool, m->first_block, sizeof m->first_block);
    for (int g = 0; g < 2; g++) {
        qv_open_pool(&m->gen_pools[g], m->gen_blocks[g], sizeof m->gen_blocks[g]);
        empty_generation(m, g);
        m->readers[g].store(0);
    }
    // All fields must be set before uri_worker_map_open below, as adding a rule already reads the
    // index, the sizes and the capacities.
    m->index = 0;
    m->reject_unsafe = 0;
    m->file = nullptr;
    m->reload = QV_URI_MAP_DEF_RELOAD;
    m->modified = 0;
    m->checked = 0;
    m->workers = uri_worker_map_workers_t{};
    if (init_data && !uri_worker_map_open(m, init_data, l)) {
        // Also sets the caller's pointer to null, so a failed call leaves nothing to release.
        uri_worker_map_free(uw_map, l);
        return QV_FALSE;
    }
    return QV_TRUE;
}

// Releases the lock and all rule storage but not the structure. No lookup or reload may be running
// or start afterwards, and worker names handed out earlier become invalid.
int uri_worker_map_close(qv_uri_map_t *uw_map, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    pthread_mutex_destroy(&uw_map->lock);
    qv_close_pool(&uw_map->pool);
    for (int g = 0; g < 2; g++) {
        qv_close_pool(&uw_map->gen_pools[g]);
        empty_generation(uw_map, g);
    }
    return QV_TRUE;
}

// The structure must outlive the pools, whose first blocks lie inside it, so it is closed before
// it is deleted.
int uri_worker_map_free(qv_uri_map_t **uw_map, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map || !*uw_map) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    uri_worker_map_close(*uw_map, l);
    delete *uw_map;
    *uw_map = nullptr;
    return QV_TRUE;
}

// Adds the given mappings as mount rules. Unlike a load from the file, one bad rule fails the
// whole call.
int uri_worker_map_open(qv_uri_map_t *uw_map, qv_map_t *init_data, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map || !init_data) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    int sz = qv_map_size(init_data);
    qv_log(l, QV_LOG_DEBUG, "rule map size is %d", sz);
    int rc = QV_TRUE;
    for (int i = 0; i < sz; i++) {
        const char *pattern = qv_map_name_at(init_data, i);
        const char *value = static_cast<const char *>(qv_map_value_at(init_data, i));
        if (!pattern || !add_rule_or_pair(uw_map, pattern, value, QV_SOURCE_MOUNT, l)) {
            rc = QV_FALSE;
            break;
        }
    }
    if (rc) {
        uri_worker_map_dump(uw_map, "after map open", l);
    } else {
        // Release what was added, but leave a consistent, empty map behind: the pools
        // stay usable, so nothing can point into freed storage.
        qv_log(l, QV_LOG_ERROR, "there was an error, freeing buf");
        qv_reset_pool(&uw_map->pool);
        for (int g = 0; g < 2; g++) {
            qv_reset_pool(&uw_map->gen_pools[g]);
            empty_generation(uw_map, g);
        }
    }
    return rc;
}

// Adds one rule to the generation under construction; lookups do not see it before the switch. It
// takes no lock, so only one thread may build at a time. On failure the size is unchanged and the
// rules already present stay usable.
int uri_worker_map_add(qv_uri_map_t *uw_map, const char *puri, const char *worker, int source,
                       qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map || !puri) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_uri_map_t *m = uw_map;
    int g = next_index(m);
    unsigned match_type = 0;
    if (*puri == '-') {
        match_type |= QV_MATCH_DISABLED;
        puri++;
    }
    if (*puri == '!') {
        match_type |= QV_MATCH_NOMATCH;
        puri++;
    }

    qv_pool_t *gp = &m->gen_pools[g];
    // The room is made first, so inserting at the end cannot fail. The old array is not freed on
    // its own but stays in the pool until the generation is reset.
    if (m->size[g] == m->capacity[g]) {
        int cap = m->capacity[g] + kGrowStep;
        auto **rules = static_cast<qv_uri_map_rule_t **>(
            qv_pool_alloc(gp, static_cast<size_t>(cap) * sizeof(qv_uri_map_rule_t *)));
        if (!rules) {
            return QV_FALSE;
        }
        if (m->size[g] > 0) {
            memcpy(rules, m->rules[g], static_cast<size_t>(m->size[g]) * sizeof *rules);
        }
        m->rules[g] = rules;
        m->capacity[g] = cap;
    }

    // Rules from the file vanish with their generation. All others are handed from one generation
    // to the next by pointer, so they must not lie in a pool that a reload resets.
    qv_pool_t *p = source == QV_SOURCE_URIWORKERMAP ? gp : &m->pool;
    auto *r = static_cast<qv_uri_map_rule_t *>(qv_pool_alloc(p, sizeof(qv_uri_map_rule_t)));
    if (!r) {
        qv_log(l, QV_LOG_ERROR, "can't alloc map entry");
        return QV_FALSE;
    }
    // A copy is needed because callers release their text soon after, such as the properties read
    // by uri_worker_map_load.
    char *uri = qv_pool_strdup(p, puri);
    if (!uri || !worker) {
        qv_log(l, QV_LOG_ERROR, "can't alloc uri/worker strings");
        return QV_FALSE;
    }
    if (*uri != '/') {
        qv_log(l, QV_LOG_ERROR, "invalid context '%s': does not begin with '/'", uri);
        return QV_FALSE;
    }
    char *value = qv_pool_strdup(p, worker);
    if (!value) {
        qv_log(l, QV_LOG_ERROR, "can't alloc uri/worker strings");
        return QV_FALSE;
    }
    // Done before the extensions are parsed, as the parser takes a field that is already set for a
    // repeated one.
    init_extension(&r->extension);
    r->ext_resolved = 0;
    // Splits the value at the first ";" behind the name: "app1;reply_timeout=60" gives the worker
    // "app1" and one extension. Leading semicolons are skipped.
    value += strspn(value, ";");
    char *end = value + strcspn(value, ";");
    if (end == value) {
        // Without a worker name the rule could never be served (and "" would match
        // nothing the registry knows); refuse it here rather than at lookup time.
        qv_log(l, QV_LOG_ERROR, "no worker name given for context '%s' in uri worker map", uri);
        return QV_FALSE;
    }
    if (*end) {
        *end = '\0';
        parse_extensions(end + 1, &r->extension, l);
    }
    r->worker = value;
    r->source = source;
    r->uri = uri;
    r->context = uri;
    r->len = static_cast<unsigned>(strlen(uri));
    if (strchr(uri, '*') || strchr(uri, '?')) {
        r->type = match_type | QV_MATCH_WILDCHAR;
        qv_log(l, QV_LOG_DEBUG, "wildchar rule '%s=%s' source '%s' was added", uri, r->worker,
               source_name(source));
    } else {
        r->type = match_type | QV_MATCH_EXACT;
        qv_log(l, QV_LOG_DEBUG, "exact rule '%s=%s' source '%s' was added", uri, r->worker,
               source_name(source));
    }
    // The generation is kept sorted, so inserting in place equals sorting after the add;
    // among equal rules the earlier one stays first. (A full sort per add would make a
    // large mapping file quadratic in sorts.)
    int pos = m->size[g];
    // The strict comparison stops behind an equal rule, which is what keeps the earlier one in
    // front.
    while (pos > 0 && rule_order(r, m->rules[g][pos - 1]) < 0) {
        pos--;
    }
    // The ranges overlap, so memmove is required; when the rule goes to the end, it moves 0 bytes.
    memmove(&m->rules[g][pos + 1], &m->rules[g][pos],
            static_cast<size_t>(m->size[g] - pos) * sizeof(qv_uri_map_rule_t *));
    m->rules[g][pos] = r;
    m->size[g]++;
    // Lets a lookup skip the search for exclusions when there are none. uri_worker_map_clear
    // counts the same way and must stay in step.
    if (r->type & QV_MATCH_NOMATCH) {
        m->nosize[g]++;
    }
    return QV_TRUE;
}

void uri_worker_map_switch(qv_uri_map_t *uw_map, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return;
    }
    // Reading and storing the index are two separate steps, so switches must not run at the same
    // time; uri_worker_map_update holds the lock for this.
    int from = current_index(uw_map);
    int to = (from + 1) % 2;
    qv_log(l, QV_LOG_DEBUG, "Switching uri worker map from index %d to index %d", from, to);
    // The generation replaced here keeps its storage: lookups may still walk it, and the
    // rules they handed out stay valid. uri_worker_map_clear releases it when it is
    // rebuilt, after the last lookup on it has left.
    std::atomic_ref<int>(uw_map->index).store(to);
}

namespace {

// Steps of a lookup on the pinned generation g, from the work text on.
const char *lookup(qv_uri_map_t *m, int g, const char *uri, const char *vhost,
                   qv_rule_extension_t **extensions, int *index, qv_logger_t *l) {
    // One byte more than the longest text, for the NUL.
    char text[kMaxUri + 1];
    size_t off = 0;
    if (vhost && *vhost) {
        // The host becomes the first part of the path: "host1" and "/app" give "/host1/app" with
        // off = 6, and no slash is added if the host already begins with one. text + off is then
        // the plain path.
        size_t slash = *vhost != '/';
        size_t vlen = strlen(vhost);
        // A host that is too long is left out with a warning, and the request is still matched by
        // its path alone.
        if (vlen + slash >= static_cast<size_t>(kMaxUri)) {
            qv_log(l, QV_LOG_WARNING,
                   "Host prefix %s for URI %s is invalid and will be ignored. It must be "
                   "smaller than %d chars",
                   vhost, uri, kMaxUri - static_cast<int>(slash));
        } else {
            if (slash) {
                text[0] = '/';
            }
            memcpy(text + slash, vhost, vlen);
            off = vlen + slash;
        }
    }
    // Path parameters take no part in the matching: "/app/x;jsessionid=1" is looked up as
    // "/app/x".
    size_t ulen = strcspn(uri, ";");
    if (off + ulen > static_cast<size_t>(kMaxUri)) {
        qv_log(l, QV_LOG_WARNING, "URI %s is invalid. URI must be smaller than %d chars", uri,
               kMaxUri);
        return nullptr;
    }
    memcpy(text + off, uri, ulen);
    text[off + ulen] = '\0';
    // Only the part before the first ";" is searched, since ulen ends there.
    if (m->reject_unsafe && (memchr(uri, '%', ulen) || memchr(uri, '\\', ulen))) {
        qv_log(l, QV_LOG_INFO, "Potentially unsafe request url '%s' rejected", uri);
        return nullptr;
    }
    // A rule matches a path only in the form the back-end resolves it to: a path with dot
    // segments or an encoded separator left could match one rule and reach another context.
    if (!qv_uri_is_normal(uri)) {
        qv_log(l, QV_LOG_INFO, "URI %s is not in its normal form and maps to no worker", uri);
        return nullptr;
    }

    if (QV_IS_DEBUG_LEVEL(l)) {
        const char *sid = strstr(uri, ";jsessionid");
        if (sid) {
            qv_log(l, QV_LOG_DEBUG, "Found session identifier '%s' in url '%s'", sid, uri);
        }
        qv_log(l, QV_LOG_DEBUG, "Attempting to map URI '%s' from %d maps", text, m->size[g]);
    }
    // The text with the host goes first and the plain path is tried only if nothing fits, so a
    // rule for the host beats every general rule, however specific that one is.
    int i = find_match(m, g, text, l);
    if (i < 0 && off) {
        i = find_match(m, g, text + off, l);
    }
    if (i >= 0 && m->nosize[g] > 0) {
        const char *w = m->rules[g][i]->worker;
        // Both forms are checked whichever one matched, so an exclusion written without a host
        // also holds for requests with one. A denied match ends the lookup; no less specific rule
        // is tried in its place.
        if (is_excluded(m, g, w, text, l) || (off && is_excluded(m, g, w, text + off, l))) {
            qv_log(l, QV_LOG_DEBUG, "Denying match for worker %s by nomatch rule", w);
            i = -1;
        }
    }
    const char *result = nullptr;
    if (i >= 0) {
        // The name and the extension are not copied but point into the rule, and so depend on the
        // storage of its generation.
        result = m->rules[g][i]->worker;
        *extensions = &m->rules[g][i]->extension;
        if (index) {
            *index = i;
        }
    }
    return result;
}

}  // namespace

const char *map_uri_to_worker_ext(qv_uri_map_t *uw_map, const char *uri, const char *vhost,
                                  qv_rule_extension_t **extensions, int *index, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map || !uri || !extensions) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return nullptr;
    }
    *extensions = nullptr;
    if (index) {
        *index = -1;
    }
    if (*uri != '/') {
        qv_log(l, QV_LOG_WARNING, "Uri %s is invalid. Uri must start with /", uri);
        return nullptr;
    }
    qv_uri_map_t *m = uw_map;
    // Comes before the pin, so that a reload made here already serves this lookup. The result is
    // ignored on purpose: if the update fails, the rules in force are used.
    if (m->file && *m->file) {
        uri_worker_map_update(m, 0, l);
    }
    int g = pin(m);
    const char *result = nullptr;
    // Gives a clearer message for an empty map that has a file; without a file, lookup runs and
    // simply finds nothing.
    if (m->file && *m->file && m->size[g] == 0) {
        qv_log(l, QV_LOG_INFO, "No worker maps defined for %s.", m->file);
    } else {
        result = lookup(m, g, uri, vhost, extensions, index, l);
    }
    unpin(m, g);
    return result;
}

// For callers that hold a generation from uri_worker_map_acquire: several lookups with the same
// gen see the same rules, even if a switch happens in between. It neither looks for a newer file
// nor counts itself in, so gen must stay held during the call.
const char *map_uri_to_worker_pinned(qv_uri_map_t *uw_map, int gen, const char *uri,
                                     const char *vhost, qv_rule_extension_t **extensions,
                                     int *index, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map || !uri || !extensions || gen < 0 || gen > 1) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return nullptr;
    }
    *extensions = nullptr;
    if (index) {
        *index = -1;
    }
    const char *result = nullptr;
    if (*uri != '/') {
        qv_log(l, QV_LOG_WARNING, "Uri %s is invalid. Uri must start with /", uri);
    } else {
        result = lookup(uw_map, gen, uri, vhost, extensions, index, l);
    }
    return result;
}

const char *map_uri_to_worker(qv_uri_map_t *uw_map, const char *uri, const char *vhost,
                              qv_logger_t *l) {
    // The longer call insists on a place for the extension, so one is given and dropped.
    qv_rule_extension_t *ext = nullptr;
    return map_uri_to_worker_ext(uw_map, uri, vhost, &ext, nullptr, l);
}

// Gives the extension of the rule at this position in the current generation, or null if the index
// is negative, as after a lookup without a match, or beyond the end.
const qv_rule_extension_t *get_uri_to_worker_ext(qv_uri_map_t *uw_map, int index) {
    if (!uw_map || index < 0) {
        return nullptr;
    }
    // The index may come from a lookup made before a switch: check it against the
    // generation in force now instead of reading past its end.
    int g = pin(uw_map);
    const qv_rule_extension_t *e =
        index < uw_map->size[g] ? &uw_map->rules[g][index]->extension : nullptr;
    unpin(uw_map, g);
    return e;
}

// Writes into buf and returns it. The longest text is "Disabled Unmount Wildchar", 25 characters
// and the NUL, so buf needs at least 26 bytes; callers here use QV_URI_MAP_MATCH_TEXT_SIZE.
const char *uri_worker_map_get_match(const qv_uri_map_rule_t *uwr, char *buf) {
    buf[0] = '\0';
    if (uwr->type & QV_MATCH_DISABLED) {
        strcat(buf, "Disabled ");
    }
    if (uwr->type & QV_MATCH_NOMATCH) {
        strcat(buf, "Unmount ");
    }
    if (uwr->type & QV_MATCH_EXACT) {
        strcat(buf, "Exact");
    } else if (uwr->type & QV_MATCH_WILDCHAR) {
        strcat(buf, "Wildchar");
    } else {
        strcat(buf, "Unknown");
    }
    return buf;
}

const char *uri_worker_map_get_source(const qv_uri_map_rule_t *uwr) {
    return source_name(uwr->source);
}

// Does nothing unless debug logging is on. It walks both generations without pinning them, so it
// belongs where no other thread can rebuild one, as during a reload under the lock.
void uri_worker_map_dump(qv_uri_map_t *uw_map, const char *reason, qv_logger_t *l) {
    if (!uw_map || !QV_IS_DEBUG_LEVEL(l)) {
        return;
    }
    qv_uri_map_t *m = uw_map;
    int cur = current_index(m);
    qv_log(l, QV_LOG_DEBUG,
           "uri map dump %s: index=%d file='%s' reject_unsafe=%d reload=%d modified=%d "
           "checked=%d",
           null_text(reason), cur, null_text(m->file), m->reject_unsafe, m->reload,
           static_cast<int>(load_time(m->modified)), static_cast<int>(load_time(m->checked)));
    for (int g = 0; g < 2; g++) {
        qv_log(l, QV_LOG_DEBUG, "generation %d: size=%d nosize=%d capacity=%d", g, m->size[g],
               m->nosize[g], m->capacity[g]);
    }
    for (int k = 0; k < 2; k++) {
        // Starts with the generation in service and goes on to the other: with cur = 1 the order
        // is 1, 0.
        int g = (cur + k) % 2;
        const char *label = k == 0 ? "THIS" : "NEXT";
        for (int i = 0; i < m->size[g]; i++) {
            const qv_uri_map_rule_t *r = m->rules[g][i];
            char match[QV_URI_MAP_MATCH_TEXT_SIZE];
            qv_log(l, QV_LOG_DEBUG,
                   "%s (%d) map #%d: uri=%s worker=%s context=%s source=%s type=%s len=%d", label,
                   k, i, null_text(r->uri), null_text(r->worker), null_text(r->context),
                   source_name(r->source), uri_worker_map_get_match(r, match),
                   static_cast<int>(r->len));
        }
    }
}

void uri_worker_map_set_workers(qv_uri_map_t *uw_map, const uri_worker_map_workers_t *workers) {
    if (uw_map) {
        // The callbacks are copied, so the caller's structure may go away. Null puts the defaults
        // back, with which uri_worker_map_ext uses the global worker table and knows no members.
        uw_map->workers = workers ? *workers : uri_worker_map_workers_t{};
    }
}

// Looks up the worker of each new rule and turns its text lists into arrays. It has to run after
// the rules are added and before the switch, because lookups read the extensions without a lock.
void uri_worker_map_ext(qv_uri_map_t *uw_map, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return;
    }
    qv_uri_map_t *m = uw_map;
    auto find = m->workers.find;
    if (!find) {
        find = wc_get_worker_for_name;
    }
    int g = next_index(m);
    for (int i = 0; i < m->size[g]; i++) {
        qv_uri_map_rule_t *r = m->rules[g][i];
        // A rule carried over from the generation in service is shared with running lookups, so it
        // must not be written again; the mark ensures that. Exclusions hand out no extension and
        // need none resolved.
        if ((r->type & QV_MATCH_NOMATCH) || r->ext_resolved) {
            continue;
        }
        // The worker table does not change after start-up, so one attempt per rule is
        // the answer for good (and a missing worker is reported once, not per reload).
        r->ext_resolved = 1;
        qv_worker_t *w = find(r->worker, l);
        if (!w) {
            qv_log(l, QV_LOG_ERROR,
                   "Could not find worker with name '%s' in uri map post processing.", r->worker);
            continue;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            // Kept within the table of type names, as the type is used as an index for the
            // message.
            int t = w->type >= 0 && w->type <= QV_LAST_WORKER_TYPE ? w->type : 0;
            qv_log(l, QV_LOG_DEBUG, "Checking extension for worker %d: %s of type %s (%d)", i,
                   r->worker, worker_type[t], w->type);
        }
        // The same choice as in uri_worker_map_add: the arrays must come from the pool of the
        // rule. Generation storage for a carried rule would be gone after the next reload but one.
        qv_pool_t *p = r->source == QV_SOURCE_URIWORKERMAP ? &m->gen_pools[g] : &m->pool;
        qv_rule_extension_t *e = &r->extension;
        if (w->type == QV_LB_WORKER_TYPE) {
            if (e->active || e->disabled || e->stopped) {
                resolve_activations(m->workers, r, w, p, l);
            }
        } else if (e->active) {
            qv_log(l, QV_LOG_WARNING,
                   "Worker %s is not of type lb, activation extension active= for %s ignored",
                   r->worker, e->active);
        } else if (e->disabled) {
            qv_log(l, QV_LOG_WARNING,
                   "Worker %s is not of type lb, activation extension disabled= for %s ignored",
                   r->worker, e->disabled);
        } else if (e->stopped) {
            qv_log(l, QV_LOG_WARNING,
                   "Worker %s is not of type lb, activation extension stopped= for %s ignored",
                   r->worker, e->stopped);
        }
        // Applies to workers of every type, unlike the activation lists above.
        if (e->fail_on_status_text) {
            resolve_fail_on_status(r, p, l);
        }
    }
    uri_worker_map_dump(m, "after extension stripping", l);
}

// Holds the current generation across several lookups. Each call needs one uri_worker_map_release
// with the number returned here; a generation held for too long makes a later reload give up after
// kDrainWaitMs.
int uri_worker_map_acquire(qv_uri_map_t *uw_map) {
    return pin(uw_map);
}

void uri_worker_map_release(qv_uri_map_t *uw_map, int gen) {
    unpin(uw_map, gen);
}

// Prepares the generation not in service for new rules: it waits for the last lookups, releases
// the old storage and copies over the rules that do not come from the file. The generation in
// service is only read.
int uri_worker_map_clear(qv_uri_map_t *uw_map, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_uri_map_t *m = uw_map;
    int cur = current_index(m);
    int g = (cur + 1) % 2;
    // This is where a replaced generation is finally released: wait for the lookups
    // that pinned it before the last switch.
    if (!drain(m, g)) {
        qv_log(l, QV_LOG_ERROR,
               "uri map generation %d of %s is still in use after %d ms, reload postponed", g,
               null_text(m->file), kDrainWaitMs);
        return QV_FALSE;
    }
    // The pointers go before the storage, so that an early return below leaves an empty generation
    // and none that points into a reset pool.
    empty_generation(m, g);
    qv_reset_pool(&m->gen_pools[g]);
    // Sized for all current rules, though those of the file are left out; the spare slots are used
    // by the next adds.
    int n = m->size[cur];
    qv_uri_map_rule_t **rules = nullptr;
    if (n > 0) {
        rules = static_cast<qv_uri_map_rule_t **>(
            qv_pool_alloc(&m->gen_pools[g], static_cast<size_t>(n) * sizeof *rules));
        if (!rules) {
            return QV_FALSE;
        }
    }
    int size = 0, nosize = 0;
    for (int i = 0; i < n; i++) {
        qv_uri_map_rule_t *r = m->rules[cur][i];
        // Only left out of the new array. The rule still serves lookups in the current generation,
        // whose pool is not touched here.
        if (r->source == QV_SOURCE_URIWORKERMAP) {
            qv_log(l, QV_LOG_DEBUG, "deleting map rule '%s=%s' source '%s'", r->context, r->worker,
                   source_name(r->source));
            continue;
        }
        // The order is kept, so the new array is already sorted, as the insertion in
        // uri_worker_map_add expects.
        rules[size++] = r;
        nosize += (r->type & QV_MATCH_NOMATCH) != 0;
    }
    m->rules[g] = rules;
    m->size[g] = size;
    // With n = 0 the array is null and the capacity 0, which makes the next add allocate one.
    m->capacity[g] = n;
    m->nosize[g] = nosize;
    return QV_TRUE;
}

// Reads the file into the generation not in service. It does not make it current: the caller goes
// on with uri_worker_map_ext and uri_worker_map_switch, and holds the lock if other threads may
// reload.
int uri_worker_map_load(qv_uri_map_t *uw_map, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map || !uw_map->file || !*uw_map->file) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_uri_map_t *m = uw_map;
    qv_map_t *props = nullptr;
    if (!qv_map_alloc(&props)) {
        return QV_FALSE;
    }
    // Take the time before reading, so that a version that fails to read is not tried
    // again until it changes.
    time_t before = load_time(m->modified);
    struct stat st;
    if (stat(m->file, &st) == 0) {
        store_time(m->modified, st.st_mtime);
    }
    time_t mtime = 0;
    // Read completely before the old generation is cleared, so a file that cannot be read changes
    // no rules.
    if (!qv_map_read_properties(props, nullptr, m->file, &mtime, QV_MAP_DUPLICATES_REPLACE, l)) {
        qv_map_free(&props);
        return QV_FALSE;
    }
    store_time(m->modified, mtime);
    qv_log(l, QV_LOG_DEBUG, "Loading urimaps from %s with reload check interval %d seconds",
           m->file, m->reload);
    if (!uri_worker_map_clear(m, l)) {
        // Nothing was changed: let the next check try this version again.
        store_time(m->modified, before);
        qv_map_free(&props);
        return QV_FALSE;
    }
    int sz = qv_map_size(props);
    for (int i = 0; i < sz; i++) {
        const char *pattern = qv_map_name_at(props, i);
        const char *value = static_cast<const char *>(qv_map_value_at(props, i));
        if (pattern) {
            // The result is ignored: a bad line is logged by the call, and the other lines still
            // take effect.
            add_rule_or_pair(m, pattern, value, QV_SOURCE_URIWORKERMAP, l);
        }
    }
    store_time(m->checked, qv_now());
    uri_worker_map_dump(m, "after file load", l);
    qv_map_free(&props);
    return QV_TRUE;
}

// Reloads the file if it is due and has changed. The result is false only for a missing map or a
// file that cannot be examined; a failed load is logged and returns true, with the old rules still
// in force.
int uri_worker_map_update(qv_uri_map_t *uw_map, int force, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!uw_map) {
        qv_log(l, QV_LOG_ERROR, "NULL parameters");
        return QV_FALSE;
    }
    qv_uri_map_t *m = uw_map;
    if (!m->file || !*m->file) {
        return QV_TRUE;
    }
    time_t now = qv_now();
    // An interval of 0 or less turns the periodic check off, but not a forced one. With an
    // interval of 60 and a last check at 1000, the next takes place from 1061 on.
    if (!force && (m->reload <= 0 || now - load_time(m->checked) <= m->reload)) {
        return QV_TRUE;
    }
    // Stored before the file is examined, so that most other lookups of this interval return above
    // without a system call.
    store_time(m->checked, now);
    struct stat st;
    if (stat(m->file, &st) != 0) {
        qv_log(l, QV_LOG_ERROR, "Unable to stat the %s (errno=%d)", m->file, errno);
        return QV_FALSE;
    }
    // Any difference counts, not just a later time, so putting back an older file is noticed as
    // well.
    if (st.st_mtime == load_time(m->modified)) {
        qv_log(l, QV_LOG_DEBUG, "File %s is not modified", m->file);
        return QV_TRUE;
    }
    // Only one thread rebuilds. Threads that found the same change wait here, while lookups that
    // see no change go on with the current rules.
    qv_mutex_guard reload(&m->lock);
    // Asked again under the lock: a thread that waited finds the new time already stored by the
    // one before it and does not load the same version twice.
    if (st.st_mtime == load_time(m->modified)) {
        reload.release();
        qv_log(l, QV_LOG_DEBUG, "File %s  is not modified", m->file);
        return QV_TRUE;
    }
    if (!uri_worker_map_load(m, l)) {
        // No switch takes place, so the half-built generation is never served; the next load
        // clears it first.
        return QV_TRUE;
    }
    // Extensions first, then the switch: after it the rules are visible to other threads and may
    // no longer be changed.
    uri_worker_map_ext(m, l);
    uri_worker_map_switch(m, l);
    reload.release();
    qv_log(l, QV_LOG_INFO, "Reloaded urimaps from %s", m->file);
    return QV_TRUE;
}
