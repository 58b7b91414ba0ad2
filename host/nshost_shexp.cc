/*
 * Matches a string against a shell-style pattern with wildcards, bracket classes, alternatives in
 * parentheses and one optional exclusion after '~'. shexp_compare first has the pattern checked,
 * because the matcher relies on every bracket and parenthesis being closed. It then splits the
 * pattern at the top-level '~' and runs the recursive matcher on each side, with a step budget
 * that all the recursion of one run shares. The pattern is walked in place as pointer ranges, so
 * nothing is compiled or allocated.
 */
#include "nshost_shexp.h"

#include <cstring>

namespace nshost {

namespace {

// What is left to match once the current piece of pattern is used up: the text after a
// closing parenthesis, chained to the enclosing ones.
struct Cont {
    const char *p, *e;
    const Cont *next;
};

// End of the bracket class starting at p ('['), pointing at its ']', or null.
const char *class_end(const char *p, const char *e) {
    const char *q = p + 1;
    if (q < e && (*q == '^' || *q == '!')) {
        q++;
    }
    // In "[]a]" the first ']' is a member, so the class ends at the last one.
    if (q < e && *q == ']') {
        q++;  // a leading ']' is literal
    }
    for (; q < e; q++) {
        if (*q == '\\' && q + 1 < e) {
            q++;
            continue;
        }
        if (*q == ']') {
            return q;
        }
    }
    return nullptr;
}

// Matching ')' of the group starting at p ('('), or null.
const char *group_end(const char *p, const char *e) {
    int depth = 0;
    for (const char *q = p; q < e; q++) {
        // Escapes and whole classes are stepped over, so the ')' in "(a[)]b)" does not close the
        // group.
        if (*q == '\\' && q + 1 < e) {
            q++;
        } else if (*q == '[') {
            q = class_end(q, e);
            if (!q) {
                return nullptr;
            }
        } else if (*q == '(') {
            depth++;
        } else if (*q == ')') {
            if (--depth == 0) {
                return q;
            }
        }
    }
    return nullptr;
}

// Expects p at '[' and end at the ']' that class_end found.
bool class_match(const char *p, const char *end, unsigned char c) {
    p++;  // '['
    bool negate = false;
    if (*p == '^' || *p == '!') {
        negate = true;
        p++;
    }
    bool hit = false;
    while (p < end) {
        unsigned char lo = static_cast<unsigned char>(*p);
        if (lo == '\\' && p + 1 < end) {
            lo = static_cast<unsigned char>(*++p);
        }
        p++;
        unsigned char hi = lo;
        // A '-' makes a range only with a member after it: in "[a-]" it is taken as a literal on
        // the next round. A reversed range such as "[z-a]" matches nothing.
        if (p + 1 < end && *p == '-') {
            hi = static_cast<unsigned char>(p[1]);
            if (hi == '\\' && p + 2 < end) {
                hi = static_cast<unsigned char>(p[2]);
                p++;
            }
            p += 2;
        }
        if (c >= lo && c <= hi) {
            hit = true;
        }
    }
    return hit != negate;
}

// Steps one comparison may take: a pattern with several '*' against a long client URI could
// otherwise backtrack for a very long time. Running out counts as no match.
constexpr long kStepBudget = 1000000;

// Matches the range p..e, then the pieces chained in k, against all of s up to its terminator. The
// budget is passed by pointer, so failed branches use it up too.
bool match(const char *p, const char *e, const char *s, const Cont *k, long *budget) {
    for (;;) {
        if (--*budget < 0) {
            return false;
        }
        // This piece is used up: go on with the text after the enclosing group, or, at the
        // outermost level, require the string to end here.
        if (p == e) {
            if (!k) {
                return *s == '\0';
            }
            p = k->p;
            e = k->e;
            k = k->next;
            continue;
        }
        switch (*p) {
            case '*': {
                while (p < e && *p == '*') {
                    p++;
                }
                if (p == e && !k) {
                    return true;
                }
                // Tries the shortest span first, and the empty rest of the string last, so "a*"
                // followed by an optional empty alternative can still match.
                for (;;) {
                    if (match(p, e, s, k, budget)) {
                        return true;
                    }
                    if (!*s) {
                        return false;
                    }
                    s++;
                }
            }
            case '?':
                if (!*s) {
                    return false;
                }
                p++;
                s++;
                break;
            case '[': {
                const char *ce = class_end(p, e);
                // The end of the string is tested first, since a negated class would accept the
                // terminator and step past it.
                if (!*s || !class_match(p, ce, static_cast<unsigned char>(*s))) {
                    return false;
                }
                p = ce + 1;
                s++;
                break;
            }
            case '(': {
                const char *ge = group_end(p, e);
                // Lives on this stack frame, which outlasts the calls using it. For "(a|bc)d"
                // against "bcd", "a" fails, then "bc" matches and goes on with "d".
                Cont rest{ge + 1, e, k};
                const char *a = p + 1;
                int depth = 0;
                // Runs up to and including the closing ')', which ends the last alternative as '|'
                // ends the others.
                for (const char *q = a; q <= ge; q++) {
                    if (q < ge && *q == '\\' && q + 1 < ge) {
                        q++;
                    } else if (q < ge && *q == '[') {
                        q = class_end(q, ge);
                    } else if (q < ge && *q == '(') {
                        depth++;
                    } else if (q < ge && *q == ')') {
                        depth--;
                    } else if (q == ge || (*q == '|' && depth == 0)) {
                        if (match(a, q, s, &rest, budget)) {
                            return true;
                        }
                        a = q + 1;
                    }
                }
                return false;
            }
            case '\\':
                if (p + 1 < e) {
                    p++;
                }
                [[fallthrough]];
            // A '|' outside parentheses and a '~' inside them arrive here as ordinary characters.
            default:
                if (*s != *p) {
                    return false;
                }
                p++;
                s++;
        }
    }
}

// Position of a top-level '~' (exclusion), or null.
const char *find_tilde(const char *p, const char *e) {
    // Needs a range that valid() has accepted: the helpers' results are used without a null check.
    for (const char *q = p; q < e; q++) {
        if (*q == '\\' && q + 1 < e) {
            q++;
        } else if (*q == '[') {
            q = class_end(q, e);
        } else if (*q == '(') {
            q = group_end(q, e);
        } else if (*q == '~') {
            return q;
        }
    }
    return nullptr;
}

bool valid(const char *p, const char *e) {
    for (const char *q = p; q < e; q++) {
        if (*q == '\\') {
            if (q + 1 < e) {
                q++;
            }
        } else if (*q == '[') {
            q = class_end(q, e);
            if (!q) {
                return false;
            }
        } else if (*q == '(') {
            q = group_end(q, e);
            if (!q) {
                return false;
            }
        } else if (*q == ')') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool shexp_is_valid(const char *exp) {
    if (!exp) {
        return false;
    }
    const char *e = exp + std::strlen(exp);
    const char *t = valid(exp, e) ? find_tilde(exp, e) : nullptr;
    if (!valid(exp, e)) {
        return false;
    }
    return !t || (valid(exp, t) && valid(t + 1, e) && !find_tilde(t + 1, e));
}

// Returns 0 for a match, 1 for none and -1 for a null argument or an invalid pattern. With
// "*.html~x*", "index.html" gives 0 and "x.html" gives 1.
int shexp_compare(const char *str, const char *exp) {
    if (!str || !shexp_is_valid(exp)) {
        return -1;
    }
    const char *e = exp + std::strlen(exp);
    const char *t = find_tilde(exp, e);
    long budget = kStepBudget;
    if (t) {
        if (!match(exp, t, str, nullptr, &budget)) {
            return 1;
        }
        budget = kStepBudget;
        bool excluded = match(t + 1, e, str, nullptr, &budget);
        // An exclusion that ran out of steps also returns false, so the budget is tested as well:
        // an undecided exclusion counts as no match.
        return !excluded && budget >= 0 ? 0 : 1;
    }
    return match(exp, e, str, nullptr, &budget) ? 0 : 1;
}

}  // namespace nshost
