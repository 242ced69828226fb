#include "core/query/score_floor.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace zelvar {

void ScoreFloor::add(std::span<const SearchResult> hits) {
  if (limit_ == 0) return;
  runtime::MutexLock lock(mutex_);
  const std::greater<float> lower_on_top;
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
  if (best_.size() == limit_) floor_.store(best_.front(), std::memory_order_relaxed);
}

}  // namespace zelvar
