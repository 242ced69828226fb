/*
 * Starts threads with their placement and stack size set through pthread attributes, and falls
 * back to the system's defaults when those attributes are refused. Every start passes through
 * create, which reads g_create on each call. A ScopedThreadCreate publishes its own function there
 * and puts back the one it found, so scopes nest and must end in reverse order.
 */
#include "core/runtime/threads.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/error/io_error.h"

namespace zelvar::runtime {
namespace {

// The thread start tests put in place; null: pthread_create.
std::atomic<const RoleThreadCreate*> g_create{nullptr};

int create(ThreadRole role, pthread_t& thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  if (const RoleThreadCreate* replaced = g_create.load(std::memory_order_acquire)) {
    return (*replaced)(role, &thread, attr, routine, arg);
  }
  return pthread_create(&thread, attr, routine, arg);
}

}  // namespace

bool process_cpus(cpu_set_t& set) noexcept {
  CPU_ZERO(&set);
  // The main thread's id is the process's.
  return sched_getaffinity(::getpid(), sizeof set, &set) == 0;
}

int current_cpu() noexcept {
  const int cpu = sched_getcpu();
  return cpu < 0 || cpu >= CPU_SETSIZE ? kProcessCpus : cpu;
}

int start_thread(pthread_t& thread, const ThreadSpec& spec, void* (*routine)(void*), void* arg) noexcept {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
  cpu_set_t set;
  bool ready = true;
  // kStartersCpus leaves the affinity unset. kProcessCpus and any other out-of-range number take
  // the next branch and get the main thread's mask, so a thread started from a pinned thread does
  // not inherit that pin.
  if (spec.cpu == kStartersCpus) {
    // Nothing to set: a new thread starts with its starter's CPUs.
  } else if (spec.cpu < 0 || spec.cpu >= CPU_SETSIZE) {
    ready = process_cpus(set) && pthread_attr_setaffinity_np(&attr, sizeof set, &set) == 0;
  } else {
    CPU_ZERO(&set);
    CPU_SET(spec.cpu, &set);
    ready = pthread_attr_setaffinity_np(&attr, sizeof set, &set) == 0;
  }
  ready = ready && (spec.stack_size == 0 || pthread_attr_setstacksize(&attr, spec.stack_size) == 0);
  // A refused placement or stack size is turned into EINVAL so that it takes the same path as a
  // create that returns EINVAL. For example, cpu 7, which the process may no longer use, makes the
  // first create fail with EINVAL and the retry start the thread with defaults.
  int rc = ready ? create(spec.role, thread, &attr, routine, arg) : EINVAL;
  pthread_attr_destroy(&attr);
  // attr is already destroyed, so null asks for default attributes. Any error other than EINVAL is
  // returned as it is.
  if (rc == EINVAL) rc = create(spec.role, thread, nullptr, routine, arg);
  return rc;
}

bool move_thread_to_cpu(pthread_t thread, int cpu) noexcept {
  // CPU_SET is only defined for 0 up to CPU_SETSIZE - 1, so every other number, kProcessCpus among
  // them, is refused.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

std::string ThreadStartError::description() const {
  // kOutOfMemory is no error number, so it never reaches strerror_r.
  if (code == kOutOfMemory) return "out of memory";
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

IoError ThreadStartError::to_io_error() const {
  return IoError(IoErrorKind::Other, code == kOutOfMemory ? description() : IoError::from_os(code).to_string());
}

ScopedThreadCreate::ScopedThreadCreate(ThreadCreate create)
    : ScopedThreadCreate(RoleThreadCreate(
          [create = std::move(create)](ThreadRole, pthread_t* thread, const pthread_attr_t* attr,
                                       void* (*routine)(void*), void* arg) { return create(thread, attr, routine, arg); })) {}

ScopedThreadCreate::ScopedThreadCreate(RoleThreadCreate create)
    : create_(std::move(create)), previous_(g_create.exchange(&create_, std::memory_order_acq_rel)) {}

ScopedThreadCreate::~ScopedThreadCreate() { g_create.store(previous_, std::memory_order_release); }

}  // namespace zelvar::runtime
