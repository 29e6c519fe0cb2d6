// The server's one time seam: the current UTC time, a monotonic millisecond
// tick count and a sleep. Code that expires, purges or waits takes a TClock,
// so that a test drives time instead of sleeping.
//
// A test sets only the entries it drives ({.UtcNow = ...}); the others
// are filled from the system's by CompleteClock.
//
// Threads: a TClock is a value; SystemClock's functions may run at once from
// any thread. An injected clock must be as safe as the code calling it.
#pragma once

#include <cstdint>
#include <functional>

#include "Common.DateUtils.h"

namespace kz {

struct TClock {
  // UTC now.
  std::function<TDateTime()> UtcNow{};
  // Milliseconds of a monotonic clock; 64 bits, never wrapping.
  std::function<uint64_t()> TickCount{};
  std::function<void(uint32_t milliseconds)> Sleep{};
};

// The system's own: NowUtc, the steady clock and a thread sleep.
TClock SystemClock();
// SystemClock's tick count, for code that stamps without a TClock of its
// own (a driver's load time, which a pool's clock is compared with).
uint64_t SystemTickCount();

// `clock` with every empty entry filled from SystemClock.
TClock CompleteClock(TClock clock);

}  // namespace kz
