// The few clock and thread facilities the service reads from the system: the
// millisecond tick count, the wall-clock time as a Windows FILETIME, the
// current thread's id and sleeping. Code that waits or stamps takes a Clock so
// that tests can run it without sleeping.
#pragma once

#include <cstdint>

namespace murk::support {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start, monotonic, wrapping at 2^32.
  virtual std::uint32_t TickCount() = 0;
  // 100-ns units since 1601-01-01 UTC.
  virtual std::uint64_t SystemTimeAsFileTime() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// The real clock of this host.
Clock& SystemClock();

std::uint32_t MonotonicTickCount();
std::uint64_t FileTimeNow();
// The kernel's id of the calling thread (gettid).
std::uint32_t CurrentThreadId();

}  // namespace murk::support
