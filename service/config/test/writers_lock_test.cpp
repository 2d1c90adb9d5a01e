// The writers' lock of a share root: taken in turns, shared by nested
// operations, released only by its owner, and taken over when its holder
// has gone (a dead process of this host, or an old lock of another host).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "service/config/config_file.h"
#include "service/config/share_admin.h"
#include "service/config/test/test_env.h"
#include "service/config/writers_lock.h"

namespace murk::config {
namespace {

class WritersLockTest : public testenv::ConfigTest {
 protected:
  std::string LockPath() const { return Path(kWritersLockName); }
  bool LockThere() const {
    struct stat st;
    return lstat(LockPath().c_str(), &st) == 0;
  }
  // A lock left by someone else: its owner file says `owner`, and it was
  // made `age_seconds` ago.
  void PlantLock(const std::string& owner, int age_seconds) const {
    ASSERT_EQ(mkdir(LockPath().c_str(), 0755), 0);
    std::ofstream(LockPath() + "/owner") << owner;
    if (age_seconds > 0) {
      struct timeval times[2];
      gettimeofday(&times[0], nullptr);
      times[0].tv_sec -= age_seconds;
      times[1] = times[0];
      ASSERT_EQ(utimes(LockPath().c_str(), times), 0);
    }
  }
  static std::string ThisHost() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
  }
  CfgResult TakeAndRelease() {
    const ShareStateBracket bracket(context_, "X:");
    WritersLock lock;
    const CfgResult r = lock.Take(bracket);
    taken_ = lock.held();
    return r;
  }
  bool taken_ = false;
};

TEST_F(WritersLockTest, NestedTakesShareOneLockThatGoesWithTheOutermost) {
  const ShareStateBracket bracket(context_, "X:");
  {
    WritersLock outer;
    ASSERT_EQ(outer.Take(bracket), CFG_OK);
    EXPECT_TRUE(LockThere());
    {
      WritersLock inner;
      EXPECT_EQ(inner.Take(bracket), CFG_OK);
      EXPECT_TRUE(inner.held());
    }
    EXPECT_TRUE(LockThere());
  }
  EXPECT_FALSE(LockThere());
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(WritersLockTest, WhoHoldsItAndHowOldDecideWhetherItIsTakenOver) {
  // A process of this host that is certainly gone: a reaped child.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);

  struct Case {
    const char* name;
    std::string owner;
    int age_seconds;
    bool taken_over;
  };
  const Case cases[] = {
      {"a live process of this host", "host=" + ThisHost() + "\npid=" + std::to_string(getppid()) + "\n", 0,
       false},
      {"a gone process of this host", "host=" + ThisHost() + "\npid=" + std::to_string(gone) + "\n", 0, true},
      {"another host, just now", "host=elsewhere.invalid\npid=1\n", 0, false},
      {"another host, two minutes ago", "host=elsewhere.invalid\npid=1\n", 120, true},
      {"nobody named, two minutes ago", "", 120, true},
      {"nobody named, just now", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.sleeps.clear();
    PlantLock(c.owner, c.age_seconds);
    const CfgResult r = TakeAndRelease();
    if (c.taken_over) {
      EXPECT_EQ(r, CFG_OK);
      EXPECT_TRUE(taken_);
      EXPECT_FALSE(LockThere());  // taken over, then released
      EXPECT_TRUE(clock_.sleeps.empty());
    } else {
      EXPECT_EQ(r, CFG_ERR_OPEN_RETRIES);
      EXPECT_FALSE(taken_);
      EXPECT_EQ(clock_.sleeps, std::vector<std::uint32_t>(kOpenAttempts - 1, kOpenRetryDelayMs));
      EXPECT_TRUE(LockThere());  // someone else's: left alone
    }
    unlink((LockPath() + "/owner").c_str());
    rmdir(LockPath().c_str());
    // No clock probe is left behind either way.
    EXPECT_EQ(ShareAdmin(context_).IsDirEmpty("X:", false), 1);
  }
}

TEST_F(WritersLockTest, AHolderThatLetsGoInTimeLetsTheWaiterIn) {
  PlantLock("host=elsewhere.invalid\npid=1\n", 0);
  clock_.on_sleep = [this](std::size_t n) {
    if (n == 2) {
      unlink((LockPath() + "/owner").c_str());
      rmdir(LockPath().c_str());
    }
  };
  EXPECT_EQ(TakeAndRelease(), CFG_OK);
  EXPECT_EQ(clock_.sleeps.size(), 2u);
}

TEST_F(WritersLockTest, ALockTakenOverMeanwhileIsNotRemovedByItsFormerHolder) {
  const ShareStateBracket bracket(context_, "X:");
  {
    WritersLock lock;
    ASSERT_EQ(lock.Take(bracket), CFG_OK);
    // Another workstation took it over as stale.
    std::ofstream(LockPath() + "/owner", std::ios::trunc) << "host=elsewhere.invalid\npid=7\n";
  }
  EXPECT_TRUE(LockThere());
}

// The operations that change a share wait for the lock, and give up with
// the retries error while another workstation keeps it; reading is not held
// up. The lock never makes a root count as holding files.
TEST_F(WritersLockTest, ShareOperationsTakeTurns) {
  ShareAdmin admin(context_);
  ASSERT_EQ(admin.InitializeDrive("X:", "master", 4, false, false), CFG_OK);
  EXPECT_FALSE(LockThere());
  PlantLock("host=elsewhere.invalid\npid=1\n", 0);
  EXPECT_EQ(admin.IsDirEmpty("X:", true), 1);
  EXPECT_EQ(admin.AddPW2QRV("X:", "master", "user", "User", false), CFG_ERR_OPEN_RETRIES);
  EXPECT_EQ(admin.DelPassword("X:", 1), CFG_ERR_OPEN_RETRIES);
  EXPECT_EQ(admin.CreateBackup("X:", true), CFG_ERR_OPEN_RETRIES);
  EXPECT_EQ(admin.DeleteCFG("X:", true), CFG_ERR_OPEN_RETRIES);
  EXPECT_EQ(admin.ConfigExists("X:"), 1);
  const auto log = TakeLog();
  EXPECT_TRUE(Has(log, "Error: Share being changed by elsewhere.invalid, process 1 (" + LockPath() + ")"));
  unlink((LockPath() + "/owner").c_str());
  rmdir(LockPath().c_str());
  EXPECT_EQ(admin.AddPW2QRV("X:", "master", "user", "User", false), CFG_OK);
}

}  // namespace
}  // namespace murk::config
