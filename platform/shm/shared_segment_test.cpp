// The shared segment's lifecycle with real processes: created, joined,
// removed by the last to leave; stale contents after a kill -9 or from
// another layout reset; live contents never touched; liveness that follows
// processes however they end, and forked children that hold nothing.
#include "platform/shm/shared_segment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/shm/testing/child_process.h"
#include "platform/shm/testing/shm_names.h"

namespace murk::platform {
namespace {

using murk::testing::ChildProcess;
using murk::testing::ScopedShmPrefix;
using murk::testing::StepPipe;

struct Payload {
  std::uint32_t initialised;  // set by the initialiser
  std::uint32_t marker;       // set by the tests
  std::uint32_t attaches;
};

int InitialisePayload(void* payload, void* context) {
  static_cast<Payload*>(payload)->initialised = 0xC0FFEE;
  if (context != nullptr) ++*static_cast<int*>(context);
  return 0;
}

SegmentOptions Options(std::uint32_t version = 7, std::size_t size = sizeof(Payload),
                       int* initialisations = nullptr) {
  SegmentOptions options;
  options.layout_version = version;
  options.payload_size = size;
  options.initialise = InitialisePayload;
  options.context = initialisations;
  return options;
}

Payload* Data(const std::unique_ptr<SharedSegment>& segment) {
  return static_cast<Payload*>(segment->payload());
}

class SharedSegmentTest : public ::testing::Test {
 protected:
  ScopedShmPrefix names_;
  const std::string name_ = names_.Name("seg");
};

TEST_F(SharedSegmentTest, FirstCreatesForEveryUserOthersJoinLastRemovesTheName) {
  const mode_t old_mask = ::umask(077);
  std::unique_ptr<SharedSegment> first;
  int initialisations = 0;
  ASSERT_EQ(SharedSegment::Attach(name_, Options(7, sizeof(Payload), &initialisations), first), 0);
  ::umask(old_mask);
  EXPECT_EQ(first->opening(), SegmentOpening::kCreated);
  EXPECT_EQ(first->generation(), 1u);
  EXPECT_EQ(Data(first)->initialised, 0xC0FFEEu);
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + names_.prefix() + "seg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  Data(first)->marker = 42;
  std::unique_ptr<SharedSegment> second;
  ASSERT_EQ(SharedSegment::Attach(name_, Options(7, sizeof(Payload), &initialisations), second), 0);
  EXPECT_EQ(second->opening(), SegmentOpening::kJoined);
  EXPECT_EQ(Data(second)->marker, 42u);
  EXPECT_EQ(initialisations, 1);
  EXPECT_EQ(first->OtherParticipants(), 1u);
  EXPECT_EQ(second->OtherParticipants(), 1u);

  first.reset();
  EXPECT_TRUE(names_.Exists("seg"));
  EXPECT_EQ(second->OtherParticipants(), 0u);
  second.reset();
  EXPECT_FALSE(names_.Exists("seg"));
}

// What a crashed process left, or a segment of another layout that nobody
// uses any more, is re-initialised; the generation says it happened.
TEST_F(SharedSegmentTest, StaleContentsAreReset) {
  struct Case {
    const char* what;
    std::uint32_t earlier_version;
    std::size_t earlier_size;
  };
  for (const Case& c : {Case{"same layout, owner killed", 7, sizeof(Payload)},
                        Case{"older layout version", 6, sizeof(Payload)},
                        Case{"larger older layout", 6, 3 * sizeof(Payload)}}) {
    SCOPED_TRACE(c.what);
    StepPipe attached;
    ChildProcess crasher([&] {
      std::unique_ptr<SharedSegment> s;
      if (SharedSegment::Attach(name_, Options(c.earlier_version, c.earlier_size), s) != 0) {
        return 1;
      }
      Data(s)->marker = 99;
      attached.Signal();
      ::pause();
      return 0;
    });
    ASSERT_EQ(attached.Await(10000), '.');
    EXPECT_EQ(crasher.KillAndWait(), 128 + SIGKILL);
    ASSERT_TRUE(names_.Exists("seg"));  // a crash leaves the name behind

    std::unique_ptr<SharedSegment> s;
    int initialisations = 0;
    ASSERT_EQ(SharedSegment::Attach(name_, Options(7, sizeof(Payload), &initialisations), s), 0);
    EXPECT_EQ(s->opening(), SegmentOpening::kReset);
    EXPECT_EQ(s->generation(), 2u);  // counts every initialisation of the name
    EXPECT_EQ(initialisations, 1);
    EXPECT_EQ(Data(s)->marker, 0u);
    EXPECT_EQ(Data(s)->initialised, 0xC0FFEEu);
  }
}

TEST_F(SharedSegmentTest, ForeignContentsWithoutHeaderAreReset) {
  const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const char junk[] = "not a segment of ours";
  ASSERT_EQ(::write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  ::close(fd);
  std::unique_ptr<SharedSegment> s;
  ASSERT_EQ(SharedSegment::Attach(name_, Options(), s), 0);
  EXPECT_EQ(s->opening(), SegmentOpening::kReset);
  EXPECT_EQ(s->generation(), 1u);
  EXPECT_EQ(Data(s)->initialised, 0xC0FFEEu);
}

// A participant that is alive, even stopped, keeps its contents: one of the
// same layout is joined, one of another layout is refused and left alone.
TEST_F(SharedSegmentTest, LiveContentsAreNeverReset) {
  for (std::uint32_t their_version : {7u, 6u}) {
    SCOPED_TRACE(their_version);
    StepPipe steps;
    ChildProcess owner([&] {
      std::unique_ptr<SharedSegment> s;
      if (SharedSegment::Attach(name_, Options(their_version), s) != 0) return 1;
      Data(s)->marker = 1234;
      steps.Signal('a');
      ::raise(SIGSTOP);
      // Continued after the test's attempt: the contents must be unchanged.
      steps.Signal(Data(s)->marker == 1234 && Data(s)->initialised == 0xC0FFEE ? 'k' : 'x');
      ::pause();
      return 0;
    });
    ASSERT_EQ(steps.Await(10000), 'a');
    ASSERT_TRUE(owner.WaitStopped(10000));

    std::unique_ptr<SharedSegment> s;
    const int rc = SharedSegment::Attach(name_, Options(7), s);
    if (their_version == 7) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(s->opening(), SegmentOpening::kJoined);
      EXPECT_EQ(Data(s)->marker, 1234u);
    } else {
      EXPECT_EQ(rc, EPROTO);
      EXPECT_EQ(s, nullptr);
    }
    owner.Signal(SIGCONT);
    EXPECT_EQ(steps.Await(10000), 'k');
    s.reset();
    owner.KillAndWait();
    SharedSegment::Remove(name_);
  }
}

TEST_F(SharedSegmentTest, RolesFollowTheLifeOfTheirHolder) {
  std::unique_ptr<SharedSegment> mine;
  ASSERT_EQ(SharedSegment::Attach(name_, Options(), mine), 0);
  StepPipe held;
  ChildProcess worker([&] {
    std::unique_ptr<SharedSegment> s;
    if (SharedSegment::Attach(name_, Options(), s) != 0 || s->HoldRole(3) != 0) return 1;
    held.Signal();
    ::pause();
    return 0;
  });
  ASSERT_EQ(held.Await(10000), '.');
  EXPECT_TRUE(mine->RoleHeldElsewhere(3));
  EXPECT_FALSE(mine->RoleHeldElsewhere(4));
  EXPECT_EQ(mine->HoldRole(3), EBUSY);
  EXPECT_EQ(mine->OtherParticipants(), 1u);

  worker.KillAndWait();
  EXPECT_FALSE(mine->RoleHeldElsewhere(3));
  EXPECT_EQ(mine->OtherParticipants(), 0u);
  EXPECT_EQ(mine->HoldRole(3), 0);
  EXPECT_EQ(mine->HoldRole(SharedSegment::kRoleCount), EINVAL);
  mine->ReleaseRole(3);
}

// A child forked without exec is not attached: when it ends (running its
// destructors) the parent keeps its roles and the name stays; when the
// parent is killed, a child still running does not keep it alive.
TEST_F(SharedSegmentTest, ForkedChildHoldsNothingOfTheParent) {
  std::unique_ptr<SharedSegment> parent;
  ASSERT_EQ(SharedSegment::Attach(name_, Options(), parent), 0);
  ASSERT_EQ(parent->HoldRole(1), 0);
  {
    ChildProcess child(
        [&] {
          const bool attached = parent->attached();
          parent.reset();  // what the child's exit would do with a global
          return attached ? 1 : 0;
        },
        /*run_exit_handlers=*/true);
    EXPECT_EQ(child.Wait(10000), 0);
  }
  EXPECT_TRUE(names_.Exists("seg"));
  std::unique_ptr<SharedSegment> observer;
  ASSERT_EQ(SharedSegment::Attach(name_, Options(), observer), 0);
  EXPECT_EQ(observer->opening(), SegmentOpening::kJoined);
  EXPECT_TRUE(observer->RoleHeldElsewhere(1));
  parent.reset();
  EXPECT_FALSE(observer->RoleHeldElsewhere(1));

  // A process attaches and forks a child that outlives it.
  StepPipe steps;
  pid_t grandchild = 0;
  struct KillAtEnd {
    pid_t& pid;
    ~KillAtEnd() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_at_end{grandchild};
  StepPipe grandchild_pid;
  ChildProcess middle([&] {
    std::unique_ptr<SharedSegment> s;
    if (SharedSegment::Attach(name_, Options(), s) != 0 || s->HoldRole(2) != 0) return 1;
    const pid_t g = ::fork();
    if (g == 0) {
      // Running: the fork handlers have closed the copy of the descriptor.
      // (Until a child first runs, its copy still holds the parent's locks.)
      steps.Signal();
      ::sleep(10);  // bounded, should the test process itself die
      ::_exit(0);
    }
    const pid_t value = g;
    for (std::size_t i = 0; i < sizeof value; ++i) {
      grandchild_pid.Signal(reinterpret_cast<const char*>(&value)[i]);
    }
    ::pause();
    return 0;
  });
  for (std::size_t i = 0; i < sizeof grandchild; ++i) {
    reinterpret_cast<char*>(&grandchild)[i] = grandchild_pid.Await(10000);
  }
  ASSERT_EQ(steps.Await(10000), '.');
  EXPECT_TRUE(observer->RoleHeldElsewhere(2));
  middle.KillAndWait();
  EXPECT_FALSE(observer->RoleHeldElsewhere(2));
  EXPECT_EQ(observer->OtherParticipants(), 0u);
}

// Processes attaching and detaching at once: everyone who attaches finds an
// initialised segment (never one that lost its name or is half reset), and
// the last one out removes the name.
TEST_F(SharedSegmentTest, ConcurrentAttachAndDetachAlwaysSeeAnInitialisedSegment) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 150;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ChildProcess>([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_ptr<SharedSegment> s;
        if (SharedSegment::Attach(name_, Options(), s) != 0) return 1;
        if (Data(s)->initialised != 0xC0FFEE) return 2;
      }
      return 0;
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(60000), 0);
  EXPECT_FALSE(names_.Exists("seg"));
}

TEST(SharedMemoryName, PrefixComesFromTheEnvironmentAndIsChecked) {
  ScopedShmPrefix prefix;
  EXPECT_EQ(SharedMemoryName("shared.x"), "/" + prefix.prefix() + "shared.x");
  ::setenv("MURK_SHM_PREFIX", "a/b", 1);
  EXPECT_EQ(SharedMemoryName("shared.x"), "");
  ::setenv("MURK_SHM_PREFIX", "", 1);
  EXPECT_EQ(SharedMemoryName("shared.x"), "/shared.x");
  EXPECT_EQ(SharedMemoryName(std::string(300, 'n')), "");
  std::unique_ptr<SharedSegment> s;
  EXPECT_EQ(SharedSegment::Attach("no-slash", Options(), s), EINVAL);
}

}  // namespace
}  // namespace murk::platform
