// Spinning briefly before sleeping, for waits that are usually short.
//
// A thread that sleeps must be woken, and waking a thread that sleeps costs
// tens of microseconds when the waker runs on another CPU (more on a virtual
// machine). A waiter that expects its wait to end soon may spin first, for at
// most about what the wake-up would cost, and then sleep: a wait that ends
// within the spin costs no wake-up, and one that does not costs at most twice
// what sleeping at once would have. Nothing is learnt or remembered between
// waits.
//
// Thread safety: plain functions of the calling thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelvar::runtime {

// Nanoseconds on the monotonic clock.
inline int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A pause between two probes of a spin, which leaves the core's resources to
// its other hardware thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready()` holds or `max_ns` have passed; whether it holds at the
// end. The clock is read every few dozen probes only.
template <class Ready>
bool spin_until(Ready&& ready, int64_t max_ns) {
  if (max_ns <= 0) return ready();
  const int64_t deadline = monotonic_ns() + max_ns;
  do {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
  } while (monotonic_ns() < deadline);
  return ready();
}

}  // namespace zelvar::runtime
