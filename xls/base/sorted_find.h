// A look-up in entries sorted by key, made in the order of the keys as a save asks them.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace xls {

// The first entry whose key (`first`) is not below `key`: where the last look-up ended or the one
// after it, else found by a search. `cursor` keeps where this one ended.
template <class Entries>
typename Entries::const_iterator find_from(const Entries& entries, size_t& cursor, uint32_t key) {
    auto first_not_below = [&](size_t i) {
        return (i == entries.size() || entries[i].first >= key) && (i == 0 || entries[i - 1].first < key);
    };
    size_t i = std::min(cursor, entries.size());
    if (!first_not_below(i)) {
        if (i < entries.size() && first_not_below(i + 1))
            ++i;
        else
            i = size_t(std::lower_bound(entries.begin(), entries.end(), key, [](const auto& e, uint32_t k) { return e.first < k; }) -
                       entries.begin());
    }
    cursor = i;
    return entries.begin() + ptrdiff_t(i);
}

}  // namespace xls
