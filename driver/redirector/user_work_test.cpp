// Work per user: in order for one user, at once for several, a user stuck
// holding up nobody else, and a stop that does not wait for what is stuck.
#include "driver/redirector/user_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace murk::frame {
namespace {

using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock g(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(g, [&] { return open_; });
  }
  void Open() {
    std::lock_guard g(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool AwaitWaiting(int n) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(UserWork, OneUsersJobsRunInOrderWhileAStuckUserHoldsUpNoOneElse) {
  UserWork work(4, 32);
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> stuck_second_ran{false};
  ASSERT_TRUE(work.Post(1000, [gate] { gate->Wait(); }));
  ASSERT_TRUE(work.Post(1000, [&] { stuck_second_ran = true; }));
  ASSERT_TRUE(gate->AwaitWaiting(1));

  std::mutex lock;
  std::condition_variable done;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(work.Post(2000, [&, i] {
      std::lock_guard g(lock);
      order.push_back(i);
      done.notify_all();
    }));
  }
  {
    std::unique_lock g(lock);
    ASSERT_TRUE(done.wait_for(g, 10s, [&] { return order.size() == 20; }));
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(stuck_second_ran.load()) << "a user's second job ran beside its first";
  gate->Open();
  for (int i = 0; i < 1000 && !stuck_second_ran.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stuck_second_ran.load());
}

TEST(UserWork, UsersBeyondTheThreadBoundWaitTheirTurn) {
  UserWork work(2);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran{0};
  for (uid_t uid = 1; uid <= 6; ++uid) {
    ASSERT_TRUE(work.Post(uid, [gate, &ran] {
      gate->Wait();
      ++ran;
    }));
  }
  ASSERT_TRUE(gate->AwaitWaiting(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(work.Busy(), 6u);
  gate->Open();
  for (int i = 0; i < 1000 && ran.load() < 6; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ran.load(), 6);
}

// A user whose work is stuck cannot pile up more behind it; others can
// still post, and a job that throws ends alone.
TEST(UserWork, AStuckUserCannotPileUpWork) {
  UserWork work(4, 3);
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(work.Post(5, [gate] { gate->Wait(); }));
  ASSERT_TRUE(gate->AwaitWaiting(1));
  EXPECT_TRUE(work.Post(5, [] {}));
  EXPECT_TRUE(work.Post(5, [] {}));
  EXPECT_FALSE(work.Post(5, [] {})) << "a fourth job of a user with three";
  std::atomic<bool> after_throw{false};
  EXPECT_TRUE(work.Post(6, [] { throw std::runtime_error("job's own trouble"); }));
  EXPECT_TRUE(work.Post(6, [&] { after_throw = true; }));
  for (int i = 0; i < 1000 && !after_throw.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(after_throw.load());
  gate->Open();
  for (int i = 0; i < 1000 && work.Busy() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(work.Post(5, [] {})) << "room again once the user's work is done";
}

TEST(UserWork, StopDropsWhatHasNotBegunAndDoesNotWaitForWhatIsStuck) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> queued_ran{false};
  {
    UserWork work(4);
    ASSERT_TRUE(work.Post(7, [gate] { gate->Wait(); }));
    ASSERT_TRUE(work.Post(7, [&] { queued_ran = true; }));
    ASSERT_TRUE(gate->AwaitWaiting(1));
    const auto start = std::chrono::steady_clock::now();
    const std::vector<uid_t> busy = work.Stop(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(busy, std::vector<uid_t>{7});
    EXPECT_FALSE(work.Post(8, [] {})) << "no work after the stop";
  }
  // The stuck job outlived the object and ends on its own.
  gate->Open();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace murk::frame
