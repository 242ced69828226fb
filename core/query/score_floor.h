// The lowest score that can still make the best hits of a search over several
// segments, as far as the segments already searched tell.
//
// A whole-index search keeps each segment's best `limit` hits and then the
// best `limit` of them all (merged_search.h). Once the segments searched so
// far have given `limit` hits scoring at least f, no hit scoring below f can
// be among the final ones: `limit` hits rank above it whatever the order of
// the rest. So a segment searched later may leave out every hit scoring
// below f (collector::search_segment's `floor`) and the final list stays the
// same, hit for hit and bit for bit; a hit scoring exactly f is kept, since
// it may win a tie by coming first. A segment whose search starts with a
// high floor passes over most of its postings at once, as one large segment
// would once its own best hits are known.
//
// NaN scores, which rank below every number in the merge, never raise the
// floor.
//
// Thread safety: add() and get() may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include "core/query/collector.h"
#include "core/runtime/mutex.h"

namespace zelvar {

class ScoreFloor {
 public:
  explicit ScoreFloor(size_t limit) : limit_(limit) {}
  ScoreFloor(const ScoreFloor&) = delete;
  ScoreFloor& operator=(const ScoreFloor&) = delete;

  // The floor: the `limit`-th best score among the hits added so far, or
  // kNoFloor while fewer than `limit` numbers were added (always, for a
  // limit of 0).
  float get() const { return floor_.load(std::memory_order_relaxed); }

  // Adds one segment's hits. Each hit of the search is added at most once.
  // Never fails: without memory to keep the scores, the floor stays.
  void add(std::span<const SearchResult> hits) noexcept;

 private:
  const size_t limit_;
  runtime::Mutex mutex_;
  std::vector<float> best_ GUARDED_BY(mutex_);  // min-heap of at most limit_ scores
  std::atomic<float> floor_{kNoFloor};
};

}  // namespace zelvar
