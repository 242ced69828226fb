// The process-wide runtime, and the one place that decides where the engine's
// work runs, on how many threads, and when anything spins.
//
// Engine operations that touch files are plain functions: each file operation
// of the directory is handed to a blocking thread with `run_blocking`, and the
// calling thread waits until it is done. `block_on` runs one engine operation
// to completion on the calling thread; it is the entry the Python binding
// uses, and it never moves the operation elsewhere. A caller with several
// pieces of work (an index's segments to prepare, a search's segments to
// search) hands them all to `fan_out` (fan_out.h) and reads their outcomes in
// index order afterwards; it never picks a width or a thread itself.
//
// The runtime is created on first need and never shut down. Besides the
// blocking threads (started on demand, at most kMaxBlockingThreads at once,
// ended after kBlockingKeepAlive without work) it keeps one idle thread per
// available CPU (IdleThreads), on which nothing is ever scheduled. In a child
// made by fork() the blocking threads start afresh, since none of the
// parent's exist there.
//
// The policy follows from what a hand-off costs: switching to a thread on the
// same CPU is cheap, waking a thread on another CPU is dear (far dearer on a
// virtual machine), and a spinning thread costs a whole CPU for as long as it
// spins.
//
// - Where a single operation runs. Each calling thread has a blocking thread
//   of its own, its partner, which the runtime keeps on the CPU the caller
//   runs on. A file operation goes to the partner: the caller wakes it and
//   yields its CPU to it (at most kMaxYields times, within kMaxYieldNs); the
//   partner does the operation and goes back to sleep. Nothing spins and no
//   other CPU is woken. An operation that blocks (the file is not in the page
//   cache) outlasts the yields, and the caller then sleeps until the partner
//   wakes it. Called from a blocking thread, an operation runs right there.
// - Where the rest runs. Partners take up to kMaxPartners of the blocking
//   threads; the others serve the pool, a queue of work that any pool thread
//   takes. A caller that cannot have a partner (too many callers have one)
//   hands its operations to the pool. Work on a blocking thread never waits
//   for queued work, and the pool always has a thread that will come back to
//   the queue, so whatever is queued is run, however many threads call.
// - What stays on the caller. Work whose result the caller keeps (an index's
//   open of a lone segment) stays on the caller's thread, each read handed
//   over, so that its memory comes from the caller's arena; a piece of work
//   that reads several times and keeps little (a segment's search) is handed
//   over whole, as a piece of a fan-out, so that its reads need no hand-over
//   each.
// - How many threads run a batch. A fan-out runs its pieces on the caller's
//   partner and on pool threads, width() in all: the CPU count, at most
//   kMaxWidth, since a piece takes about as long as waking one more thread.
//   A pool thread is asked for every two pieces at most, because one woken
//   for a single piece would rarely get to it first; the partner starts at
//   once, so a slow wake-up delays nothing. A lone piece runs on the
//   partner; no piece at all wakes nothing. Pieces start in index order; once
//   one fails, those after it not yet started are not run. Once every piece
//   has started, the batch withdraws what it still asked of the pool: no
//   thread is woken or started for a batch that is done.
// - When anything spins. Only the caller waiting for the last pieces of a
//   batch, at most kBatchSpinNs (about what waking it would cost, so a spin
//   never costs more than twice the wait it replaces), and never in a process
//   under a CPU quota or allowed one CPU. The width and the choice to spin
//   follow the process's CPUs, read again at most every kSettingsRefreshNs.
// - A quiet runtime uses no CPU: no thread spins once the call that made it
//   wait has returned.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/runtime/idle_threads.h"
#include "core/runtime/mutex.h"

