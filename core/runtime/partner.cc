#include "core/runtime/partner.h"

#include <sched.h>
#include <time.h>

#include <new>

#include "core/runtime/futex.h"
#include "core/runtime/spin.h"
#include "core/runtime/threads.h"

namespace zelvar::runtime {
namespace {

constexpr timespec kKeepAlive{std::chrono::seconds(kBlockingKeepAlive).count(), 0};

}  // namespace

// The calling thread's partner; it is told to end when the thread ends.
struct Partner::Slot {
  std::shared_ptr<Partner> partner;
  ~Slot() {
    if (partner) partner->retire();
  }
};

Partner::Slot& Partner::slot() {
  thread_local Slot slot;
  return slot;
}

Partner* Partner::of_calling_thread(ThreadLimit& limit) noexcept {
  Slot& own = slot();
  if (own.partner && !own.partner->ended()) return own.partner.get();
  own.partner.reset();
  if (!limit.take(ThreadRole::kPartner)) return nullptr;
  std::shared_ptr<Partner> partner;
  try {
    partner = std::make_shared<Partner>(limit);
  } catch (...) {
    // No memory for one: the pool may still serve.
    limit.give_back(ThreadRole::kPartner);
    return nullptr;
  }
  if (partner->start() != 0) {
    limit.give_back(ThreadRole::kPartner);
    return nullptr;
  }
  own.partner = std::move(partner);
  return own.partner.get();
}

void Partner::forget_after_fork() noexcept { new (&slot()) Slot(); }

int Partner::start() noexcept {
  auto* self = new (std::nothrow) std::shared_ptr<Partner>(shared_from_this());
  if (self == nullptr) return ThreadStartError::kOutOfMemory;
  cpu_ = current_cpu();
  const int rc = start_thread(thread_, ThreadSpec{.role = ThreadRole::kPartner, .cpu = cpu_}, &Partner::thread_main,
                              self);
  if (rc != 0) {
    delete self;
    return rc;
  }
  pthread_detach(thread_);
  return 0;
}

bool Partner::run(Task task, void* arg) noexcept {
  task_ = task;
  arg_ = arg;
  const uint32_t done = finished_.load(std::memory_order_relaxed) + 1;
  uint32_t idle = kIdle;
  if (!state_.compare_exchange_strong(idle, kPosted, std::memory_order_seq_cst)) return false;
  // Posted work keeps the thread alive, so its handle is good here.
  keep_near_caller();
  futex_wake(state_);
  wait_for(done);
  return true;
}

void Partner::retire() noexcept {
  uint32_t idle = kIdle;
  if (state_.compare_exchange_strong(idle, kEnded, std::memory_order_seq_cst)) futex_wake(state_);
}

// Keeps the partner on the CPU the caller runs on, so that waking it
// interrupts no other CPU and the caller's yield hands it this one. Only when
// the caller has moved; a system that refuses is not asked again.
void Partner::keep_near_caller() noexcept {
  if (!may_move_) return;
  const int cpu = current_cpu();
  if (cpu == kProcessCpus || cpu == cpu_) return;
  if (move_thread_to_cpu(thread_, cpu)) {
    cpu_ = cpu;
  } else {
    may_move_ = false;
  }
}

// Yields the CPU to the partner until it has finished piece `done`: a few
// times, within kMaxYieldNs, and only while the caller is still on the CPU the
// partner is kept on (a caller moved elsewhere would only spin there); then
// sleeps until the partner wakes it.
void Partner::wait_for(uint32_t done) noexcept {
  const int64_t start = monotonic_ns();
  for (int yields = 0; finished_.load(std::memory_order_acquire) != done;) {
    if (yields < kMaxYields && current_cpu() == cpu_ && monotonic_ns() - start < kMaxYieldNs) {
      sched_yield();
      ++yields;
      continue;
    }
    // Either the partner sees the flag, or this sees its count.
    caller_asleep_.store(1, std::memory_order_seq_cst);
    const uint32_t seen = finished_.load(std::memory_order_seq_cst);
    if (seen != done) futex_wait(finished_, seen);
    caller_asleep_.store(0, std::memory_order_relaxed);
  }
}

void* Partner::thread_main(void* self) {
  const std::unique_ptr<std::shared_ptr<Partner>> own(static_cast<std::shared_ptr<Partner>*>(self));
  (*own)->loop();
  return nullptr;
}

void Partner::loop() noexcept {
  mark_blocking_thread();
  for (;;) {
    const uint32_t state = state_.load(std::memory_order_acquire);
    if (state == kEnded) break;
    if (state == kIdle) {
      if (!futex_wait(state_, kIdle, &kKeepAlive)) {
        uint32_t idle = kIdle;
        if (state_.compare_exchange_strong(idle, kEnded, std::memory_order_seq_cst)) break;
      }
      continue;
    }
    task_(arg_);
    // Idle again before the caller can see the piece finished and post the
    // next one.
    state_.store(kIdle, std::memory_order_seq_cst);
    finished_.fetch_add(1, std::memory_order_seq_cst);
    if (caller_asleep_.load(std::memory_order_seq_cst) != 0) futex_wake(finished_);
  }
  limit_.give_back(ThreadRole::kPartner);
}

}  // namespace zelvar::runtime
