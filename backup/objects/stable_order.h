// Stable sorting of the backup layers' lists (manifest entries, generations,
// plan entries), where equal keys must keep their order. Sorted by place by
// hand: std::stable_sort of g++ 12's library builds on a call clang marks
// deprecated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

namespace qm {

// Sorts `list` by `key_of` of each element under `<`, equal keys keeping
// their order.
template <class T, class KeyOf>
void stable_sort_by(std::vector<T>& list, KeyOf key_of) {
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const auto& left = std::invoke(key_of, list[a]);
    const auto& right = std::invoke(key_of, list[b]);
    if (left < right) return true;
    if (right < left) return false;
    return a < b;
  });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (const std::size_t place : order) sorted.push_back(std::move(list[place]));
  list = std::move(sorted);
}

}  // namespace qm
