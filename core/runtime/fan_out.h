// Fanning a set of engine operations out over the runtime's blocking threads.
//
// The one way the engine runs several pieces of work at once (the segments
// of an index being opened, the segments of a search): the caller names n
// pieces, says what it expects of them (Work), and reads their results in
// index order, as if it had run them one after the other and stopped at the
// first failure. How many threads run them, and which, is the runtime's
// choice (runtime.h).
//
// Thread safety: any number of fan-outs may run at once, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error/error.h"
#include "core/runtime/runtime.h"

namespace zelvar::runtime {

// Runs piece(0), ..., piece(n - 1), each answering a Result<T>, on the
// runtime's blocking threads and returns their results in index order, up to
// and including the first that failed: every result before it succeeded.
// Pieces start in index order, and once one has failed those after it that
// have not started are not run, so a failure costs no more than the pieces
// already under way. A piece that throws has failed with the Other I/O error
// "background task failed", as a file operation that throws does; where no
// blocking thread can be had (or the runtime cannot be built), no piece runs
// and that is the first one's result.
template <class F>
auto fan_out(size_t n, F&& piece, const Work& work = {}) -> std::vector<std::invoke_result_t<F&, size_t>> {
  using R = std::invoke_result_t<F&, size_t>;
  static_assert(std::is_same_v<R, Result<typename R::value_type>>, "a piece answers a Result");
  const auto task_failed = [] { return Error(IoError(IoErrorKind::Other, std::string(kBackgroundTaskFailed))); };
  std::vector<R> results;
  if (n == 0) return results;
  auto runtime = Runtime::get();
  if (!runtime) {
    results.emplace_back(std::unexpected(task_failed()));
    return results;
  }
  std::vector<std::optional<R>> outcomes(n);
  std::vector<uint8_t> threw(n, 0);  // the error is made here, where making it may throw
  auto body = [&](size_t i) noexcept {
    try {
      outcomes[i].emplace(piece(i));
      return outcomes[i]->has_value();
    } catch (...) {
      threw[i] = 1;
      return false;
    }
  };
  if (!(*runtime)->run_blocking_each(n, body, work)) {
    results.emplace_back(std::unexpected(task_failed()));
    return results;
  }
  results.reserve(n);
  // Every piece up to the first failure has run.
  for (size_t i = 0; i < n; ++i) {
    if (threw[i] != 0) {
      results.emplace_back(std::unexpected(task_failed()));
    } else {
      results.push_back(std::move(*outcomes[i]));
    }
    if (!results.back().has_value()) break;
  }
  return results;
}

}  // namespace zelvar::runtime
