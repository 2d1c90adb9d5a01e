// The lock table on a temporary file, as an ordinary user: one server
// description per owner, the ranges each has been granted, deadlocks found
// among the waits, and the retrying wait of network servers.
#include "driver/io/lock_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace murk::io {
namespace {

struct flock Range(short type, off_t start, off_t len) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = len;
  return l;
}

// Whether a description of its own (another workstation, say) may take
// `type` on start..start+len-1 now.
bool FreeForOthers(const std::string& path, short type, off_t start, off_t len) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock l = Range(type, start, len);
  const bool free = ::fcntl(fd, F_OFD_SETLK, &l) == 0;
  ::close(fd);
  return free;
}

// A wait that a failing test cannot make last for ever.
LockWait Bounded() {
  LockWait w;
  w.poll = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  w.interrupted = [deadline] { return std::chrono::steady_clock::now() > deadline; };
  return w;
}

class LockTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/murk-locktable.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/f";
    for (LockHandle* h : {&a_, &b_}) {
      h->fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(h->fd, 0);
    }
  }
  void TearDown() override {
    for (LockHandle* h : {&a_, &b_})
      if (h->fd >= 0) ::close(h->fd);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  int Set(LockHandle& h, std::uint64_t owner, short type, off_t start, off_t len, int cmd = F_SETLK,
          const LockWait& wait = {}) {
    struct flock l = Range(type, start, len);
    return table_.Lock(h, cmd, &l, owner, wait);
  }

  std::string dir_, path_;
  LockTable table_;
  LockHandle a_, b_;  // two handles of the same file
};

// Ranges as the table keeps them: a grant replaces what the owner held in
// its range, splitting what it only partly covers.
TEST(LockRanges, GrantsReplaceTheOwnersRanges) {
  struct Step {
    off_t first, last;
    short type;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    HeldRanges want;
  } cases[] = {
      {"one lock", {{0, 9, F_WRLCK}}, {{0, {9, F_WRLCK}}}},
      {"split by an unlock", {{0, 99, F_RDLCK}, {10, 19, F_UNLCK}}, {{0, {9, F_RDLCK}}, {20, {99, F_RDLCK}}}},
      {"upgrade in the middle",
       {{0, 99, F_RDLCK}, {50, 59, F_WRLCK}},
       {{0, {49, F_RDLCK}}, {50, {59, F_WRLCK}}, {60, {99, F_RDLCK}}}},
      {"cover several", {{0, 9, F_RDLCK}, {20, 29, F_WRLCK}, {5, 24, F_RDLCK}},
       {{0, {4, F_RDLCK}}, {5, {24, F_RDLCK}}, {25, {29, F_WRLCK}}}},
      {"unlock everything", {{0, 9, F_RDLCK}, {100, 109, F_WRLCK}, {0, 1000, F_UNLCK}}, {}},
  };
  for (const Case& c : cases) {
    HeldRanges held;
    for (const Step& s : c.steps) ApplyLock(held, s.first, s.last, s.type);
    EXPECT_EQ(held, c.want) << c.name;
  }
}

