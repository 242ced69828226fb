/*
 * Looks up and stores, under one mutex, what each list's check found, keyed by the list's place.
 */
#include "core/query/list_checks.h"

namespace zelvar {

std::optional<ListChecks::Found> ListChecks::find(uint64_t place) const {
  runtime::MutexLock lock(mutex_);
  const auto it = notes_.find(place);
  if (it == notes_.end()) return std::nullopt;
  return it->second;
}

void ListChecks::keep(uint64_t place, Found found) {
  runtime::MutexLock lock(mutex_);
  // Only a new place in a full table clears it, so the table never holds more than kMaxNotes
  // notes.
  if (notes_.size() >= kMaxNotes && !notes_.contains(place)) notes_.clear();
  notes_.insert_or_assign(place, found);
}

}  // namespace zelvar
