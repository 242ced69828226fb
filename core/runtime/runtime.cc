#include "core/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#include "core/runtime/partner.h"

namespace zelvar::runtime {
namespace {

Mutex g_build_mutex;
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<int64_t> g_work_per_helper_ns{Runtime::kWorkPerHelperNs};

}  // namespace

std::expected<Runtime*, std::string> Runtime::get() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  MutexLock lock(g_build_mutex);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  Runtime* rt = nullptr;
  try {
    // A failed start joins the workers already started: nothing is left.
    auto workers = IdleThreads::start(available_cpus());
    if (!workers) return std::unexpected(workers.error().description());
    rt = new Runtime(std::move(*workers));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  g_runtime.store(rt, std::memory_order_release);
  // Without this a forked child would wait for blocking threads that its
  // parent counted; failing to register only loses that repair.
  pthread_atfork(nullptr, nullptr, &Runtime::forget_threads_after_fork);
  return rt;
}

ScopedWorkPerHelper::ScopedWorkPerHelper(int64_t ns)
    : previous_(g_work_per_helper_ns.exchange(ns, std::memory_order_relaxed)) {}

ScopedWorkPerHelper::~ScopedWorkPerHelper() { g_work_per_helper_ns.store(previous_, std::memory_order_relaxed); }

bool Runtime::exists() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

// Only the forking thread exists in the child. A lock may have been held by a
// thread that is gone and the queue may be mid-update, so the blocking
// threads' state is built anew, whole (the old one is abandoned, not
// destroyed), and the forking thread forgets its partner.
void Runtime::forget_threads_after_fork() {
  new (&g_build_mutex) Mutex();
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt == nullptr) return;
  new (&rt->threads_) BlockingThreads();
  Partner::forget_after_fork();
}

size_t Runtime::blocking_thread_count() const { return threads_.limit.in_use(); }

size_t Runtime::width_for(CpuCount cpus) { return std::clamp<size_t>(cpus.cpus, 1, kMaxWidth); }

Runtime::Plan Runtime::plan_for(size_t n, const Work& work, CpuCount cpus) {
  if (n == 1 && work.result_kept) return Plan{.on_caller = true, .helpers = 0, .spin_ns = 0};
  size_t helpers = std::min(n / 2, width_for(cpus) - 1);
  if (work.expected_ns != Work::kUnknown) {
    const int64_t per_helper = std::max<int64_t>(g_work_per_helper_ns.load(std::memory_order_relaxed), 1);
    helpers = std::min(helpers, static_cast<size_t>(std::max<int64_t>(work.expected_ns, 0) / per_helper));
  }
  // A spin only takes CPU from others where there is one CPU, and from the
  // process itself under a quota, whose time it spends.
  const bool may_spin = helpers > 0 && cpus.cpus > 1 && !cpus.under_quota;
  return Plan{.on_caller = false, .helpers = helpers, .spin_ns = may_spin ? kBatchSpinNs : 0};
}

bool Runtime::hand_over(Task task, void* arg) noexcept {
  return run_on_partner(task, arg) || run_on_pool(task, arg);
}

bool Runtime::run_on_partner(Task task, void* arg) noexcept {
  // A partner that ended on its own just now is replaced once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Partner* partner = Partner::of_calling_thread(threads_.limit);
    if (partner == nullptr) return false;
    if (partner->run(task, arg)) return true;
  }
  return false;
}

bool Runtime::run_on_pool(Task task, void* arg) noexcept {
  struct One {
    Task task;
    void* arg;
    static bool run(void* one, size_t) noexcept {
      auto* self = static_cast<One*>(one);
      self->task(self->arg);
      return true;
    }
  } one{task, arg};
  std::shared_ptr<Batch> batch;
  try {
    batch = std::make_shared<Batch>(1, &One::run, &one);
  } catch (...) {
    return false;
  }
  if (!threads_.pool.offer(batch)) return false;
  // The task may refer to the caller's stack: once the pool has promised to
  // run it, it is waited for.
  batch->wait(0);
  return true;
}

bool Runtime::run_each(size_t n, Batch::Piece body, void* arg, const Work& work) noexcept {
  if (n == 0) return true;
  const Plan plan = plan_for(n, work, cpu_count());
  if (plan.on_caller) {
    body(arg, 0);
    return true;
  }
  std::shared_ptr<Batch> shared;
  if (plan.helpers > 0) {
    try {
      shared = std::make_shared<Batch>(n, body, arg);
    } catch (...) {
      // Out of memory: the pieces run in turn.
    }
  }
  if (!shared) {
    // In turn, on one blocking thread.
    Batch in_turn(n, body, arg);
    auto run = [&in_turn]() noexcept { in_turn.run_pieces(); };
    if (on_blocking_thread()) {
      run();
      return true;
    }
    return hand_over(&call<decltype(run)>, &run);
  }
  Batch& batch = *shared;
  size_t asked = 0;
  while (asked < plan.helpers && threads_.pool.offer(shared)) ++asked;
  // The caller's share goes to its partner, so that the pieces' reads need no
  // hand-over each. Where it has none, the pool takes the share as one more
  // helper; where the pool cannot either, the helpers asked take every piece,
  // and with none, nothing has run.
  auto share = [&batch]() noexcept { batch.run_pieces(); };
  bool shared_ran = true;
  if (on_blocking_thread()) {
    share();
  } else if (!run_on_partner(&call<decltype(share)>, &share)) {
    shared_ran = false;
    if (threads_.pool.offer(shared)) ++asked;
  }
  if (asked == 0 && !shared_ran) return false;
  // Every piece has been taken: what the pool has not yet taken up is not
  // needed.
  if (shared_ran) threads_.pool.withdraw(&batch);
  batch.wait(plan.spin_ns);
  return true;
}

}  // namespace zelvar::runtime
