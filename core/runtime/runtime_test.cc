#include "core/runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/fan_out.h"
#include "core/runtime/threads.h"
#include "tests/threads/proc_threads.h"

namespace zelvar::runtime {
namespace {

using test_threads::cpus_of;
using test_threads::eventually;
using test_threads::live_threads;
using test_threads::pin_self;
using test_threads::thread_state;
using test_threads::threads_once_settled;

// ctest runs every test in a process of its own; run by hand, the tests share
// one process, so the one that needs the runtime not to exist yet comes first.
TEST(RuntimeTest, FailedBuildJoinsTheWorkersItStartedAndLaterBuildsSucceed) {
  ASSERT_FALSE(Runtime::exists());
  const size_t cpus = available_cpus();
  const size_t before = live_threads();
  std::atomic<size_t> started{0};
  // The last worker cannot start; the ones before it must be ended and joined.
  for (int attempt = 0; attempt < 2; ++attempt) {
    started = 0;
    {
      ScopedThreadCreate refuse_last([&](pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                                         void* arg) {
        if (started + 1 == cpus) return EAGAIN;
        ++started;
        return pthread_create(thread, attr, routine, arg);
      });
      auto failed = Runtime::get();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error(), "Resource temporarily unavailable");
    }
    EXPECT_EQ(started, cpus - 1);
    // Joined, not detached: every started worker has ended.
    EXPECT_EQ(threads_once_settled(before), before);
    EXPECT_FALSE(Runtime::exists());
  }
  auto built = Runtime::get();
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ((*built)->worker_count(), cpus);
}

TEST(RuntimeTest, CreatedOnceOnFirstNeed) {
  auto a = Runtime::get();
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(Runtime::exists());
  auto b = Runtime::get();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)->worker_count(), available_cpus());
  EXPECT_GE(available_cpus(), 1u);
}

