// Shares end to end through real murkdrv daemons and the murkvale commands:
// a share initialised and activated on a drive, files encrypted on the
// server, a wrong password leaving the share locked, deactivation with files
// open, the state bracket around configuration access of a locked share, two
// workstations (two daemons) on one server directory, and the offline
// decryption of what the driver wrote. Every test ends with no murkvale
// mount, no daemon and no socket left; a watchdog ends a test that hangs.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/config/share_access.h"
#include "service/core/driver_client.h"
#include "service/core/platform_drives.h"
#include "service/core/share_name.h"
#include "tests/can_mount.h"
#include "tests/murkdrv_harness.h"
#include "tests/workstation.h"
#include "tools/murkvale/cli_runner.h"

namespace murk::test {
namespace {

namespace fs = std::filesystem;
using tool::test::Outcome;
using tool::test::RunOptions;
using tool::test::RunTool;

constexpr char kPassword[] = "right-one";

// errno of an open for reading, 0 when it succeeded.
int OpenError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class ShareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MURK_SKIP_UNLESS_MOUNTING();
    char pattern[] = "/tmp/murk-e2e-server.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    server_ = pattern;
    ASSERT_TRUE(a_.Up(server_)) << a_.daemon.log();
  }
  void TearDown() override {
    if (a_.daemon.Running()) a_.Down();
    if (b_ && b_->daemon.Running()) b_->Down();
    b_.reset();
    std::error_code ignored;
    if (!server_.empty()) fs::remove_all(server_, ignored);
  }

  void InitAndActivate(Workstation& w, bool init) {
    if (init) {
      const Outcome o = w.Run({"share", "init", "M:", "--alg", "aes", "--password-file", "-"},
                              std::string(kPassword) + "\n");
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_NE(o.out.find("Drive successfully initialized."), std::string::npos);
    }
    const Outcome o = w.Run({"activate", "M:", "--password-file", "-"}, std::string(kPassword) + "\n");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(w.Run({"status"}).out.find("active (AES)"), std::string::npos);
  }

  std::string server_;
  Workstation a_;
  std::unique_ptr<Workstation> b_;
};

