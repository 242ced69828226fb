// A calling thread's partner: a blocking thread of its own, kept on the CPU
// the caller runs on, to which the caller hands one piece of work at a time.
//
// Why: switching to a thread on the same CPU is cheap, waking a thread on
// another CPU is dear (far dearer on a virtual machine). The caller wakes its
// partner and yields its CPU to it, a few times within kMaxYieldNs; the
// partner does the work and goes back to sleep. Nothing spins and no other
// CPU is woken. Work that blocks (a file not in the page cache) outlasts the
// yields, and the caller then sleeps until the partner wakes it.
//
// Invariant, on the partner's state word: idle (asleep or about to be),
// posted (work waiting or running), ended (the thread has left or is
// leaving). Only the caller turns idle into posted; only the partner turns
// posted back into idle; either may turn idle into ended (the partner after
// kBlockingKeepAlive without work, the caller's slot when the calling thread
// ends), and whoever does it first decides. So a partner never ends with
// work posted, and work posted to an ended partner is refused, never lost.
//
// A partner is counted in the runtime's ThreadLimit from before its start
// until it ends.
//
// Thread safety: a partner belongs to its calling thread; `run` is called by
// that thread only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/runtime/blocking_threads.h"

namespace zelvar::runtime {

class Partner : public std::enable_shared_from_this<Partner> {
 public:
  using Task = void (*)(void*) noexcept;

  // How long, and how many times, a caller yields its CPU to its partner
  // before it sleeps: longer than a read of cached data takes, even behind
  // another process's turn, and far shorter than a read from a disk.
  static constexpr int64_t kMaxYieldNs = 50'000;
  static constexpr int kMaxYields = 4;

  // The calling thread's partner: the one it has, or a new one (counted in
  // `limit`) if it has none or its last one ended; null if `limit` allows no
  // more partners or none can be started.
  static Partner* of_calling_thread(ThreadLimit& limit) noexcept;

  // In a forked child: the forking thread forgets its partner, which stayed
  // behind in the parent.
  static void forget_after_fork() noexcept;

  explicit Partner(ThreadLimit& limit) : limit_(limit) {}
  Partner(const Partner&) = delete;
  Partner& operator=(const Partner&) = delete;

  // Runs task(arg) on the partner and waits for it; false, with nothing run,
  // if the partner has ended.
  bool run(Task task, void* arg) noexcept;

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kPosted = 1;
  static constexpr uint32_t kEnded = 2;

  struct Slot;
  static Slot& slot();

  // Starts the thread on the CPU the caller runs on; 0, or why it could not
  // be started.
  int start() noexcept;
  bool ended() const { return state_.load(std::memory_order_acquire) == kEnded; }
  // Tells an idle partner to end; its caller is ending.
  void retire() noexcept;
  void keep_near_caller() noexcept;
  void wait_for(uint32_t done) noexcept;
  static void* thread_main(void* self);
  void loop() noexcept;

  ThreadLimit& limit_;
  pthread_t thread_{};  // set by start(), before the thread can be posted to
  std::atomic<uint32_t> state_{kIdle};
  std::atomic<uint32_t> finished_{0};  // pieces finished; the caller sleeps on it
  std::atomic<uint32_t> caller_asleep_{0};
  // Written by the caller before it posts, read by the partner after.
  Task task_ = nullptr;
  void* arg_ = nullptr;
  // The caller's alone.
  int cpu_ = kProcessCpus;
  bool may_move_ = true;
};

}  // namespace zelvar::runtime
