// Sleeping on, and waking, one 32-bit word of one object.
//
// Every wait of the engine's own threads sleeps on a word of the object it
// waits for, so that a wake reaches only that object's waiters. (The standard
// library's atomic wait hashes the words it waits on into a small
// process-wide table, where waits on unrelated objects share a futex and a
// wake of one rouses all of them.)
//
// Thread safety: plain system calls; any thread may wait or wake at any time.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace zelvar::runtime {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

// Wakes every waiter of a word.
inline constexpr int kWakeAll = INT_MAX;

// Sleeps while `word` holds `value`, at most `timeout` (null: no limit).
// False if the time ran out; true on a wake, a signal or a changed value, so
// callers look at the word again.
inline bool futex_wait(std::atomic<uint32_t>& word, uint32_t value, const timespec* timeout = nullptr) noexcept {
  const long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, timeout,
                           nullptr, 0);
  return r == 0 || errno != ETIMEDOUT;
}

// Wakes up to `count` waiters of `word`.
inline void futex_wake(std::atomic<uint32_t>& word, int count = 1) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace zelvar::runtime
