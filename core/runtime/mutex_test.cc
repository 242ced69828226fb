#include "core/runtime/mutex.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace zelvar::runtime {
namespace {

using std::chrono::milliseconds;

// A thread that takes a lock (and lets it go), started while the test holds
// the lock or another one of the same mutex.
class Contender {
 public:
  explicit Contender(std::function<void()> take)
      : thread_([this, take = std::move(take)] {
          take();
          taken_ = true;
        }) {}
  // Joins: the test has let go of its lock by now.
  ~Contender() { thread_.join(); }

  // Whether it is still waiting once it has had the time to take a free lock.
  bool kept_out() const {
    std::this_thread::sleep_for(milliseconds(50));
    return !taken_;
  }

  // Whether it takes the lock, within a bound far beyond any scheduling delay.
  bool gets_in() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!taken_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    return taken_;
  }

 private:
  std::atomic<bool> taken_{false};
  std::thread thread_;
};

TEST(MutexTest, AMutexLockKeepsOthersOutUntilItEnds) {
  Mutex mutex;
  std::optional<MutexLock> held(std::in_place, mutex);
  Contender other([&] { MutexLock lock(mutex); });
  EXPECT_TRUE(other.kept_out());
  held.reset();
  EXPECT_TRUE(other.gets_in());
}

TEST(MutexTest, UnlockLetsOthersInAndLockKeepsThemOutAgain) {
  Mutex mutex;
  MutexLock lock(mutex);
  {
    Contender other([&] { MutexLock lock(mutex); });
    EXPECT_TRUE(other.kept_out());
    lock.unlock();
    EXPECT_TRUE(other.gets_in());
  }
  lock.lock();
  Contender other([&] { MutexLock lock(mutex); });
  EXPECT_TRUE(other.kept_out());
  lock.unlock();
  EXPECT_TRUE(other.gets_in());
}

enum class Kind { kExclusive, kShared };

struct SharingCase {
  Kind held;
  Kind taken;
  bool kept_out;
};

class SharedMutexTest : public testing::TestWithParam<SharingCase> {};

// Readers share the mutex; a writer has it alone.
TEST_P(SharedMutexTest, OnlyReadersShare) {
  const SharingCase& c = GetParam();
  SharedMutex mutex;
  std::optional<ExclusiveLock> writer;
  std::optional<SharedLock> reader;
  if (c.held == Kind::kExclusive) {
    writer.emplace(mutex);
  } else {
    reader.emplace(mutex);
  }
  Contender other([&] {
    if (c.taken == Kind::kExclusive) {
      ExclusiveLock lock(mutex);
    } else {
      SharedLock lock(mutex);
    }
  });
  if (c.kept_out) {
    EXPECT_TRUE(other.kept_out());
  } else {
    EXPECT_TRUE(other.gets_in());
  }
  writer.reset();
  reader.reset();
  EXPECT_TRUE(other.gets_in());
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedMutexTest,
                         testing::Values(SharingCase{Kind::kExclusive, Kind::kExclusive, true},
                                         SharingCase{Kind::kExclusive, Kind::kShared, true},
                                         SharingCase{Kind::kShared, Kind::kExclusive, true},
                                         SharingCase{Kind::kShared, Kind::kShared, false}));

struct Flag {
  Mutex mutex;
  CondVar changed;
  bool set GUARDED_BY(mutex) = false;
};

TEST(CondVarTest, AWaiterWakesToTheChangeItWaitsFor) {
  Flag flag;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(10));
    MutexLock lock(flag.mutex);
    flag.set = true;
    flag.changed.notify_one();
  });
  {
    MutexLock lock(flag.mutex);
    while (!flag.set) flag.changed.wait(lock);
    EXPECT_TRUE(flag.set);
  }
  setter.join();
}

TEST(CondVarTest, AWaitNobodyEndsTimesOutHoldingTheLockAgain) {
  Flag flag;
  MutexLock lock(flag.mutex);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  std::cv_status status = std::cv_status::no_timeout;
  // A spurious wake returns early: wait again for what is left.
  while (status == std::cv_status::no_timeout && elapsed() < milliseconds(20)) {
    status = flag.changed.wait_for(lock, milliseconds(20) - elapsed());
  }
  EXPECT_GE(elapsed(), milliseconds(20));
  Contender other([&] { MutexLock lock(flag.mutex); });
  EXPECT_TRUE(other.kept_out());
  lock.unlock();
  EXPECT_TRUE(other.gets_in());
}

}  // namespace
}  // namespace zelvar::runtime
