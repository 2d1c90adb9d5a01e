// Process-shared mutexes and events: between threads (also under
// ThreadSanitizer) and between real processes that die or stop while they
// hold or wait.
#include "platform/shm/process_sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/shm/testing/child_process.h"

namespace murk::platform {
namespace {

using murk::testing::ChildProcess;
using murk::testing::StepPipe;

// Memory that a forked child shares with the test, as a segment would.
template <typename T>
class SharedPage {
 public:
  SharedPage() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    value_ = p == MAP_FAILED ? nullptr : static_cast<T*>(p);
  }
  ~SharedPage() {
    if (value_ != nullptr) ::munmap(value_, sizeof(T));
  }
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;
  T* operator->() { return value_; }
  T& operator*() { return *value_; }
  bool ok() const { return value_ != nullptr; }

 private:
  T* value_ = nullptr;
};

struct Guarded {
  ProcessMutex mutex;
  long counter;
};

TEST(ProcessMutex, ThreadsCountUnderTheLock) {
  SharedPage<Guarded> shared;
  ASSERT_TRUE(shared.ok());
  ASSERT_EQ(shared->mutex.Initialise(), 0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Half of the threads wait without bound, half in bounded slices.
        LockResult r;
        do {
          r = shared->mutex.Lock(t % 2 == 0 ? kWaitForever : 5);
        } while (r == LockResult::kTimeout);
        ASSERT_EQ(r, LockResult::kLocked);
        shared->counter = shared->counter + 1;
        shared->mutex.Unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared->counter, kThreads * kRounds);
}

TEST(ProcessMutex, OwnerMayTakeItAgainAndReleasesAsOften) {
  SharedPage<Guarded> shared;
  ASSERT_EQ(shared->mutex.Initialise(), 0);
  ASSERT_EQ(shared->mutex.Lock(kWaitForever), LockResult::kLocked);
  ASSERT_EQ(shared->mutex.Lock(0), LockResult::kLocked);
  auto other_try = [&shared] {
    LockResult r{};
    std::thread([&] {
      r = shared->mutex.Lock(20);
      if (r == LockResult::kLocked) shared->mutex.Unlock();
    }).join();
    return r;
  };
  shared->mutex.Unlock();
  EXPECT_EQ(other_try(), LockResult::kTimeout);  // still held once
  shared->mutex.Unlock();
  EXPECT_EQ(other_try(), LockResult::kLocked);
}

// A holder that dies: a waiter that was already waiting and one that comes
// later both get the mutex, told that it was abandoned, and it works after.
TEST(ProcessMutex, HolderKilledIsNoticedByTheNextLocker) {
  for (bool already_waiting : {false, true}) {
    SCOPED_TRACE(already_waiting ? "waiting when the holder died" : "locking after");
    SharedPage<Guarded> shared;
    ASSERT_EQ(shared->mutex.Initialise(), 0);
    StepPipe locked;
    ChildProcess holder([&] {
      if (shared->mutex.Lock(kWaitForever) != LockResult::kLocked) return 1;
      shared->mutex.Lock(0);  // held twice: death must clear every count
      locked.Signal();
      ::pause();
      return 0;
    });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(locked.Await(10000), '.');
    LockResult result = LockResult::kFailed;
    auto take = [&] {
      result = shared->mutex.Lock(20000);
      if (result != LockResult::kTimeout && result != LockResult::kFailed) shared->mutex.Unlock();
    };
    std::thread waiter;
    if (already_waiting) waiter = std::thread(take);
    EXPECT_EQ(holder.KillAndWait(), 128 + SIGKILL);
    if (already_waiting) {
      waiter.join();
    } else {
      take();
    }
    EXPECT_EQ(result, LockResult::kAbandoned);
    EXPECT_EQ(shared->mutex.Lock(1000), LockResult::kLocked);
    shared->mutex.Unlock();
  }
}

// A stopped holder is alive: bounded waits end, and so does the holder's
// death later on.
TEST(ProcessMutex, StoppedHolderBoundsTheWaitAndDiesAbandoningIt) {
  SharedPage<Guarded> shared;
  ASSERT_EQ(shared->mutex.Initialise(), 0);
  StepPipe locked;
  ChildProcess holder([&] {
    shared->mutex.Lock(kWaitForever);
    locked.Signal();
    ::raise(SIGSTOP);
    ::pause();
    return 0;
  });
  ASSERT_EQ(locked.Await(10000), '.');
  EXPECT_EQ(shared->mutex.Lock(0), LockResult::kTimeout);
  EXPECT_EQ(shared->mutex.Lock(100), LockResult::kTimeout);
  holder.KillAndWait();
  EXPECT_EQ(shared->mutex.Lock(10000), LockResult::kAbandoned);
  shared->mutex.Unlock();
}

TEST(AutoResetEvent, OneSetReleasesOneWaiterAndDoesNotAccumulate) {
  SharedPage<AutoResetEvent> event;
  event->Initialise();
  EXPECT_FALSE(event->Wait(0));
  event->Set();
  event->Set();
  EXPECT_TRUE(event->Wait(0));
  EXPECT_FALSE(event->Wait(0));  // two sets, one signal
  EXPECT_FALSE(event->Wait(30));

  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (event->Wait(1500)) released.fetch_add(1);
    });
  }
  event->Set();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released.load(), 1);
}

// Every signal is taken exactly once, however producers and consumers race.
TEST(AutoResetEvent, HandOffBetweenThreadsLosesNothing) {
  SharedPage<AutoResetEvent> ping;
  SharedPage<AutoResetEvent> pong;
  ping->Initialise();
  pong->Initialise();
  constexpr int kRounds = 3000;
  long payload = 0;  // handed over by the events alone
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(ping->Wait(10000));
      payload = payload + 1;
      pong->Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping->Set();
    ASSERT_TRUE(pong->Wait(10000));
  }
  consumer.join();
  EXPECT_EQ(payload, kRounds);
}

TEST(AutoResetEvent, SignalCrossesProcesses) {
  SharedPage<AutoResetEvent> event;
  event->Initialise();
  StepPipe waiting;
  ChildProcess waiter([&] {
    waiting.Signal();
    return event->Wait(10000) ? 0 : 1;
  });
  ASSERT_EQ(waiting.Await(10000), '.');
  event->Set();
  EXPECT_EQ(waiter.Wait(15000), 0);
}

// A waiter killed while waiting takes nothing with it: the next signal
// reaches the waiter that is left.
TEST(AutoResetEvent, KilledWaiterDoesNotSwallowTheSignal) {
  SharedPage<AutoResetEvent> event;
  event->Initialise();
  StepPipe waiting;
  ChildProcess doomed([&] {
    waiting.Signal();
    event->Wait(kWaitForever);
    return 0;
  });
  ASSERT_EQ(waiting.Await(10000), '.');
  bool got = false;
  std::thread survivor([&] { got = event->Wait(10000); });
  doomed.KillAndWait();
  event->Set();
  survivor.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace murk::platform
