#include "core/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "core/runtime/futex.h"
#include "core/runtime/spin.h"
#include "core/runtime/threads.h"

namespace zelvar::runtime {
namespace {

Mutex g_build_mutex;
std::atomic<Runtime*> g_runtime{nullptr};

constexpr timespec kKeepAlive{std::chrono::seconds(Runtime::kBlockingKeepAlive).count(), 0};

size_t width_for(size_t cpus) { return std::clamp<size_t>(cpus, 1, Runtime::kMaxWidth); }

// A spin only takes CPU from others where there is one CPU, and from the
// process itself under a quota, whose time it spends.
bool may_spin_with(size_t cpus) { return cpus > 1 && !under_cpu_quota(); }

}  // namespace

// A blocking thread that serves one calling thread, kept on that thread's CPU.
//
// The caller posts one piece of work at a time and waits for it; the partner
// sleeps between pieces, on a futex, and ends after kBlockingKeepAlive without
// work or when its caller ends. `state_` says which: idle (asleep or about to
// be), posted (work waiting or running), ended (the thread has left or is
// leaving). Only the partner turns posted back to idle; the caller turns idle
// into posted; either may turn idle into ended, and whoever does that first
// decides, so a partner never ends with work posted.
class Runtime::Partner : public std::enable_shared_from_this<Partner> {
 public:
  explicit Partner(Runtime& runtime) : runtime_(runtime) {}

  Partner(const Partner&) = delete;
  Partner& operator=(const Partner&) = delete;

  // Starts the thread on the CPU the caller runs on; 0, or why it could not
  // be started.
  int start() noexcept {
    auto* self = new (std::nothrow) std::shared_ptr<Partner>(shared_from_this());
    if (self == nullptr) return ThreadStartError::kOutOfMemory;
    cpu_ = current_cpu();
    const int rc = start_thread(thread_, ThreadSpec{.role = ThreadRole::kPartner, .cpu = cpu_}, &Partner::thread_main, self);
    if (rc != 0) {
      delete self;
      return rc;
    }
    pthread_detach(thread_);
    return 0;
  }

  bool ended() const { return state_.load(std::memory_order_acquire) == kEnded; }

  // Runs work(arg) on the partner and waits for it; false, with nothing run,
  // if the partner has ended. Called by its caller only.
  bool run(Work work, void* arg) noexcept {
    work_ = work;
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

  // Tells an idle partner to end; its caller is ending.
  void retire() noexcept {
    uint32_t idle = kIdle;
    if (state_.compare_exchange_strong(idle, kEnded, std::memory_order_seq_cst)) futex_wake(state_);
  }

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kPosted = 1;
  static constexpr uint32_t kEnded = 2;

  static void* thread_main(void* self) {
    const std::unique_ptr<std::shared_ptr<Partner>> own(static_cast<std::shared_ptr<Partner>*>(self));
    (*own)->loop();
    return nullptr;
  }

  // Keeps the partner on the CPU the caller runs on, so that waking it
  // interrupts no other CPU and the caller's yield hands it this one. Only
  // when the caller has moved; a system that refuses is not asked again.
  void keep_near_caller() noexcept {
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
  // times, within kMaxYieldNs, and only while the caller is still on the CPU
  // the partner is kept on (a caller moved elsewhere would only spin there);
  // then sleeps until the partner wakes it.
  void wait_for(uint32_t done) noexcept {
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

  void loop() noexcept {
    blocking_thread_ = true;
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
      work_(arg_);
      // Idle again before the caller can see the piece finished and post the
      // next one.
      state_.store(kIdle, std::memory_order_seq_cst);
      finished_.fetch_add(1, std::memory_order_seq_cst);
      if (caller_asleep_.load(std::memory_order_seq_cst) != 0) futex_wake(finished_);
    }
    runtime_.release_partner();
  }

  Runtime& runtime_;
  pthread_t thread_{};  // set by start(), before the thread can be posted to
  std::atomic<uint32_t> state_{kIdle};
  std::atomic<uint32_t> finished_{0};  // pieces finished; the caller sleeps on it
  std::atomic<uint32_t> caller_asleep_{0};
  // Written by the caller before it posts, read by the partner after.
  Work work_ = nullptr;
  void* arg_ = nullptr;
  // The caller's alone.
  int cpu_ = kProcessCpus;
  bool may_move_ = true;
};

// The calling thread's partner; it is told to end when the thread ends.
struct Runtime::PartnerSlot {
  std::shared_ptr<Partner> partner;
  ~PartnerSlot() {
    if (partner) partner->retire();
  }
};

Runtime::PartnerSlot& Runtime::partner_slot() {
  thread_local PartnerSlot slot;
  return slot;
}

// What the threads of one batch share; every pool thread asked for it holds
// it, so that it outlives the call. A solo batch is one piece that its caller
// leaves wholly to the pool; any other batch's caller takes part in it.
struct Runtime::Batch {
  Batch(size_t n, Piece body, void* arg, bool solo) : n(n), body(body), arg(arg), solo(solo), left(n) {}

  // Whether every piece has been taken.
  bool all_taken() const { return next.load(std::memory_order_relaxed) >= n; }

  // No thread will take this batch's queued entry. Its caller takes every
  // piece itself, unless the batch is solo: then its caller is told that it
  // is done, with the piece unrun.
  void abandon() noexcept {
    if (solo && state.exchange(kDone) == kSleeping) futex_wake(state);
  }

  // Runs pieces until none is left to start; a piece after a failed one is
  // taken but not run.
  void run_pieces() noexcept {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      if (i < failed.load(std::memory_order_acquire) && !body(arg, i)) fail(i);
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1 && state.exchange(kDone) == kSleeping) {
        futex_wake(state);
      }
    }
  }