namespace zelvar::runtime {

// The text of the Other I/O error that stands for a task that could not be
// run, or did not complete.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

class Runtime {
 public:
  static constexpr size_t kMaxBlockingThreads = 512;
  // The most threads that run one batch's pieces at once. A piece (a
  // segment's search or open) takes tens of microseconds; beyond a few
  // threads, waking more costs more than they take off.
  static constexpr size_t kMaxWidth = 8;
  // Partners never take the last kMaxWidth blocking threads: those are the
  // pool's, so that the pool can always run a batch and a queued task.
  static constexpr size_t kMaxPartners = kMaxBlockingThreads - kMaxWidth;
  // How long an idle blocking thread waits for work before it ends.
  static constexpr std::chrono::seconds kBlockingKeepAlive{10};
  // How long, and how many times, a caller yields its CPU to its partner
  // before it sleeps: longer than a read of cached data takes, even behind
  // another process's turn, and far shorter than a read from a disk.
  static constexpr int64_t kMaxYieldNs = 50'000;
  static constexpr int kMaxYields = 4;
  // The longest spin of a caller waiting for the last pieces of a batch:
  // about what waking a sleeping thread from another CPU costs here.
  static constexpr int64_t kBatchSpinNs = 40'000;
  // How old the CPU count behind width() and the choice to spin may be.
  static constexpr int64_t kSettingsRefreshNs = 1'000'000'000;

  // The runtime, created first if this is the first call. A failed build
  // (for instance the system refuses a thread) returns the reason ("Resource
  // temporarily unavailable") and leaves nothing behind, so a later call
  // tries again.
  static std::expected<Runtime*, std::string> get();

  // Whether the runtime has been created; never creates it.
  static bool exists();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on a blocking thread while the caller waits, and returns its
  // result. An empty optional means the task could not be run (no thread
  // could be started, or memory ran out handing it over) or did not complete
  // (it threw, for instance std::bad_alloc); no exception leaves a task.
  //
  // Called from a blocking thread (a task that itself reads), `fn` runs right
  // there: it is on the pool already, and a hand-off would only tie up a
  // second thread.
  template <class F>
  auto run_blocking(F&& fn) -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> result;
    auto body = [&]() noexcept {
      try {
        result.emplace(fn());
      } catch (...) {
        // A task that throws did not complete; the result stays empty.
      }
    };
    if (on_blocking_thread()) {
      body();
    } else if (!hand_over(&call<decltype(body)>, &body)) {
      return std::nullopt;
    }
    return result;
  }

  // Runs body(0), ..., body(n - 1) on blocking threads and returns once they
  // have run: on the caller's partner and pool threads, width() threads at
  // most (see the policy above). Pieces start in index order; which thread
  // runs which is not fixed. A body answers whether its piece succeeded: once
  // one has failed, the pieces after it that have not started are left unrun
  // (those before it have all started and ended when this returns). `body`
  // must not throw. False if no blocking thread could be had; then no piece
  // has run. fan_out (fan_out.h) is the engine's way to use it.
  template <class F>
  [[nodiscard]] bool run_blocking_each(size_t n, F& body) {
    static_assert(std::is_nothrow_invocable_r_v<bool, F&, size_t>);
    return run_each(n, &call_each<F>, &body);
  }

  // Whether the calling thread is one of the blocking threads.
  static bool on_blocking_thread() noexcept { return blocking_thread_; }

  // Runs one engine operation to completion on the calling thread.
  template <class F>
  decltype(auto) block_on(F&& operation) {
    return std::forward<F>(operation)();
  }

  size_t worker_count() const { return workers_->count(); }
  // Blocking threads alive: the pool's and the callers' partners.
  size_t blocking_thread_count() const;
  // The most threads a batch runs on now: the CPU count, at most kMaxWidth.
  size_t width() noexcept;

 private:
  class Partner;
  struct PartnerSlot;
  struct Batch;
  using Work = void (*)(void*) noexcept;
  using Piece = bool (*)(void*, size_t) noexcept;

