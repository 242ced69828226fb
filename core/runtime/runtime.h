// The process-wide runtime: where the engine's file operations run, on how
// many threads, and when anything spins. This file holds the policy; each
// mechanism it uses sits in a file of its own with its invariant:
//
//   partner.h           a calling thread's own blocking thread, on its CPU
//   pool.h, batch.h     the shared pool of blocking threads, and the batches
//                       of pieces that several threads run together
//   blocking_threads.h  how many blocking threads may run at once
//   cpu_count.h         the CPUs the process may use (the one cached count)
//   idle_threads.h      sets of threads that wait and are never given work
//   threads.h           starting a thread, and where it runs
//
// Engine operations are plain functions that run on the thread that calls
// them. A file operation of the directory goes through `run_blocking`
// (core/directories/blocking.h), which hands it to a blocking thread and waits
// for it. A caller with several pieces of work (an index's segments to open, a
// search's segments to search) hands them to `fan_out` (fan_out.h), which
// comes here through `run_blocking_each`, and reads their outcomes in index
// order afterwards; it says what it expects of the work (Work), never how many
// threads to use.
//
// The runtime is created on first need and never shut down. Besides the
// blocking threads (started on demand, at most ThreadLimit::kMaxBlockingThreads
// at once, ended after kBlockingKeepAlive without work) it keeps one idle
// thread per available CPU (IdleThreads), on which nothing is ever scheduled.
// In a child made by fork() the blocking threads start afresh, since none of
// the parent's exist there.
//
// The policy follows from what a hand-off costs: switching to a thread on the
// same CPU is cheap, waking a thread on another CPU is dear (tens of
// microseconds, far more on a virtual machine) and costs CPU on both sides,
// and a spinning thread costs a whole CPU for as long as it spins.
//
// - Where a single operation runs: on the caller's partner, else (no partner
//   can be had) on a pool thread. Called from a blocking thread, it runs right
//   there. If neither can be had, it is not run, and its caller is told so at
//   once ("background task failed"); nothing waits for work that nobody will
//   run.
// - Where a fan-out runs: its pieces run on the caller's partner, one after
//   the other, and on as many pool threads as the work pays for (plan_for):
//   - no more than width() threads in all: the CPU count, at most kMaxWidth;
//   - a pool thread for every two pieces at most, since one woken for a
//     single piece would rarely take it before the partner does;
//   - and, where the caller can say how long the pieces take (a search), a
//     pool thread only for every kWorkPerHelperNs of it: a helper costs a
//     wake-up on another CPU and its own cache misses, which small pieces do
//     not repay. Small work runs in turn on the partner.
//   Where no partner can be had, the pool takes the caller's share too; where
//   no thread at all can be had, nothing runs.
// - What stays on the caller: a lone piece whose result the caller keeps (an
//   index's open of one segment) runs on the calling thread, each of its reads
//   handed over, so that what it keeps comes from the caller's memory arena,
//   not a blocking thread's (slower to fill and to free there). A piece that
//   reads several times and keeps little (a segment's search) is handed over
//   whole, so that its reads need no hand-over each.
// - When anything spins: only the caller waiting for the last pieces of a
//   batch that pool threads help with, at most kBatchSpinNs (about what waking
//   it would cost, so a spin never costs more than twice the wait it
//   replaces), and never in a process under a CPU quota or allowed one CPU.
//   A quiet runtime uses no CPU: no thread spins once the call that made it
//   wait has returned.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/runtime/batch.h"
#include "core/runtime/blocking_threads.h"
#include "core/runtime/cpu_count.h"
#include "core/runtime/idle_threads.h"
#include "core/runtime/pool.h"

namespace zelvar::runtime {

// The text of the Other I/O error that stands for a task that could not be
// run, or did not complete.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// What a caller of a fan-out says of its pieces; the runtime decides from it
// how many threads run them and where.
struct Work {
  static constexpr int64_t kUnknown = -1;
  // How long all the pieces together are expected to take on one thread, in
  // nanoseconds, reading nothing from a disk; kUnknown where the caller
  // cannot tell (an open, whose reads may go to a disk).
  int64_t expected_ns = kUnknown;
  // Whether the caller keeps what the pieces allocate (the readers of an
  // open), rather than a small result (the hits of a search).
  bool result_kept = false;
};

// While alive, a fan-out asks for a pool thread for every `ns` of expected
// work in place of Runtime::kWorkPerHelperNs. For tests, which spread small
// work over threads with it. Installed and removed while no fan-out runs.
class ScopedWorkPerHelper {
 public:
  explicit ScopedWorkPerHelper(int64_t ns);
  ~ScopedWorkPerHelper();
  ScopedWorkPerHelper(const ScopedWorkPerHelper&) = delete;
  ScopedWorkPerHelper& operator=(const ScopedWorkPerHelper&) = delete;

