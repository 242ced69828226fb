#include "core/query/merged_search.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/query/collector.h"
#include "core/runtime/fan_out.h"

namespace zelvar {

void sort_and_truncate(std::vector<Hit>& hits, size_t limit) {
  // "Better than" must be a strict weak order for the sort to be defined, so
  // NaN scores are given the lowest rank instead of comparing equal to all.
  auto better = [](const Hit& a, const Hit& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.score > b.score;
  };
  std::stable_sort(hits.begin(), hits.end(), better);
  if (hits.size() > limit) hits.resize(limit);
}

Result<std::vector<Hit>> merged_search(const Index& index, const Query& query, size_t limit) {
  const std::shared_ptr<const SegmentList> list = index.snapshot();
  const SegmentReaders& readers = list->readers;
  const size_t n = readers.size();
  // Each segment is searched at its first listing only: listings of one
  // segment share its reader and get the same local hits, or the same error.
  // Otherwise a segment listed a thousand times would be searched a thousand
  // times in one call, its blocks decompressed again each time the cache
  // could not keep them (a block that fails, blocks of megabytes that evict
  // each other). Segments whose bloom filters rule the query out (a rare
  // term, say) read nothing and add no hits: they are left out here, which
  // takes a few hash probes each, so that a search wakes threads only for
  // segments it will read, and none when it reads nothing.
  constexpr size_t kNotSearched = SIZE_MAX;
  std::vector<size_t> searched;            // the listings searched, ascending
  std::vector<size_t> result_of(n, kNotSearched);  // by listing: its place in `searched`
  for (size_t k = 0; k < n; ++k) {
    if (list->first_listing[k] == k && !collector::matches_nothing_unread(*readers[k], query)) {
      result_of[k] = searched.size();
      searched.push_back(k);
    }
  }
  // Each piece is a segment's whole search, so its several reads (term
  // blocks, posting lists) need no hand-over each.
  const std::vector<Result<std::vector<SearchResult>>> results = runtime::fan_out(
      searched.size(), [&](size_t i) { return collector::search_segment(*readers[searched[i]], query, limit); });

  // The listings in order: the first failure among them is the first among
  // the pieces, and every piece before it has a result.
  std::vector<Hit> hits;
  for (size_t k = 0; k < n; ++k) {
    const size_t piece = result_of[list->first_listing[k]];
    if (piece == kNotSearched) continue;  // ruled out: no hits
    const Result<std::vector<SearchResult>>& segment_hits = results[piece];
    if (!segment_hits.has_value()) return std::unexpected(segment_hits.error());
    const uint32_t base = readers[k]->doc_base();
    for (const SearchResult& hit : *segment_hits) {
      // Global numbers wrap modulo 2^32 like the segment bases.
      hits.push_back(Hit{static_cast<uint32_t>(base + hit.doc_id), hit.score});
    }
  }
  sort_and_truncate(hits, limit);
  return hits;
}

}  // namespace zelvar
