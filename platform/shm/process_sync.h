// Mutexes and auto-reset events that live in shared memory and are used by
// several processes at once: what the design's named mutexes and events are
// on this platform. Both are plain data placed in a shared segment and set up
// once, by whoever initialises the segment, on zeroed memory.
//
// A process may die at any moment while it holds a mutex or waits on an
// event; neither may leave another process waiting for ever because of that.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace murk::platform {

// The design's INFINITE.
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

enum class LockResult {
  kLocked,
  // The previous owner died holding the mutex. The caller holds it now and it
  // is usable again, but the data it guards may be half-changed: the caller
  // must log that (level 0) and check that data before trusting it.
  kAbandoned,
  kTimeout,
  // The mutex cannot be had (its recursion count is exhausted, or it was
  // left unrecoverable); the caller does not hold it.
  kFailed,
};

// Process-shared, robust and recursive (like a Windows mutex: its owner may
// take it again and must release it as often). Waits are timed by the
// monotonic clock.
class ProcessMutex {
 public:
  // 0 or an errno value. Only on memory nobody else uses yet.
  int Initialise();

  // timeout_ms 0 only tries; kWaitForever waits as long as it takes. A
  // holder that dies ends the wait with kAbandoned.
  LockResult Lock(std::uint32_t timeout_ms);
  // Only by the thread that holds it, once per successful Lock.
  void Unlock();

 private:
  pthread_mutex_t mutex_;
};

// An auto-reset event: Set leaves it signalled until one waiter takes the
// signal, which resets it; setting a signalled event changes nothing. One
// shared word, waited on with a futex; nothing is locked while waiting.
class AutoResetEvent {
 public:
  // Not signalled. Only on memory nobody else uses yet.
  void Initialise();

  void Set();
  // True when this caller took the signal, false when timeout_ms (measured on
  // the monotonic clock; 0 only tries, kWaitForever has no limit) passed.
  bool Wait(std::uint32_t timeout_ms);

 private:
  std::atomic<std::uint32_t> state_;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace murk::platform
