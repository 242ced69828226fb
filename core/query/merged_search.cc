#include "core/query/merged_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/query/collector.h"
#include "core/query/score_floor.h"
#include "core/runtime/fan_out.h"

namespace zelvar {
namespace {

// What searching one segment is expected to take: a fixed cost (finding the
// terms, setting up the scorer and the collector) and, for each term that may
// be present, a cost per document, as if every document held the term. The
// document count bounds a posting list's length without reading it, so rare
// terms are overestimated. The figures are this machine's, searched in turn
// on one CPU: a segment adds 2 to 3 us to a search when its lists are kept
// in its term dictionary, about 5 us when one is read from its posting file;
// a document adds 0.1 to 0.35 ns per term to most searches of 16 segments
// of 65,536 documents, and 0.49 ns to the costliest (two frequent terms, any
// of which may match).
constexpr int64_t kSegmentNs = 3'000;
constexpr double kDocumentNs = 0.5;

int64_t expected_segment_ns(uint32_t num_docs, size_t terms) {
  return kSegmentNs + static_cast<int64_t>(kDocumentNs * static_cast<double>(num_docs) * static_cast<double>(terms));
}

}  // namespace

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
  // What the search expects to cost, from what the bloom filters tell
  // without reading: the runtime weighs it against waking threads.
  runtime::Work work{.expected_ns = 0};
  for (size_t k = 0; k < n; ++k) {
    if (list->first_listing[k] != k) continue;
    const std::optional<size_t> terms = collector::terms_maybe_present(*readers[k], query);
    if (terms == std::optional<size_t>(0)) continue;
    result_of[k] = searched.size();
    searched.push_back(k);
    if (!terms) {
      work.expected_ns = runtime::Work::kUnknown;
    } else if (work.expected_ns != runtime::Work::kUnknown) {
      work.expected_ns += expected_segment_ns(readers[k]->num_docs(), *terms);
    }
  }
  // Each piece is a segment's whole search, so its several reads (term
  // blocks, posting lists) need no hand-over each. Each segment's hits raise
  // the floor for the segments searched after it; a lone segment has none.
  ScoreFloor floor(searched.size() > 1 ? limit : 0);
  const std::vector<Result<std::vector<SearchResult>>> results = runtime::fan_out(
      searched.size(),
      [&](size_t i) {
        Result<std::vector<SearchResult>> hits =
            collector::search_segment(*readers[searched[i]], query, limit, floor.get());
        if (hits.has_value()) floor.add(*hits);
        return hits;
      },
      work);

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
