#include "core/query/score_floor.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace zelvar {

void ScoreFloor::add(std::span<const SearchResult> hits) noexcept {
  if (limit_ == 0) return;
  runtime::MutexLock lock(mutex_);
  const std::greater<float> lower_on_top;
  try {
    for (const SearchResult& hit : hits) {
      if (std::isnan(hit.score)) continue;
      if (best_.size() < limit_) {
        best_.push_back(hit.score);
        std::push_heap(best_.begin(), best_.end(), lower_on_top);
      } else if (hit.score > best_.front()) {
        std::pop_heap(best_.begin(), best_.end(), lower_on_top);
        best_.back() = hit.score;
        std::push_heap(best_.begin(), best_.end(), lower_on_top);
      }
    }
  } catch (...) {
    // Out of memory: the floor stays where it is, which costs the later
    // segments work, never a hit. The heap is whole, each push complete.
    return;
  }
  if (best_.size() == limit_) floor_.store(best_.front(), std::memory_order_relaxed);
}

}  // namespace zelvar
