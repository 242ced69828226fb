#include "core/runtime/pool.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "core/runtime/futex.h"
#include "core/runtime/threads.h"

namespace zelvar::runtime {

namespace {

// Takes one occurrence of `batch` out of `batches`, if there is one.
void erase_one(std::vector<const Batch*>& batches, const Batch* batch) {
  if (auto it = std::find(batches.begin(), batches.end(), batch); it != batches.end()) batches.erase(it);
}

}  // namespace

bool Pool::offer(const std::shared_ptr<Batch>& batch) noexcept {
  try {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      handed_.push_back(batch.get());
      Sleeper* sleeper = idle_.back();
      idle_.pop_back();
      ++awake_;
      sleeper->batch = batch;
      sleeper->handed.store(1, std::memory_order_release);
      // Under the lock: a sleeper leaves `idle_` only under it, so it is
      // still there to be woken.
      futex_wake(sleeper->handed);
      return true;
    }
    // Threads busy with this very batch come back only once its pieces are
    // all taken: they are not counted on for another entry of it.
    const auto busy_with = static_cast<size_t>(std::count(running_.begin(), running_.end(), batch.get()));
    if (awake_ > handed_.size() + busy_with + queue_.size()) {
      queue_.push_back(batch);
      return true;
    }
    if (start_thread_for(batch)) return true;
    if (awake_ > 0) {
      queue_.push_back(batch);
      return true;
    }
    return false;
  } catch (...) {
    // No memory for the queue's entry: nothing was promised.
    return false;
  }
}

bool Pool::start_thread_for(const std::shared_ptr<Batch>& batch) {
  handed_.push_back(batch.get());  // before the start: it may throw
  if (!limit_.take(ThreadRole::kPool)) {
    handed_.pop_back();
    return false;
  }
  auto* start = new (std::nothrow) Start{this, batch};
  pthread_t thread;
  const int rc = start == nullptr ? ThreadStartError::kOutOfMemory
                                  : start_thread(thread, ThreadSpec{.role = ThreadRole::kPool}, &Pool::thread_main, start);
  if (rc != 0) {
    delete start;
    limit_.give_back(ThreadRole::kPool);
    handed_.pop_back();
    return false;
  }
  pthread_detach(thread);
  ++awake_;
  ++threads_;
  return true;
}

void Pool::withdraw(const Batch* batch) noexcept {
  MutexLock lock(mutex_);
  std::erase_if(queue_, [batch](const std::shared_ptr<Batch>& entry) { return entry.get() == batch; });
  std::erase(handed_, batch);
}

void Pool::take_up(const Batch* batch) noexcept {
  MutexLock lock(mutex_);
  // Gone already where the batch was withdrawn.
  erase_one(handed_, batch);
  note_running(batch);
}

void Pool::note_running(const Batch* batch) noexcept {
  try {
    running_.push_back(batch);
  } catch (...) {
    // No memory: the thread is counted on for an entry of its own batch too,
    // which only makes that batch's later helpers queue behind it.
  }
}

size_t Pool::threads() const {
  MutexLock lock(mutex_);
  return threads_;
}

void* Pool::thread_main(void* start) noexcept {
  Start* own = static_cast<Start*>(start);
  Pool* pool = own->pool;
  std::shared_ptr<Batch> first = std::move(own->first);
  delete own;
  pool->take_up(first.get());
  pool->serve(std::move(first));
  return nullptr;
}

void Pool::serve(std::shared_ptr<Batch> batch) noexcept {
  mark_blocking_thread();
  Sleeper me;
  for (;;) {
    batch->run_pieces();
    // Held until it has left `running_`, so that no new batch at its address
    // is taken for it meanwhile.
    std::shared_ptr<Batch> done = std::move(batch);
    {
      MutexLock lock(mutex_);
      erase_one(running_, done.get());
      // A batch whose pieces are all taken needs nothing of this thread.
      while (!queue_.empty() && queue_.front()->all_taken()) queue_.pop_front();
      if (!queue_.empty()) {
        batch = std::move(queue_.front());
        queue_.pop_front();
        note_running(batch.get());
      } else {
        --awake_;
        me.handed.store(0, std::memory_order_relaxed);
        idle_.push_back(&me);
      }
    }
    done.reset();
    if (batch) continue;
    if (!sleep_until_handed(me)) {
      MutexLock lock(mutex_);
      // The time ran out; a batch handed meanwhile is still this thread's.
      if (me.handed.load(std::memory_order_acquire) == 0) {
        std::erase(idle_, &me);
        --threads_;
        limit_.give_back(ThreadRole::kPool);
        return;
      }
    }
    // The waker took this thread out of `idle_` and counted it awake.
    take_up(me.batch.get());
    batch = std::move(me.batch);
  }
}

bool Pool::sleep_until_handed(Sleeper& me) noexcept {
  const auto until = std::chrono::steady_clock::now() + kBlockingKeepAlive;
  while (me.handed.load(std::memory_order_acquire) == 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{s.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(left - s).count()};
    futex_wait(me.handed, 0, &timeout);
  }
  return true;
}

}  // namespace zelvar::runtime
