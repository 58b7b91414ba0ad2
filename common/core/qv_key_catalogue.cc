// What is derived from the key catalogue's rows alone.
#include "core/qv_key_catalogue.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/qv_result.h"
#include "core/qv_service.h"

namespace {

constexpr long long kPingAll = 7;  // all probe bits of ping_mode

// A whole decimal number at the start of `s`, ended by the text's end, a blank, a comma or a
// closing parenthesis.
bool leading_number(const char *s, long long *out) {
    // A lone "-", an empty text or a leading blank fails at the digit test below; out is written
    // only on success.
    const char *p = s;
    bool neg = *p == '-';
    p += neg ? 1 : 0;
    if (!isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        v = v * 10 + (*p - '0');
    }
    // The check on the end turns away texts such as "8k" or "1.5", while "8011, orx12: 8007)"
    // gives 8011 and "8007)" gives 8007, which the list of defaults by type relies on.
    if (*p != '\0' && *p != ' ' && *p != ',' && *p != ')') {
        return false;
    }
    *out = neg ? -v : v;
    return true;
}

// The default of a row as a number, for a worker type when the row names one apart.
bool number_default(const char *key, const char *type, long long *out) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k || !k->def) {
        return false;
    }
    if (k->kind == QV_KEY_BOOL) {
        if (strcmp(k->def, "true") == 0 || strcmp(k->def, "false") == 0) {
            *out = k->def[0] == 't' ? 1 : 0;
            return true;
        }
        return false;
    }
    // From here out holds the general number; a matching type below overwrites it. It can also be
    // set when the result is false, so callers must go by the result.
    if (k->kind != QV_KEY_INT || !leading_number(k->def, out)) {
        return false;
    }
    const char *rest = strchr(k->def, ' ');
    if (!rest) {
        return true;
    }
    // Only a list of types apart may follow the number: " (orx14: 8011, orx12: 8007)".
    if (rest[1] != '(') {
        return false;
    }
    const size_t tl = type ? strlen(type) : 0;
    for (const char *p = rest + 2; *p; p++) {
        // A type matches only as a whole word: at the start of the list or after a blank, and
        // followed by ": ". With "8009 (orx14: 8011, orx12: 8007)", orx12 gives 8007, while orx1
        // or a null type keeps 8009.
        if (tl && strncmp(p, type, tl) == 0 && p[tl] == ':' && p[tl + 1] == ' ' &&
            (p == rest + 2 || p[-1] == ' ')) {
            return leading_number(p + tl + 2, out);
        }
    }
    return true;
}

}  // namespace

// Gives 0 both for a default of 0 and for a key without a numeric default; qv_key_has_int_default
// tells the two apart.
int qv_key_int_default(const char *key, const char *type) {
    long long v = 0;
    return number_default(key, type, &v) ? static_cast<int>(v) : 0;
}

bool qv_key_has_int_default(const char *key, const char *type) {
    long long v = 0;
    return number_default(key, type, &v);
}

const char *qv_key_text_default(const char *key) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    // A row whose default is the word "none" answers like a row without one, so callers never see
    // that word as a value.
    if (!k || !k->def || strcmp(k->def, "none") == 0) {
        return nullptr;
    }
    return k->def;
}

namespace {

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b; the
    // first row and column are the cost of building from, or cutting down to, an empty text.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); j++) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped count as one edit: "prot" against "port" gives 1, where two
            // replacements would give 2. The tests on i and j come first because the indices reach
            // two back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// "worker.a.port" gives "port", a name without a dot is kept whole, and null gives an empty view.
// The view points into name, so it must not outlive it.
std::string_view last_component(const char *name) {
    std::string_view n(name ? name : "");
    size_t dot = n.rfind('.');
    return dot == std::string_view::npos ? n : n.substr(dot + 1);
}

}  // namespace

const char *qv_conf_suggest_key(const char *name) {
    std::string_view key = last_component(name);
    const char *best = nullptr;
    // The largest distance still accepted: one edit for names under five characters, two for
    // longer ones, since two edits could turn a short name into almost anything.
    size_t best_d = key.size() < 5 ? 1 : 2;
    for (size_t i = 0; i < qv_conf_key_count; i++) {
        const qv_conf_key_t &k = qv_conf_keys[i];
        // A suggestion must not lead to a key that itself has to be replaced.
        if (k.deprecated_by) {
            continue;
        }
        size_t d = edit_distance(key, k.name);
        if (d <= best_d) {
            best = k.name;
            // The limit drops below the distance just found, so on a tie the earlier row stays;
            // after a distance of 1 only an exact match can still replace it.
            best_d = d > 0 ? d - 1 : 0;
        }
    }
    return best;
}