TEST(RuntimeTest, RunBlockingRunsOnAnotherThreadAndReturns) {
  Runtime* rt = *Runtime::get();
  auto caller = std::this_thread::get_id();
  auto result = rt->run_blocking([&] { return std::this_thread::get_id() != caller; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

// What a task sees of the thread that runs it.
struct Served {
  std::thread::id thread;
  std::vector<int> cpus;  // the thread's affinity
  bool blocking = false;
};

Served served_here() { return Served{std::this_thread::get_id(), cpus_of(), on_blocking_thread()}; }

TEST(RuntimeTest, HandOffsGoToTheCallersOwnThreadKeptOnTheCallersCpu) {
  Runtime* rt = *Runtime::get();
  const std::vector<int> cpus = cpus_of();
  ASSERT_FALSE(cpus.empty());
  // The caller moves from CPU to CPU; its partner follows.
  std::optional<std::thread::id> partner;
  for (int cpu : {cpus.front(), cpus.back(), cpus.front()}) {
    SCOPED_TRACE("caller on CPU " + std::to_string(cpu));
    ASSERT_TRUE(pin_self({cpu}));
    for (int i = 0; i < 3; ++i) {
      const std::optional<Served> served = rt->run_blocking(served_here);
      ASSERT_TRUE(served.has_value());
      EXPECT_NE(served->thread, std::this_thread::get_id());
      EXPECT_TRUE(served->blocking);
      EXPECT_EQ(served->cpus, std::vector<int>{cpu});
      if (!partner) partner = served->thread;
      EXPECT_EQ(served->thread, *partner);
    }
  }
  ASSERT_TRUE(pin_self(cpus));
}

TEST(RuntimeTest, EachCallerHasAPartnerOfItsOwnThatEndsWithIt) {
  Runtime* rt = *Runtime::get();
  (void)rt->run_blocking([] { return 0; });  // this thread's partner exists
  const size_t before = rt->blocking_thread_count();
  constexpr int kCallers = 4;
  std::vector<std::vector<std::thread::id>> served(kCallers);
  std::vector<std::thread> callers;
  // Every caller, and so every partner, is alive until all have been served:
  // thread ids are unique only among living threads.
  std::latch all_served(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) served[c].push_back(rt->run_blocking(served_here)->thread);
      all_served.arrive_and_wait();
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::vector<std::thread::id> partners;
  for (const std::vector<std::thread::id>& ids : served) {
    ASSERT_EQ(ids.size(), 50u);
    // One thread served all of a caller's calls.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.front()), 50);
    partners.push_back(ids.front());
  }
  std::sort(partners.begin(), partners.end());
  EXPECT_EQ(std::unique(partners.begin(), partners.end()), partners.end()) << "callers shared a partner";
  // The callers have ended, and so do their partners.
  EXPECT_TRUE(eventually([&] { return rt->blocking_thread_count() == before; }))
      << rt->blocking_thread_count() << " blocking threads, " << before << " before";
}

TEST(RuntimeTest, ACallerWhoseTaskBlocksSleepsInsteadOfSpinning) {
  Runtime* rt = *Runtime::get();
  const pid_t caller = static_cast<pid_t>(::syscall(SYS_gettid));
  // The task waits until it sees its caller asleep, which a caller yielding
  // or spinning for the whole wait never is.
  const std::optional<bool> saw_caller_asleep = rt->run_blocking([caller] {
    return eventually([caller] { return thread_state(caller) == 'S'; });
  });
  ASSERT_TRUE(saw_caller_asleep.has_value());
  EXPECT_TRUE(*saw_caller_asleep);
}

TEST(RuntimeTest, RunBlockingEachRunsEveryIndexOnceOnBlockingThreads) {
  Runtime* rt = *Runtime::get();
  const auto caller = std::this_thread::get_id();
  // The caller's partner, and a pool thread for every two pieces, at most
  // kMaxWidth threads and no more than the CPUs.
  const size_t width = rt->width();
  EXPECT_EQ(width, std::min(Runtime::kMaxWidth, available_cpus()));
  for (size_t n : {0, 1, 2, 3, 7, 100}) {
    SCOPED_TRACE(std::to_string(n) + " indexes");
    std::vector<std::atomic<int>> runs(n);
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::atomic<bool> off_pool{false};
    std::atomic<bool> read_elsewhere{false};
    auto body = [&](size_t i) noexcept {
      const int now = ++running;
      for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
      }
      if (std::this_thread::get_id() == caller || !on_blocking_thread()) off_pool = true;
      // A read made by a piece runs right where the piece runs.
      if (rt->run_blocking(served_here)->thread != std::this_thread::get_id()) read_elsewhere = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++runs[i];
      --running;
      return true;
    };
    EXPECT_TRUE(rt->run_blocking_each(n, body));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], 1) << i;
    EXPECT_LE(static_cast<size_t>(most_at_once), std::max<size_t>(1, std::min(n / 2 + 1, width)));
    EXPECT_FALSE(off_pool);
    EXPECT_FALSE(read_elsewhere);
  }
  EXPECT_FALSE(on_blocking_thread());
}

