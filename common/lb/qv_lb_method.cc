// The balancing methods' lookups.
#include "lb/qv_lb_method.h"

#include <cctype>

// These tie the codes to their rows: moving a row without its code stops the build.
static_assert(qv_lb_methods[QV_LB_METHOD_REQUESTS].on_start(1, true) == 1);
static_assert(qv_lb_methods[QV_LB_METHOD_TRAFFIC].on_end(2, 5) == 10);
static_assert(qv_lb_methods[QV_LB_METHOD_BUSYNESS].in_flight);
static_assert(qv_lb_methods[QV_LB_METHOD_SESSIONS].on_start(1, true) == 0);

namespace {

// Setting bit 0x20 lowers an ASCII letter and, unlike std::tolower, works in a constant
// expression.
constexpr bool first_letters_differ() {
    for (int i = 0; i < qv_lb_method_count; i++) {
        for (int j = i + 1; j < qv_lb_method_count; j++) {
            if ((qv_lb_methods[i].name[0] | 0x20) == (qv_lb_methods[j].name[0] | 0x20)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(first_letters_differ(), "a method is chosen by its first letter");
// With an eleventh row, '0' + i would pass '9' and match a character that is no digit.
static_assert(qv_lb_method_count <= 10, "a method is chosen by its digit");

}  // namespace

int qv_lb_method_of(const char *v) {
    if (!v || !*v) {
        return QV_LB_METHOD_REQUESTS;
    }
    // The cast matters where char is signed: a negative value other than EOF is undefined for
    // tolower.
    const int c = std::tolower(static_cast<unsigned char>(*v));
    for (int i = 0; i < qv_lb_method_count; i++) {
        if (c == std::tolower(static_cast<unsigned char>(qv_lb_methods[i].name[0])) ||
            c == '0' + i) {
            // "Busyness", "b" and "2" all give 2.
            return i;
        }
    }
    return QV_LB_METHOD_REQUESTS;
}
