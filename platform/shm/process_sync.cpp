#include "platform/shm/process_sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#if defined(__SANITIZE_THREAD__)
#define MURK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MURK_TSAN 1
#endif
#endif

#if defined(MURK_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace murk::platform {
namespace {

timespec MonotonicDeadline(std::uint32_t timeout_ms) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool Passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

#if defined(MURK_TSAN)
// ThreadSanitizer does not know pthread_mutex_clocklock and would lose track
// of who holds the mutex; it knows timedlock, whose deadline is on the
// real-time clock. Short slices keep a jump of that clock from stretching the
// wait by more than one slice (this build is for tests only).
int ClockLock(pthread_mutex_t* mutex, const timespec& deadline) {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                        (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) {
      const int rc = pthread_mutex_trylock(mutex);
      return rc == EBUSY ? ETIMEDOUT : rc;
    }
    if (left_ns > 50000000LL) left_ns = 50000000LL;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(left_ns);
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    const int rc = pthread_mutex_timedlock(mutex, &until);
    if (rc == EOWNERDEAD) {
      // Its interceptor records only a plain success; this one is ours too.
      __tsan_mutex_pre_lock(mutex, 0);
      __tsan_mutex_post_lock(mutex, 0, 0);
    }
    if (rc != ETIMEDOUT) return rc;
  }
}
#else
int ClockLock(pthread_mutex_t* mutex, const timespec& deadline) {
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
}
#endif

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout,
           std::uint32_t mask) {
  // Not FUTEX_PRIVATE_FLAG: the word is shared between processes.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr,
                 mask);
}

}  // namespace

int ProcessMutex::Initialise() {
  pthread_mutexattr_t attributes;
  int rc = pthread_mutexattr_init(&attributes);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  if (rc == 0) rc = pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  if (rc == 0) rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc;
}

LockResult ProcessMutex::Lock(std::uint32_t timeout_ms) {
  int rc;
  if (timeout_ms == kWaitForever) {
    rc = pthread_mutex_lock(&mutex_);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(&mutex_);
  } else {
    rc = ClockLock(&mutex_, MonotonicDeadline(timeout_ms));
  }
  switch (rc) {
    case 0:
      return LockResult::kLocked;
    case EOWNERDEAD:
      // Made usable at once: if this caller dies too before it has checked
      // the data, the next one is told the same story by its own check.
      pthread_mutex_consistent(&mutex_);
      return LockResult::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return LockResult::kTimeout;
    default:
      return LockResult::kFailed;
  }
}

void ProcessMutex::Unlock() { pthread_mutex_unlock(&mutex_); }

void AutoResetEvent::Initialise() { state_.store(0, std::memory_order_relaxed); }

void AutoResetEvent::Set() {
  state_.store(1, std::memory_order_release);
  // Every waiter is woken and they race for the one signal. Waking only one
  // would strand the others if that one died before it took the signal.
  Futex(&state_, FUTEX_WAKE, INT_MAX, nullptr, 0);
}

bool AutoResetEvent::Wait(std::uint32_t timeout_ms) {
  const bool bounded = timeout_ms != kWaitForever;
  const timespec deadline = bounded ? MonotonicDeadline(timeout_ms) : timespec{};
  for (;;) {
    std::uint32_t signalled = 1;
    if (state_.compare_exchange_strong(signalled, 0, std::memory_order_acq_rel)) return true;
    if (timeout_ms == 0 || (bounded && Passed(deadline))) return false;
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock. It
    // returns at once when the word is no longer 0 (a Set in between);
    // EINTR and ETIMEDOUT are sorted out at the top of the loop.
    Futex(&state_, FUTEX_WAIT_BITSET, 0, bounded ? &deadline : nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

}  // namespace murk::platform