  // The blocking threads' shared state. A child made by fork() builds it
  // anew, whole (forget_threads_after_fork): none of its threads exist there.
  struct Threads {
    Mutex mutex;
    CondVar wake;  // pool threads sleep on it
    // One entry for every pool thread a batch still asks for, in the order
    // asked.
    std::deque<std::shared_ptr<Batch>> queue GUARDED_BY(mutex);
    // The blocking threads, partners and pool threads, each counted from
    // before it is started until it ends (or fails to start); the sum is at
    // most kMaxBlockingThreads.
    size_t partners GUARDED_BY(mutex) = 0;
    size_t pool GUARDED_BY(mutex) = 0;
    // Pool threads asleep, and wakes owed to them (each woken thread looks at
    // the queue once before it may sleep again).
    size_t idle GUARDED_BY(mutex) = 0;
    size_t woken GUARDED_BY(mutex) = 0;
  };

  // What the process's CPUs allow now: the width of a batch and whether its
  // caller may spin.
  struct Settings {
    size_t width;
    bool may_spin;
  };

  template <class Body>
  static void call(void* body) noexcept {
    (*static_cast<Body*>(body))();
  }
  template <class F>
  static bool call_each(void* body, size_t i) noexcept {
    return (*static_cast<F*>(body))(i);
  }

  // `cpus`: the CPU count the workers were started for, which also sets the
  // first width and choice to spin.
  Runtime(std::shared_ptr<const IdleThreads> workers, size_t cpus);
  ~Runtime() = delete;  // never shut down

  // Runs work(arg) on a blocking thread, the caller's partner where it can
  // have one, else a pool thread, and waits for it; false if no thread could
  // run it (then it did not run).
  bool hand_over(Work work, void* arg) noexcept;
  // The calling thread's partner, started if it has none or its last one
  // ended; null if it may not have one or none can be started.
  Partner* own_partner() noexcept;
  static PartnerSlot& partner_slot();
  // Counts one more partner, unless kMaxPartners run or every blocking
  // thread is taken.
  bool reserve_partner();
  void release_partner();
  // Runs work(arg) on a pool thread and waits for it; false if no pool
  // thread could take it.
  bool run_on_pool(Work work, void* arg) noexcept;
  bool run_each(size_t n, Piece body, void* arg) noexcept;
  // Asks a pool thread to run `batch`'s pieces: an idle one is woken, else
  // one is started, else (every blocking thread taken) the request waits for
  // the next pool thread that is free. False if no thread can run it (then
  // nothing was asked).
  bool ask_pool(const std::shared_ptr<Batch>& batch) noexcept;
  // Takes back what `batch` still asks of the pool.
  void withdraw(const Batch* batch) noexcept;
  static void* pool_thread(void* first_batch) noexcept;
  void pool_loop(std::shared_ptr<Batch> first) noexcept;
  Settings settings() noexcept;
  // Run in a forked child (registered with pthread_atfork when the runtime is
  // built): forgets the parent's blocking threads and the state they shared.
  static void forget_threads_after_fork() NO_THREAD_SAFETY_ANALYSIS;

  const std::shared_ptr<const IdleThreads> workers_;
  mutable Threads threads_;
  std::atomic<size_t> width_;
  std::atomic<bool> may_spin_;
  std::atomic<int64_t> settings_read_ns_;
  // Set for the life of each blocking thread; read by every run_blocking.
  static inline thread_local bool blocking_thread_ = false;
};

// The number of CPUs available to this process: its scheduling affinity mask
// (the process's, whatever the calling thread is pinned to), limited by the
// CPU quota of its control group and of every group above it (cgroup v2
// "cpu.max", v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us"), the smallest
// quota divided by its period and rounded up; at least 1. The mask is read at
// every call, the quotas at most once a second.
size_t available_cpus();

// The same with every absolute path that is read (/proc/self/cgroup,
// /proc/self/mountinfo, the control-group files) taken below `root`, the
// affinity count given, and `read` in place of ::read: tests build fake trees
// in a temporary folder, and hand them out in short or interrupted reads.
using ReadCall = ssize_t (*)(int fd, void* buffer, size_t count);
size_t available_cpus(const std::string& root, size_t affinity_cpus, ReadCall read = ::read);

// Whether a control group limits this process's CPU time (a quota, however
// large), read as available_cpus() reads it.
bool under_cpu_quota();

}  // namespace zelvar::runtime
