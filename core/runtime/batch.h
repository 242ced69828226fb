// A batch: n pieces of work that several blocking threads run together (the
// caller's partner and threads of the pool), each taking the next piece not
// yet taken until none is left.
//
// Invariant: each piece is taken by exactly one thread, in index order, and
// the batch is done once every piece has been taken and has ended. Its
// caller waits only for pieces that a thread has taken or that the pool has
// promised to take (Pool::offer), never for a piece that nobody will run.
// Once a piece has failed, those after it are still taken, so that the batch
// gets done, but not run.
//
// Every thread that may take pieces holds the batch (a shared pointer), so
// that it outlives its call; the body and its argument are used only for a
// piece taken, so only while the caller waits.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/runtime/futex.h"
#include "core/runtime/spin.h"

namespace zelvar::runtime {

class Batch {
 public:
  // Runs piece i of the work at `arg`; whether it succeeded.
  using Piece = bool (*)(void* arg, size_t i) noexcept;

  Batch(size_t n, Piece body, void* arg) : n_(n), body_(body), arg_(arg), left_(n) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Whether every piece has been taken.
  bool all_taken() const { return next_.load(std::memory_order_relaxed) >= n_; }

  // Takes and runs pieces until none is left to take.
  void run_pieces() noexcept {
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) {
      if (i < failed_.load(std::memory_order_acquire) && !body_(arg_, i)) fail(i);
      if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1 && state_.exchange(kDone) == kSleeping) {
        futex_wake(state_);
      }
    }
  }

  bool done() const { return state_.load(std::memory_order_acquire) == kDone; }

  // Returns once every piece has ended: spins for up to `spin_ns` first (0:
  // not at all), then sleeps.
  void wait(int64_t spin_ns) noexcept {
    if (spin_ns > 0 && spin_until([this] { return done(); }, spin_ns)) return;
    uint32_t pending = kPending;
    if (!state_.compare_exchange_strong(pending, kSleeping, std::memory_order_acq_rel)) return;
    while (state_.load(std::memory_order_acquire) == kSleeping) futex_wait(state_, kSleeping);
  }

 private:
  static constexpr uint32_t kPending = 0;
  static constexpr uint32_t kSleeping = 1;  // the caller sleeps and must be woken
  static constexpr uint32_t kDone = 2;

  // Piece i failed: no piece after the first failed one is run.
  void fail(size_t i) noexcept {
    for (size_t first = failed_.load(std::memory_order_relaxed);
         i < first && !failed_.compare_exchange_weak(first, i, std::memory_order_acq_rel);) {
    }
  }

  const size_t n_;
  const Piece body_;
  void* const arg_;
  std::atomic<size_t> next_{0};           // the next piece to take
  std::atomic<size_t> left_;              // pieces not yet ended
  std::atomic<size_t> failed_{SIZE_MAX};  // the first piece that failed
  std::atomic<uint32_t> state_{kPending};
};

}  // namespace zelvar::runtime