// Same limits and tie rule as qv_conf_suggest_key, but the name is compared whole, dots included.
// The result is one of the pointers in names, not a copy.
const char *qv_closest_name(const char *name, const char *const *names, size_t count) {
    std::string_view key(name ? name : "");
    const char *best = nullptr;
    size_t best_d = key.size() < 5 ? 1 : 2;
    for (size_t i = 0; i < count; i++) {
        size_t d = edit_distance(key, names[i]);
        if (d <= best_d) {
            best = names[i];
            best_d = d > 0 ? d - 1 : 0;
        }
    }
    return best;
}

std::string qv_conf_deprecated_fix(const char *name) {
    const qv_conf_key_t *k = qv_conf_key_find(std::string(last_component(name)).c_str());
    if (!k || !k->deprecated_by) {
        return "remove it";
    }
    // A key or a key=value is what to write instead; a sentence says what to do.
    if (!strchr(k->deprecated_by, ' ')) {
        return std::string("use '") + k->deprecated_by + "'";
    }
    return k->deprecated_by;
}

// A key without a row is refused on both sides, the strictest policy.
qv_key_policy_t qv_conf_key_policy(const char *key) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    return k ? qv_key_policy_t{k->below, k->above}
             : qv_key_policy_t{QV_OUTSIDE_REFUSED, QV_OUTSIDE_REFUSED};
}

long long qv_conf_clamp(const char *key, long long v) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k || k->kind != QV_KEY_INT) {
        return v;
    }
    if (k->step > 0) {
        // Rounds a positive value up to a multiple of the step: with a step of 8, 13 becomes (13 +
        // 7) / 8 * 8 = 16. This comes before the limits so that a value rounded past a clamped
        // maximum is still brought back to it.
        v = (v + k->step - 1) / k->step * k->step;
    }
    if (k->below == QV_OUTSIDE_CLAMPED && v < qv_key_least_held(*k)) {
        return qv_key_least_held(*k);
    }
    if (k->above == QV_OUTSIDE_CLAMPED && v > k->max) {
        return k->max;
    }
    return v;
}

// Bounds of the value once the policies have been applied, not of what may be written: a refused
// or clamped side keeps the row's own limit, the others widen it. On QV_FALSE lo and hi are left
// untouched.
int qv_conf_holdable_range(const char *key, long long *lo, long long *hi) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k || k->kind != QV_KEY_INT || !lo || !hi) {
        return QV_FALSE;
    }
    qv_key_policy_t p = qv_conf_key_policy(key);
    *lo = k->min;
    *hi = k->max;
    if (p.below == QV_OUTSIDE_NONE) {
        *lo = INT_MIN;  // a configured -1 is kept: it means none as 0 does
    } else if (p.below == QV_OUTSIDE_DISABLED) {
        *lo = 0;
    }
    if (p.above == QV_OUTSIDE_AS_IS) {
        *hi = INT_MAX;
    }
    return QV_TRUE;
}

int qv_conf_value_in_range(const char *key, long long v) {
    const qv_conf_key_t *k = qv_conf_key_find(key);
    if (!k) {
        return QV_TRUE;
    }
    switch (k->kind) {
        case QV_KEY_INT: {
            long long lo = 0, hi = 0;
            // The result needs no check: the row was found and its kind is QV_KEY_INT, which is
            // all the call asks for.
            qv_conf_holdable_range(key, &lo, &hi);
            return v >= lo && v <= hi;
        }
        case QV_KEY_BOOL:
            return v == 0 || v == 1;
        case QV_KEY_WORDS: {
            // Activation lists its display names after the three words.
            long long codes = 1;
            // A word is held as its position in the list, so three words separated by two commas
            // allow 0 to 2.
            for (const char *c = k->words; *c; c++) {
                codes += *c == ',';
            }
            if (strcmp(key, "activation") == 0) {
                codes = 3;
            }
            return v >= 0 && v < codes;
        }
        case QV_KEY_LETTERS:
            return v >= 0 && v <= kPingAll;
        default:
            return QV_TRUE;
    }
}

// Takes a comma-separated list and compares without regard to case, but returns the candidate as
// the list spells it, or an empty string when none is close.
std::string qv_conf_nearest(std::string_view word, std::string_view candidates) {
    std::string best;
    size_t best_d = word.size() < 5 ? 1 : 2;
    size_t at = 0;
    // at may equal the size, after a trailing comma or with an empty list; substr then gives an
    // empty item, which is skipped below.
    while (at <= candidates.size()) {
        size_t comma = candidates.find(',', at);
        std::string_view c = candidates.substr(
            at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        std::string lower(c), w(word);
        for (char &ch : lower) {
            // The cast matters: tolower is undefined for a negative char, which a byte above 127
            // can be.
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        for (char &ch : w) {
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        size_t d = edit_distance(w, lower);
        // A word equal to a candidate but for case has distance 0 and is not offered as a
        // correction of itself. As best_d then falls to d - 1, the first of equally close
        // candidates wins.
        if (!c.empty() && d > 0 && d <= best_d) {
            best = std::string(c);
            best_d = d - 1;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        at = comma + 1;
    }
    return best;
}
