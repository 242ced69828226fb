// IdleThreads: a set of threads that wait and are never given work.
//
// The runtime keeps one such set (a thread per CPU) and every open index
// another (its worker pool), so that the process holds the threads it would
// hold with a scheduler and a writer attached. What a set has is its
// lifecycle: n threads started, a thread that cannot be started failing the
// whole set, the threads stopped when the set is destroyed. Starting and
// stopping threads is what an index's open and drop would otherwise spend
// most of their time on, so each mechanism here is there for that cost:
// - Started in the background: the caller starts only the first thread,
//   which starts the others while the caller goes on (`begin`); the caller
//   collects the set, or the failure, afterwards (`Starting::finish`). An
//   open then waits for one thread start, not for n of them.
// - Detached on destruction: a finished set tells its threads to stop and
//   lets them end on their own; they hold the word they wait on, never the
//   set. A drop then waits for no thread. A set that failed to start, or was
//   never finished, joins its threads instead, so that a failed start leaves
//   nothing behind.
// - Kept on one CPU: the first thread starts wherever the system puts it
//   (an idle CPU, so that starting the others does not hold up the caller),
//   keeps itself on that CPU and starts the others there, which inherit the
//   pin. A thread started elsewhere would begin on another, idle CPU, which
//   must be interrupted to run it, and stopping the set would interrupt every
//   such CPU again. The threads never work, so where they wait costs nothing.
// - Waits of their own: each set's threads sleep on a word of that set
//   alone, so that starting or stopping one set wakes no thread of another.
// - Small stacks: the threads do nothing, and stacks this small are kept by
//   the C library for reuse, so the next start does not map them afresh.
// - In a child made by fork() the threads do not exist: a set destroyed
//   there only forgets them.
//
// Threads are started by runtime::start_thread (threads.h), whose test seam
// makes a start fail.
//
// Thread safety: a set is immutable once finished; destroy it from a thread
// that is not one of its own. A Starting belongs to the thread that began it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "core/runtime/threads.h"

namespace zelvar::runtime {

class IdleThreads {
 public:
  // A set whose threads are being started.
  class Starting {
   public:
    Starting(Starting&&) noexcept = default;
    Starting& operator=(Starting&&) = delete;
    // A set never finished is stopped and joined (by its destructor, once its
    // first thread is done starting the others).
    ~Starting() = default;

    // Waits until every thread has started, or one could not be, and yields
    // the set. A thread that cannot be started fails the whole set; the
    // threads already started are stopped and joined first.
    std::expected<std::shared_ptr<const IdleThreads>, ThreadStartError> finish() &&;

   private:
    friend class IdleThreads;
    explicit Starting(std::shared_ptr<IdleThreads> threads) : threads_(std::move(threads)) {}
    std::shared_ptr<IdleThreads> threads_;
  };

  // Begins starting `count` idle threads.
  static Starting begin(size_t count);

  // Starts `count` idle threads and waits for them: `begin` and `finish` in one.
  static std::expected<std::shared_ptr<const IdleThreads>, ThreadStartError> start(size_t count);

  IdleThreads(const IdleThreads&) = delete;
  IdleThreads& operator=(const IdleThreads&) = delete;
  ~IdleThreads();

  size_t count() const { return (has_first_ ? 1 : 0) + others_.size(); }

 private:
  // What the threads wait on. Each thread holds it, so that it outlives the
  // set when the threads end after it.
  struct Flags {
    std::atomic<uint32_t> started{0};  // 1: the first thread is done starting the others
    std::atomic<uint32_t> stopping{0};  // 1: every thread is to end
  };
  // What a thread is given: its flags, and for the first thread the set,
  // which it uses only until it sets `started`.
  struct ThreadStart {
    std::shared_ptr<Flags> flags;
    IdleThreads* set;
  };

  explicit IdleThreads(size_t count);
  static void* run_thread(void* start);
  static void idle(Flags& flags);
  int start_one(pthread_t& thread, IdleThreads* set_for_first);
  void start_others();
  void wait_started() const;
  static void raise(std::atomic<uint32_t>& flag);
  // Stops the threads and joins them, or (`join` false) lets them end alone.
  void stop(bool join);

  const size_t wanted_;
  const std::shared_ptr<Flags> flags_;
  // The first thread, started by the caller; it starts the others.
  pthread_t first_{};
  bool has_first_ = false;
  // Written by the first thread until it sets `started`, then read-only.
  std::vector<pthread_t> others_;
  int failure_ = 0;  // what start_one answered for the thread that failed
  bool join_on_destruction_ = true;  // until the set is finished whole
  // The process that started the threads; only it can join them.
  pid_t owner_pid_ = 0;
};

}  // namespace zelvar::runtime
