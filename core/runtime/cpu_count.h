// How many CPUs this process may use, and whether a CPU quota limits it.
//
// The count is the process's scheduling affinity mask (its main thread's,
// whatever the calling thread is pinned to), limited by the CPU quota of its
// control group and of every group above it (cgroup v2 "cpu.max", v1
// "cpu.cfs_quota_us" / "cpu.cfs_period_us"): the smallest quota divided by its
// period and rounded up; at least 1.
//
// This file is the one place that reads the count and the one place that
// caches it. Reading the quota takes a handful of files and the whole mount
// table, which the kernel writes out afresh at every read, while an index open
// and every fan-out ask for the count; so a reading is used for up to
// kCpuCountRefresh, after which the next caller reads again. A new mask or
// quota, or a move to another group, is seen within that time.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace zelvar::runtime {

inline constexpr std::chrono::nanoseconds kCpuCountRefresh = std::chrono::seconds(1);

struct CpuCount {
  size_t cpus;       // at least 1
  bool under_quota;  // a control group limits the process's CPU time (a quota, however large)
};

// The process's CPUs as read at most kCpuCountRefresh ago.
CpuCount cpu_count();

// cpu_count().cpus: the number of CPUs available to this process.
size_t available_cpus();

// The same count read afresh, with every absolute path that is read
// (/proc/self/cgroup, /proc/self/mountinfo, the control-group files) taken
// below `root`, the affinity count given, and `read` in place of ::read: tests
// build fake trees in a temporary folder, and hand them out in short or
// interrupted reads.
using ReadCall = ssize_t (*)(int fd, void* buffer, size_t count);
size_t available_cpus(const std::string& root, size_t affinity_cpus, ReadCall read = ::read);

}  // namespace zelvar::runtime
