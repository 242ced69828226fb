// Mutexes whose locking clang checks at compile time.
//
// The standard library's mutexes carry no thread-safety attributes, so clang's
// analysis (-Wthread-safety) cannot see what they guard. These thin wrappers
// carry them: a member declared `GUARDED_BY(mutex_)` may only be touched while
// a MutexLock (or, over a SharedMutex, an ExclusiveLock; a SharedLock for
// reading) of that mutex is in scope, and a function declared
// `REQUIRES(mutex_)` may only be called so. On other compilers the attributes
// expand to nothing and the wrappers are the standard types under another
// name. The build with ZELVAR_THREAD_SAFETY_ANALYSIS makes every violation an
// error. The analysis counts a call of a guarded member's method as a read, so
// it takes a SharedLock as enough for a call that changes the member: such a
// call needs an ExclusiveLock all the same.
//
// A wait on a condition variable takes the MutexLock it waits under: the lock
// is held again when the wait returns, so to the analysis the wait changes
// nothing. Conditions are tested in the waiting function itself, not in a
// predicate lambda, whose body the analysis checks as a function of its own
// without the lock.
//
// A place that has to step outside the analysis (code run in a forked child,
// where no other thread exists) says so with NO_THREAD_SAFETY_ANALYSIS and a
// comment giving the reason.
//
// Thread safety: that of std::mutex, std::shared_mutex and
// std::condition_variable, which these are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZELVAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZELVAR_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (locks).
#define CAPABILITY(name) ZELVAR_THREAD_ANNOTATION(capability(name))
// On a class: an object that holds a capability for its lifetime.
#define SCOPED_CAPABILITY ZELVAR_THREAD_ANNOTATION(scoped_lockable)
// On a member or global: touched only with the capability held (shared for
// reads, exclusive for writes).
#define GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to is touched only with the capability held.
#define PT_GUARDED_BY(x) ZELVAR_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: callers hold the capabilities, exclusively or shared.
#define REQUIRES(...) ZELVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZELVAR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: callers do not hold the capabilities (it takes them).
#define EXCLUDES(...) ZELVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes or gives up the capabilities (no argument: `this`).
#define ACQUIRE(...) ZELVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZELVAR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZELVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZELVAR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: its body is not checked. Say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS ZELVAR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelvar::runtime {

// Taken and released only through a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let go
// of it and take it again within the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on under a MutexLock. Wakes may be spurious:
// wait in a loop that tests the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Give up `lock` while asleep and hold it again on return.
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout);
  }

 private:
  std::condition_variable cv_;
};

// A reader-writer mutex, taken and released only through an ExclusiveLock
// (writers) or SharedLocks (readers, who may hold it together).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

 private:
  friend class ExclusiveLock;
  friend class SharedLock;
  std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~ExclusiveLock() RELEASE() {}

  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
  ~SharedLock() RELEASE() {}

  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace zelvar::runtime