  // Piece i failed: no piece after the first failed one is run.
  void fail(size_t i) noexcept {
    for (size_t first = failed.load(std::memory_order_relaxed);
         i < first && !failed.compare_exchange_weak(first, i, std::memory_order_acq_rel);) {
    }
  }

  bool done() const { return state.load(std::memory_order_acquire) == kDone; }

  // Sleeps until the last piece has ended.
  void sleep_until_done() {
    uint32_t pending = kPending;
    if (!state.compare_exchange_strong(pending, kSleeping, std::memory_order_acq_rel)) return;
    while (state.load(std::memory_order_acquire) == kSleeping) futex_wait(state, kSleeping);
  }

  static constexpr uint32_t kPending = 0;
  static constexpr uint32_t kSleeping = 1;  // the caller sleeps and must be woken
  static constexpr uint32_t kDone = 2;

  const size_t n;
  // Used only for a piece taken, so only while the caller waits.
  const Piece body;
  void* const arg;
  const bool solo;
  std::atomic<size_t> next{0};
  std::atomic<size_t> left;              // pieces not yet ended
  std::atomic<size_t> failed{SIZE_MAX};  // the first piece that failed
  std::atomic<uint32_t> state{kPending};
};

std::expected<Runtime*, std::string> Runtime::get() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  MutexLock lock(g_build_mutex);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  Runtime* rt = nullptr;
  try {
    // A failed start joins the workers already started: nothing is left.
    const size_t cpus = available_cpus();
    auto workers = IdleThreads::start(cpus);
    if (!workers) return std::unexpected(workers.error().description());
    rt = new Runtime(std::move(*workers), cpus);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  g_runtime.store(rt, std::memory_order_release);
  // Without this a forked child would wait forever for a pool thread that
  // its parent counted; failing to register only loses that repair.
  pthread_atfork(nullptr, nullptr, &Runtime::forget_threads_after_fork);
  return rt;
}

// Outside the lock analysis: only the forking thread exists in the child, and
// the locks are what is built anew.
void Runtime::forget_threads_after_fork() {
  // Only the forking thread exists in the child. A lock may have been held
  // by a thread that is gone and the queue may be mid-update, so the
  // blocking threads' state is built anew, whole (the old one is abandoned,
  // not destroyed), and the forking thread forgets its partner, which stayed
  // behind in the parent.
  new (&g_build_mutex) Mutex();
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt == nullptr) return;
  new (&rt->threads_) Threads();
  new (&partner_slot()) PartnerSlot();
}

bool Runtime::exists() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

Runtime::Runtime(std::shared_ptr<const IdleThreads> workers, size_t cpus)
    : workers_(std::move(workers)),
      width_(width_for(cpus)),
      may_spin_(may_spin_with(cpus)),
      settings_read_ns_(monotonic_ns()) {}