TEST_F(ShareEndToEnd, WrongPasswordLeavesTheShareLockedAndTheRightOneEncrypts) {
  const Outcome init = a_.Run({"share", "init", "M:", "--alg", "aes", "--password-file", "-"},
                              std::string(kPassword) + "\n");
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(fs::exists(server_ + "/.murk.ini "));
  EXPECT_NE(a_.Run({"status"}).out.find("not registered"), std::string::npos);

  const Outcome wrong = a_.Run({"activate", "M:", "--password-file", "-"}, "wrong-one\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("CFG_ERR_PW_WRONG"), std::string::npos) << wrong.err;
  EXPECT_NE(a_.Run({"status"}).out.find("locked"), std::string::npos);
  ASSERT_TRUE(WriteAll(server_ + "/raw.bin", "raw"));
  EXPECT_EQ(OpenError(a_.Drive() + "/raw.bin"), ENOKEY);
  fs::remove(server_ + "/raw.bin");

  const Outcome right = a_.Run({"activate", "M:", "--password-file", "-"},
                               std::string(kPassword) + "\n");
  ASSERT_EQ(right.status, 0) << right.err;
  const std::string plain = "The plan for next year, in plain words.\n";
  ASSERT_TRUE(WriteAll(a_.Drive() + "/plan.txt", plain));
  EXPECT_EQ(ReadAll(a_.Drive() + "/plan.txt"), plain);
  const std::string stored = ReadAll(server_ + "/plan.txt");
  ASSERT_EQ(stored.size(), 512 + plain.size());
  EXPECT_EQ(stored.substr(8, 4), "DHCD");
  EXPECT_NE(stored.substr(512), plain);
  EXPECT_EQ(stored.find("plan for next year"), std::string::npos);

  // The offline tool reads what the driver wrote.
  const std::string out = server_ + ".plain";
  const Outcome decrypted = a_.Run({"decrypt-file", "--share", server_, server_ + "/plan.txt",
                                    "-o", out, "--password-file", "-"},
                                   std::string(kPassword) + "\n");
  EXPECT_EQ(decrypted.status, 0) << decrypted.err;
  EXPECT_EQ(ReadAll(out), plain);
  fs::remove(out);
}

TEST_F(ShareEndToEnd, DeactivationWithAFileOpenIsRefusedUntilForced) {
  InitAndActivate(a_, true);
  ASSERT_TRUE(WriteAll(a_.Drive() + "/open.txt", "kept open"));
  const int fd = ::open((a_.Drive() + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Outcome busy = a_.Run({"deactivate", "M:"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("CFG_ERR_FILES_OPEN"), std::string::npos) << busy.err;
  EXPECT_NE(a_.Run({"status"}).out.find("active (AES)"), std::string::npos);
  const Outcome forced = a_.Run({"deactivate", "M:", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  ::close(fd);
  EXPECT_NE(a_.Run({"status"}).out.find("locked"), std::string::npos);
  EXPECT_EQ(OpenError(a_.Drive() + "/open.txt"), ENOKEY);
  // Not active any more: a second deactivation has nothing to do.
  EXPECT_EQ(a_.Run({"deactivate", "M:"}).status, 1);
}

TEST_F(ShareEndToEnd, ALockedShareIsSuspendedForAnOperationAndLockedAgain) {
  InitAndActivate(a_, true);
  ASSERT_EQ(a_.Run({"deactivate", "M:"}).status, 0);
  ASSERT_NE(a_.Run({"status"}).out.find("locked"), std::string::npos);
  // The configuration is read and written through the locked drive.
  ASSERT_TRUE(WriteAll(server_ + ".pw", "second-pw\n"));
  const Outcome added2 =
      a_.Run({"share", "passwd", "add", "M:", "--description", "second", "--password-file", "-",
              "--new-password-file", server_ + ".pw"},
             std::string(kPassword) + "\n");
  EXPECT_EQ(added2.status, 0) << added2.err;
  fs::remove(server_ + ".pw");
  const Outcome backup =
      a_.Run({"share", "backup", "M:", "--password-file", "-"}, std::string(kPassword) + "\n");
  EXPECT_EQ(backup.status, 0) << backup.err;
  // Locked again afterwards: the share's files stay out of reach.
  EXPECT_NE(a_.Run({"status"}).out.find("locked"), std::string::npos);
  ASSERT_TRUE(WriteAll(server_ + "/raw.bin", "raw"));
  EXPECT_EQ(OpenError(a_.Drive() + "/raw.bin"), ENOKEY);
  fs::remove(server_ + "/raw.bin");
  // The new password activates.
  const Outcome second = a_.Run({"activate", "M:", "--password-file", "-"}, "second-pw\n");
  EXPECT_EQ(second.status, 0) << second.err;
}

// Two state brackets of one locked share that overlap, as two
// administrators (or the service and the command line) make them: the share
// is locked afterwards, its files refused, and nothing plain reaches the
// server.
TEST_F(ShareEndToEnd, OverlappingBracketsLeaveALockedShareLocked) {
  InitAndActivate(a_, true);
  ASSERT_EQ(a_.Run({"deactivate", "M:"}).status, 0);
  ASSERT_NE(a_.Run({"status"}).out.find("locked"), std::string::npos);

  core::RedirectorDriveQueries queries(0);
  core::DriverClient driver(queries, core::LogonIdForUser(0));
  config::DirectoryShareLocator locator;
  const config::ConfigContext context{locator, driver, support::SystemClock()};
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "A, B, A ends, B ends" : "A, B, B ends, A ends");
    auto a = std::make_unique<config::ShareStateBracket>(context, "M:");
    auto b = std::make_unique<config::ShareStateBracket>(context, "M:");
    EXPECT_NE(a_.Run({"status"}).out.find("suspended"), std::string::npos);
    (first_ends_first ? a : b).reset();
    (first_ends_first ? b : a).reset();
    EXPECT_NE(a_.Run({"status"}).out.find("locked"), std::string::npos) << a_.Run({"status"}).out;

    const int fd = ::open((a_.Drive() + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(fd < 0 ? errno : 0, ENOKEY);
    if (fd >= 0) ::close(fd);
    EXPECT_FALSE(fs::exists(server_ + "/new.txt")) << "a file reached the server past the filter";
  }
}

TEST_F(ShareEndToEnd, TwoWorkstationsShareOneServerDirectory) {
  InitAndActivate(a_, true);
  b_ = std::make_unique<Workstation>();
  ASSERT_TRUE(b_->Up(server_)) << b_->daemon.log();
  InitAndActivate(*b_, false);

  const std::string text = "written on A, read on B\n";
  ASSERT_TRUE(WriteAll(a_.Drive() + "/shared.txt", text));
  EXPECT_EQ(ReadAll(b_->Drive() + "/shared.txt"), text);
  EXPECT_EQ(ReadAll(server_ + "/shared.txt").substr(8, 4), "DHCD");
  const std::string back = "and back from B\n";
  ASSERT_TRUE(WriteAll(b_->Drive() + "/back.txt", back));
  EXPECT_EQ(ReadAll(a_.Drive() + "/back.txt"), back);

  // Files still there: refused before any password is asked.
  const Outcome full = b_->Run({"share", "reset", "M:"});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("still contains files"), std::string::npos) << full.err;
  fs::remove(a_.Drive() + "/shared.txt");
  fs::remove(a_.Drive() + "/back.txt");
  // Empty now, but activated (stamped) within the last three minutes.
  const Outcome stamped =
      b_->Run({"share", "reset", "M:", "--password-file", "-"}, std::string(kPassword) + "\n");
  EXPECT_EQ(stamped.status, 1);
  EXPECT_NE(stamped.err.find("This share is still activated as Murkvale drive by"),
            std::string::npos)
      << stamped.err;
  EXPECT_TRUE(fs::exists(server_ + "/.murk.ini "));
}

// Root working on another user's drive: the share is reached as that user,
// so the files it writes are the user's, and the driver's records carry the
// user's session.
TEST_F(ShareEndToEnd, AnotherSessionsDriveIsWorkedOnAsItsUser) {
  constexpr uid_t kNobody = 65534;
  const std::string users = server_ + "-users";
  ASSERT_EQ(::mkdir(users.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(users.c_str(), 0777), 0);
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removed{users};
  // The drives directory lies below the daemon's temporary directory (mode
  // 0700); a real one (/media/murkvale) can be passed by every user.
  ASSERT_EQ(::chmod(a_.daemon.directory().c_str(), 0711), 0);
  ASSERT_EQ(a_.Run({"net", "map", "\\\\SRV\\USERS", users}).status, 0);
  const Outcome used = a_.Run({"net", "use", "--session=65534", "N:", "\\\\SRV\\USERS"});
  ASSERT_EQ(used.status, 0) << used.err;

  const Outcome init = a_.Run({"share", "init", "N:", "--session", "65534", "--password-file", "-"},
                              std::string(kPassword) + "\n");
  ASSERT_EQ(init.status, 0) << init.err;
  struct stat st {};
  ASSERT_EQ(::stat((users + "/.murk.ini ").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  const Outcome activated = a_.Run({"activate", "N:", "--session", "65534", "--password-file", "-"},
                                   std::string(kPassword) + "\n");
  ASSERT_EQ(activated.status, 0) << activated.err;
  EXPECT_NE(a_.Run({"status", "--session", "65534"}).out.find("active (BLOWFISH"),
            std::string::npos)
      << a_.Run({"status", "--session", "65534"}).out;
  // Root's own session has no such drive and no such record.
  EXPECT_EQ(a_.Run({"status"}).out.find("N:"), std::string::npos);
  EXPECT_EQ(a_.Run({"activate", "N:", "--password-file", "-"}, std::string(kPassword) + "\n").status,
            1);
  EXPECT_EQ(a_.Run({"net", "use", "--session=65534", "N:", "/delete"}).status, 0);
}

TEST_F(ShareEndToEnd, DriveFormsNeedAConnectedDrive) {
  const Outcome o = a_.Run({"share", "init", "Q:", "--password-file", "-"}, "x\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Q: is not connected"), std::string::npos) << o.err;
  EXPECT_EQ(a_.Run({"activate", "Q:", "--password-file", "-"}, "x\n").status, 1);
  // Not initialised: nothing to activate.
  const Outcome none = a_.Run({"activate", "M:", "--password-file", "-"}, "x\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("This share is not initialized."), std::string::npos) << none.err;
}

}  // namespace
}  // namespace murk::test
