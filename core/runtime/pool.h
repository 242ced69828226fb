// The shared pool of blocking threads: threads that run any batch offered to
// them (batch.h). It serves what no partner can take (a caller beyond
// ThreadLimit::kMaxPartners, or whose partner cannot be started) and the
// helpers of a fan-out.
//
// Invariant: while the queue holds an entry, at least one pool thread is
// awake, and an awake thread looks at the queue before it goes to sleep. So
// every batch that offer() accepts is taken up by a pool thread, and an offer
// that could not be kept is refused at once instead. Each branch of offer()
// keeps the invariant by itself: it queues an entry only while some thread is
// awake, and a thread goes to sleep only when the queue is empty.
//
// Growth: an offer goes to an idle thread, handed to it directly and woken on
// a word of its own; else to the queue, where an awake thread not yet counted
// on for an entry will take it (a thread woken or started for a batch is
// counted on for that batch until it takes it up or the batch is withdrawn,
// and then, while it runs it, for one queue entry of another batch); else to
// a thread started for it, while the
// ThreadLimit allows; else, where every blocking thread is taken or the
// system refuses a start, to the queue for whichever awake thread is done
// first. So a thread is woken or started only for an entry that no awake
// thread is counted on for, and one caller's batches one after the other
// hold no more threads than one of them asks for. A thread that finds no work
// for kBlockingKeepAlive ends.
//
// A thread is started under the pool's lock and counted awake once it exists;
// it runs the batch it was started for first.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/runtime/batch.h"
#include "core/runtime/blocking_threads.h"
#include "core/runtime/mutex.h"

namespace zelvar::runtime {

class Pool {
 public:
  explicit Pool(ThreadLimit& limit) : limit_(limit) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Promises that a pool thread will run `batch`'s pieces (Batch::run_pieces),
  // as the growth rule above says. False, with nothing promised, where no pool
  // thread is awake and none can be started, or no memory can be had.
  [[nodiscard]] bool offer(const std::shared_ptr<Batch>& batch) noexcept;

  // Takes back the queue's entries for `batch`, whose pieces have all been
  // taken: no thread need come for them.
  void withdraw(const Batch* batch) noexcept;

  // Pool threads alive.
  size_t threads() const;

 private:
  // A thread asleep in the pool; it lives on that thread's stack, and is
  // reachable only while it is in `idle_`.
  struct Sleeper {
    // Set to 1 by the waker that hands this thread a batch, after `batch`.
    std::atomic<uint32_t> handed{0};
    std::shared_ptr<Batch> batch;
  };
  struct Start {
    Pool* pool;
    std::shared_ptr<Batch> first;
  };

  bool start_thread_for(const std::shared_ptr<Batch>& batch) REQUIRES(mutex_);
  static void* thread_main(void* start) noexcept;
  void serve(std::shared_ptr<Batch> first) noexcept;
  // Sleeps until `me` is handed a batch (true) or kBlockingKeepAlive passes.
  static bool sleep_until_handed(Sleeper& me) noexcept;
  // This thread has taken up `batch`, which it was woken or started for.
  void take_up(const Batch* batch) noexcept;
  // Notes that this thread runs `batch`, until it is done with it.
  void note_running(const Batch* batch) noexcept REQUIRES(mutex_);

  ThreadLimit& limit_;
  mutable Mutex mutex_;
  // One entry for each pool thread a batch still asks for, in the order asked.
  std::deque<std::shared_ptr<Batch>> queue_ GUARDED_BY(mutex_);
  // The threads asleep; the last to fall asleep is woken first, so that the
  // others can run out their keep-alive and end.
  std::vector<Sleeper*> idle_ GUARDED_BY(mutex_);
  // Pool threads not asleep: running a batch, or woken and not yet back.
  size_t awake_ GUARDED_BY(mutex_) = 0;
  // The batches that threads were woken or started for and have not taken up
  // yet, less those withdrawn since: such a thread is counted on for its
  // batch, not for a queue entry. Otherwise the helpers a fan-out asks for
  // one after the other would be queued behind the first ones woken, which
  // are busy with the same batch, and it would get fewer than it asked for.
  std::vector<const Batch*> handed_ GUARDED_BY(mutex_);
  // The batch of each thread that has taken one up and is not done with it.
  // A thread busy with a batch is counted on for a queue entry of any other
  // batch, never for one of its own, which it would find with every piece
  // taken.
  std::vector<const Batch*> running_ GUARDED_BY(mutex_);
  size_t threads_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zelvar::runtime