Runtime::Settings Runtime::settings() noexcept {
  const int64_t now = monotonic_ns();
  int64_t read_at = settings_read_ns_.load(std::memory_order_relaxed);
  // One caller reads the CPUs again; the others go on with what was read.
  if (now - read_at >= kSettingsRefreshNs &&
      settings_read_ns_.compare_exchange_strong(read_at, now, std::memory_order_relaxed)) {
    const size_t cpus = available_cpus();
    width_.store(width_for(cpus), std::memory_order_relaxed);
    may_spin_.store(may_spin_with(cpus), std::memory_order_relaxed);
  }
  return Settings{width_.load(std::memory_order_relaxed), may_spin_.load(std::memory_order_relaxed)};
}

size_t Runtime::width() noexcept { return settings().width; }

size_t Runtime::blocking_thread_count() const {
  MutexLock lock(threads_.mutex);
  return threads_.partners + threads_.pool;
}

bool Runtime::reserve_partner() {
  MutexLock lock(threads_.mutex);
  if (threads_.partners >= kMaxPartners ||
      threads_.partners + threads_.pool >= kMaxBlockingThreads) {
    return false;
  }
  ++threads_.partners;
  return true;
}

void Runtime::release_partner() {
  MutexLock lock(threads_.mutex);
  --threads_.partners;
}

Runtime::Partner* Runtime::own_partner() noexcept {
  PartnerSlot& slot = partner_slot();
  if (slot.partner && !slot.partner->ended()) return slot.partner.get();
  slot.partner.reset();
  if (!reserve_partner()) return nullptr;
  std::shared_ptr<Partner> partner;
  try {
    partner = std::make_shared<Partner>(*this);
  } catch (...) {
    // No memory for one: the pool may still serve.
    release_partner();
    return nullptr;
  }
  if (partner->start() != 0) {
    release_partner();
    return nullptr;
  }
  slot.partner = std::move(partner);
  return slot.partner.get();
}

bool Runtime::hand_over(Work work, void* arg) noexcept {
  // A partner that ended on its own just now is replaced once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Partner* partner = own_partner();
    if (partner == nullptr) break;
    if (partner->run(work, arg)) return true;
  }
  return run_on_pool(work, arg);
}

bool Runtime::run_on_pool(Work work, void* arg) noexcept {
  struct One {
    Work work;
    void* arg;
    bool ran = false;
    static bool run(void* one, size_t) noexcept {
      auto* self = static_cast<One*>(one);
      self->work(self->arg);
      self->ran = true;
      return true;
    }
  } one{work, arg};
  std::shared_ptr<Batch> batch;
  try {
    batch = std::make_shared<Batch>(1, &One::run, &one, /*solo=*/true);
  } catch (...) {
    return false;
  }
  if (!ask_pool(batch)) return false;
  // The work may refer to the caller's stack: once asked for, it is waited
  // for (to run, or to be abandoned unrun).
  batch->sleep_until_done();
  return one.ran;
}

bool Runtime::run_each(size_t n, Piece body, void* arg) noexcept {
  if (n == 0) return true;
  const Settings now = settings();
  // A pool thread woken on another CPU starts tens of microseconds late,
  // about as long as a short piece takes, so one is asked for every two
  // pieces at most: a thread for a single piece would rarely take it first.
  const size_t helpers = std::min(n / 2, now.width - 1);
  std::shared_ptr<Batch> batch;
  if (helpers > 0) {
    try {
      batch = std::make_shared<Batch>(n, body, arg, /*solo=*/false);
    } catch (...) {
      // Out of memory: the pieces run in turn.
    }
  }
  if (!batch) {
    // In turn, on one blocking thread.
    struct InTurn {
      size_t n;
      Piece body;
      void* arg;
      void operator()() noexcept {
        for (size_t i = 0; i < n && body(arg, i); ++i) {
        }
      }
    } in_turn{n, body, arg};
    if (on_blocking_thread()) {
      in_turn();
      return true;
    }
    return hand_over(&call<InTurn>, &in_turn);
  }
  size_t asked = 0;
  while (asked < helpers && ask_pool(batch)) ++asked;
  // The caller's share goes to its partner, so that the pieces' reads need no
  // hand-over each. Where it can go nowhere, the pool threads asked for take
  // every piece; with none, nothing has run.
  auto share = [&batch]() noexcept { batch->run_pieces(); };
  if (on_blocking_thread()) {
    share();
  } else if (!hand_over(&call<decltype(share)>, &share) && asked == 0) {
    return false;
  }
  // Every piece has started: what the pool has not yet taken up is not needed.
  if (asked > 0) withdraw(batch.get());
  if (!(now.may_spin && spin_until([&] { return batch->done(); }, kBatchSpinNs))) batch->sleep_until_done();
  return true;
}