// Once a piece has failed, the pieces after it that have not started are
// left unrun; every piece before it runs.
TEST(RuntimeTest, RunBlockingEachStartsNoPieceAfterAFailedOne) {
  Runtime* rt = *Runtime::get();
  for (size_t failing : {0, 5}) {
    SCOPED_TRACE("piece " + std::to_string(failing) + " fails");
    constexpr size_t kPieces = 1000;
    std::vector<std::atomic<int>> runs(kPieces);
    auto body = [&](size_t i) noexcept {
      ++runs[i];
      if (i == failing) return false;
      // Long enough that the failed piece ends long before the others could
      // all be started: only those already taken by then run.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    };
    EXPECT_TRUE(rt->run_blocking_each(kPieces, body));
    size_t after = 0;
    for (size_t i = 0; i < kPieces; ++i) {
      EXPECT_LE(runs[i], 1) << i;
      if (i <= failing) {
        EXPECT_EQ(runs[i], 1) << i;
      } else {
        after += static_cast<size_t>(runs[i].load());
      }
    }
    EXPECT_LT(after, kPieces / 2) << "pieces run after the failed one";
  }
  // In turn (one piece on the partner alone), the same.
  std::vector<int> ran;
  auto in_turn = [&](size_t i) noexcept {
    ran.push_back(static_cast<int>(i));
    return false;
  };
  EXPECT_TRUE(rt->run_blocking_each(1, in_turn));
  EXPECT_EQ(ran, std::vector<int>{0});
}

// Pool threads run on the process's CPUs, whoever asked for them: a caller
// the user pinned to one CPU, or its partner, which follows it there.
TEST(RuntimeTest, PoolThreadsTakeTheProcessCpusNotTheirStartersPin) {
  Runtime* rt = *Runtime::get();
  const std::vector<int> cpus = cpus_of();
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";
  for (bool from_partner : {false, true}) {
    SCOPED_TRACE(from_partner ? "batch run from the partner" : "batch run from the pinned caller");
    std::mutex mutex;
    std::vector<std::vector<int>> seen;  // guarded by mutex
    std::thread caller([&] {
      ASSERT_TRUE(pin_self({cpus.front()}));
      // Long enough that pool threads get to some, however loaded the machine.
      auto record = [&](size_t) noexcept {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lock(mutex);
        seen.push_back(cpus_of());
        return true;
      };
      if (!from_partner) {
        EXPECT_TRUE(rt->run_blocking_each(16, record));
        return;
      }
      // A lone piece runs on the caller's partner.
      auto batch = [&](size_t) noexcept {
        EXPECT_EQ(cpus_of(), std::vector<int>{cpus.front()});
        EXPECT_TRUE(rt->run_blocking_each(16, record));
        return true;
      };
      EXPECT_TRUE(rt->run_blocking_each(1, batch));
    });
    caller.join();
    ASSERT_EQ(seen.size(), 16u);
    // Pieces ran on the pinned partner and on pool threads free to run anywhere.
    if (rt->width() > 1) {
      EXPECT_GT(std::count(seen.begin(), seen.end(), cpus), 0);
    }
    for (const std::vector<int>& piece_cpus : seen) {
      EXPECT_TRUE(piece_cpus == cpus || piece_cpus == std::vector<int>{cpus.front()});
    }
  }
}

TEST(RuntimeTest, TaskThatThrowsEndsAsNoResultAndThePoolGoesOn) {
  Runtime* rt = *Runtime::get();
  struct Case {
    const char* name;
    std::function<int()> task;
  };
  const std::vector<Case> cases = {
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }},
      {"length_error", []() -> int { throw std::length_error("vector::_M_default_append"); }},
      {"not an exception class", []() -> int { throw 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(rt->run_blocking(c.task).has_value());
    // The thread that ran it is still serving.
    EXPECT_EQ(rt->run_blocking([] { return 5; }), 5);
  }
}

TEST(RuntimeTest, ManyCallersAtOnceAllComplete) {
  Runtime* rt = *Runtime::get();
  std::atomic<int> sum{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i) {
    callers.emplace_back([&, i] {
      auto r = rt->run_blocking([i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return i;
      });
      sum += r.value_or(-1000);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(sum.load(), 63 * 64 / 2);
  EXPECT_LE(rt->blocking_thread_count(), Runtime::kMaxBlockingThreads);
}

TEST(RuntimeTest, BackToBackCallsFromManyThreadsLoseNoTask) {
  // Quick tasks from several callers keep threads spinning, sleeping and
  // waking in every order; each call must get its own result.
  Runtime* rt = *Runtime::get();
  std::atomic<long> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const int expected = t * 100000 + i;
        auto r = rt->run_blocking([expected] { return expected; });
        if (r != expected) ++failures;
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Once the calls have returned, no engine thread uses CPU: measured as CPU
// time over a window, which a loaded machine does not contradict, and only
// for the threads the runtime started (not the sanitizers' own).
TEST(RuntimeTest, QuietRuntimeKeepsNoThreadBusy) {
  live_threads();  // a sanitizer's own thread, if any, is running now
  const std::vector<pid_t> before = test_threads::thread_ids();
  Runtime* rt = *Runtime::get();
  // Hand-offs in quick succession, and batches whose caller may spin for the
  // last pieces, from this thread and from others.
  auto calls = [rt] {
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(rt->run_blocking([i] { return i; }), i);
    auto body = [](size_t) noexcept {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      return true;
    };
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(rt->run_blocking_each(16, body));
  };
  calls();
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) others.emplace_back(calls);
  for (std::thread& other : others) other.join();
  const std::vector<pid_t> engine = test_threads::threads_since(before);
  ASSERT_FALSE(engine.empty());
  // A thread that spun would take much of the window, even on a loaded
  // machine; a sleeping one takes nothing.
  const std::vector<pid_t> busy =
      test_threads::threads_using_cpu(engine, std::chrono::milliseconds(500), std::chrono::milliseconds(30));
  EXPECT_TRUE(busy.empty()) << busy.size() << " of " << engine.size() << " engine threads use CPU, the first "
                            << busy.front();
}

// More calling threads than there may be blocking threads, all alive at
// once, each with one operation or one small batch: every call is served,
// and no more than kMaxBlockingThreads run at any moment. A deadlock would
// leave calls unserved; the bound below only detects one.
TEST(RuntimeTest, MoreCallersThanBlockingThreadsAreAllServed) {
  Runtime* rt = *Runtime::get();
  constexpr size_t kCallers = Runtime::kMaxBlockingThreads + 88;
  std::atomic<size_t> running{0};
  std::atomic<size_t> most_at_once{0};
  std::atomic<size_t> served{0};
  std::atomic<size_t> wrong{0};
  // Each task holds its thread until every blocking thread runs one, or for
  // a fifth of a second.
  auto work = [&](size_t value) {
    const size_t now = ++running;
    for (size_t seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    if (!on_blocking_thread()) ++wrong;
    for (int i = 0; i < 200 && most_at_once < Runtime::kMaxBlockingThreads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --running;
    return value;
  };
  std::latch all_served(kCallers + 1);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      if (c % 4 == 3) {
        const std::vector<Result<size_t>> results =
            fan_out(4, [&](size_t i) -> Result<size_t> { return work(c * 10 + i); });
        bool right = results.size() == 4;
        for (size_t i = 0; right && i < 4; ++i) right = results[i] == c * 10 + i;
        if (!right) ++wrong;
      } else if (rt->run_blocking([&] { return work(c); }) != c) {
        ++wrong;
      }
      ++served;
      all_served.arrive_and_wait();  // alive, with its partner, until every call was served
    });
  }
  // A minute: far beyond what serving them takes, even under a sanitizer.
  bool all = false;
  for (int i = 0; i < 600 && !all; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    all = served == kCallers;
  }
  if (!all) {
    ADD_FAILURE() << served << " of " << kCallers << " calls served: the runtime hangs";
    std::_Exit(1);  // the callers can neither be joined nor left behind
  }
  EXPECT_LE(rt->blocking_thread_count(), Runtime::kMaxBlockingThreads);
  all_served.arrive_and_wait();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(most_at_once, Runtime::kMaxBlockingThreads);
}

// One caller's batches one after the other, most of them finished by its
// partner before the pool threads asked for arrive: the pool threads still
// on their way serve the next batch, so the runtime never holds more
// threads than one batch may run on.
TEST(RuntimeTest, BatchesOneAfterAnotherHoldNoMoreThreadsThanTheWidth) {
  Runtime* rt = *Runtime::get();
  // Threads that earlier calls left idle may serve these batches too.
  const size_t before = rt->blocking_thread_count();
  std::thread caller([rt, before] {
    std::atomic<size_t> pieces{0};
    auto quick = [&](size_t) noexcept {
      ++pieces;
      return true;
    };
    size_t most = 0;
    for (int i = 0; i < 20'000; ++i) {
      EXPECT_TRUE(rt->run_blocking_each(i % 2 == 0 ? 16 : 2, quick));
      if (i % 100 == 0) most = std::max(most, rt->blocking_thread_count());
    }
    EXPECT_EQ(pieces, 10'000u * 18);
    most = std::max(most, rt->blocking_thread_count());
    // This caller's partner and width - 1 pool threads at most.
    EXPECT_LE(most, before + rt->width());
  });
  caller.join();
}

// A fan-out gets every helper it asks for, in a fresh pool as in one whose
// threads a first batch has started: a helper asked for after the first is
// woken or started, not queued behind a thread busy with the same batch.
// Each piece waits until as many pieces run at once as the batch has threads,
// or until twenty seconds after the batch began.
TEST(RuntimeTest, AFanOutGetsEveryHelperItAsksFor) {
  Runtime* rt = *Runtime::get();
  constexpr size_t n = 8;
  const size_t helpers = std::min(n / 2, rt->width() - 1);
  if (helpers < 2) GTEST_SKIP() << "needs at least three CPUs";
  std::thread([rt, helpers] {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      std::atomic<size_t> running{0};
      std::atomic<size_t> most{0};
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      auto piece = [&](size_t) noexcept {
        const size_t now = ++running;
        size_t seen = most.load();
        while (seen < now && !most.compare_exchange_weak(seen, now)) {
        }
        while (most.load() < helpers + 1 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        --running;
        return true;
      };
      ASSERT_TRUE(rt->run_blocking_each(n, piece));
      EXPECT_EQ(most.load(), helpers + 1);  // the partner and every helper
    }
  }).join();
}

// A fan-out with nothing to do hands nothing over: the caller gets no
// partner, and no thread is woken.
TEST(RuntimeTest, AFanOutOfNoPiecesWakesNothing) {
  Runtime* rt = *Runtime::get();
  std::thread([rt] {
    const size_t before = rt->blocking_thread_count();
    const std::vector<Result<int>> results = fan_out(0, [](size_t) -> Result<int> { return 1; });
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(rt->blocking_thread_count(), before);
  }).join();
}

// A fan-out answers in index order up to the first failure, whatever order
// the pieces end in; a piece that throws has failed like a task that throws.
TEST(RuntimeTest, FanOutAnswersInIndexOrderUpToTheFirstFailure) {
  const Error failed = Error::corruption("piece failed");
  struct Case {
    const char* name;
    size_t n;
    size_t failing;  // SIZE_MAX: none
    bool throws;
  };
  const std::vector<Case> cases = {
      {"all succeed", 40, SIZE_MAX, false},
      {"first fails", 40, 0, false},
      {"one in the middle fails", 40, 17, false},
      {"last fails", 40, 39, false},
      {"one throws", 40, 5, true},
      {"lone piece throws", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Result<size_t>> results = fan_out(c.n, [&](size_t i) -> Result<size_t> {
      // Later pieces end sooner.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (c.n - i)));
      if (i == c.failing) {
        if (c.throws) throw std::bad_alloc();
        return std::unexpected(failed);
      }
      return i * i;
    });
    ASSERT_EQ(results.size(), c.failing == SIZE_MAX ? c.n : c.failing + 1);
    for (size_t i = 0; i < results.size(); ++i) {
      if (i == c.failing) {
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error().to_string(),
                  c.throws ? "IO error: background task failed" : "Index corruption: piece failed");
      } else {
        EXPECT_EQ(results[i], i * i) << i;
      }
    }
  }
}

// Where no thread may be started, a caller without a partner gets no
// blocking thread and its task is not run; the call returns at once, and
// once threads may start again the next call is served.
TEST(RuntimeTest, ACallerThatCanHaveNoThreadIsToldSoAndLaterServed) {
  Runtime* rt = *Runtime::get();
  std::thread([rt] {
    bool ran = false;
    {
      ScopedThreadCreate refuse_all([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
      // With no idle pool thread left by earlier calls (each test runs in a
      // process of its own), nothing can take the task.
      EXPECT_EQ(rt->run_blocking([&ran] { return ran = true; }), std::nullopt);
      EXPECT_FALSE(ran);
      const std::vector<Result<int>> results = fan_out(3, [](size_t) -> Result<int> { return 1; });
      ASSERT_EQ(results.size(), 1u);
      ASSERT_FALSE(results[0].has_value());
      EXPECT_EQ(results[0].error().to_string(), "IO error: background task failed");
    }
    EXPECT_EQ(rt->run_blocking([] { return 7; }), 7);
  }).join();
}

// A caller whose partner cannot be started is served by the pool.
TEST(RuntimeTest, ACallerWhosePartnerCannotStartIsServedByThePool) {
  Runtime* rt = *Runtime::get();
  std::thread([rt] {
    std::atomic<int> starts{0};
    ScopedThreadCreate refuse_first([&starts](pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                                              void* arg) {
      if (starts++ == 0) return EAGAIN;
      return pthread_create(thread, attr, routine, arg);
    });
    const std::optional<Served> served = rt->run_blocking(served_here);
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->blocking);
    EXPECT_NE(served->thread, std::this_thread::get_id());
  }).join();
}

// A child made by fork() has none of its parent's blocking threads; its
// calls start threads of its own.
TEST(RuntimeTest, AForkedChildIsServedByThreadsOfItsOwn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts threads";
#endif
  Runtime* rt = *Runtime::get();
  auto busy = [](size_t) noexcept {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
  };
  EXPECT_TRUE(rt->run_blocking_each(32, busy));  // partner and pool threads exist
  // Forked while another thread holds a lock of the allocator (a pool thread
  // freeing its batch, say), the child would wait for it for good: under the
  // address sanitizer, whose allocator does not take its locks around a
  // fork, that is a matter of timing. So the parent forks once every other
  // thread sleeps.
  ASSERT_TRUE(test_threads::others_asleep());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = rt->run_blocking([] { return 3; }) == 3 && rt->blocking_thread_count() == 1;
    std::atomic<int> pieces{0};
    auto count = [&pieces](size_t) noexcept {
      ++pieces;
      return true;
    };
    ok = ok && rt->run_blocking_each(32, count) && pieces == 32;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(test_threads::child_ended(child, status)) << "the child hangs";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The width of a batch follows the process's CPUs as they are now: the
// CPU count is read again once its reading is kCpuCountRefresh old.
TEST(RuntimeTest, TheWidthFollowsTheProcessCpus) {
  Runtime* rt = *Runtime::get();
  const std::vector<int> cpus = cpus_of();
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";
  const auto refreshed = [] {
    std::this_thread::sleep_for(kCpuCountRefresh + std::chrono::milliseconds(10));
  };
  EXPECT_EQ(rt->width(), std::min(available_cpus(), Runtime::kMaxWidth));
  // The process's CPUs are its main thread's, this one.
  ASSERT_EQ(getpid(), test_threads::self_tid());
  ASSERT_TRUE(pin_self({cpus.front()}));
  refreshed();
  EXPECT_EQ(rt->width(), 1u);
  ASSERT_TRUE(pin_self(cpus));
  refreshed();
  EXPECT_EQ(rt->width(), std::min(available_cpus(), Runtime::kMaxWidth));
}

// How a fan-out runs: the policy's table.
TEST(RuntimeTest, PlanFollowsThePiecesTheWorkAndTheCpus) {
  constexpr int64_t kHelper = Runtime::kWorkPerHelperNs;
  const CpuCount eight{8, false};
  struct Case {
    const char* name;
    size_t n;
    Work work;
    CpuCount cpus;
    Runtime::Plan plan;
  };
  const std::vector<Case> cases = {
      {"no pieces", 0, {}, eight, {false, 0, 0}},
      {"a lone piece is handed over whole", 1, {}, eight, {false, 0, 0}},
      {"a lone piece whose result is kept stays on the caller", 1, {.result_kept = true}, eight, {true, 0, 0}},
      {"several kept pieces fan out", 6, {.result_kept = true}, eight, {false, 3, Runtime::kBatchSpinNs}},
      {"a helper for every two pieces", 5, {}, eight, {false, 2, Runtime::kBatchSpinNs}},
      {"no more than the width", 100, {}, eight, {false, 7, Runtime::kBatchSpinNs}},
      {"width capped at kMaxWidth", 100, {}, {64, false}, {false, Runtime::kMaxWidth - 1, Runtime::kBatchSpinNs}},
      {"one CPU: in turn", 100, {}, {1, false}, {false, 0, 0}},
      {"under a quota: no spin", 100, {}, {4, true}, {false, 3, 0}},
      {"small work: in turn", 16, {.expected_ns = kHelper - 1}, eight, {false, 0, 0}},
      {"no work at all: in turn", 16, {.expected_ns = 0}, eight, {false, 0, 0}},
      {"work for two helpers", 16, {.expected_ns = 2 * kHelper + 1}, eight, {false, 2, Runtime::kBatchSpinNs}},
      {"large work: the width", 16, {.expected_ns = 100 * kHelper}, eight, {false, 7, Runtime::kBatchSpinNs}},
      {"large work in two pieces: one helper", 2, {.expected_ns = 100 * kHelper}, eight,
       {false, 1, Runtime::kBatchSpinNs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Runtime::Plan plan = Runtime::plan_for(c.n, c.work, c.cpus);
    EXPECT_EQ(plan.on_caller, c.plan.on_caller);
    EXPECT_EQ(plan.helpers, c.plan.helpers);
    EXPECT_EQ(plan.spin_ns, c.plan.spin_ns);
  }
}

// Which thread starts the system refuses, told by the role of the thread.
struct Refusal {
  const char* name;
  std::function<bool(ThreadRole role, size_t start)> refuses;  // start: 0, 1, ... within the case
  // Whether every call must still be served: where only one kind of
  // blocking thread is refused, the other serves.
  bool all_served;
};

// Every call of a refused-start case ends: with its answer, or with "not
// run" where no thread could be had for it; never waiting for work that
// nobody will run. Each case has fresh calling threads, which have no
// partner yet, so every call of theirs asks for a start; pool threads from
// earlier cases may be idle, asleep or busy. Afterwards, with starts allowed
// again, 600 callers at once are all served.
TEST(RuntimeTest, EveryCallEndsWhenThreadStartsAreRefused) {
  Runtime* rt = *Runtime::get();
  const std::vector<Refusal> refusals = {
      {"every start", [](ThreadRole, size_t) { return true; }, false},
      {"every other start", [](ThreadRole, size_t start) { return start % 2 == 0; }, false},
      {"partners only", [](ThreadRole role, size_t) { return role == ThreadRole::kPartner; }, true},
      {"pool threads only", [](ThreadRole role, size_t) { return role == ThreadRole::kPool; }, true},
      {"the third start", [](ThreadRole, size_t start) { return start == 2; }, false},
  };
  // The operations: a single hand-off, and fan-outs whose pieces read (a
  // nested run_blocking), handed over whole or, for a lone piece whose result
  // the caller keeps, run on the caller with each read handed over.
  auto read = [rt](size_t i) -> Result<size_t> {
    const std::optional<size_t> r = rt->run_blocking([i] { return i * i; });
    if (!r) return std::unexpected(Error(IoError(IoErrorKind::Other, "background task failed")));
    return *r;
  };
  struct Operation {
    const char* name;
    size_t pieces;  // 0: a single hand-off
    Work work;
  };
  const std::vector<Operation> operations = {
      {"hand-off", 0, {}},
      {"lone piece kept on the caller", 1, {.result_kept = true}},
      {"lone piece", 1, {}},
      {"two pieces", 2, {}},
      {"sixteen pieces", 16, {}},
      {"sixteen small pieces", 16, {.expected_ns = 1}},
  };
  // Whether one call answered right (true), was not run (false), or went
  // wrong (nullopt).
  auto call = [&](const Operation& op, size_t salt) -> std::optional<bool> {
    if (op.pieces == 0) {
      const std::optional<size_t> r = rt->run_blocking([salt] { return salt + 1; });
      if (!r) return false;
      return *r == salt + 1 ? std::optional<bool>(true) : std::nullopt;
    }
    const std::vector<Result<size_t>> results = fan_out(op.pieces, read, op.work);
    if (results.size() == 1 && !results[0].has_value()) {
      if (results[0].error().to_string() != "IO error: background task failed") return std::nullopt;
      return false;
    }
    if (results.size() != op.pieces) return std::nullopt;
    for (size_t i = 0; i < op.pieces; ++i) {
      if (!results[i].has_value() || *results[i] != i * i) return std::nullopt;
    }
    return true;
  };
  for (const Refusal& refusal : refusals) {
    for (const Operation& op : operations) {
      for (size_t callers : {1, 2, 300}) {
        const std::string name =
            std::string(refusal.name) + " refused, " + op.name + ", " + std::to_string(callers) + " callers";
        SCOPED_TRACE(name);
        std::atomic<size_t> starts{0};
        std::atomic<size_t> refused{0};
        std::atomic<size_t> served{0};
        std::atomic<size_t> not_served{0};
        std::atomic<size_t> wrong{0};
        std::atomic<size_t> ended{0};
        {
          ScopedThreadCreate seam([&](ThreadRole role, pthread_t* thread, const pthread_attr_t* attr,
                                      void* (*routine)(void*), void* arg) {
            if (refusal.refuses(role, starts++)) {
              ++refused;
              return EAGAIN;
            }
            return pthread_create(thread, attr, routine, arg);
          });
          std::vector<std::thread> threads;
          for (size_t c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
              for (size_t i = 0; i < 3; ++i) {
                const std::optional<bool> answer = call(op, c * 10 + i);
                ++(!answer ? wrong : *answer ? served : not_served);
              }
              ++ended;
            });
          }
          // Tens of seconds: only a call that never ends takes that long.
          for (int i = 0; i < 600 && ended < callers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (ended < callers) {
            ADD_FAILURE() << name << ": " << callers - ended << " callers never returned";
            std::_Exit(1);  // the callers can neither be joined nor left behind
          }
          for (std::thread& thread : threads) thread.join();
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(served + not_served, 3 * callers);
        if (refusal.all_served) {
          EXPECT_EQ(not_served, 0u);
        }
        // Each fresh caller asked for a partner at least, unless its
        // operation stayed on the caller and read nothing.
        EXPECT_GT(starts, 0u);
      }
    }
  }
  // Starts allowed again: every caller is served.
  constexpr size_t kCallers = 600;
  std::atomic<size_t> right{0};
  std::atomic<size_t> ended{0};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < kCallers; ++c) {
    threads.emplace_back([&, c] {
      if (call(operations[c % operations.size()], c) == std::optional<bool>(true)) ++right;
      ++ended;
    });
  }
  for (int i = 0; i < 600 && ended < kCallers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (ended < kCallers) {
    ADD_FAILURE() << kCallers - ended << " of " << kCallers << " callers never returned once starts were allowed";
    std::_Exit(1);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, kCallers);
}

}  // namespace
}  // namespace zelvar::runtime
