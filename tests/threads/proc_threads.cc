/*
 * Counts this process's threads, reads each thread's state letter, CPU ticks and context switches
 * from the files under /proc/self/task, and reads or sets CPU affinity. Thread ids are the task
 * directory's entry names. The stat file is parsed from its last ')', so a thread name with blanks
 * or parentheses does not shift the fields. The waiting helpers poll for conditions rather than
 * time spans.
 */
#include "tests/threads/proc_threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace zelvar::test_threads {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string task_file(pid_t tid, const char* name) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

// The number after "<key>:" in a /proc status text, or 0.
uint64_t status_number(const std::string& status, const std::string& key) {
  // The leading newline makes the key match only at a line start, so "voluntary_ctxt_switches" is
  // not found inside "nonvoluntary_ctxt_switches". Skipping key.size()+2 passes the newline and
  // colon, and stoull skips the tab: "\nThreads:\t4" gives 4.
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + key.size() + 2));
}

}  // namespace

pid_t self_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

size_t live_threads() {
  // This runs once per process: it starts and joins one throwaway thread, then polls 1 ms at a
  // time, up to 5000 times, until that thread's task directory is gone.
  static const bool settled = [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = self_tid(); }).join();
    const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid);
    for (int i = 0; i < 5000 && std::filesystem::exists(task); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }();
  (void)settled;
  return thread_ids().size();
}

size_t threads_once_settled(size_t expected) {
  eventually([expected] { return live_threads() == expected; });
  return live_threads();
}

char thread_state(pid_t tid) {
  const std::string text = read_text(task_file(tid, "stat"));
  // "tid (name) S ...": the name may hold blanks and parentheses.
  const size_t close = text.rfind(')');
  // The state letter sits two characters after ')'. An ended thread's file reads empty, so the
  // result is 0.
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

std::chrono::nanoseconds cpu_time(pid_t tid) {
  const std::string text = read_text(task_file(tid, "stat"));
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::chrono::nanoseconds(0);
  // After the name: state (field 3), ..., utime (14), stime (15).
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  uint64_t ticks = 0;
  // The stream starts at field 3, the state, so fields 14 and 15 (utime and stime) are summed.
  // With 30 ticks and 100 ticks per second, this gives 30 × 10,000,000 ns = 300 ms.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);
  }
  static const long per_second = sysconf(_SC_CLK_TCK);
  return std::chrono::nanoseconds(ticks * (1'000'000'000 / static_cast<uint64_t>(per_second > 0 ? per_second : 100)));
}

std::vector<pid_t> threads_using_cpu(const std::vector<pid_t>& tids, std::chrono::milliseconds window,
                                     std::chrono::nanoseconds most) {
  std::vector<std::chrono::nanoseconds> before;
  for (pid_t tid : tids) before.push_back(cpu_time(tid));
  std::this_thread::sleep_for(window);
  std::vector<pid_t> busy;
  for (size_t i = 0; i < tids.size(); ++i) {
    // A thread that ends within the window reads 0 here, so its difference is negative and it is
    // never reported as busy.
    if (cpu_time(tids[i]) - before[i] > most) busy.push_back(tids[i]);
  }
  return busy;
}

std::vector<pid_t> threads_since(const std::vector<pid_t>& before) {
  std::vector<pid_t> since;
  for (pid_t tid : thread_ids()) {
    if (std::find(before.begin(), before.end(), tid) == before.end()) since.push_back(tid);
  }
  return since;
}

bool others_asleep() {
  const pid_t self = self_tid();
  std::vector<pid_t> others;
  for (pid_t tid : thread_ids()) {
    if (tid != self) others.push_back(tid);
  }
  // With no other threads this answers true. Otherwise a non-empty result means every other thread
  // settled within 30 s.
  return others.empty() || !switches_once_asleep(others, std::chrono::milliseconds(20)).empty();
}

bool child_ended(pid_t pid, int& status) {
  // 6000 polls of 10 ms make about a minute. After the kill, the blocking waitpid reaps the child,
  // so no zombie is left.
  for (int i = 0; i < 6000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

uint64_t context_switches(pid_t tid) {
  // The newline is prepended so that a key on the file's first line also matches.
  const std::string status = "\n" + read_text(task_file(tid, "status"));
  return status_number(status, "voluntary_ctxt_switches") + status_number(status, "nonvoluntary_ctxt_switches");
}

std::vector<uint64_t> switches_once_asleep(const std::vector<pid_t>& tids, std::chrono::milliseconds window) {
  const auto asleep = [&tids] {
    for (pid_t tid : tids) {
      // An unreadable thread (state 0) counts as awake, so an ended thread keeps the loop going
      // until the 30 s deadline.
      if (const char state = thread_state(tid); state == 'R' || state == 0) return false;
    }
    return true;
  };
  const auto switches = [&tids] {
    std::vector<uint64_t> counts;
    for (pid_t tid : tids) counts.push_back(context_switches(tid));
    return counts;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (!asleep()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const std::vector<uint64_t> before = switches();
    std::this_thread::sleep_for(window);
    // Asleep at both ends with unchanged counts means that no thread was switched in or out during
    // the window.
    if (asleep() && switches() == before) return before;
  }
  return {};
}

std::vector<int> cpus_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // A tid of 0 asks about the calling thread.
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

bool pin_self(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace zelvar::test_threads
