// Starting the engine's own threads, and choosing the CPUs they run on.
//
// Every thread the engine starts (the runtime's blocking threads and the idle
// threads of the runtime and of each index) is started by `start_thread`, and
// every thread's CPUs are set here: at its start, from its ThreadSpec, or
// later by `move_thread_to_cpu`. A thread takes the CPUs of the thread that
// started it only where its spec asks for that: otherwise it runs where its
// spec says, the process's CPUs unless it is kept on one.
//
// Tests replace the system's thread start for a while (ScopedThreadCreate),
// to make starts fail; that is the one way to do so for every kind of thread.
//
// Thread safety: every function may be called from any thread. A
// ScopedThreadCreate is installed and removed while no other thread starts
// threads through this file.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <functional>
#include <string>

#include "core/error/io_error.h"

namespace zelvar::runtime {

// Where a thread may run: on every CPU the process may use, on the CPUs of
// the thread that starts it (for a thread started by one of the engine's own
// threads that was placed already), or on one CPU.
inline constexpr int kProcessCpus = -1;
inline constexpr int kStartersCpus = -2;

// What a thread is for: one of a set of idle threads (the runtime's workers or
// an index's pool), a calling thread's partner, or a thread of the shared pool
// of blocking threads. Tests tell the kinds apart by it.
enum class ThreadRole { kIdle, kPartner, kPool };

struct ThreadSpec {
  ThreadRole role;
  int cpu = kProcessCpus;  // the one CPU the thread is kept on, or one of the above
  size_t stack_size = 0;   // 0: the system's default
};

// Starts a joinable thread running routine(arg) into `thread`, placed as
// `spec` says. 0, or the error number of a thread that could not be started.
// Where the system refuses the placement or the stack (a CPU the process may
// no longer use, a stack too small for this process's thread-local storage),
// the thread is started with the system's defaults instead.
int start_thread(pthread_t& thread, const ThreadSpec& spec, void* (*routine)(void*), void* arg) noexcept;

// Why a thread could not be started: the system's error number, or
// kOutOfMemory where the memory to start it could not be had.
struct ThreadStartError {
  static constexpr int kOutOfMemory = -1;
  int code;

  // The system's text ("Resource temporarily unavailable"), or "out of memory".
  std::string description() const;
  // The same as an Other I/O error, with the error number: "Resource
  // temporarily unavailable (os error 11)", or "out of memory".
  IoError to_io_error() const;
};

// Keeps `thread` on `cpu` from now on; false if the system refuses.
bool move_thread_to_cpu(pthread_t thread, int cpu) noexcept;

// The CPU the calling thread runs on; kProcessCpus if that cannot be told.
int current_cpu() noexcept;

// The CPUs the process may use: those of its main thread, whatever the
// calling thread was pinned to. False if they cannot be read.
bool process_cpus(cpu_set_t& set) noexcept;

// pthread_create's signature: what starts a thread.
using ThreadCreate = std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>;
// The same, told the role of the thread being started.
using RoleThreadCreate = std::function<int(ThreadRole, pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>;

// While alive, every thread start goes through `create` in place of
// pthread_create. For tests.
class ScopedThreadCreate {
 public:
  explicit ScopedThreadCreate(ThreadCreate create);
  explicit ScopedThreadCreate(RoleThreadCreate create);
  ~ScopedThreadCreate();

  ScopedThreadCreate(const ScopedThreadCreate&) = delete;
  ScopedThreadCreate& operator=(const ScopedThreadCreate&) = delete;

 private:
  RoleThreadCreate create_;
  const RoleThreadCreate* previous_;
};

}  // namespace zelvar::runtime
