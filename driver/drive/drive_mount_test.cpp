// Drives as real FUSE mounts, served in this process: pass-through file work,
// the access rules, the caller's identity on the backing directory, name
// tracking for deactivation, and clean unmounting. Runs as root.
#include "driver/drive/drive_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "driver/cipher/cipher.h"
#include "driver/io/drive_io.h"
#include "driver/redirector/redirectors.h"
#include "tests/mount_sandbox.h"

namespace murk::frame {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;   // the drive's user
constexpr uid_t kOther = 65533;  // somebody else

// Every mount this binary makes lives below a directory of this prefix; a run
// that was killed leaves its mounts there, and the next run detaches them.
constexpr const char* kRootPrefix = "/tmp/murk-drive-test.";

using test::Mounted;
using test::MountSandbox;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MountSandbox(kRootPrefix, 150));

// Runs `body` in a child process as `uid`, with `groups` as its
// supplementary groups; its exit code.
template <typename F>
int AsUser(uid_t uid, F body, const std::vector<gid_t>& groups = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(100);
    try {
      _exit(body());
    } catch (...) {
      _exit(101);  // never let the child go on running tests
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURK_SKIP_UNLESS_MOUNTING();
    static int n = 0;
    base_ = MountSandbox::Root() + "/t" + std::to_string(++n);
    backing_ = base_ + "/server/share";
    point_ = base_ + "/drives/X";
    fs::create_directories(backing_);
    fs::create_directories(point_);
    chown(backing_.c_str(), kUser, kUser);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    drive_.reset();
    MountSandbox::Forget(point_);
    MountSandbox::Forget(base_ + "/drives/Y");
    EXPECT_FALSE(Mounted(point_)) << "mount left behind";
  }
  void Mount(uid_t uid = kUser) {
    DriveSpec spec;
    spec.letter = 'X';
    spec.uid = uid;
    spec.gid = uid;
    spec.share_name = share_;
    spec.unc = "\\\\SRV\\SHARE";
    spec.backing_dir = backing_;
    spec.mount_point = point_;
    int err = 0;
    drive_ = DriveMount::Start(spec, services_, &err);
    ASSERT_NE(drive_, nullptr) << strerror(err);
    MountSandbox::Remember(point_);
    ASSERT_TRUE(Mounted(point_));
  }
  std::string D(const std::string& rel) const { return point_ + "/" + rel; }
  std::string B(const std::string& rel) const { return backing_ + "/" + rel; }
  // Drive Y, whose server is drive X's mount: a FUSE file system, which
  // counts as a network server (lock waits there retry rather than block).
  // Its mount point in *point.
  std::unique_ptr<DriveMount> MountOverTheDrive(std::string* point) {
    *point = base_ + "/drives/Y";
    fs::create_directories(*point);
    DriveSpec y;
    y.letter = 'Y';
    y.share_name = u"\\;Y:000000000000FFFE\\SRV\\SHARE";
    y.unc = "\\\\SRV\\SHARE";
    y.backing_dir = point_;
    y.mount_point = *point;
    int err = 0;
    auto drive = DriveMount::Start(y, services_, &err);
    EXPECT_NE(drive, nullptr) << strerror(err);
    if (drive) MountSandbox::Remember(*point);
    return drive;
  }

  const std::u16string share_ = u"\\;X:000000000000FFFE\\SRV\\SHARE";
  std::string base_, backing_, point_;
  sharetable::ShareTable table_;
  io::NameCache names_{8};
  Redirectors redirectors_;
  DriveServices services_{table_, names_, redirectors_};
  std::unique_ptr<DriveMount> drive_;
};

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Ordinary file work through the drive is indistinguishable from the same
// work on the backing directory while the share is not registered.
TEST_F(DriveTest, PassThroughFileWork) {
  Mount(0);
  std::mt19937 rng(5);
  std::string big(20 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  {
    std::ofstream(D("big.bin"), std::ios::binary) << big;
  }
  EXPECT_TRUE(Slurp(B("big.bin")) == big);
  EXPECT_TRUE(Slurp(D("big.bin")) == big);

  ASSERT_EQ(mkdir(D("dir").c_str(), 0750), 0);
  {
    std::ofstream(D("dir/a.txt")) << "hello";
    std::ofstream(D("dir/a.txt"), std::ios::app) << " world";
  }
  EXPECT_EQ(Slurp(B("dir/a.txt")), "hello world");
  ASSERT_EQ(truncate(D("dir/a.txt").c_str(), 5), 0);
  EXPECT_EQ(Slurp(D("dir/a.txt")), "hello");
  ASSERT_EQ(rename(D("dir/a.txt").c_str(), D("dir/b.txt").c_str()), 0);
  EXPECT_FALSE(fs::exists(B("dir/a.txt")));
  ASSERT_EQ(symlink("b.txt", D("dir/link").c_str()), 0);
  EXPECT_EQ(fs::read_symlink(B("dir/link")), "b.txt");
  EXPECT_EQ(Slurp(D("dir/link")), "hello");
  ASSERT_EQ(link(D("dir/b.txt").c_str(), D("dir/hard").c_str()), 0);
  struct stat sb, sd;
  ASSERT_EQ(stat(B("dir/hard").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_nlink, 2u);
  ASSERT_EQ(chmod(D("dir/b.txt").c_str(), 0604), 0);
  const struct timespec times[2] = {{1000, 0}, {2000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, D("dir/b.txt").c_str(), times, 0), 0);
  ASSERT_EQ(stat(D("dir/b.txt").c_str(), &sd), 0);
  ASSERT_EQ(stat(B("dir/b.txt").c_str(), &sb), 0);
  EXPECT_EQ(sd.st_mode, sb.st_mode);
  EXPECT_EQ(sd.st_mode & 07777, 0604u);
  EXPECT_EQ(sd.st_size, sb.st_size);
  EXPECT_EQ(sd.st_ino, sb.st_ino);
  EXPECT_EQ(sd.st_mtim.tv_sec, 2000);

  std::set<std::string> through, below;
  for (const auto& e : fs::directory_iterator(D("dir"))) through.insert(e.path().filename());
  for (const auto& e : fs::directory_iterator(B("dir"))) below.insert(e.path().filename());
  EXPECT_EQ(through, below);
  EXPECT_EQ(through.size(), 3u);

  // Positions, holes and preallocation come from the backing file.
  const int fd = open(D("sparse").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "x", 1, 1 << 20), 1);
  EXPECT_EQ(lseek(fd, 0, SEEK_END), (1 << 20) + 1);
  EXPECT_EQ(fallocate(fd, 0, 0, 4 << 20), 0);
  EXPECT_EQ(fs::file_size(B("sparse")), 4u << 20);
  close(fd);

  ASSERT_EQ(unlink(D("dir/hard").c_str()), 0);
  ASSERT_EQ(unlink(D("dir/link").c_str()), 0);
  ASSERT_EQ(unlink(D("dir/b.txt").c_str()), 0);
  ASSERT_EQ(rmdir(D("dir").c_str()), 0);
  EXPECT_FALSE(fs::exists(B("dir")));
  EXPECT_EQ(rmdir(D("nothing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The drive's user works with their own identity below: new files are
// theirs, and what the backing directory denies them stays denied.
TEST_F(DriveTest, CallerIdentityAndAccess) {
  Mount(kUser);
  {
    std::ofstream(B("root-only")) << "secret";
  }
  chmod(B("root-only").c_str(), 0600);
  EXPECT_EQ(AsUser(kUser, [&] {
              std::ofstream(D("mine.txt")) << "x";
              if (!fs::exists(D("mine.txt"))) return 1;
              errno = 0;
              const int fd = open(D("root-only").c_str(), O_RDONLY);
              if (fd >= 0 || errno != EACCES) return 2;
              return 0;
            }),
            0);
  struct stat st;
  ASSERT_EQ(stat(B("mine.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);

  // Somebody else cannot use the drive at all, even where the backing
  // directory would let them, and even right after its user has used the
  // same names (the kernel keeps directory names for a while).
  chmod(backing_.c_str(), 0777);
  fs::create_directories(B("open-dir"));
  chmod(B("open-dir").c_str(), 0777);
  {
    std::ofstream(B("open-dir/f")) << "x";
  }
  ASSERT_TRUE(fs::exists(D("open-dir/f")));
  EXPECT_EQ(AsUser(kOther, [&] {
              errno = 0;
              struct stat s;
              if (stat(D("mine.txt").c_str(), &s) == 0 || errno != EACCES) return 1;
              if (open(D("new").c_str(), O_CREAT | O_WRONLY, 0666) >= 0) return 2;
              if (stat(D("open-dir/f").c_str(), &s) == 0 || errno != EACCES) return 3;
              if (opendir(D("open-dir").c_str()) != nullptr || errno != EACCES) return 4;
              if (open(D("open-dir/g").c_str(), O_CREAT | O_WRONLY, 0666) >= 0) return 5;
              return 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(B("open-dir/g")));
  EXPECT_FALSE(fs::exists(B("new")));
  // Root may.
  EXPECT_TRUE(fs::exists(D("mine.txt")));
}

// Sequential reads are served from a large read-ahead: the kernel's setting
// for the mount must hold once the connection is set up, which would
// otherwise cut it back to the kernel's default.
TEST_F(DriveTest, ReadAheadHoldsAfterTheConnectionIsSetUp) {
  Mount(0);
  struct stat st;
  ASSERT_EQ(stat(point_.c_str(), &st), 0);
  std::ifstream f("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                  "/read_ahead_kb");
  unsigned kib = 0;
  ASSERT_TRUE(f >> kib);
  EXPECT_GE(kib, 4096u);
}

// The threads that serve a drive keep the last requester's identity between
// requests: requests of root, of the user with a supplementary group and of
// the user without it, taking turns, each get exactly their own.
TEST_F(DriveTest, EachRequestActsAsItsOwnRequester) {
  constexpr gid_t kTeam = 4242;
  Mount(kUser);
  fs::create_directories(B("team"));
  ASSERT_EQ(chown(B("team").c_str(), 0, kTeam), 0);
  ASSERT_EQ(chmod(B("team").c_str(), 0770), 0);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    {
      std::ofstream(D("team/root" + n)) << "r";
    }
    EXPECT_EQ(AsUser(
                  kUser,
                  [&] {
                    const int fd = open(D("team/member" + n).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                    if (fd < 0) return 1;
                    close(fd);
                    return 0;
                  },
                  {kTeam}),
              0);
    EXPECT_EQ(AsUser(kUser, [&] {
                errno = 0;
                const int fd = open(D("team/outsider" + n).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0);
    struct stat st;
    ASSERT_EQ(stat(B("team/root" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat(B("team/member" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_FALSE(fs::exists(B("team/outsider" + n)));
  }
}

// Another workstation's changes below a directory show at once, although the
// kernel keeps the directory's own name for a second: everything below it is
// looked up by name on the server every time.
TEST_F(DriveTest, ChangesElsewhereShowBelowKeptDirectoryNames) {
  Mount(0);
  fs::create_directories(B("d"));
  {
    std::ofstream(B("d/f")) << "one";
  }
  ASSERT_EQ(Slurp(D("d/f")), "one");  // the kernel now holds the name "d"

  // The directory is renamed on the server: nothing is found below the old
  // name, and the new one is there.
  ASSERT_EQ(::rename(B("d").c_str(), B("e").c_str()), 0);
  errno = 0;
  EXPECT_EQ(::open(D("d/f").c_str(), O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Slurp(D("e/f")), "one");

  // A file below it replaced on the server: its new size and text, as soon
  // as the kernel's clock has moved on (name entries are stamped in ticks).
  {
    std::ofstream(B("e/f.new")) << "a longer text";
  }
  ASSERT_EQ(::rename(B("e/f.new").c_str(), B("e/f").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct stat st;
  ASSERT_EQ(::stat(D("e/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 13);
  EXPECT_EQ(Slurp(D("e/f")), "a longer text");

  // The old directory name itself is gone once its second is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(fs::exists(D("d")));
}

// With filtering on, every open handle is named as the redirector names it,
// for exactly as long as it is open; deactivation sees data files but not the
// share root or its configuration file.
TEST_F(DriveTest, OpenHandlesAreNamedForDeactivation) {
  Mount(0);
  {
    std::ofstream(B(".murk.ini ")) << "cfg";
    std::ofstream(B("data.txt")) << "d";
  }
  const std::u16string full = u"\\;X:000000000000FFFE\\SRV\\SHARE", unc = u"\\SRV\\SHARE";

  // Filtering off: the drive passes everything and names nothing.
  int fd = open(D("data.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(names_.Count(), 0u);
  close(fd);

  ASSERT_EQ(redirectors_.StartFiltering(kLanmanRedirector), STATUS_SUCCESS);
  const int root = open(point_.c_str(), O_RDONLY | O_DIRECTORY);
  const int cfg = open(D(".murk.ini ").c_str(), O_RDONLY);
  ASSERT_GE(root, 0);
  ASSERT_GE(cfg, 0);
  EXPECT_EQ(names_.Count(), 2u);
  EXPECT_FALSE(names_.AnyOpenOnShare(full, unc));
  fd = open(D("data.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(names_.AnyOpenOnShare(full, unc));
  EXPECT_FALSE(names_.AnyOpenOnShare(u"\\;X:000000000000FFFE\\SRV\\OTHER", u"\\SRV\\OTHER"));

  // A rename while open keeps the handle named, under its new name.
  ASSERT_EQ(mkdir(D("sub").c_str(), 0755), 0);
  ASSERT_EQ(rename(D("data.txt").c_str(), D("sub/moved.txt").c_str()), 0);
  bool found = false;
  for (const auto& line : names_.Dump()) found |= line.find("SHARE\\sub\\moved.txt") != std::string::npos;
  EXPECT_TRUE(found);

  close(fd);
  // The kernel reports a close after the application's close returns.
  for (int i = 0; i < 100 && names_.AnyOpenOnShare(full, unc); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(names_.AnyOpenOnShare(full, unc));
  close(cfg);
  close(root);
  // Releases reach us asynchronously after close.
  for (int i = 0; i < 100 && names_.Count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(names_.Count(), 0u);
}

// A file that cannot be named is not opened: its data would otherwise pass
// the filter unrecognised.
TEST_F(DriveTest, FullNameCacheRefusesOpens) {
  Mount(0);
  ASSERT_EQ(redirectors_.StartFiltering(kLanmanRedirector), STATUS_SUCCESS);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    const int fd = open(D("f" + std::to_string(i)).c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  errno = 0;
  EXPECT_EQ(open(D("one-too-many").c_str(), O_CREAT | O_RDWR, 0644), -1);
  EXPECT_EQ(errno, ENFILE);
  for (int fd : fds) close(fd);
}

// Stopping a drive that applications still hold open detaches it and
// returns; their next requests fail instead of hanging.
TEST_F(DriveTest, StopWhileBusyDetaches) {
  Mount(0);
  const int fd = open(D("held.txt").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  drive_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(Mounted(point_));
  char c;
  EXPECT_EQ(pread(fd, &c, 1, 0), -1);
  close(fd);
}

// Polls `done` for up to `limit`.
template <typename F>
bool Within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reaps `pids`, waiting at most `limit` in all; kills what is left. The
// number that exited with 0.
int ReapAll(std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  int ok = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pids.empty() && std::chrono::steady_clock::now() < end) {
    for (auto it = pids.begin(); it != pids.end();) {
      int st = 0;
      if (waitpid(*it, &st, WNOHANG) == *it) {
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++ok;
        it = pids.erase(it);
      } else {
        ++it;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child blocked in a request the drive never answers cannot die before
  // the answer; it is left to the drive's end rather than waited for.
  for (pid_t p : pids) kill(p, SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pids.empty() && std::chrono::steady_clock::now() < give_up) {
    std::erase_if(pids, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) == p; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pids.clear();
  return ok;
}

struct flock WriteLock(short type = F_WRLCK) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 1;
  return l;
}

// Opens `path` through the drive and write-locks [0,1) there; the descriptor.
int OpenLocked(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  struct flock l = WriteLock();
  if (fd >= 0 && fcntl(fd, F_SETLK, &l) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Many more processes waiting for one lock than the drive has serving
// threads: the drive goes on answering, the holder's unlock gets through,
// and every waiter gets the lock in turn. The threads that stood in for the
// waiters end with them.
TEST_F(DriveTest, LockWaitersDoNotStopTheDrive) {
  Mount(0);
  const int holder = OpenLocked(D("locked"));
  ASSERT_GE(holder, 0) << strerror(errno);
  struct flock l = WriteLock();
  const unsigned before = drive_->serving_threads();

  constexpr unsigned kWaiters = 40;
  std::vector<pid_t> waiters;
  for (unsigned i = 0; i < kWaiters; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      const int fd = open((point_ + "/locked").c_str(), O_RDWR);
      struct flock w = WriteLock();
      if (fd < 0 || fcntl(fd, F_SETLKW, &w) != 0) _exit(1);
      // Holding it: nobody else may have it now.
      const int probe = open((backing_ + "/locked").c_str(), O_RDWR);
      struct flock o = WriteLock();
      const bool alone = probe >= 0 && fcntl(probe, F_OFD_SETLK, &o) == -1;
      w.l_type = F_UNLCK;
      if (fcntl(fd, F_SETLK, &w) != 0) _exit(2);
      _exit(alone ? 0 : 3);
    }
    waiters.push_back(pid);
  }
  // Each waiter's thread is stood in for.
  EXPECT_TRUE(Within(std::chrono::seconds(20), [&] { return drive_->lock_waits() == kWaiters; }))
      << drive_->lock_waits() << " waiting";
  EXPECT_EQ(drive_->serving_threads(), before + kWaiters);

  // The drive still answers, from another process, within seconds.
  const pid_t probe = fork();
  if (probe == 0) {
    alarm(10);
    const int fd = open((point_ + "/other").c_str(), O_CREAT | O_RDWR, 0644);
    char c = 'x';
    struct stat st;
    _exit(fd >= 0 && pwrite(fd, &c, 1, 0) == 1 && pread(fd, &c, 1, 0) == 1 &&
                  stat((point_ + "/locked").c_str(), &st) == 0
              ? 0
              : 1);
  }
  std::vector<pid_t> probes = {probe};
  EXPECT_EQ(ReapAll(probes, std::chrono::seconds(15)), 1);

  l.l_type = F_UNLCK;
  EXPECT_EQ(fcntl(holder, F_SETLK, &l), 0) << strerror(errno);
  EXPECT_EQ(ReapAll(waiters, std::chrono::seconds(60)), static_cast<int>(kWaiters));
  close(holder);
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return drive_->serving_threads() == before; }))
      << drive_->serving_threads() << " threads, " << before << " before";
}

// Whether the server file has a lock on [0,1) that a description of its own
// would conflict with: what another workstation sees.
bool LockedOnServer(const std::string& path) {
  const int raw = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock o = WriteLock();
  const bool held = raw >= 0 && fcntl(raw, F_OFD_GETLK, &o) == 0 && o.l_type != F_UNLCK;
  if (raw >= 0) close(raw);
  return held;
}

// POSIX locks belong to processes, whatever handle the kernel sends them
// through: a child sharing its parent's descriptor neither releases the
// parent's locks when it closes it nor shares them; one process's
// descriptors share its locks, and closing any of them releases them.
TEST_F(DriveTest, LocksBelongToTheirProcess) {
  Mount(0);
  auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  const int fd = open(D("locked").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  struct flock l = WriteLock();
  ASSERT_EQ(fcntl(fd, F_SETLK, &l), 0) << strerror(errno);
  ASSERT_TRUE(LockedOnServer(B("locked")));

  // The holder sees no conflict with itself.
  struct flock q = WriteLock();
  ASSERT_EQ(fcntl(fd, F_GETLK, &q), 0);
  EXPECT_EQ(q.l_type, F_UNLCK);

  // A child with the same descriptor: a conflict for it, and its exit
  // leaves the parent's lock alone.
  const pid_t pid = fork();
  if (pid == 0) {
    struct flock w = WriteLock();
    const bool refused = fcntl(fd, F_SETLK, &w) == -1 && (errno == EAGAIN || errno == EACCES);
    struct flock g = WriteLock();
    const bool seen = fcntl(fd, F_GETLK, &g) == 0 && g.l_type == F_WRLCK;
    _exit(refused && seen ? 0 : 1);
  }
  std::vector<pid_t> pids = {pid};
  EXPECT_EQ(ReapAll(pids, std::chrono::seconds(10)), 1) << "the child shared or did not see the parent's lock";
  EXPECT_TRUE(LockedOnServer(B("locked"))) << "the child's exit released the parent's lock";

  // Another descriptor of the same process: its locks are the process's.
  const int fd2 = open(D("locked").c_str(), O_RDWR);
  ASSERT_GE(fd2, 0);
  struct flock l2 = WriteLock();
  l2.l_len = 2;
  EXPECT_EQ(fcntl(fd2, F_SETLK, &l2), 0) << strerror(errno);
  close(fd2);
  EXPECT_FALSE(LockedOnServer(B("locked"))) << "closing a descriptor releases the process's locks on the file";

  // Taken again and released by the close of the only descriptor.
  ASSERT_EQ(fcntl(fd, F_SETLK, &l), 0) << strerror(errno);
  EXPECT_TRUE(LockedOnServer(B("locked")));
  close(fd);
  EXPECT_FALSE(LockedOnServer(B("locked")));
  // Nothing kept for the locks once they are gone (the release of the
  // handles follows the closes).
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return descriptors() <= before; }))
      << descriptors() << " descriptors, " << before << " before";
}

// Locks are released whoever and however they were taken: an application's
// open-file-description lock with the open file, the locks of a process
// that has since given up its rights at its exit; and a process may take
// read and write locks through handles opened for reading and for writing.
TEST_F(DriveTest, LocksGoWithTheirOwners) {
  Mount(0);
  for (const char* f : {"ofd", "dropped", "modes"}) std::ofstream(B(f)) << "x";
  const int ofd = open(D("ofd").c_str(), O_RDWR);
  ASSERT_GE(ofd, 0);
  struct flock o = WriteLock();
  ASSERT_EQ(fcntl(ofd, F_OFD_SETLK, &o), 0) << strerror(errno);
  EXPECT_TRUE(LockedOnServer(B("ofd")));
  close(ofd);
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return !LockedOnServer(B("ofd")); }))
      << "an open-file-description lock outlived its file";

  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open((point_ + "/dropped").c_str(), O_RDWR);
    struct flock w = WriteLock();
    if (fd < 0 || fcntl(fd, F_SETLK, &w) != 0 || setresuid(kOther, kOther, kOther) != 0) _exit(1);
    _exit(0);  // its close unlocks as somebody the drive refuses
  }
  std::vector<pid_t> pids = {pid};
  ASSERT_EQ(ReapAll(pids, std::chrono::seconds(10)), 1);
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return !LockedOnServer(B("dropped")); }))
      << "the lock of a process that gave up its rights outlived it";

  const int ro = open(D("modes").c_str(), O_RDONLY);
  const int rw = open(D("modes").c_str(), O_RDWR);
  ASSERT_GE(ro, 0);
  ASSERT_GE(rw, 0);
  struct flock r = WriteLock(F_RDLCK);
  EXPECT_EQ(fcntl(ro, F_SETLK, &r), 0) << strerror(errno);
  struct flock w = WriteLock();
  w.l_start = 1;
  EXPECT_EQ(fcntl(rw, F_SETLK, &w), 0) << "a write lock after a read lock of the same process: " << strerror(errno);
  close(ro);
  close(rw);
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return !LockedOnServer(B("modes")); }));
}

// A signal to a process waiting for a lock ends its wait with EINTR, as on a
// local file system, so that lock time-outs made with alarm() work.
// On a network server, where the wait is a retry, the interrupt ends it
// as well. (The holder is a process of its own: the network server's drive
// is served in this process, and its closes on the drive below would
// release this process's locks there.)
TEST_F(DriveTest, InterruptedLockWaitEndsWithEintr) {
  Mount(0);
  std::string remote_point;
  std::unique_ptr<DriveMount> remote = MountOverTheDrive(&remote_point);
  ASSERT_NE(remote, nullptr);
  for (const std::string& dir : {point_, remote_point}) {
    SCOPED_TRACE(dir);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready) | pipe(done), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      alarm(30);
      char byte = OpenLocked(D("locked")) >= 0 ? 'y' : 'n';
      (void)!write(ready[1], &byte, 1);
      (void)!read(done[0], &byte, 1);
      _exit(0);  // lets go of the lock
    }
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    const pid_t pid = fork();
    if (pid == 0) {
      struct sigaction sa {};
      sa.sa_handler = [](int) {};
      sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
      const int fd = open((dir + "/locked").c_str(), O_RDWR);
      struct flock w = WriteLock();
      alarm(1);
      const int rc = fd < 0 ? 0 : fcntl(fd, F_SETLKW, &w);
      _exit(rc == -1 && errno == EINTR ? 0 : 1);
    }
    std::vector<pid_t> pids = {pid};
    EXPECT_EQ(ReapAll(pids, std::chrono::seconds(10)), 1) << "the wait was not interrupted";
    // The holder still holds it, and the drive's serving threads are free.
    EXPECT_TRUE(LockedOnServer(B("locked")));
    ASSERT_EQ(write(done[1], "g", 1), 1);
    std::vector<pid_t> holders = {holder};
    EXPECT_EQ(ReapAll(holders, std::chrono::seconds(10)), 1);
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return !LockedOnServer(B("locked")); }));
    for (int* p : {ready, done}) {
      close(p[0]);
      close(p[1]);
    }
  }
  remote.reset();
  EXPECT_FALSE(Mounted(remote_point));
}

// Two processes, each holding a lock that the other is about to wait for:
// the wait that would close the cycle ends at once with EDEADLK, as on a
// local file system, and the first waiter gets its lock once the other lets
// go. The server's descriptions find no deadlock among our lock owners, so
// the drive has to. Through a drive on a local server (waits block in the
// server) and through one whose server is a FUSE mount (which counts as a
// network server: waits retry).
TEST_F(DriveTest, LockWaitThatWouldDeadlockIsRefused) {
  Mount(0);
  std::string remote_point;
  std::unique_ptr<DriveMount> remote = MountOverTheDrive(&remote_point);
  ASSERT_NE(remote, nullptr);
  struct Case {
    const char* name;
    std::string dir;
    DriveMount* drive;
  };
  for (const Case& c : {Case{"local server", point_, drive_.get()}, Case{"network server", remote_point, remote.get()}}) {
    SCOPED_TRACE(c.name);
    const std::string path = c.dir + "/cycle-" + std::to_string(c.drive == remote.get());
    { std::ofstream(path) << "xx"; }
    int a_ready[2], b_ready[2], a_go[2], b_go[2];
    ASSERT_EQ(pipe(a_ready) | pipe(b_ready) | pipe(a_go) | pipe(b_go), 0);
    // Holds byte `mine`, says so, waits for the word, then waits for byte
    // `theirs`; exits 0 when that wait ends as `expected` says.
    auto party = [&](off_t mine, off_t theirs, int ready, int go, int expected) {
      const pid_t pid = fork();
      if (pid != 0) return pid;
      alarm(20);
      const int fd = open(path.c_str(), O_RDWR);
      struct flock l = WriteLock();
      l.l_start = mine;
      if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0) _exit(1);
      char byte = 'r';
      if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(2);
      struct flock w = WriteLock();
      w.l_start = theirs;
      const int rc = fcntl(fd, F_SETLKW, &w) == 0 ? 0 : errno;
      _exit(rc == expected ? 0 : 3);  // the exit lets go of what it holds
    };
    std::vector<pid_t> first = {party(0, 1, a_ready[1], a_go[0], 0)};
    std::vector<pid_t> second = {party(1, 0, b_ready[1], b_go[0], EDEADLK)};
    char byte;
    ASSERT_EQ(read(a_ready[0], &byte, 1), 1);
    ASSERT_EQ(read(b_ready[0], &byte, 1), 1);
    ASSERT_EQ(write(a_go[1], "g", 1), 1);
    // The first wait is known to the lock table before the second begins,
    // so that it is the second that closes the cycle (which of two gets
    // EDEADLK otherwise depends on which the table sees first).
    EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return c.drive->lock_waiters() == 1; }));
    ASSERT_EQ(write(b_go[1], "g", 1), 1);
    EXPECT_EQ(ReapAll(second, std::chrono::seconds(20)), 1) << "the wait closing the cycle did not end in EDEADLK";
    EXPECT_EQ(ReapAll(first, std::chrono::seconds(20)), 1) << "the first waiter did not get its lock";
    for (int* p : {a_ready, b_ready, a_go, b_go}) {
      close(p[0]);
      close(p[1]);
    }
  }
  remote.reset();
  EXPECT_FALSE(Mounted(remote_point));
}

// What stress-ng's lockf stressor does: processes taking small write locks
// at random places of one file, waiting for each, and letting go of their
// oldest when they hold many or when a wait is refused for a deadlock. On
// the server's own directory and through the drive, every process gets
// through its rounds.
TEST_F(DriveTest, ContendedLockWaitsHandOver) {
  Mount(0);
  constexpr int kProcesses = 3;
  constexpr int kRounds = 1500;
  for (const std::string& dir : {backing_, point_}) {
    SCOPED_TRACE(dir);
    const std::string path = dir + "/contended";
    { std::ofstream(path) << std::string(4096, 'x'); }
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        alarm(60);
        const int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) _exit(1);
        std::mt19937 rng(static_cast<unsigned>(p + 1));
        std::vector<off_t> held;
        auto let_go = [&] {
          if (held.empty()) return true;
          struct flock u = WriteLock(F_UNLCK);
          u.l_start = held.front();
          u.l_len = 8;
          held.erase(held.begin());
          return fcntl(fd, F_SETLK, &u) == 0;
        };
        for (int i = 0; i < kRounds; ++i) {
          if (held.size() >= 64 && !let_go()) _exit(2);
          struct flock w = WriteLock();
          w.l_start = static_cast<off_t>(rng() % (4096 - 8));
          w.l_len = 8;
          if (fcntl(fd, F_SETLKW, &w) == 0) {
            held.push_back(w.l_start);
          } else if (errno != EDEADLK || !let_go()) {
            _exit(3);
          }
        }
        _exit(0);
      }
      pids.push_back(pid);
    }
    EXPECT_EQ(ReapAll(pids, std::chrono::seconds(90)), kProcesses);
  }
}

// A lock held on the server (another workstation) that a requester of the
// drive waits for does not keep the drive from stopping.
TEST_F(DriveTest, StopWhileALockWaitGoesOn) {
  Mount(0);
  { std::ofstream(B("locked")) << "x"; }
  const int server = open(B("locked").c_str(), O_RDWR);
  ASSERT_GE(server, 0);
  struct flock o = WriteLock();
  ASSERT_EQ(fcntl(server, F_OFD_SETLK, &o), 0) << strerror(errno);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    const int fd = open((point_ + "/locked").c_str(), O_RDWR);
    struct flock w = WriteLock();
    _exit(fd >= 0 && fcntl(fd, F_SETLKW, &w) == -1 ? 0 : 1);
  }
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return drive_->lock_waits() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  drive_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(Mounted(point_));
  std::vector<pid_t> pids = {pid};
  EXPECT_EQ(ReapAll(pids, std::chrono::seconds(10)), 1) << "the waiter's request did not fail";
  close(server);
}

// A daemon killed with its drives mounted leaves dead mounts; the next one
// detaches them.
TEST_F(DriveTest, StaleMountsOfAKilledDaemonAreCleaned) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    DriveSpec spec;
    spec.share_name = share_;
    spec.unc = "\\\\SRV\\SHARE";
    spec.backing_dir = backing_;
    spec.mount_point = point_;
    int err = 0;
    auto d = DriveMount::Start(spec, services_, &err);
    (void)!write(ready[1], d ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(Mounted(point_));
  EXPECT_EQ(DriveMount::CleanStaleMounts(base_ + "/drives"), 1);
  EXPECT_FALSE(Mounted(point_));
  EXPECT_EQ(DriveMount::CleanStaleMounts(base_ + "/drives"), 0);
}

// The smallest end-to-end case: a file written through an active drive is a
// header and cipher text on the server and reads back plain.
TEST_F(DriveTest, ActiveShareEncryptsEndToEnd) {
  Mount(0);
  ASSERT_EQ(redirectors_.StartFiltering(kLanmanRedirector), STATUS_SUCCESS);
  std::uint8_t area[cipher::kKeyAreaSize] = {32};
  for (int i = 0; i < 32; ++i) area[4 + i] = static_cast<std::uint8_t>(i * 7);
  sharetable::ShareParams p;
  p.BytesPerSector = 512;
  p.BytesPerCluster = 4096;
  p.KeyArea = area;
  p.Algorithm = cipher::ALG_AES;
  p.Name = share_;
  p.TailIndex = static_cast<std::uint32_t>(share_.find(u"\\SRV"));
  ASSERT_EQ(table_.Add(p), STATUS_SUCCESS);

  {
    std::ofstream(D("a.txt")) << "abc";
  }
  const std::string server = Slurp(B("a.txt"));
  ASSERT_EQ(server.size(), 515u);
  EXPECT_EQ(server.substr(8, 4), "DHCD");
  cipher::KeyContext ctx;
  ASSERT_EQ(cipher::BuildKeyContext(ctx, cipher::ALG_AES, area), STATUS_SUCCESS);
  std::uint8_t data[3];
  std::memcpy(data, server.data() + 512, 3);
  cipher::decrypt(data, 3, 0, ctx, cipher::ALG_AES, reinterpret_cast<const std::uint8_t*>(server.data()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 3), "abc");
  EXPECT_EQ(Slurp(D("a.txt")), "abc");
  EXPECT_EQ(fs::file_size(D("a.txt")), 3u);

  // A file the filter did not write is refused and left alone.
  {
    std::ofstream(B("foreign.txt")) << std::string(600, 'x');
  }
  errno = 0;
  EXPECT_EQ(open(D("foreign.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(Slurp(B("foreign.txt")), std::string(600, 'x'));

  // Locked: nothing opens.
  ASSERT_EQ(table_.SetState(share_, cipher::SHARE_LOCKED), STATUS_SUCCESS);
  errno = 0;
  EXPECT_EQ(open(D("a.txt").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOKEY);
}

}  // namespace
}  // namespace murk::frame
