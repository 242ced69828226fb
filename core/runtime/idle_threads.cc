#include "core/runtime/idle_threads.h"

#include <unistd.h>

#include <memory>
#include <new>
#include <utility>

#include "core/runtime/futex.h"

namespace zelvar::runtime {
namespace {

// An idle thread needs little stack; 256 KiB leaves room for the thread's
// own storage and a sanitizer's bookkeeping. Default stacks (8 MiB each) are
// more than the C library keeps for reuse, so every set would map and unmap
// its stacks afresh.
constexpr size_t kStackSize = size_t{256} << 10;

}  // namespace

IdleThreads::IdleThreads(size_t count) : wanted_(count), flags_(std::make_shared<Flags>()), owner_pid_(getpid()) {}

IdleThreads::Starting IdleThreads::begin(size_t count) {
  std::shared_ptr<IdleThreads> set;
  try {
    set.reset(new IdleThreads(count));
  } catch (const std::bad_alloc&) {
    return Starting(nullptr);
  }
  // Once the first thread runs, it alone writes failure_ (for the threads it
  // starts) until it says that starting is over; so failure_ is written here
  // only when that thread did not start.
  if (count > 0) {
    if (const int rc = set->start_one(set->first_, set.get()); rc != 0) {
      set->failure_ = rc;
    } else {
      set->has_first_ = true;
    }
  }
  // Without a first thread nobody else will say that starting is over.
  if (!set->has_first_) set->flags_->started.store(1, std::memory_order_release);
  return Starting(std::move(set));
}

std::expected<std::shared_ptr<const IdleThreads>, ThreadStartError> IdleThreads::start(size_t count) {
  return begin(count).finish();
}

std::expected<std::shared_ptr<const IdleThreads>, ThreadStartError> IdleThreads::Starting::finish() && {
  if (!threads_) return std::unexpected(ThreadStartError{ThreadStartError::kOutOfMemory});
  threads_->wait_started();
  if (const int failure = threads_->failure_; failure != 0) {
    threads_.reset();  // stops and joins the threads that did start
    return std::unexpected(ThreadStartError{failure});
  }
  threads_->join_on_destruction_ = false;
  return std::shared_ptr<const IdleThreads>(std::move(threads_));
}

// Starts one thread; the first one is also given the set.
// ThreadStartError::kOutOfMemory where its start record cannot be made.
int IdleThreads::start_one(pthread_t& thread, IdleThreads* set_for_first) {
  ThreadStart* start = new (std::nothrow) ThreadStart{flags_, set_for_first};
  if (start == nullptr) return ThreadStartError::kOutOfMemory;
  // The first thread may start on any CPU, which is then where the set
  // stays; the others inherit its pin.
  const ThreadSpec spec{.role = ThreadRole::kIdle,
                        .cpu = set_for_first != nullptr ? kProcessCpus : kStartersCpus, .stack_size = kStackSize};
  const int rc = start_thread(thread, spec, &IdleThreads::run_thread, start);
  if (rc != 0) delete start;
  return rc;
}

void* IdleThreads::run_thread(void* start) {
  const std::unique_ptr<ThreadStart> own(static_cast<ThreadStart*>(start));
  if (own->set != nullptr) own->set->start_others();
  idle(*own->flags);
  return nullptr;
}

void IdleThreads::start_others() {
  if (wanted_ > 1) move_thread_to_cpu(pthread_self(), current_cpu());
  // No reserve: the count is the caller's, and the list grows only as far as
  // threads actually start.
  for (size_t i = 1; i < wanted_; ++i) {
    pthread_t thread;
    failure_ = start_one(thread, nullptr);
    if (failure_ != 0) break;
    try {
      others_.push_back(thread);
    } catch (const std::bad_alloc&) {
      // Not in the list: stopped and joined here, the others later.
      failure_ = ThreadStartError::kOutOfMemory;
      raise(flags_->stopping);
      pthread_join(thread, nullptr);
      break;
    }
  }
  // From here on this thread touches only its flags: the set may be gone.
  raise(flags_->started);
}

void IdleThreads::raise(std::atomic<uint32_t>& flag) {
  flag.store(1, std::memory_order_release);
  futex_wake(flag, kWakeAll);
}

void IdleThreads::wait_started() const {
  while (flags_->started.load(std::memory_order_acquire) == 0) futex_wait(flags_->started, 0);
}

void IdleThreads::idle(Flags& flags) {
  while (flags.stopping.load(std::memory_order_acquire) == 0) futex_wait(flags.stopping, 0);
}

IdleThreads::~IdleThreads() { stop(join_on_destruction_); }

void IdleThreads::stop(bool join) {
  if (getpid() != owner_pid_) {
    // A forked child holds handles of threads that only ran in its parent;
    // joining one would act on whatever thread reuses its stack. The handles
    // are forgotten.
    return;
  }
  wait_started();
  raise(flags_->stopping);
  const auto end = [join](pthread_t thread) { join ? pthread_join(thread, nullptr) : pthread_detach(thread); };
  if (has_first_) end(first_);
  for (pthread_t thread : others_) end(thread);
}

}  // namespace zelvar::runtime
