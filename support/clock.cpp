/*
 * Gives the service its system clock and thread facts from POSIX calls. RealClock, reached only
 * through SystemClock, forwards TickCount and SystemTimeAsFileTime to the free functions
 * MonotonicTickCount and FileTimeNow, and implements Sleep with nanosleep.
 */
#include "support/clock.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

namespace murk::support {
namespace {

// Seconds from 1601-01-01 (FILETIME epoch) to 1970-01-01 (Unix epoch).
constexpr std::uint64_t kEpochDifferenceSeconds = 11644473600ULL;

class RealClock final : public Clock {
 public:
  std::uint32_t TickCount() override { return MonotonicTickCount(); }
  std::uint64_t SystemTimeAsFileTime() override { return FileTimeNow(); }
  void Sleep(std::uint32_t milliseconds) override {
    // Splits milliseconds into seconds and nanoseconds; for example, 1500 becomes {1, 500000000}.
    timespec request{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left back into `request`, so a sleep interrupted by a signal
    // resumes for only the remainder.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

std::uint32_t MonotonicTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000U +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
  // Truncation keeps the low 32 bits, so the count wraps about every 49.7 days.
  return static_cast<std::uint32_t>(ms);
}

std::uint64_t FileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Shifts the seconds to the 1601 epoch before scaling to 100-ns units; tv_sec 0 gives
  // 116444736000000000.
  return (static_cast<std::uint64_t>(now.tv_sec) + kEpochDifferenceSeconds) * 10000000U +
         static_cast<std::uint64_t>(now.tv_nsec) / 100U;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }

}  // namespace murk::support
