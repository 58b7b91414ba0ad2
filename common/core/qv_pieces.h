// Splitting of configured lists.
#pragma once

#include <cstddef>
#include <string_view>

// Splits s at any character of seps, skipping empty pieces; calls f(piece) for each.
template <typename F>
void qv_for_each_piece(std::string_view s, std::string_view seps, F f) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find_first_of(seps, pos);
        if (end == std::string_view::npos) {
            end = s.size();
        }
        if (end > pos) {
            f(s.substr(pos, end - pos));
        }
        pos = end + 1;
    }
}
