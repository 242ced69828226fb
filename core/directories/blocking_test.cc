/*
 * Checks that run_on_blocking_thread passes a task's value or error back unchanged, and that a
 * task which throws becomes Other "background task failed".
 */
#include "core/directories/blocking.h"

#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(OnBlockingPoolTest, ResultsAndErrorsComeBackUnchanged) {
  EXPECT_EQ(detail::run_on_blocking_thread([]() -> IoResult<int> { return 3; }), 3);
  const IoError denied(IoErrorKind::PermissionDenied, "Permission denied (os error 13)");
  EXPECT_EQ(detail::run_on_blocking_thread([&]() -> IoResult<int> { return std::unexpected(denied); }),
            std::unexpected(denied));
}

TEST(OnBlockingPoolTest, TaskThatThrowsIsABackgroundTaskFailure) {
  const IoError failed(IoErrorKind::Other, "background task failed");
  EXPECT_EQ(detail::run_on_blocking_thread([]() -> IoResult<int> { throw std::bad_alloc(); }),
            std::unexpected(failed));
  // A different exception type, with a string result, maps to the same error, so the mapping does
  // not depend on what was thrown.
  EXPECT_EQ(detail::run_on_blocking_thread([]() -> IoResult<std::string> {
              throw std::length_error("basic_string::_M_create");
            }),
            std::unexpected(failed));
}

}  // namespace
}  // namespace zelvar
