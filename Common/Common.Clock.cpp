/*
 * Supplies time from the system and fills the gaps of a partly set clock: CompleteClock takes each
 * missing function from SystemClock, whose tick count comes from SystemTickCount.
 */
#include "Common.Clock.h"

#include <chrono>
#include <thread>
#include <utility>

namespace kz {

uint64_t SystemTickCount() {
  // The epoch of steady_clock is unspecified, so only the difference between two ticks has a
  // meaning.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

TClock SystemClock() {
  TClock clock;
  clock.UtcNow = [] { return NowUtc(); };
  clock.TickCount = [] { return SystemTickCount(); };
  clock.Sleep = [](uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); };
  return clock;
}

TClock CompleteClock(TClock clock) {
  if (clock.UtcNow && clock.TickCount && clock.Sleep) return clock;
  TClock system = SystemClock();
  if (!clock.UtcNow) clock.UtcNow = std::move(system.UtcNow);
  if (!clock.TickCount) clock.TickCount = std::move(system.TickCount);
  if (!clock.Sleep) clock.Sleep = std::move(system.Sleep);
  return clock;
}

}  // namespace kz
