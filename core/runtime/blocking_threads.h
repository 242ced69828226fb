// What every blocking thread of the runtime shares: how many may run at once,
// how long an idle one waits for work, and how a thread knows it is one.
//
// Blocking threads are the threads that do the engine's file operations: each
// calling thread's partner (partner.h) and the threads of the shared pool
// (pool.h).
//
// Invariant: in_use() <= kMaxBlockingThreads and partners <= kMaxPartners. A
// blocking thread is counted from before it is started until it ends (or
// fails to start). Partners never take the last kMaxBlockingThreads -
// kMaxPartners threads, so where every blocking thread is taken, some are the
// pool's (the pool relies on it to serve what no partner can).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/runtime/mutex.h"
#include "core/runtime/threads.h"

namespace zelvar::runtime {

// How long an idle blocking thread waits for work before it ends.
inline constexpr std::chrono::seconds kBlockingKeepAlive{10};

namespace detail {
inline thread_local bool t_blocking_thread = false;
}  // namespace detail

// Whether the calling thread is a blocking thread. Work that one hands over
// would only tie up a second thread, so it runs such work itself.
inline bool on_blocking_thread() noexcept { return detail::t_blocking_thread; }

// Called first by every blocking thread; it stays one for its life.
inline void mark_blocking_thread() noexcept { detail::t_blocking_thread = true; }

class ThreadLimit {
 public:
  static constexpr size_t kMaxBlockingThreads = 512;
  // The most threads that run one batch's pieces at once (runtime.h says
  // why); partners leave that many to the pool.
  static constexpr size_t kMaxWidth = 8;
  static constexpr size_t kMaxPartners = kMaxBlockingThreads - kMaxWidth;

  ThreadLimit() = default;
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  // Counts one more thread of `role` (kPartner or kPool), unless the limits
  // above forbid it.
  bool take(ThreadRole role) {
    MutexLock lock(mutex_);
    if (partners_ + pool_ >= kMaxBlockingThreads) return false;
    if (role == ThreadRole::kPartner) {
      if (partners_ >= kMaxPartners) return false;
      ++partners_;
    } else {
      ++pool_;
    }
    return true;
  }

  // A thread of `role` has ended, or did not start.
  void give_back(ThreadRole role) {
    MutexLock lock(mutex_);
    --(role == ThreadRole::kPartner ? partners_ : pool_);
  }

  size_t in_use() const {
    MutexLock lock(mutex_);
    return partners_ + pool_;
  }

 private:
  mutable Mutex mutex_;
  size_t partners_ GUARDED_BY(mutex_) = 0;
  size_t pool_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zelvar::runtime
