// The redirector of a real murkdrv: the server map, drives connected,
// listed, deleted and restored through `murkvale net` and the platform calls,
// what other users can and cannot do, and the daemon's stop and restart with
// drives mounted. Every test ends with no murkvale mount, no daemon and no
// socket left.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/control_protocol.h"
#include "platform/ntstatus.h"
#include "platform/redirector_client.h"
#include "platform/registry/registry.h"
#include "tests/can_mount.h"
#include "tests/murkdrv_harness.h"

namespace murk::test {
namespace {

namespace fs = std::filesystem;
namespace rd = platform::redirector;

constexpr uid_t kNobody = 65534;

// Reads the whole file at path into a string; when the file cannot be opened nothing is copied and
// the result is an empty string, which keeps failure messages that print a missing output file
// harmless.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line of `murkvale net map`.
std::string MapLine(const std::string& remote, const std::string& dir) {
  // The remote name is left-justified in a field of 32 columns, followed by one space and the
  // directory. For example, "\\FILES\\Data" (12 characters) gets 20 blanks of padding plus the
  // separator. A longer remote is not cut; it is followed by a single space.
  char line[512];
  std::snprintf(line, sizeof line, "%-32s %s\n", remote.c_str(), dir.c_str());
  return line;
}

// MURK_BIN_DIR picks the directory that holds the murkvale tool. Without it, the relative
// "build/bin" is used, which is resolved against the current working directory at the time of the
// exec.
std::string BinDir() {
  const char* bin = std::getenv("MURK_BIN_DIR");
  return bin != nullptr ? bin : "build/bin";
}

// A status of -1 means the pipes could not be made or the tool did not exit normally; 126 and 127
// come from the child before the tool ran (see RunTool).
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Drains a pipe into a string.
std::string Drain(int fd) {
  // Reads until end of file, retrying reads that a signal interrupted. Any other read error ends
  // the loop and keeps what was read so far. The descriptor is closed in every case, so the caller
  // hands its ownership over.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Takes on a user's identity for good, in a child process.
bool BecomeUser(uid_t uid, gid_t gid) {
  // The order is required: supplementary groups and gids are dropped while the process is still
  // root, because once setresuid leaves uid 0 it may no longer change them. Setting real,
  // effective and saved ids together leaves no way back to root. Evaluation stops at the first
  // call that fails.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// Runs `murkvale ARGS...`, as root or as another user.
ToolResult RunTool(const std::vector<std::string>& args, uid_t uid = 0, gid_t gid = 0) {
  // argv[0] is a full path, so execv needs no PATH search.
  std::vector<std::string> argv_text = {BinDir() + "/murkvale"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The char pointers point into argv_text, which lives in this frame and in the child's copy of
  // it until execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  ToolResult result;
  // With O_CLOEXEC the original pipe descriptors close at exec, while the dup2 copies on 1 and 2
  // survive, since dup2 does not carry the flag. Once the parent has closed its own write ends,
  // Drain sees end of file exactly when the tool's output ends. If a pipe cannot be made, status
  // stays -1 and the output is empty.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The identity switch happens after the redirection and before exec. Exit 126 marks a failed
    // switch and 127 a failed exec, so a test can tell the tool never ran.
    if (uid != 0 && !BecomeUser(uid, gid)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // stderr is small; read stdout first, then stderr.
  result.out = Drain(out[0]);
  // stdout is drained to end of file before stderr is read at all.
  result.err = Drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool killed by a signal reports -1, which no test expects, so a crash of the tool always
  // fails its check.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs `body` in a child process as the user; its return value is the
// child's exit status (0..255), -1 when the child did not exit normally.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  // The body runs in a forked copy of the test process. It sees everything its lambda captured,
  // but nothing it changes comes back, and only the low eight bits of its return value survive as
  // the exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A failed identity switch exits with 126, which no body returns on success, so the caller's
    // expected 0 fails.
    if (!BecomeUser(uid, gid)) ::_exit(126);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A user made for the test and removed afterwards, with a home directory
// inside the test's directory.
class TempUser {
 public:
  explicit TempUser(const std::string& home) : home_(home) {
    // The name carries the process id, so test processes running at once make distinct users.
    // useradd gets -M (no home created by useradd), -N (no group of its own), primary group 65534,
    // the given home and a nologin shell. Its output is discarded.
    name_ = "murkt" + std::to_string(::getpid());
    const std::string command = "useradd -M -N -g 65534 -d '" + home +
                                "' -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    // On any failure the constructor returns early with made_ still false; uid_ stays 0 until the
    // user is found.
    if (std::system(command.c_str()) != 0) return;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // The home is made by root and then handed to the user with mode 0700, so only that user and
    // root enter it.
    fs::create_directories(home);
    if (::chown(home.c_str(), uid_, gid_) != 0 || ::chmod(home.c_str(), 0700) != 0) return;
    made_ = true;
  }
  ~TempUser() {
    // The user is removed only when its uid was found. The home is left to the removal of the
    // test's directory, under which the tests place it.
    const std::string command = "userdel " + name_ + " >/dev/null 2>&1";
    if (uid_ != 0) {
      [[maybe_unused]] const int ignored = std::system(command.c_str());
    }
  }
  // True only when the user exists, its ids are known and its home is owned by it with mode 0700.
  bool made() const { return made_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// The fixture starts one daemon per test in SetUp, gives it a share named "data", and in TearDown
// checks that stopping it left no mount, socket or directory behind.
class Redirector : public ::testing::Test {
 protected:
  void SetUp() override {
    // Guards each test with the mounting check from can_mount.h before any daemon is made.
    MURK_SKIP_UNLESS_MOUNTING();
    // Set before the daemon is constructed, since the options are handed to the Murkdrv
    // constructor.
    options_.hard_timeout = std::chrono::seconds(90);
    daemon_ = std::make_unique<Murkdrv>(options_);
    // On failure the daemon's log is printed and the test ends here, which leaves daemon_ set but
    // not running for TearDown.
    ASSERT_TRUE(daemon_->Start()) << daemon_->log();
    // Other users must reach the sockets, the drives and the shares.
    ASSERT_EQ(::chmod(daemon_->directory().c_str(), 0711), 0);
    // Shares live inside the daemon's directory, so they are removed with it.
    shares_ = daemon_->directory() + "/shares";
    // Every test starts with the share directory "data" at mode 0755.
    MakeShare("data", 0755);
  }

  void TearDown() override {
    // A test skipped before the daemon was made has nothing to check.
    if (!daemon_) return;
    // The paths are copied first because they are asked of daemon_, which is destroyed further
    // down.
    const std::string directory = daemon_->directory();
    const std::string run = daemon_->run_directory();
    // Several tests stop the daemon themselves; only a running one is stopped here.
    const bool was_running = daemon_->Running();
    if (was_running) {
      EXPECT_EQ(daemon_->Stop(), 0) << daemon_->log();
    }
    EXPECT_EQ(MurkvaleMountsBelow(directory), std::vector<std::string>{})
        << "no drive may outlive its daemon";
    if (fs::exists(run)) {
      EXPECT_TRUE(fs::is_empty(run)) << "no socket may outlive its daemon";
    }
    EXPECT_FALSE(daemon_->Running());
    // Destroying the harness object is expected to remove its directory, which the next check
    // confirms.
    daemon_.reset();
    EXPECT_FALSE(fs::exists(directory));
  }

  // Returns the new share's path. The mode is set after creation, so the umask cannot narrow it;
  // for example, "secret" with 0700 becomes a root-only share. The shares directory is reset to
  // 0755 on every call so other users can pass through it. The chmod results are not checked.
  std::string MakeShare(const std::string& name, mode_t mode) {
    const std::string dir = shares_ + "/" + name;
    fs::create_directories(dir);
    ::chmod(shares_.c_str(), 0755);
    ::chmod(dir.c_str(), mode);
    return dir;
  }

  // A failed ASSERT here returns from Map only, not from the calling test; gtest still records the
  // failure.
  void Map(const std::string& remote, const std::string& dir) {
    const ToolResult r = RunTool({"net", "map", remote, dir});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Holds one directory per session, named by user name (root, nobody or a test user), each
  // holding a mount point per connected letter in upper case, for example Drives()/root/X.
  std::string Drives() const { return daemon_->drives_directory(); }
  bool Mounted(const std::string& point) const {
    // An exact string match against the harness's list, so a point must be spelled as the harness
    // reports it.
    for (const std::string& m : MurkvaleMountsBelow(daemon_->directory())) {
      if (m == point) return true;
    }
    return false;
  }

  // Tests copy options_ to start a second daemon with the same settings.
  DaemonOptions options_;
  std::unique_ptr<Murkdrv> daemon_;
  std::string shares_;
};

// Only root changes the map of \\SERVER\SHARE names to directories. Names are matched without
// regard to case but shown as first spelled, and every user may read the map.
TEST_F(Redirector, TheServerMapIsKeptByAdministrators) {
  // An empty map lists nothing at all, not even a header.
  ToolResult r = RunTool({"net", "map"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  const std::string other = MakeShare("other", 0755);
  // A relative directory is stored resolved.
  const std::string cwd = fs::current_path();
  // In the shares directory, the relative "data" resolves to shares_/data, which is what the
  // listing shows below; the old directory is restored before the status is checked.
  fs::current_path(shares_);
  r = RunTool({"net", "map", "\\\\FILES\\Data", "data"});
  fs::current_path(cwd);
  ASSERT_EQ(r.status, 0) << r.err;
  Map("\\\\FILES\\OTHER", other);
  r = RunTool({"net", "map"});
  EXPECT_EQ(r.out, MapLine("\\\\FILES\\Data", shares_ + "/data") +
                       MapLine("\\\\FILES\\OTHER", other));

  // The machine hive holds it where the key says.
  reg::Value value;
  // The value's name is the remote in lower case, even though the listing keeps "FILES\Data". The
  // data is a REG_SZ ending in a NUL, which end() - 1 drops.
  ASSERT_EQ(reg::Hive::Machine().QueryValue("Software\\Murkvale\\Servers", "\\\\files\\data", value),
            ERROR_SUCCESS);
  EXPECT_EQ(value.type, reg::REG_SZ);
  EXPECT_EQ(std::string(value.data.begin(), value.data.end() - 1), shares_ + "/data");

  // Remapping replaces; deleting removes.
  Map("\\\\files\\data", other);
  r = RunTool({"net", "map", "\\\\FILES\\OTHER", "/delete"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunTool({"net", "map"});
  EXPECT_EQ(r.out, MapLine("\\\\FILES\\Data", other));
  // Deleting an entry that is gone is a refusal (status 1) with a one-line message, not a usage
  // error.
  r = RunTool({"net", "map", "\\\\FILES\\OTHER", "/delete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murkvale net map: \\\\FILES\\OTHER is not mapped\n");

  // Wrong arguments, a directory that is not one.
  EXPECT_EQ(RunTool({"net", "map", "\\\\FILES"}).status, 2);
  r = RunTool({"net", "map", "FILES\\X", other});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("is not of the form \\\\SERVER\\SHARE"), std::string::npos) << r.err;
  r = RunTool({"net", "map", "\\\\FILES\\X", shares_ + "/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murkvale net map: " + shares_ + "/missing: not a directory\n");
  EXPECT_EQ(RunTool({"net", "frob"}).status, 2);

  // Other users may read the map but not change it.
  r = RunTool({"net", "map"}, kNobody, kNobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, MapLine("\\\\FILES\\Data", other));
  r = RunTool({"net", "map", "\\\\EVIL\\SHARE", "/tmp"}, kNobody, kNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("access denied (administrators only)"), std::string::npos) << r.err;
  r = RunTool({"net", "map", "\\\\FILES\\Data", "/delete"}, kNobody, kNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(RunTool({"net", "map"}).out, MapLine("\\\\FILES\\Data", other));
}

TEST_F(Redirector, ConnectListAndDeleteADrive) {
  const std::string data = shares_ + "/data";
  // The file is written into the share before connecting, so reading it through the drive proves
  // the mount shows the share.
  std::ofstream(data + "/hello.txt") << "hello from the share\n";
  Map("\\\\SRV\\DATA", data);

  ToolResult r = RunTool({"net", "use"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "There are no entries in the list.\n");

  // The letter and remote may be given in lower case; the mount point still uses the upper-case
  // letter X.
  r = RunTool({"net", "use", "x:", "\\\\srv\\data"});
  ASSERT_EQ(r.status, 0) << r.err << daemon_->log();
  EXPECT_EQ(r.out, "The command completed successfully.\n");
  const std::string point = Drives() + "/root/X";
  EXPECT_TRUE(Mounted(point));
  EXPECT_EQ(ReadFile(point + "/hello.txt"), "hello from the share\n");
  // Root's drives directory is root's alone.
  struct stat st;
  ASSERT_EQ(::stat((Drives() + "/root").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // Only root's session directory is checked here; another user's is checked in the access test.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  r = RunTool({"net", "use"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The table has a header, 60 dashes and a row per drive, with Status padded to 13 columns and
  // Local to 10. The remote appears as it was typed at connect time, here in lower case.
  EXPECT_EQ(r.out,
            "Status       Local     Remote\n" + std::string(60, '-') +
                "\nOK           X:        \\\\srv\\data\n");

  // Refusals: one line on stderr, status 1.
  r = RunTool({"net", "use", "X:", "\\\\SRV\\DATA"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "murkvale net use: X: \\\\SRV\\DATA: the drive letter is already in use (error 85)\n");
  r = RunTool({"net", "use", "Y:", "\\\\SRV\\NOPE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "murkvale net use: Y: \\\\SRV\\NOPE: the network name cannot be found (see 'murkvale "
            "net map') (error 67)\n");
  // A refused connect must not leave an empty mount point behind.
  EXPECT_FALSE(fs::exists(Drives() + "/root/Y")) << "no mount point left by a refusal";
  // A mapped name whose directory was removed afterwards fails with error 53, distinct from the
  // unmapped name's error 67 above.
  Map("\\\\SRV\\GONE", MakeShare("gone", 0755));
  fs::remove(shares_ + "/gone");
  r = RunTool({"net", "use", "Y:", "\\\\SRV\\GONE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(error 53)"), std::string::npos) << r.err;

  // Bad arguments: status 2.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"net", "use", "X:"},
        {"net", "use", "XY:", "\\\\SRV\\DATA"},
        {"net", "use", "X:", "\\\\SRV"},
        {"net", "use", "X:", "\\\\SRV\\DATA", "/persistent:maybe"},
        {"net", "use", "X:", "\\\\SRV\\DATA", "/persistent:yes", "extra"},
        {"net", "use", "--session=no-such-user-here"}}) {
    // Every list has at least three elements, so bad[2] is always in range and names the failing
    // case. A --session naming no user is a usage error (2), unlike a session the caller may not
    // act for, which is refused (1).
    r = RunTool(bad);
    EXPECT_EQ(r.status, 2) << bad[2] << " " << r.err;
    EXPECT_FALSE(r.err.empty());
  }

  // Deleting removes both the mount and its mount point directory.
  r = RunTool({"net", "use", "X:", "/delete"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "X: was deleted successfully.\n");
  EXPECT_FALSE(Mounted(point));
  EXPECT_FALSE(fs::exists(point)) << "the mount point goes with the drive";
  // A second delete of the same letter is a refusal with status 1.
  r = RunTool({"net", "use", "X:", "/delete"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murkvale net use: X:: there is no such connection (error 2250)\n");
  EXPECT_EQ(RunTool({"net", "use"}).out, "There are no entries in the list.\n");
}

TEST_F(Redirector, PersistentConnectionsAreRememberedAndRestored) {
  Map("\\\\SRV\\DATA", shares_ + "/data");
  // /persistent:yes also writes Network\P with value RemotePath into the caller's user hive.
  ToolResult r = RunTool({"net", "use", "P:", "\\\\SRV\\DATA", "/persistent:yes"});
  ASSERT_EQ(r.status, 0) << r.err << daemon_->log();

  // Remembered in root's own hive, which the daemon finds where its
  // environment says.
  const reg::Hive hive = reg::Hive::User();
  // Hive::User() picks the same file the daemon uses, under the harness's config directory.
  EXPECT_EQ(hive.Path(), daemon_->config_directory() + "/murkvale/user.reg");
  reg::Value value;
  ASSERT_EQ(hive.QueryValue("Network\\P", "RemotePath", value), ERROR_SUCCESS);
  EXPECT_EQ(std::string(value.data.begin(), value.data.end() - 1), "\\\\SRV\\DATA");

  // Disconnected but remembered, as after a logoff.
  ASSERT_EQ(platform::NetUseDel("P:", false), ERROR_SUCCESS);
  EXPECT_FALSE(Mounted(Drives() + "/root/P"));
  r = RunTool({"net", "use"});
  EXPECT_NE(r.out.find("Unavailable  P:        \\\\SRV\\DATA\n"), std::string::npos) << r.out;
  std::string remote;
  // For a remembered but unmounted letter, the remote is still returned, together with its own
  // status code.
  EXPECT_EQ(platform::WNetGetConnection("P:", remote), ERROR_CONNECTION_UNAVAIL);
  EXPECT_EQ(remote, "\\\\SRV\\DATA");
  // Preset to 99 so the check shows GetDriveType really wrote the value.
  std::uint32_t type = 99;
  ASSERT_EQ(platform::GetDriveType("P:\\", type), ERROR_SUCCESS);
  EXPECT_EQ(type, DRIVE_NO_ROOT_DIR);

  // Restored, also across a restart of the daemon.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(platform::WNetRestoreConnectionW(u"P:"), ERROR_SUCCESS) << daemon_->log();
    EXPECT_TRUE(Mounted(Drives() + "/root/P"));
    ASSERT_EQ(platform::WNetGetConnection("P:", remote), ERROR_SUCCESS);
    EXPECT_EQ(remote, "\\\\SRV\\DATA");
    EXPECT_EQ(platform::WNetRestoreConnectionW(u"P:"), ERROR_SUCCESS) << "already connected";
    ASSERT_EQ(daemon_->Stop(), 0) << daemon_->log();
    EXPECT_FALSE(Mounted(Drives() + "/root/P"));
    ASSERT_TRUE(daemon_->Start()) << daemon_->log();
  }
  // A letter never remembered gives ERROR_NOT_CONNECTED. "PP" is not a letter with a colon, and a
  // lone high surrogate is not valid UTF-16; both give ERROR_BAD_DEVICE.
  EXPECT_EQ(platform::WNetRestoreConnectionW(u"Q:"), ERROR_NOT_CONNECTED);
  EXPECT_EQ(platform::WNetRestoreConnectionW(u"PP"), ERROR_BAD_DEVICE);
  EXPECT_EQ(platform::WNetRestoreConnectionW(std::u16string(1, char16_t{0xD800}) + u":"),
            ERROR_BAD_DEVICE);

  // Another share on a remembered letter is refused.
  Map("\\\\SRV\\OTHER", MakeShare("other", 0755));
  // P: is unmounted here but still remembered for \\SRV\DATA, and that alone refuses another share
  // on it.
  r = RunTool({"net", "use", "P:", "\\\\SRV\\OTHER"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(error 1202)"), std::string::npos) << r.err;

  // Delete forgets as well.
  ASSERT_EQ(platform::WNetRestoreConnectionW(u"P:"), ERROR_SUCCESS);
  r = RunTool({"net", "use", "P:", "/delete"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Mounted(Drives() + "/root/P"));
  // The forgotten key is gone from the hive, so a later restore finds nothing.
  EXPECT_EQ(hive.OpenKey("Network\\P"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::WNetRestoreConnectionW(u"P:"), ERROR_NOT_CONNECTED);
  EXPECT_EQ(RunTool({"net", "use"}).out, "There are no entries in the list.\n");
}

TEST_F(Redirector, ThePlatformCallsAnswerForASession) {
  const std::string data = shares_ + "/data";
  // The file name ending in a blank checks that the mount path keeps trailing blanks.
  fs::create_directories(data + "/dir");
  std::ofstream(data + "/dir/f.txt") << "file in a directory";
  std::ofstream(data + "/.murk.ini ") << "name with a blank";
  Map("\\\\SRV\\DATA", data);
  ASSERT_EQ(platform::NetUseAdd("X:", "\\\\SRV\\DATA", false), ERROR_SUCCESS) << daemon_->log();
  // Lower-case letter and mixed-case remote: the device target shows the letter as B and the
  // remote as given.
  ASSERT_EQ(platform::NetUseAdd("b:", "\\\\srv\\Data", false), ERROR_SUCCESS);
  // Root acts for another session: nobody's.
  ASSERT_EQ(platform::NetUseAdd("N:", "\\\\SRV\\DATA", false, kNobody), ERROR_SUCCESS);

  std::string target;
  ASSERT_EQ(platform::QueryDosDevice("X:", target), ERROR_SUCCESS);
  // The target is \Device\LanmanRedirector\;, the upper-case letter and colon, the session uid as
  // 16 hex digits, then the remote with one leading backslash. Root (0) gives 0000000000000000,
  // and nobody (65534 = 0xFFFE) gives 000000000000FFFE.
  EXPECT_EQ(target, "\\Device\\LanmanRedirector\\;X:0000000000000000\\SRV\\DATA");
  ASSERT_EQ(platform::QueryDosDevice("b:", target), ERROR_SUCCESS);
  EXPECT_EQ(target, "\\Device\\LanmanRedirector\\;B:0000000000000000\\srv\\Data");
  ASSERT_EQ(platform::QueryDosDevice("N:", target, kNobody), ERROR_SUCCESS);
  EXPECT_EQ(target, "\\Device\\LanmanRedirector\\;N:000000000000FFFE\\SRV\\DATA");
  // From root's session, nobody's N: does not exist; the target is cleared to empty on failure.
  EXPECT_EQ(platform::QueryDosDevice("N:", target), ERROR_FILE_NOT_FOUND) << "not root's drive";
  EXPECT_EQ(target, "");
  EXPECT_EQ(platform::QueryDosDevice("C:", target), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::QueryDosDevice("NUL", target), ERROR_FILE_NOT_FOUND);

  std::uint32_t mask = 0;
  ASSERT_EQ(platform::GetLogicalDrives(mask), ERROR_SUCCESS);
  // One bit per letter, counted from A as bit 0: X is bit 23 and B is bit 1, giving 0x800002.
  // Nobody's session sees only N, bit 13 (0x2000).
  EXPECT_EQ(mask, (1u << ('X' - 'A')) | (1u << ('B' - 'A')));
  ASSERT_EQ(platform::GetLogicalDrives(mask, kNobody), ERROR_SUCCESS);
  EXPECT_EQ(mask, 1u << ('N' - 'A'));

  std::uint32_t type = 0;
  // A drive root is accepted with or without the trailing backslash and in either case.
  for (const char* root : {"X:\\", "X:", "x:\\"}) {
    ASSERT_EQ(platform::GetDriveType(root, type), ERROR_SUCCESS);
    EXPECT_EQ(type, DRIVE_REMOTE) << root;
  }
  // Success is still returned for anything that is not a connected drive root of this session: an
  // unknown letter, another session's letter, a subdirectory, a UNC name or an empty string. Each
  // of these reports DRIVE_NO_ROOT_DIR.
  for (const char* other : {"Q:\\", "N:\\", "X:\\dir", "\\\\SRV\\DATA", ""}) {
    ASSERT_EQ(platform::GetDriveType(other, type), ERROR_SUCCESS);
    EXPECT_EQ(type, DRIVE_NO_ROOT_DIR) << other;
  }

  std::string remote;
  ASSERT_EQ(platform::WNetGetConnection("x:", remote), ERROR_SUCCESS);
  EXPECT_EQ(remote, "\\\\SRV\\DATA");
  EXPECT_EQ(platform::WNetGetConnection("Q:", remote), ERROR_NOT_CONNECTED);
  // Without the colon the name is not a device at all.
  EXPECT_EQ(platform::WNetGetConnection("Q", remote), ERROR_BAD_DEVICE);

  platform::DiskFreeSpace space;
  ASSERT_EQ(platform::GetDiskFreeSpace("X:\\", space), ERROR_SUCCESS);
  // Clusters are 512 × 8 = 4096 bytes, so the share's statvfs byte counts are divided by 4096. A
  // 100 GiB filesystem, for example, gives 26214400 clusters. Totals above 0xFFFFFFFF are clamped
  // to that value.
  EXPECT_EQ(space.bytes_per_sector, 512u);
  EXPECT_EQ(space.sectors_per_cluster, 8u);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(data.c_str(), &vfs), 0);
  const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize / 4096;
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize / 4096;
  EXPECT_EQ(space.total_clusters, total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total);
  // Free space moves with whatever else runs; within 64 MiB.
  EXPECT_NEAR(static_cast<double>(space.free_clusters), static_cast<double>(free), 16384.0);
  EXPECT_EQ(platform::GetDiskFreeSpace("Q:\\", space), ERROR_PATH_NOT_FOUND);
  // Root may ask on behalf of nobody's session, where N: exists.
  EXPECT_EQ(platform::GetDiskFreeSpace("N:\\", space, kNobody), ERROR_SUCCESS);

  std::string path;
  ASSERT_EQ(platform::DrivePathToMountPath("\\\\?\\X:\\dir\\f.txt", path), ERROR_SUCCESS);
  EXPECT_EQ(path, Drives() + "/root/X/dir/f.txt");
  EXPECT_EQ(ReadFile(path), "file in a directory");
  ASSERT_EQ(platform::DrivePathToMountPath("\\\\?\\X:\\.murk.ini ", path), ERROR_SUCCESS);
  EXPECT_EQ(path, Drives() + "/root/X/.murk.ini ");
  EXPECT_EQ(ReadFile(path), "name with a blank");
  ASSERT_EQ(platform::DrivePathToMountPath("\\\\?\\X:\\", path), ERROR_SUCCESS);
  EXPECT_EQ(path, Drives() + "/root/X");
  ASSERT_EQ(platform::DrivePathToMountPath("\\\\?\\b:\\dir\\", path), ERROR_SUCCESS);
  EXPECT_EQ(path, Drives() + "/root/B/dir");
  ASSERT_EQ(platform::DrivePathToMountPath("\\\\?\\N:\\dir", path, kNobody), ERROR_SUCCESS);
  EXPECT_EQ(path, Drives() + "/nobody/N/dir");
  EXPECT_EQ(platform::DrivePathToMountPath("\\\\?\\Q:\\f", path), ERROR_PATH_NOT_FOUND);
  for (const char* bad : {"\\\\?\\X:\\..\\..\\etc\\passwd", "\\\\?\\X:\\dir\\..", "\\\\?\\X:\\.",
                          "\\\\?\\X:\\a\\\\b", "\\\\?\\X:\\a/b", "X:\\dir", "\\\\?\\X:dir",
                          "\\\\?\\XX:\\a", "\\\\.\\X:\\a"}) {
    EXPECT_EQ(platform::DrivePathToMountPath(bad, path), ERROR_INVALID_NAME) << bad;
    EXPECT_EQ(path, "");
  }

  // Without the daemon, every call says the network is not there.
  ASSERT_EQ(daemon_->Stop(), 0) << daemon_->log();
  EXPECT_EQ(platform::QueryDosDevice("X:", target), ERROR_NO_NETWORK);
  EXPECT_EQ(platform::GetLogicalDrives(mask), ERROR_NO_NETWORK);
  EXPECT_EQ(platform::GetDriveType("X:\\", type), ERROR_NO_NETWORK);
  // On failure the drive type is reset to DRIVE_UNKNOWN rather than left from the previous call.
  EXPECT_EQ(type, DRIVE_UNKNOWN);
  const ToolResult r = RunTool({"net", "use"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the redirector is not running"), std::string::npos) << r.err;
}

TEST_F(Redirector, AnotherUserCanNeitherEnterNorActForASessionNotTheirs) {
  // Every user reaches the redirector; the control device stays root's.
  struct stat socket_st;
  // The redirector socket is mode 0666 so any user may connect; the control socket at
  // socket_path() is 0600, for root only.
  ASSERT_EQ(::stat(daemon_->redirector_path().c_str(), &socket_st), 0);
  EXPECT_TRUE(S_ISSOCK(socket_st.st_mode));
  EXPECT_EQ(socket_st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(daemon_->socket_path().c_str(), &socket_st), 0);
  EXPECT_EQ(socket_st.st_mode & 0777, 0600u);

  Map("\\\\SRV\\DATA", shares_ + "/data");
  // Root-owned with mode 0700, so nobody cannot open it.
  const std::string secret = MakeShare("secret", 0700);  // root's only
  Map("\\\\SRV\\SECRET", secret);
  ASSERT_EQ(platform::NetUseAdd("X:", "\\\\SRV\\DATA", false), ERROR_SUCCESS) << daemon_->log();
  const std::string root_drive = Drives() + "/root/X";
  ASSERT_TRUE(Mounted(root_drive));

  // Each body returns a distinct nonzero number per failed check, so the exit status names the
  // step that failed.
  const auto in_child = [&](const std::function<int()>& body) {
    return RunAs(kNobody, kNobody, body);
  };
  // nobody cannot enter root's drive, nor list root's drives directory.
  EXPECT_EQ(in_child([&] {
              struct stat st;
              // Failure must come with EACCES, so a path that is merely missing (ENOENT) does not
              // count as denied.
              if (::stat(root_drive.c_str(), &st) == 0 || errno != EACCES) return 1;
              if (::open((root_drive + "/hello").c_str(), O_RDONLY) >= 0 || errno != EACCES) {
                return 2;
              }
              if (::opendir((Drives() + "/root").c_str()) != nullptr) return 3;
              return 0;
            }),
            0);
  // ... nor connect, delete, list, query or restore drives of root's session.
  EXPECT_EQ(in_child([&] {
              // Each call names session 0 explicitly, and each must be denied rather than fail
              // some other way.
              if (platform::NetUseAdd("Z:", "\\\\SRV\\DATA", false, 0) != ERROR_ACCESS_DENIED) {
                return 1;
              }
              if (platform::NetUseDel("X:", true, 0) != ERROR_ACCESS_DENIED) return 2;
              rd::DriveList list;
              if (platform::NetUseEnum(list, 0) != ERROR_ACCESS_DENIED) return 3;
              std::string target;
              if (platform::QueryDosDevice("X:", target, 0) != ERROR_ACCESS_DENIED) return 4;
              if (platform::WNetRestoreConnectionW(u"X:", 0) != ERROR_ACCESS_DENIED) return 5;
              std::string path;
              if (platform::DrivePathToMountPath("\\\\?\\X:\\a", path, 0) != ERROR_ACCESS_DENIED) {
                return 6;
              }
              // Its own session sees none of root's drives.
              if (platform::NetUseEnum(list) != ERROR_SUCCESS || !list.drives.empty() ||
                  list.session != kNobody) {
                return 7;
              }
              // In nobody's own session X: simply does not exist, which is not the same as being
              // denied.
              if (platform::QueryDosDevice("X:", target) != ERROR_FILE_NOT_FOUND) return 8;
              return 0;
            }),
            0);
  // The tool refuses --session=root for nobody with status 1, and --session=0 for a delete too;
  // root's drive stays mounted and no Z point appears.
  ToolResult r = RunTool({"net", "use", "--session=root", "Z:", "\\\\SRV\\DATA"}, kNobody, kNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murkvale net use: Z: \\\\SRV\\DATA: access denied (error 5)\n");
  r = RunTool({"net", "use", "--session=0", "X:", "/delete"}, kNobody, kNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Mounted(root_drive)) << "root's drive is untouched";
  EXPECT_FALSE(fs::exists(Drives() + "/root/Z"));

  // nobody connects a drive of its own; only it and root may enter it.
  r = RunTool({"net", "use", "N:", "\\\\SRV\\DATA"}, kNobody, kNobody);
  ASSERT_EQ(r.status, 0) << r.err << daemon_->log();
  const std::string nobody_drive = Drives() + "/nobody/N";
  EXPECT_TRUE(Mounted(nobody_drive));
  struct stat st;
  ASSERT_EQ(::stat((Drives() + "/nobody").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root's, so that nobody cannot replace the mount point";
  // Only the bits for others are checked; the child below shows nobody can still reach its own
  // drive.
  EXPECT_EQ(st.st_mode & 0007, 0u);
  EXPECT_EQ(in_child([&] {
              struct stat s;
              // The trailing "/." makes the lookup go into the mounted drive's root.
              return ::stat((nobody_drive + "/.").c_str(), &s) == 0 ? 0 : 1;
            }),
            0);
  // ... and cannot put anything into its drives directory.
  EXPECT_EQ(in_child([&] {
              // mkdir must fail with EACCES. The rename of the mount point must fail, for any
              // reason.
              if (::mkdir((Drives() + "/nobody/Y").c_str(), 0700) == 0 || errno != EACCES) {
                return 1;
              }
              if (::rename(nobody_drive.c_str(), (Drives() + "/nobody/M").c_str()) == 0) return 2;
              return 0;
            }),
            0);
  r = RunTool({"net", "use"}, kNobody, kNobody);
  // Nobody's listing shows its own N: and nothing of root's X:.
  EXPECT_NE(r.out.find("OK           N:        \\\\SRV\\DATA\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("X:"), std::string::npos) << r.out;
  // A share the user may not open is not connected.
  r = RunTool({"net", "use", "S:", "\\\\SRV\\SECRET"}, kNobody, kNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murkvale net use: S: \\\\SRV\\SECRET: access denied (error 5)\n");
  EXPECT_FALSE(Mounted(Drives() + "/nobody/S"));
  // A persistent connection needs a profile; nobody's home does not exist.
  r = RunTool({"net", "use", "P:", "\\\\SRV\\DATA", "/persistent:yes"}, kNobody, kNobody);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(error 1205)"), std::string::npos) << r.err;
  EXPECT_FALSE(Mounted(Drives() + "/nobody/P")) << "no half-made persistent connection";

  // Root acts for nobody's session.
  r = RunTool({"net", "use", "--session=nobody"});
  EXPECT_NE(r.out.find("OK           N:        \\\\SRV\\DATA\n"), std::string::npos) << r.out;
  r = RunTool({"net", "use", "--session=65534", "N:", "/delete"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Mounted(nobody_drive));
}

TEST_F(Redirector, AUsersHiveIsWrittenAsThatUser) {
  // The home sits inside the daemon's directory and is removed with it.
  TempUser user(daemon_->directory() + "/home");
  ASSERT_TRUE(user.made()) << "useradd failed";
  Map("\\\\SRV\\DATA", shares_ + "/data");
  ToolResult r =
      RunTool({"net", "use", "P:", "\\\\SRV\\DATA", "/persistent:yes"}, user.uid(), user.gid());
  ASSERT_EQ(r.status, 0) << r.err << daemon_->log();
  EXPECT_TRUE(Mounted(Drives() + "/" + user.name() + "/P"));
  // The hive and its directory belong to the user, and the hive is 0600.
  const std::string hive_path = user.home() + "/.config/murkvale/user.reg";
  struct stat st;
  ASSERT_EQ(::stat(hive_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid()) << "the user's hive is the user's";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((user.home() + "/.config/murkvale").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  reg::Value value;
  // A Hive built from an explicit path and root reads the user's file directly.
  ASSERT_EQ(reg::Hive(hive_path, reg::Root::CurrentUser).QueryValue("Network\\P", "RemotePath", value),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(value.data.begin(), value.data.end() - 1), "\\\\SRV\\DATA");

  // Root lists and restores the user's remembered drive for the session.
  ASSERT_EQ(platform::NetUseDel("P:", false, user.uid()), ERROR_SUCCESS);
  r = RunTool({"net", "use", "--session=" + user.name()});
  EXPECT_NE(r.out.find("Unavailable  P:        \\\\SRV\\DATA\n"), std::string::npos) << r.out;
  ASSERT_EQ(platform::WNetRestoreConnectionW(u"P:", user.uid()), ERROR_SUCCESS) << daemon_->log();
  EXPECT_TRUE(Mounted(Drives() + "/" + user.name() + "/P"));

  // Links the user plants lead nowhere the user could not write: here to a
  // file only root may change.
  const std::string target = daemon_->directory() + "/root-only";
  std::ofstream(target) << "root's";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(daemon_->directory().c_str(), 0711), 0);
  const std::string lock = hive_path + ".lock";
  fs::remove(lock);
  // The link is made by the user in a child, replacing the hive's lock file. The request must then
  // fail with error 1205, and the target keeps its content and owner.
  ASSERT_EQ(RunAs(user.uid(), user.gid(), [&] { return ::symlink(target.c_str(), lock.c_str()); }),
            0);
  r = RunTool({"net", "use", "Q:", "\\\\SRV\\DATA", "/persistent:yes"}, user.uid(), user.gid());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(error 1205)"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(target), "root's");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(Mounted(Drives() + "/" + user.name() + "/Q"));

  // The whole configuration directory pointed at root's machine hive
  // directory: nothing is written there.
  fs::remove_all(user.home() + "/.config/murkvale");
  const std::string etc = daemon_->etc_directory();
  ASSERT_EQ(RunAs(user.uid(), user.gid(),
                  [&] { return ::symlink(etc.c_str(), (user.home() + "/.config/murkvale").c_str()); }),
            0);
  const auto before = ReadFile(etc + "/machine.reg");
  r = RunTool({"net", "use", "R:", "\\\\SRV\\DATA", "/persistent:yes"}, user.uid(), user.gid());
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(etc + "/user.reg"));
  EXPECT_EQ(ReadFile(etc + "/machine.reg"), before);

  // Another user cannot enter this user's drive.
  EXPECT_EQ(RunAs(kNobody, kNobody,
                  [&] {
                    struct stat s;
                    // Denial must be EACCES; any other result, including success, fails.
                    return ::stat((Drives() + "/" + user.name() + "/P").c_str(), &s) != 0 &&
                                   errno == EACCES
                               ? 0
                               : 1;
                  }),
            0);
  // With true the remembered entry is forgotten along with the mount.
  ASSERT_EQ(platform::NetUseDel("P:", true, user.uid()), ERROR_SUCCESS);
}

// `murkvale ARGS...` started in the background as a user, its output to a
// file; Finished() waits for it up to a limit, Kill() ends it.
class BackgroundTool {
 public:
  // Unlike RunTool, the constructor returns at once. stdout and stderr share one file, truncated
  // on each start, and the exit codes 126 and 127 mean the same as in RunTool.
  BackgroundTool(const std::vector<std::string>& args, uid_t uid, gid_t gid,
                 const std::string& output) {
    std::vector<std::string> argv_text = {BinDir() + "/murkvale"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (uid != 0 && !BecomeUser(uid, gid)) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  // A tool still running when its scope ends is killed and reaped, so none outlives its block.
  ~BackgroundTool() { Kill(); }
  // The exit status once it ended within `limit`, -1 while it still runs.
  int Finished(std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 20 ms until the child is reaped or the limit passes; a limit of 0
    // polls once. The status is kept in status_, so later calls return it again. A death by signal
    // is 128 plus the signal number.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (pid_ <= 0 || std::chrono::steady_clock::now() >= end) return pid_ <= 0 ? status_ : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Once the child is reaped this does nothing; otherwise the status becomes 128 + SIGKILL = 137.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    status_ = 128 + SIGKILL;
  }

 private:
  // -1 when no child runs, either because fork failed in the parent or because it has been reaped.
  pid_t pid_ = -1;
  int status_ = -1;
};

// A child of the user's that looks a name up through the user's drive; it
// ends when the lookup returns.
pid_t StatAs(uid_t uid, gid_t gid, const std::string& path) {
  // Returns without waiting; the caller reaps the child. The child exits 0 when stat succeeds.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!BecomeUser(uid, gid)) ::_exit(126);
    struct stat st;
    ::_exit(::stat(path.c_str(), &st) == 0 ? 0 : 1);
  }
  return pid;
}

// What one user's files and drives do never holds up another user's
// requests, and the daemon still stops when asked: a hive that is a FIFO,
// a hive lock held for ever, a drive whose serving thread is stuck in a
// call that does not return. A request given up by its caller is not
// carried out later.
TEST_F(Redirector, AHostileUserStallsNobodyElse) {
  // The hostile user owns the configuration directory and fills it with a FIFO and a held lock.
  TempUser hostile(daemon_->directory() + "/home");
  ASSERT_TRUE(hostile.made()) << "useradd failed";
  const uid_t uid = hostile.uid();
  const gid_t gid = hostile.gid();
  Map("\\\\SRV\\DATA", shares_ + "/data");
  const std::string config = hostile.home() + "/.config/murkvale";
  // Made as the user, so the user owns the directory and can create the FIFO and the lock inside
  // it.
  ASSERT_EQ(RunAs(uid, gid, [&] { return fs::create_directories(config) ? 0 : 1; }), 0);
  // Shared by the FIFO, lock and stuck tools; each start truncates it.
  const std::string out = daemon_->directory() + "/tool.out";

  // The hive is a FIFO: refused at once rather than waited on.
  ASSERT_EQ(RunAs(uid, gid, [&] { return ::mkfifo((config + "/user.reg").c_str(), 0600); }), 0);
  {
    // A FIFO as the hive: the tool must fail with error 1205 within 10 seconds. Leaving the block
    // kills it if it has not ended.
    BackgroundTool fifo({"net", "use", "H:", "\\\\SRV\\DATA", "/persistent:yes"}, uid, gid, out);
    EXPECT_EQ(fifo.Finished(std::chrono::seconds(10)), 1) << ReadFile(out) << daemon_->log();
    EXPECT_NE(ReadFile(out).find("(error 1205)"), std::string::npos) << ReadFile(out);
  }
  // Removed so that the next step meets a normal, locked hive.
  ASSERT_EQ(::unlink((config + "/user.reg").c_str()), 0);

  // The writers' lock held for ever: the request fails after a bounded
  // wait and nothing is remembered; the holder is left alone.
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (!BecomeUser(uid, gid)) ::_exit(126);
    const int fd = ::open((config + "/user.reg.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // Waits up to 200 × 10 ms = 2 s for the lock file. It exists before flock returns, hence the
  // extra 100 ms.
  for (int i = 0; i < 200 && !fs::exists(config + "/user.reg.lock"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    BackgroundTool locked({"net", "use", "L:", "\\\\SRV\\DATA", "/persistent:yes"}, uid, gid, out);
    EXPECT_EQ(locked.Finished(std::chrono::seconds(10)), 1) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("(error 1205)"), std::string::npos) << ReadFile(out);
  }
  // Nothing was mounted for the failed request; the holder is killed only afterwards, having kept
  // its lock throughout.
  EXPECT_FALSE(Mounted(Drives() + "/" + hostile.name() + "/L"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  // A directory of the share that is a mount which does not answer (here a
  // drive of a second daemon, stopped): a lookup through the user's drive
  // leaves its serving thread stuck. The user's disconnect waits for it a
  // while, and meanwhile everyone else is answered.
  Murkdrv other(options_);
  // A second daemon with the same options; its Z: is bind-mounted into the share as data/hang, and
  // stopping that daemon makes every lookup under hang block.
  ASSERT_TRUE(other.Start()) << other.log();
  Map("\\\\SRV\\OTHER", MakeShare("other", 0755));
  ASSERT_EQ(platform::NetUseAdd("Z:", "\\\\SRV\\OTHER", false), ERROR_SUCCESS) << other.log();
  const std::string hang = shares_ + "/data/hang";
  fs::create_directories(hang);
  // MS_BIND with no filesystem type makes the second daemon's drive appear inside the first
  // daemon's share.
  ASSERT_EQ(::mount((other.drives_directory() + "/root/Z").c_str(), hang.c_str(), nullptr, MS_BIND,
                    nullptr),
            0)
      << std::strerror(errno);
  ::setenv("MURK_RUNDIR", daemon_->run_directory().c_str(), 1);
  ::setenv("MURK_ETCDIR", daemon_->etc_directory().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", daemon_->config_directory().c_str(), 1);
  // Resumes the second daemon and detaches the bind mount. The guard runs it at scope exit, so an
  // ASSERT that ends the test early leaves no stopped daemon or stray mount. Running it again
  // after the explicit call sends one more SIGCONT and a detach whose result is ignored.
  const auto release = [&] {
    ::kill(other.pid(), SIGCONT);
    ::umount2(hang.c_str(), MNT_DETACH);
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } released{release};
  // Stopped only after its mount is in place; from now on any lookup under hang waits.
  ASSERT_EQ(::kill(other.pid(), SIGSTOP), 0);

  // Root connects X: and Y: in the hostile user's session.
  ASSERT_EQ(platform::NetUseAdd("X:", "\\\\SRV\\DATA", false, uid), ERROR_SUCCESS) << daemon_->log();
  ASSERT_EQ(platform::NetUseAdd("Y:", "\\\\SRV\\DATA", false, uid), ERROR_SUCCESS);
  // The lookup under hang blocks the thread serving X:; the 300 ms pauses let it get stuck before
  // the delete of X: arrives.
  const pid_t looker = StatAs(uid, gid, Drives() + "/" + hostile.name() + "/X/hang/x");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  BackgroundTool stuck({"net", "use", "X:", "/delete"}, uid, gid, out);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The same user's next request waits its turn; its caller gives up.
  {
    // The second delete waits behind the stuck one. Its caller is given 300 ms, then killed.
    BackgroundTool given_up({"net", "use", "Y:", "/delete"}, uid, gid, daemon_->directory() + "/y.out");
    EXPECT_EQ(given_up.Finished(std::chrono::milliseconds(300)), -1);
    given_up.Kill();
  }
  // Another user is answered at once.
  BackgroundTool answered({"net", "use", "N:", "\\\\SRV\\DATA"}, kNobody, kNobody,
                          daemon_->directory() + "/n.out");
  // The other user's connect must finish within 5 seconds while the hostile user's request is
  // still stuck.
  EXPECT_EQ(answered.Finished(std::chrono::seconds(5)), 0) << ReadFile(daemon_->directory() + "/n.out");
  // A limit of 0 checks once that the stuck delete is still running at this moment.
  EXPECT_EQ(stuck.Finished(std::chrono::milliseconds(0)), -1)
      << "the stuck disconnect was expected to be still running";
  EXPECT_TRUE(Mounted(Drives() + "/nobody/N"));
  // The stuck delete ends on its own within 20 seconds with status 0, and X: is gone.
  EXPECT_EQ(stuck.Finished(std::chrono::seconds(20)), 0) << ReadFile(out) << daemon_->log();
  EXPECT_FALSE(Mounted(Drives() + "/" + hostile.name() + "/X"));
  // The request whose caller went was never carried out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Mounted(Drives() + "/" + hostile.name() + "/Y"));
  // Reaps the first looker; its status is not used.
  int status = 0;
  ::waitpid(looker, &status, 0);

  // Stuck once more, on Y:, the daemon still stops on SIGTERM, and leaves
  // no mount or socket (TearDown checks).
  const pid_t again = StatAs(uid, gid, Drives() + "/" + hostile.name() + "/Y/hang/x");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->log();
  ::waitpid(again, &status, 0);
  // Releases the second daemon before stopping it, so it can answer its stop.
  release();
  EXPECT_EQ(other.Stop(), 0) << other.log();
}

TEST_F(Redirector, StopsCleanlyWithDrivesMountedAndInUse) {
  // Three drives in two sessions, so three mounts are listed before the stop.
  Map("\\\\SRV\\DATA", shares_ + "/data");
  std::ofstream(shares_ + "/data/open.txt") << "kept open";
  ASSERT_EQ(platform::NetUseAdd("X:", "\\\\SRV\\DATA", false), ERROR_SUCCESS) << daemon_->log();
  ASSERT_EQ(platform::NetUseAdd("Y:", "\\\\SRV\\DATA", false), ERROR_SUCCESS);
  ASSERT_EQ(platform::NetUseAdd("N:", "\\\\SRV\\DATA", false, kNobody), ERROR_SUCCESS);
  EXPECT_EQ(MurkvaleMountsBelow(daemon_->directory()).size(), 3u);
  // A file held open on one drive: its unmount is lazy.
  const int held = ::open((Drives() + "/root/X/open.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);

  // SIGTERM with a busy drive must still end with status 0, no murkvale mount below the directory
  // and an empty run directory.
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->log();
  EXPECT_EQ(MurkvaleMountsBelow(daemon_->directory()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(daemon_->run_directory())) << "both sockets removed";
  ::close(held);
  // The share itself is untouched.
  EXPECT_EQ(ReadFile(shares_ + "/data/open.txt"), "kept open");
}

// SIGKILL gives the daemon no chance to clean up, so the harness reports 128 + SIGKILL = 137.
TEST_F(Redirector, ARestartAfterACrashCleansStaleMounts) {
  Map("\\\\SRV\\DATA", shares_ + "/data");
  ASSERT_EQ(platform::NetUseAdd("X:", "\\\\SRV\\DATA", false), ERROR_SUCCESS) << daemon_->log();
  ASSERT_EQ(platform::NetUseAdd("N:", "\\\\SRV\\DATA", false, kNobody), ERROR_SUCCESS);
  ASSERT_EQ(daemon_->Stop(SIGKILL), 128 + SIGKILL);
  // What a crash leaves: the mounts, and both sockets.
  EXPECT_EQ(MurkvaleMountsBelow(daemon_->directory()).size(), 2u);
  EXPECT_TRUE(fs::exists(daemon_->redirector_path()));

  // The restarted daemon must remove the stale mounts before serving and must remember no drives.
  ASSERT_TRUE(daemon_->Start()) << daemon_->log();
  EXPECT_EQ(MurkvaleMountsBelow(daemon_->directory()), std::vector<std::string>{})
      << "stale mounts are cleaned before the redirector serves";
  rd::DriveList list;
  ASSERT_EQ(platform::NetUseEnum(list), ERROR_SUCCESS);
  EXPECT_TRUE(list.drives.empty());
  // The letters are free again, the old mount points reused.
  ASSERT_EQ(platform::NetUseAdd("X:", "\\\\SRV\\DATA", false), ERROR_SUCCESS) << daemon_->log();
  EXPECT_TRUE(Mounted(Drives() + "/root/X"));
  ASSERT_EQ(platform::NetUseDel("X:", true), ERROR_SUCCESS);
}

// The driver's parameters come from the machine hive; the environment and
// the command line override them.
TEST(MurkdrvRegistryParameters, AreReadAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Builds a fresh daemon, then writes each value as a REG_DWORD in little-endian byte order into
  // its machine hive before Start. For example, 2 becomes {2, 0, 0, 0}. A failed ASSERT ends only
  // this lambda, not the test. Reassigning daemon destroys the previous, already stopped, harness.
  const auto start_with = [](const std::vector<std::pair<const char*, std::uint32_t>>& values,
                             DaemonOptions options, std::unique_ptr<Murkdrv>& daemon) {
    daemon = std::make_unique<Murkdrv>(options);
    reg::Hive machine(daemon->etc_directory() + "/machine.reg", reg::Root::LocalMachine);
    for (const auto& [name, v] : values) {
      reg::Value value;
      value.name = name;
      value.type = reg::REG_DWORD;
      value.data = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                    std::uint8_t(v >> 24)};
      ASSERT_EQ(machine.SetValue("System\\CurrentControlSet\\Services\\MurkDrv\\Parameters", value),
                ERROR_SUCCESS);
    }
    ASSERT_TRUE(daemon->Start()) << daemon->log();
  };
  // Sends eight add-share requests named like root's drive targets, with names ending SA through
  // SH. It counts those answered with STATUS_SUCCESS, so the count shows the share limit in
  // effect.
  const auto shares_accepted = [](Murkdrv& daemon) {
    int accepted = 0;
    for (int i = 0; i < 8; ++i) {
      control::ShareRecord share;
      share.Name = u"\\;X:0000000000000000\\SRV\\S" + std::u16string(1, char16_t(u'A' + i));
      // The tail index is computed from the name by control::ShareTailIndex, as the request
      // expects.
      share.TailIndex = control::ShareTailIndex(share.Name);
      const Reply r = Exchange(daemon.socket_path(), control::IOCTL_QRV_ADD_SHARE,
                               control::EncodeShareRecord(share), 0);
      if (r.answered && r.status == STATUS_SUCCESS) ++accepted;
    }
    return accepted;
  };
  // The redirector's device name in UTF-16 with its terminating NUL, sent as the payload of the
  // filtering requests.
  const std::vector<std::uint8_t> redirector =
      Utf16(u"\\Device\\LanmanRedirector", /*with_nul=*/true);

  std::unique_ptr<Murkdrv> daemon;
  start_with({{"MaxShares", 2}, {"AttachMode", 0}}, {}, daemon);
  // MaxShares 2 lets 4 of the 8 requests succeed.
  EXPECT_EQ(shares_accepted(*daemon), 4) << "2, doubled";
  // Not attached until a start request: a stop finds nothing to stop.
  EXPECT_EQ(Exchange(daemon->socket_path(), control::IOCTL_QRV_STOP_FILTERING, redirector, 0)
                .status,
            STATUS_INVALID_PARAMETER);
  // With AttachMode 0, a stop before any start is invalid; a start followed by a stop both
  // succeed.
  EXPECT_EQ(Exchange(daemon->socket_path(), control::IOCTL_QRV_START_FILTERING, redirector, 0)
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(Exchange(daemon->socket_path(), control::IOCTL_QRV_STOP_FILTERING, redirector, 0)
                .status,
            STATUS_SUCCESS);
  EXPECT_EQ(daemon->Stop(), 0);

  // The environment and the command line win.
  DaemonOptions overridden = WithEnv({{"MURKDRV_MAXSHARES", "3"}, {"MURKDRV_ATTACHMODE", "2"}});
  start_with({{"MaxShares", 2}, {"AttachMode", 0}}, overridden, daemon);
  EXPECT_EQ(shares_accepted(*daemon), 6);
  EXPECT_EQ(Exchange(daemon->socket_path(), control::IOCTL_QRV_STOP_FILTERING, redirector, 0)
                .status,
            STATUS_SUCCESS)
      << "attached at start";
  EXPECT_EQ(daemon->Stop(), 0);
  // The environment still says 3 while the command line says 1; 2 accepted shares show the command
  // line wins.
  overridden.args = {"--MaxShares=1"};
  start_with({{"MaxShares", 2}}, overridden, daemon);
  EXPECT_EQ(shares_accepted(*daemon), 2);
  EXPECT_EQ(daemon->Stop(), 0);
}

}  // namespace
}  // namespace murk::test