bool Runtime::ask_pool(const std::shared_ptr<Batch>& batch) noexcept {
  try {
    Threads& t = threads_;
    MutexLock lock(t.mutex);
    if (t.idle > 0) {
      t.queue.push_back(batch);
      --t.idle;
      ++t.woken;
      t.wake.notify_one();
      return true;
    }
    // Every pool thread not asleep comes back to the queue once it is done
    // (a thread woken or started for a batch that has since finished, at
    // once): each one is counted on for one entry, and only an entry that
    // none of them will take makes the pool grow. A thread whose start
    // fails leaves the count; the last one to fail takes back what was
    // queued (see below).
    if (t.pool > t.queue.size()) {
      t.queue.push_back(batch);
      return true;
    }
    if (t.partners + t.pool >= kMaxBlockingThreads) {
      // Every blocking thread is taken, at least kMaxWidth of them by the
      // pool (partners never take those), and every pool thread has an
      // entry of its own: this one waits for the first to be done.
      t.queue.push_back(batch);
      return true;
    }
    ++t.pool;
  } catch (...) {
    // No memory for the queue's entry: nothing was asked.
    return false;
  }
  // A thread started for this batch takes it with it: a start that fails
  // leaves nothing of this batch queued.
  int rc = ThreadStartError::kOutOfMemory;
  pthread_t thread;
  auto* start = new (std::nothrow) std::shared_ptr<Batch>(batch);
  if (start != nullptr) rc = start_thread(thread, ThreadSpec{.role = ThreadRole::kPool}, &Runtime::pool_thread, start);
  if (rc == 0) {
    pthread_detach(thread);
    return true;
  }
  delete start;
  MutexLock lock(threads_.mutex);
  --threads_.pool;
  // Entries queued for this thread to take, with no pool thread left to take
  // them, are never run.
  if (threads_.pool == 0) {
    for (const std::shared_ptr<Batch>& entry : threads_.queue) entry->abandon();
    threads_.queue.clear();
  }
  return false;
}

void Runtime::withdraw(const Batch* batch) noexcept {
  MutexLock lock(threads_.mutex);
  std::erase_if(threads_.queue, [batch](const std::shared_ptr<Batch>& entry) { return entry.get() == batch; });
}

void* Runtime::pool_thread(void* first_batch) noexcept {
  std::shared_ptr<Batch> first = std::move(*static_cast<std::shared_ptr<Batch>*>(first_batch));
  delete static_cast<std::shared_ptr<Batch>*>(first_batch);
  g_runtime.load(std::memory_order_acquire)->pool_loop(std::move(first));
  return nullptr;
}

void Runtime::pool_loop(std::shared_ptr<Batch> first) noexcept {
  blocking_thread_ = true;
  first->run_pieces();
  first.reset();
  Threads& t = threads_;
  MutexLock lock(t.mutex);
  for (;;) {
    if (!t.queue.empty()) {
      std::shared_ptr<Batch> batch = std::move(t.queue.front());
      t.queue.pop_front();
      // A batch whose pieces are all taken needs nothing of this thread.
      if (batch->all_taken()) continue;
      lock.unlock();
      batch->run_pieces();
      batch.reset();
      lock.lock();
      continue;
    }
    // Asleep, this thread is idle until a waker turns that into a wake owed
    // to one of the pool's sleepers; a wait that times out with none owed
    // ends the thread.
    ++t.idle;
    const auto until = std::chrono::steady_clock::now() + kBlockingKeepAlive;
    for (auto now = std::chrono::steady_clock::now(); t.woken == 0 && now < until;
         now = std::chrono::steady_clock::now()) {
      t.wake.wait_for(lock, until - now);
    }
    if (t.woken > 0) {
      --t.woken;
      continue;
    }
    --t.idle;
    --t.pool;
    return;
  }
}

}  // namespace zelvar::runtime
