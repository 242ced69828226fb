// What /proc tells about this process's threads, for tests of code that
// starts, parks and wakes threads: which exist, what state each is in, how
// often each was switched out, and where each may run. Tests look at these
// rather than at time, which a loaded machine makes meaningless.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace zelvar::test_threads {

// The ids of this process's threads.
std::vector<pid_t> thread_ids();

// How many threads this process has. A thread that has ended (even one
// joined) stays listed until the kernel has reaped it, a moment later. Under
// ThreadSanitizer the first thread a process starts also starts the
// sanitizer's own: the first call starts, joins and outwaits one thread, so
// that every count is comparable.
size_t live_threads();

// live_threads() once it is `expected`, or after 10 s.
size_t threads_once_settled(size_t expected);

// The state letter of thread `tid` ('R' running, 'S' sleeping, ...), or 0 if
// it cannot be read (the thread has ended).
char thread_state(pid_t tid);

// The CPU time thread `tid` has used so far, user and system, in the
// kernel's ticks of 1/sysconf(_SC_CLK_TCK) s; 0 if it cannot be read.
std::chrono::nanoseconds cpu_time(pid_t tid);

// Those of `tids` that used more than `most` CPU time in all during a window
// of `window` from now. For a test that threads stay quiet, which a loaded
// machine does not contradict: a thread that spins or keeps waking gets CPU
// time whatever the load, one that sleeps gets none. (A single look at the
// threads' states would catch a sleeping thread in the instant it wakes.)
std::vector<pid_t> threads_using_cpu(const std::vector<pid_t>& tids, std::chrono::milliseconds window,
                                     std::chrono::nanoseconds most);

// The ids of this process's threads that are not among `before`: the threads
// started since `before` was taken that are still alive.
std::vector<pid_t> threads_since(const std::vector<pid_t>& before);

// Whether every thread of this process but the calling one has gone to sleep
// (switches_once_asleep, over a short window), waiting up to 30 s for it.
bool others_asleep();

// Waits up to a minute for the child `pid` to end, reaping it into
// `status`; kills it and answers false if it is still running then.
bool child_ended(pid_t pid, int& status);

// How many times thread `tid` has been switched out, voluntarily (it slept)
// or not; 0 if it cannot be read.
uint64_t context_switches(pid_t tid);

// The context switches of each of `tids`, once every one of them has stayed
// asleep for `window`: seen not running at both ends of the window and not
// switched in or out within it. Empty if that has not happened within 30 s.
// A thread seen asleep in one instant may not have left its CPU yet (it is
// marked asleep first, and a loaded machine may preempt it in between); one
// whose count holds still over a window has.
std::vector<uint64_t> switches_once_asleep(const std::vector<pid_t>& tids,
                                           std::chrono::milliseconds window = std::chrono::milliseconds(250));

// The CPUs thread `tid` may run on (0: the calling thread), in ascending
// order; empty if they cannot be read.
std::vector<int> cpus_of(pid_t tid = 0);

// Pins the calling thread to `cpus`; false if the system refuses.
bool pin_self(const std::vector<int>& cpus);

// The calling thread's id.
pid_t self_tid();

// Polls `condition` every millisecond for up to 10 s: for what happens on
// other threads in their own time, however loaded the machine.
template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 10'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace zelvar::test_threads