 private:
  int64_t previous_;
};

class Runtime {
 public:
  static constexpr size_t kMaxBlockingThreads = ThreadLimit::kMaxBlockingThreads;
  static constexpr size_t kMaxPartners = ThreadLimit::kMaxPartners;
  // The most threads that run one batch's pieces at once. A piece (a
  // segment's search or open) takes tens of microseconds; beyond a few
  // threads, waking more costs more than they take off.
  static constexpr size_t kMaxWidth = ThreadLimit::kMaxWidth;
  // The work a pool thread must take off the caller's partner to pay for
  // itself: several times what waking it and its cache misses cost, measured
  // at 15 to 30 us of CPU per helper and search. At this figure a search of
  // sixteen segments of 4,000 documents for two or three terms (about
  // 110 to 150 us in turn) gets one helper and ends sooner for a fifth more
  // CPU, and one for a single term, or over tiny segments, none.
  static constexpr int64_t kWorkPerHelperNs = 100'000;
  // The longest spin of a caller waiting for the last pieces of a batch:
  // about what waking a sleeping thread from another CPU costs here.
  static constexpr int64_t kBatchSpinNs = 40'000;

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
  // result: on the caller's partner, else a pool thread, or right here when
  // called from a blocking thread. An empty optional means the task could
  // not be run (no thread could be had, or memory ran out handing it over)
  // or did not complete (it threw, for instance std::bad_alloc); no
  // exception leaves a task.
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

  // Runs body(0), ..., body(n - 1) as the policy above says for `work`, and
  // returns once they have run. Pieces start in index order; which thread
  // runs which is not fixed. A body answers whether its piece succeeded: once
  // one has failed, the pieces after it that have not started are left unrun
  // (those before it have all started and ended when this returns). `body`
  // must not throw. False if no thread could be had; then no piece has run.
  // fan_out (fan_out.h) is the engine's way to use it.
  template <class F>
  [[nodiscard]] bool run_blocking_each(size_t n, F& body, const Work& work = {}) {
    static_assert(std::is_nothrow_invocable_r_v<bool, F&, size_t>);
    return run_each(n, &call_each<F>, &body, work);
  }

  // How a fan-out of `n` pieces of `work` runs, given the process's CPUs.
  struct Plan {
    bool on_caller;     // the lone piece runs on the calling thread
    size_t helpers;     // pool threads asked to help the caller's partner
    int64_t spin_ns;    // how long the caller may spin for the last pieces
  };
  static Plan plan_for(size_t n, const Work& work, CpuCount cpus);

  size_t worker_count() const { return workers_->count(); }
  // Blocking threads alive: the pool's and the callers' partners.
  size_t blocking_thread_count() const;
  // The most threads a batch runs on now: the CPU count, at most kMaxWidth.
  static size_t width() { return width_for(cpu_count()); }
  static size_t width_for(CpuCount cpus);

 private:
  using Task = void (*)(void*) noexcept;

  // The blocking threads and what they share. A child made by fork() builds
  // it anew, whole (forget_threads_after_fork): none of its threads exist
  // there.
  struct BlockingThreads {
    ThreadLimit limit;
    Pool pool{limit};
  };

  template <class Body>
  static void call(void* body) noexcept {
    (*static_cast<Body*>(body))();
  }
  template <class F>
  static bool call_each(void* body, size_t i) noexcept {
    return (*static_cast<F*>(body))(i);
  }

  explicit Runtime(std::shared_ptr<const IdleThreads> workers) : workers_(std::move(workers)) {}
  ~Runtime() = delete;  // never shut down

  // Runs task(arg) on the caller's partner, else a pool thread, and waits for
  // it; false if no thread could run it (then it did not run).
  bool hand_over(Task task, void* arg) noexcept;
  bool run_on_partner(Task task, void* arg) noexcept;
  bool run_on_pool(Task task, void* arg) noexcept;
  bool run_each(size_t n, Batch::Piece body, void* arg, const Work& work) noexcept;
  // Run in a forked child (registered with pthread_atfork when the runtime is
  // built): forgets the parent's blocking threads and the state they shared.
  static void forget_threads_after_fork();

  const std::shared_ptr<const IdleThreads> workers_;
  BlockingThreads threads_;
};

}  // namespace zelvar::runtime
