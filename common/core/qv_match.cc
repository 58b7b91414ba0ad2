// Matching of configured patterns.
#include "core/qv_match.h"

#include <cctype>

// Matches the whole text against a pattern in which '?' takes one character and '*' any run, even
// an empty one. After a '*' it calls itself on each remaining text position: "abc" against "a*c"
// tries "bc", then "c", and returns 0.
int qv_wildchar_match(const char *str, const char *exp, int icase) {
    if (!str || !exp) {
        return 1;
    }
    int x, y;
    for (x = 0, y = 0; exp[y]; ++y, ++x) {
        if (!str[x] && exp[y] != '*') {
            return -1;
        }
        if (exp[y] == '*') {
            while (exp[++y] == '*') {
            }
            if (!exp[y]) {
                return 0;
            }
            while (str[x]) {
                int ret = qv_wildchar_match(&str[x++], &exp[y], icase);
                // Only 1 justifies trying the next position; after -1 the remaining text would be
                // shorter still.
                if (ret != 1) {
                    return ret;
                }
            }
            return -1;
        }
        if (exp[y] != '?') {
            unsigned char a = static_cast<unsigned char>(str[x]);
            unsigned char b = static_cast<unsigned char>(exp[y]);
            if (icase ? tolower(a) != tolower(b) : a != b) {
                return 1;
            }
        }
    }
    return str[x] != '\0';
}
