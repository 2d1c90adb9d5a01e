// The serving threads of a drive, with requests of our own making: how many
// take requests during and after a run of large reads, and lock waits stood
// in for in either mode.
#include "driver/drive/serving_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace murk::frame {
namespace {

using Served = ServingPool::Served;
using namespace std::chrono_literals;

// Requests for the pool: kinds queued by the test, taken one at a time by
// the serving threads. kWait requests wait (as a lock wait) until released.
class Requests {
 public:
  enum Kind { kBulk, kSmall, kWait };

  void Push(Kind k, int n = 1) {
    std::lock_guard g(m_);
    for (int i = 0; i < n; ++i) queue_.push_back(k);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard g(m_);
    ended_ = true;
    released_ = true;
    cv_.notify_all();
  }
  void ReleaseWaits() {
    std::lock_guard g(m_);
    released_ = true;
    cv_.notify_all();
  }
  int served() const {
    std::lock_guard g(m_);
    return served_;
  }
  // Run by the serving threads.
  Served ServeOne() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return ended_ || !queue_.empty(); });
    if (queue_.empty()) return Served::kEnded;
    const Kind k = queue_.front();
    queue_.pop_front();
    if (k == kWait) {
      g.unlock();
      ServingPool::Waiting waiting;
      g.lock();
      cv_.wait(g, [&] { return released_; });
    }
    ++served_;
    return k == kBulk ? Served::kBulkRead : Served::kOther;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Kind> queue_;
  bool ended_ = false;
  bool released_ = false;
  int served_ = 0;
};

template <typename F>
bool Within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class PoolTest : public ::testing::Test {
 protected:
  void Start(unsigned threads, unsigned bulk, unsigned limit) {
    pool_ = std::make_unique<ServingPool>([this] { return requests_.ServeOne(); }, threads, bulk, limit);
    runner_ = std::thread([this] { pool_->Run(); });
    ASSERT_TRUE(Within(5s, [&] { return pool_->threads() == threads; }));
  }
  void TearDown() override {
    requests_.End();
    if (runner_.joinable()) runner_.join();  // Run returns once every thread has ended
    if (pool_) {
      EXPECT_EQ(pool_->threads(), 0u);
    }
  }
  Requests requests_;
  std::unique_ptr<ServingPool> pool_;
  std::thread runner_;
};

TEST_F(PoolTest, LargeReadsInARowNarrowTheTakersUntilAnyOtherRequest) {
  Start(16, 2, 64);
  EXPECT_EQ(pool_->taking(), 16u);
  requests_.Push(Requests::kBulk, ServingPool::kBulkStreak - 1);
  ASSERT_TRUE(Within(5s, [&] { return requests_.served() == static_cast<int>(ServingPool::kBulkStreak) - 1; }));
  EXPECT_EQ(pool_->taking(), 16u) << "one read short of the streak";
  requests_.Push(Requests::kBulk);
  ASSERT_TRUE(Within(5s, [&] { return pool_->taking() == 2u; }));
  // Everything still gets answered, small requests included, and the first
  // of them brings the whole set back.
  requests_.Push(Requests::kBulk, 100);
  requests_.Push(Requests::kSmall);
  ASSERT_TRUE(Within(5s, [&] { return requests_.served() == static_cast<int>(ServingPool::kBulkStreak) + 101; }));
  EXPECT_TRUE(Within(5s, [&] { return pool_->taking() == 16u; }));
  EXPECT_EQ(pool_->threads(), 16u);
}

// A wait while only a few take requests: one set aside takes them instead,
// so the drive never stops answering, however many wait.
TEST_F(PoolTest, WaitsAreStoodInForInEitherMode) {
  Start(4, 2, 64);
  requests_.Push(Requests::kBulk, ServingPool::kBulkStreak);
  ASSERT_TRUE(Within(5s, [&] { return pool_->taking() == 2u; }));
  const int before = requests_.served();
  requests_.Push(Requests::kWait, 10);
  ASSERT_TRUE(Within(5s, [&] { return pool_->waiting() == 10u; }));
  EXPECT_EQ(pool_->threads(), 14u) << "ten waiting, four serving";
  requests_.Push(Requests::kSmall, 5);
  ASSERT_TRUE(Within(5s, [&] { return requests_.served() == before + 5; }));
  requests_.ReleaseWaits();
  ASSERT_TRUE(Within(5s, [&] { return requests_.served() == before + 15; }));
  // The stand-ins end once the waits are over.
  EXPECT_TRUE(Within(5s, [&] { return pool_->threads() == 4u; })) << pool_->threads();
}

// Past the limit a wait blocks its thread like any request, but the pool
// neither loses nor starts threads beyond it.
TEST_F(PoolTest, WaitsBeyondTheLimitStartNoThreads) {
  Start(2, 2, 3);
  requests_.Push(Requests::kWait, 3);
  ASSERT_TRUE(Within(5s, [&] { return pool_->waiting() == 3u; }));
  EXPECT_EQ(pool_->threads(), 3u);
  requests_.ReleaseWaits();
  ASSERT_TRUE(Within(5s, [&] { return requests_.served() == 3; }));
  EXPECT_TRUE(Within(5s, [&] { return pool_->threads() == 2u; }));
}

}  // namespace
}  // namespace murk::frame
