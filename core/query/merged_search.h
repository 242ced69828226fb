// The search of a whole index: one query over every segment of a snapshot of
// its segment list, the per-segment hits merged into one ranked list.
//
// Each segment contributes at most `limit` hits (collector::search_segment);
// the hits are re-based to global document numbers, sorted by score (best
// first, stable, so equal scores keep segment order and then ascending local
// number) and cut to `limit` again. An error in any segment fails the whole
// search; the answer is that of searching the segments one after the other
// and stopping at the first error, although they are searched on several
// blocking threads at once (runtime::fan_out). A segment listed more than
// once is searched once per call: its hits, or its error, serve each of its
// listings, with that listing's base. Segments whose bloom filters rule the
// query out are not handed to any thread. The hits of the segments searched
// so far set a floor for those searched after them (score_floor.h), which
// changes their work, never the answer.
//
// Thread safety: works on its own snapshot; the index may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error/error.h"
#include "core/index/index.h"
#include "core/query/traits.h"

namespace zelvar {

// One hit of a whole-index search.
struct Hit {
  uint32_t doc_id;  // global
  float score;

  friend bool operator==(const Hit&, const Hit&) = default;
};

Result<std::vector<Hit>> merged_search(const Index& index, const Query& query, size_t limit);

// The merge step alone: `hits` in gathered order, sorted and cut in place. A
// NaN score ranks below every number.
void sort_and_truncate(std::vector<Hit>& hits, size_t limit);

}  // namespace zelvar
