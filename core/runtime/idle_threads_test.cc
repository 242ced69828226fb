#include "core/runtime/idle_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/threads.h"
#include "tests/threads/proc_threads.h"

namespace zelvar::runtime {
namespace {

using test_threads::live_threads;
using test_threads::threads_once_settled;

TEST(IdleThreadsTest, StartsIdleThreadsAndStopsThemOnDestruction) {
  const size_t before = live_threads();
  for (size_t n : {size_t{0}, size_t{1}, size_t{4}}) {
    auto threads = IdleThreads::start(n);
    ASSERT_TRUE(threads.has_value()) << threads.error().description();
    EXPECT_EQ((*threads)->count(), n);
    EXPECT_EQ(live_threads(), before + n);
    threads->reset();  // must return: the threads wake and end (on their own)
    // They end soon after, though on a loaded machine not always before the
    // next set starts; the next count and the tests that follow count threads.
    EXPECT_EQ(threads_once_settled(before), before);
  }
}

TEST(IdleThreadsTest, ThreadThatCannotStartFailsTheSetAndLeavesNoThread) {
  // The first thread is started by the caller, the others by the first.
  for (int refused : {0, 1, 2, 4}) {
    SCOPED_TRACE(refused);
    const size_t before = live_threads();
    std::atomic<int> started{0};
    ScopedThreadCreate refuse([&](pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                                  void* arg) {
      if (started == refused) return EAGAIN;
      ++started;
      return pthread_create(thread, attr, routine, arg);
    });
    auto threads = IdleThreads::start(5);
    ASSERT_FALSE(threads.has_value());
    EXPECT_EQ(threads.error().description(), "Resource temporarily unavailable");
    EXPECT_EQ(threads.error().to_io_error().kind(), IoErrorKind::Other);
    EXPECT_EQ(threads.error().to_io_error().to_string(), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(started, refused);
    EXPECT_EQ(threads_once_settled(before), before);  // the started threads were joined
  }
}

TEST(IdleThreadsTest, KeepsItsThreadsOnOneCpuAndNoOneElse) {
  // The set's threads wait on one CPU; the thread that started the set, and
  // any thread it starts later, may still run anywhere it could before.
  const size_t threads_before = live_threads();  // a sanitizer's own thread, if any, runs by now
  const std::vector<int> before = test_threads::cpus_of();
  const std::vector<pid_t> tids_before = test_threads::thread_ids();
  auto threads = IdleThreads::start(4);
  ASSERT_TRUE(threads.has_value()) << threads.error().description();
  // The set's threads are listed before the thread below starts: a thread
  // just joined may still be listed for a moment.
  std::vector<std::vector<int>> placed;
  for (pid_t tid : test_threads::thread_ids()) {
    if (std::find(tids_before.begin(), tids_before.end(), tid) == tids_before.end()) {
      placed.push_back(test_threads::cpus_of(tid));
    }
  }
  ASSERT_EQ(placed.size(), 4u);
  for (const std::vector<int>& cpus : placed) {
    EXPECT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus, placed.front());
  }
  EXPECT_EQ(test_threads::cpus_of(), before);
  std::thread([&before] { EXPECT_EQ(test_threads::cpus_of(), before); }).join();
  threads->reset();
  EXPECT_EQ(threads_once_settled(threads_before), threads_before);
}

TEST(IdleThreadsTest, StartsWhileTheCallerWorksAndStopsIfNeverFinished) {
  const size_t before = live_threads();
  {
    IdleThreads::Starting starting = IdleThreads::begin(4);
    auto threads = std::move(starting).finish();
    ASSERT_TRUE(threads.has_value()) << threads.error().description();
    EXPECT_EQ((*threads)->count(), 4u);
    EXPECT_EQ(live_threads(), before + 4);
  }
  // A finished set's threads end on their own, soon after it is destroyed.
  EXPECT_EQ(threads_once_settled(before), before);
  {
    // A start that is abandoned (an open that fails) drops its set unfinished.
    IdleThreads::Starting starting = IdleThreads::begin(4);
  }
  EXPECT_EQ(threads_once_settled(before), before);  // joined
}

// Sets wait on words of their own: stopping one set, or starting another,
// wakes no thread of the sets that stay. (Waits on a process-wide table of
// shared words would wake some of them every time.)
TEST(IdleThreadsTest, StartingAndStoppingASetWakesNoOtherSet) {
  std::vector<std::shared_ptr<const IdleThreads>> kept;
  live_threads();  // a sanitizer's own thread, if any, runs by now
  const std::vector<pid_t> before = test_threads::thread_ids();
  for (int i = 0; i < 64; ++i) {
    auto threads = IdleThreads::start(4);
    ASSERT_TRUE(threads.has_value()) << threads.error().description();
    kept.push_back(std::move(*threads));
  }
  std::vector<pid_t> idle;
  for (pid_t tid : test_threads::thread_ids()) {
    if (std::find(before.begin(), before.end(), tid) == before.end()) idle.push_back(tid);
  }
  ASSERT_EQ(idle.size(), 256u);
  // Every kept thread has gone to sleep for good.
  const std::vector<uint64_t> switches = test_threads::switches_once_asleep(idle);
  ASSERT_EQ(switches.size(), idle.size());
  for (int cycle = 0; cycle < 30; ++cycle) {
    auto other = IdleThreads::start(4);
    ASSERT_TRUE(other.has_value());
    other->reset();
  }
  size_t woken = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (test_threads::context_switches(idle[i]) != switches[i]) ++woken;
  }
  EXPECT_EQ(woken, 0u) << "of " << idle.size() << " idle threads";
}

// A child made by fork() has none of its parent's threads: a set destroyed
// there forgets them, and the child ends normally.
TEST(IdleThreadsTest, ASetDestroyedInAForkedChildForgetsItsThreads) {
  auto threads = IdleThreads::start(3);
  ASSERT_TRUE(threads.has_value());
  // Forked once they sleep, so that none holds a lock the child needs.
  ASSERT_TRUE(test_threads::others_asleep());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    threads->reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(test_threads::child_ended(child, status)) << "the child hangs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ((*threads)->count(), 3u);
}

}  // namespace
}  // namespace zelvar::runtime
