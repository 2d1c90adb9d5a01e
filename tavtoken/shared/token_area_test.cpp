// The token layer's segment between real processes: the area and the named
// objects are shared, the log writes through it, a killed holder of the
// "shared" mutex is noticed and the area mended, roles die with their
// holders.
#include "tavtoken/shared/token_area.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/shm/testing/child_process.h"
#include "platform/shm/testing/shm_names.h"
#include "support/test/temp_dir.h"
#include "tavtoken/log/printlog.h"

namespace murk::tavtoken {
namespace {

using murk::testing::ChildProcess;
using murk::testing::ScopedShmPrefix;
using murk::testing::StepPipe;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TokenAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    names_.Name(kTokenSegmentName);  // removed at the end whatever happens
    ASSERT_TRUE(dir_.ok());
    // The parent attaches before any child starts, so children join this segment, as the first
    // test checks through kJoined.
    ASSERT_EQ(TokenArea::Attach(area_), 0);
  }
  ScopedShmPrefix names_;
  murk::testing::TempDir dir_;
  std::unique_ptr<TokenArea> area_;
};

TEST_F(TokenAreaTest, ProcessesShareTheAreaItsObjectsAndTheLog) {
  // These -1 values come from InitialiseSegment. Index kMaxInstances (16) is the last valid id.
  EXPECT_EQ(area_->data().globalToken, -1);
  EXPECT_EQ(area_->data().selectedToken[kMaxInstances], -1);
  SetUpLogFile(9, dir_.path(), 0);
  ChildProcess child([] {
    std::unique_ptr<TokenArea> area;
    if (TokenArea::Attach(area) != 0) return 1;
    if (area->segment().opening() != platform::SegmentOpening::kJoined) return 2;
    SetLogIdentity(4, "child");
    printlog(1, "aus dem Kind");
    area->data().requestType = 11;
    area->objects().wrequest.Set();
    return 0;
  });
  // The child sets the event only after writing requestType, so once the event arrives, the parent
  // must see the child's write through the segment.
  ASSERT_TRUE(area_->objects().wrequest.Wait(10000));
  EXPECT_EQ(area_->data().requestType, 11u);
  EXPECT_EQ(child.Wait(10000), 0);
  // The child's line ends up in this file because both processes are bound to the same logFilePath
  // in the segment.
  EXPECT_NE(ReadFile(dir_.File("tavtoken_0.log")).find("[4: child] C0 .aus dem Kind\r\n"),
            std::string::npos);
  // logFileSize lives in the segment and must match the file's real byte count after the child has
  // written to it.
  EXPECT_EQ(area_->data().logFileSize,
            static_cast<std::int32_t>(ReadFile(dir_.File("tavtoken_0.log")).size()));

  // Destroying the attachment unbinds the log, so the printlog below must write nothing.
  area_.reset();
  printlog(0, "nach dem Abkoppeln");  // unbound: nothing, no crash
  EXPECT_EQ(ReadFile(dir_.File("tavtoken_0.log")).find("Abkoppeln"), std::string::npos);
}

TEST_F(TokenAreaTest, KilledHolderOfTheSharedLockIsNoticedAndTheAreaMended) {
  SetUpLogFile(1, dir_.path(), 0);
  StepPipe held;
  ChildProcess holder([&] {
    std::unique_ptr<TokenArea> area;
    if (TokenArea::Attach(area) != 0) return 1;
    if (LockShared(*area, platform::kWaitForever) != platform::LockResult::kLocked) return 2;
    // Killed half-way through taking an instance id.
    area->data().inUse[3] = 1;
    area->data().instanceCount = 7;
    area->data().installDir[kMaxPath - 1] = 'x';
    held.Signal();
    ::pause();
    return 0;
  });
  // Waiting for the child's signal ensures the mutex is really held when the child is killed.
  ASSERT_EQ(held.Await(10000), '.');
  holder.KillAndWait();
  ASSERT_EQ(LockShared(*area_, 10000), platform::LockResult::kAbandoned);
  // Only inUse[3] is flagged, so the count of 7 becomes 1. Together with the terminated
  // installDir, that makes the 2 mended fields the log line reports.
  EXPECT_EQ(area_->data().instanceCount, 1);
  EXPECT_EQ(area_->data().installDir[kMaxPath - 1], '\0');
  UnlockShared(*area_);
  // Once the abandoned mutex has been unlocked, it is taken normally again and reports kLocked.
  EXPECT_EQ(LockShared(*area_, 1000), platform::LockResult::kLocked);
  UnlockShared(*area_);
  EXPECT_NE(ReadFile(dir_.File("tavtoken_0.log"))
                .find("C0 !lock_shared(): Mutex 'shared' von beendetem Prozess verlassen, "
                      "gemeinsame Daten geprueft, 2 Felder korrigiert"),
            std::string::npos);
}

TEST_F(TokenAreaTest, RolesDieWithTheirHolders) {
  StepPipe held;
  ChildProcess worker([&] {
    std::unique_ptr<TokenArea> area;
    if (TokenArea::Attach(area) != 0 || area->HoldWorkerRole() != 0 ||
        area->HoldInstanceRole(16) != 0) {
      return 1;
    }
    held.Signal();
    ::pause();
    return 0;
  });
  ASSERT_EQ(held.Await(10000), '.');
  EXPECT_TRUE(area_->WorkerAliveElsewhere());
  EXPECT_TRUE(area_->InstanceAliveElsewhere(16));
  EXPECT_FALSE(area_->InstanceAliveElsewhere(1));
  // The child still holds the worker role, so the parent cannot take it.
  EXPECT_EQ(area_->HoldWorkerRole(), EBUSY);
  // 17 is past kMaxInstances and is rejected before the segment is asked.
  EXPECT_EQ(area_->HoldInstanceRole(17), EINVAL);
  // When the child dies, the kernel drops its role locks, so both roles read as free and the
  // parent can take the worker role.
  worker.KillAndWait();
  EXPECT_FALSE(area_->WorkerAliveElsewhere());
  EXPECT_FALSE(area_->InstanceAliveElsewhere(16));
  EXPECT_EQ(area_->HoldWorkerRole(), 0);
  area_->ReleaseWorkerRole();
}

// The repair works on any SharedArea, so private memory is enough here. A value-initialised area
// only needs globalToken set to -1 to need no mending.
TEST(RepairSharedArea, MendsOnlyWhatIsWrong) {
  auto area = std::make_unique<SharedArea>();
  area->globalToken = -1;
  EXPECT_EQ(RepairSharedArea(*area), 0);
  area->inUse[2] = 1;
  area->inUse[5] = 9;
  area->instanceCount = 1;
  area->lastAssignedId = 17;
  area->selectedToken[4] = -9;
  area->globalToken = -5;
  area->applications[1].programName[259] = 'p';
  // The six fixes are: inUse[5] from 9 to 1, instanceCount from 1 to 2 (ids 2 and 5),
  // lastAssignedId from 17 to 0, selectedToken[4] from -9 to -2, globalToken from -5 to -1, and
  // the missing end of id 2's programName.
  EXPECT_EQ(RepairSharedArea(*area), 6);
  EXPECT_EQ(area->instanceCount, 2);
  EXPECT_EQ(area->inUse[5], 1);
  EXPECT_EQ(area->lastAssignedId, 0);
  EXPECT_EQ(area->selectedToken[4], -2);
  EXPECT_EQ(area->globalToken, -1);
  // A second pass finds nothing left to mend.
  EXPECT_EQ(RepairSharedArea(*area), 0);
}

}  // namespace
}  // namespace murk::tavtoken