TEST(LockRanges, ConflictsAndRequestRanges) {
  HeldRanges held;
  ApplyLock(held, 10, 19, F_RDLCK);
  ApplyLock(held, 30, 39, F_WRLCK);
  EXPECT_FALSE(LockConflicts(held, 0, 9, F_WRLCK));
  EXPECT_FALSE(LockConflicts(held, 15, 25, F_RDLCK));  // read against read
  EXPECT_TRUE(LockConflicts(held, 19, 19, F_WRLCK));
  EXPECT_TRUE(LockConflicts(held, 25, 30, F_RDLCK));  // read against write
  EXPECT_FALSE(LockConflicts(held, 40, 100, F_WRLCK));

  struct Case {
    off_t start, len;
    bool ok;
    off_t first, last;
  } cases[] = {
      {0, 0, true, 0, std::numeric_limits<off_t>::max()},
      {5, 10, true, 5, 14},
      {20, -5, true, 15, 19},
      {3, -5, false, 0, 0},
      {-1, 1, false, 0, 0},
      {std::numeric_limits<off_t>::max() - 1, 100, true, std::numeric_limits<off_t>::max() - 1,
       std::numeric_limits<off_t>::max()},
  };
  for (const Case& c : cases) {
    off_t first = 0, last = 0;
    const struct flock l = Range(F_WRLCK, c.start, c.len);
    ASSERT_EQ(LockRangeOf(l, &first, &last), c.ok) << c.start << "," << c.len;
    if (!c.ok) continue;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// Each owner's locks are held by a description of its own: two owners
// through one handle exclude each other, one owner through two handles does
// not, and the description goes when its owner unlocks the whole file.
TEST_F(LockTableTest, EachOwnerHasAServerDescriptionOfItsOwn) {
  EXPECT_EQ(Set(a_, 1, F_UNLCK, 0, 0), 0);  // nothing locked yet: nothing opened
  EXPECT_EQ(table_.Descriptions(), 0u);
  ASSERT_EQ(Set(a_, 1, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(table_.Descriptions(), 1u);
  EXPECT_FALSE(FreeForOthers(path_, F_WRLCK, 5, 1)) << "the lock is on the server";
  EXPECT_EQ(Set(a_, 2, F_WRLCK, 5, 1), -EAGAIN) << "another owner, the same handle";
  EXPECT_EQ(Set(b_, 1, F_WRLCK, 5, 20), 0) << "the same owner, another handle";
  EXPECT_EQ(table_.Descriptions(), 2u);  // the refused owner's stays until it unlocks

  // F_GETLK of an owner without a description sees every lock.
  struct flock q = Range(F_RDLCK, 0, 0);
  ASSERT_EQ(table_.Lock(b_, F_GETLK, &q, 3), 0);
  EXPECT_EQ(q.l_type, F_WRLCK);
  EXPECT_EQ(q.l_start, 0);
  EXPECT_EQ(q.l_len, 25);

  EXPECT_EQ(Set(a_, 2, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(table_.Descriptions(), 1u);
  EXPECT_EQ(Set(a_, 1, F_UNLCK, 0, 0), 0);  // the close of a descriptor
  EXPECT_EQ(table_.Descriptions(), 0u);
  EXPECT_TRUE(FreeForOthers(path_, F_WRLCK, 0, 0));
}

// Releasing a handle closes the descriptions used through it, and so
// releases their locks (an open file's own locks, which no unlock ends).
TEST_F(LockTableTest, ReleasedHandlesTakeTheirDescriptions) {
  ASSERT_EQ(Set(a_, 7, F_RDLCK, 100, 50), 0);
  ASSERT_EQ(Set(b_, 8, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(table_.Descriptions(), 2u);
  table_.Released(a_);
  EXPECT_EQ(table_.Descriptions(), 1u);
  EXPECT_TRUE(FreeForOthers(path_, F_WRLCK, 100, 50));
  EXPECT_FALSE(FreeForOthers(path_, F_WRLCK, 0, 10));
  table_.Released(b_);
  EXPECT_EQ(table_.Descriptions(), 0u);
}

// A wait that would close a cycle ends at once with EDEADLK; once the cycle
// is broken the first waiter gets its lock. Also through a third owner,
// and not for an owner that merely waits behind another.
TEST_F(LockTableTest, WaitsThatCloseACycleAreRefused) {
  ASSERT_EQ(Set(a_, 1, F_WRLCK, 0, 10), 0);
  ASSERT_EQ(Set(b_, 2, F_WRLCK, 20, 10), 0);
  ASSERT_EQ(Set(b_, 3, F_RDLCK, 40, 10), 0);
  std::atomic<bool> got{false};
  auto waiter = std::async(std::launch::async, [&] {
    const int rc = Set(a_, 1, F_WRLCK, 20, 10, F_SETLKW, Bounded());  // 1 waits for 2
    got = true;
    return rc;
  });
  // Until the wait is seen, 2 would simply wait too; give it time to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got);
  EXPECT_EQ(Set(b_, 2, F_WRLCK, 5, 1, F_SETLKW, Bounded()), -EDEADLK) << "2 waiting for 1 closes the cycle";
  EXPECT_EQ(Set(b_, 2, F_RDLCK, 40, 10, F_SETLKW, Bounded()), 0) << "2 and 3 share a read lock: no wait at all";
  EXPECT_EQ(Set(b_, 3, F_RDLCK, 0, 1, F_SETLK), -EAGAIN);
  ASSERT_EQ(Set(b_, 2, F_UNLCK, 20, 10), 0);
  EXPECT_EQ(waiter.get(), 0);
  EXPECT_FALSE(FreeForOthers(path_, F_RDLCK, 25, 1)) << "1 holds what it waited for";

  // A ring of three: 1 holds 0..9 and 20..29, 2 holds 40..49 (read) and
  // waits for 20..29; 3 waiting for 40..49 as a writer waits for 2, which
  // waits for 1: no cycle. 1 waiting for what 3 holds closes one.
  ASSERT_EQ(Set(b_, 2, F_UNLCK, 0, 0), 0);
  ASSERT_EQ(Set(b_, 3, F_UNLCK, 0, 0), 0);
  ASSERT_EQ(Set(b_, 2, F_RDLCK, 40, 10), 0);
  ASSERT_EQ(Set(b_, 3, F_WRLCK, 60, 10), 0);
  auto two = std::async(std::launch::async, [&] { return Set(b_, 2, F_WRLCK, 20, 10, F_SETLKW, Bounded()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto three = std::async(std::launch::async, [&] { return Set(b_, 3, F_WRLCK, 40, 10, F_SETLKW, Bounded()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Set(a_, 1, F_WRLCK, 60, 10, F_SETLKW, Bounded()), -EDEADLK) << "1 -> 3 -> 2 -> 1";
  ASSERT_EQ(Set(a_, 1, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(two.get(), 0);
  ASSERT_EQ(Set(b_, 2, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(three.get(), 0);
}

// On a network server a wait is a retry with growing pauses: it gets the
// lock once the holder lets go, and an interrupt ends it with EINTR. A
// requester already interrupted when a blocking wait would begin does not
// begin it.
TEST_F(LockTableTest, RetryingWaitsEndWithTheLockOrAnInterrupt) {
  const int other = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);  // another workstation
  ASSERT_GE(other, 0);
  struct flock held = Range(F_WRLCK, 0, 100);
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  LockWait poll;
  poll.poll = true;
  poll.interrupted = [&] {
    ++asked;
    return stop.load();
  };
  auto interrupted = std::async(std::launch::async, [&] { return Set(a_, 1, F_WRLCK, 50, 1, F_SETLKW, poll); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  EXPECT_EQ(interrupted.get(), -EINTR);
  EXPECT_GE(asked.load(), 3) << "retried with pauses, asking each time";

  stop = false;
  auto waits = std::async(std::launch::async, [&] { return Set(a_, 1, F_WRLCK, 50, 1, F_SETLKW, poll); });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  held.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
  EXPECT_EQ(waits.get(), 0);
  EXPECT_FALSE(FreeForOthers(path_, F_WRLCK, 50, 1));

  LockWait blocking;
  blocking.interrupted = [] { return true; };
  EXPECT_EQ(Set(b_, 2, F_WRLCK, 50, 1, F_SETLKW, blocking), -EINTR);
  ::close(other);
}

}  // namespace
}  // namespace murk::io
