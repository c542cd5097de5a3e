#pragma once
// Shrinking a failing sequence for the benchmarks that print the shortest
// run showing a fault: the shortest failing prefix, then chunks it does not
// need left out in ever smaller pieces (delta debugging).
#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

// `fails` runs a candidate and says whether it still shows the fault; the
// whole of `items` is taken to show it.
template <typename T>
std::vector<T> shrinkSequence(std::vector<T> items, const std::function<bool(const std::vector<T>&)>& fails) {
    size_t low = 0, high = items.size();
    while (low + 1 < high) {
        const size_t mid = (low + high) / 2;
        if (fails({items.begin(), items.begin() + std::ptrdiff_t(mid)}))
            high = mid;
        else
            low = mid;
    }
    items.resize(high);
    for (size_t parts = 2; items.size() >= 2 && parts <= items.size();) {
        const size_t chunk = (items.size() + parts - 1) / parts;
        bool removed = false;
        for (size_t from = 0; from < items.size(); from += chunk) {
            std::vector<T> fewer(items.begin(), items.begin() + std::ptrdiff_t(from));
            fewer.insert(fewer.end(), items.begin() + std::ptrdiff_t(std::min(from + chunk, items.size())), items.end());
            if (!fewer.empty() && fails(fewer)) {
                items = std::move(fewer);
                removed = true;
                break;
            }
        }
        if (removed) parts = std::max<size_t>(parts - 1, 2);
        else if (parts == items.size()) break;
        else parts = std::min(parts * 2, items.size());
    }
    return items;
}

}  // namespace bench
