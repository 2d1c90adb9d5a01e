// Where the log file goes and how it is opened: only directories nobody
// else can write to, never through a link, a second name or a FIFO, always
// with the same mode.
#include "tavtoken/log/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test/temp_dir.h"

namespace murk::tavtoken {
namespace {

// Points MURK_RUNDIR at a test directory for one case. Afterwards it restores the previous value,
// or removes the variable if it was unset, so the cases do not leak into each other or into the
// process.
class ScopedRunDir {
 public:
  explicit ScopedRunDir(const std::string& dir) {
    const char* old = ::getenv("MURK_RUNDIR");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv("MURK_RUNDIR", dir.c_str(), 1);
  }
  ~ScopedRunDir() {
    if (had_) {
      ::setenv("MURK_RUNDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("MURK_RUNDIR");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

// good (0755) and run (0700) belong to the test user and nobody else may write to them, so both
// qualify. open (0777) and group (0775) fail the rule against other writers. link is a symlink to
// good.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    good_ = Dir("good", 0755);
    run_ = Dir("run", 0700);
    open_ = Dir("open", 0777);
    group_ = Dir("group", 0775);
    ASSERT_EQ(::symlink(good_.c_str(), tmp_.File("link").c_str()), 0);
  }
  std::string Dir(const std::string& name, mode_t mode) {
    const std::string path = tmp_.File(name);
    // Creating with 0700 and then calling chmod gives the exact mode whatever the umask.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  murk::testing::TempDir tmp_;
  std::string good_, run_, open_, group_;
};

TEST_F(LogFileTest, PlaceFallsBackToTheRunDirectoryOrNowhere) {
  struct Case {
    const char* what;
    std::string log_dir;
    std::string run_dir;
    std::string path;
  };
  // 251 characters is past the directory length the chooser accepts, so the run directory is used.
  const std::string long_dir = "/" + std::string(250, 'd');
  // A link to a good directory is accepted and keeps the link's name in the path, because only its
  // resolved target is checked. When both candidates fail, the result is "".
  const Case cases[] = {
      {"configured directory", good_, run_, good_ + "/tavtoken_1000.log"},
      {"trailing slash", good_ + "/", run_, good_ + "/tavtoken_1000.log"},
      {"link to a good directory", tmp_.File("link"), run_,
       tmp_.File("link") + "/tavtoken_1000.log"},
      {"writable by all: run directory", open_, run_, run_ + "/tavtoken_1000.log"},
      {"writable by the group: run directory", group_, run_, run_ + "/tavtoken_1000.log"},
      {"not configured: run directory", "", run_, run_ + "/tavtoken_1000.log"},
      {"relative: run directory", "good", run_, run_ + "/tavtoken_1000.log"},
      {"missing: run directory", tmp_.File("missing"), run_, run_ + "/tavtoken_1000.log"},
      {"too long: run directory", long_dir, run_, run_ + "/tavtoken_1000.log"},
      {"run directory writable by all: no file", open_, open_, ""},
      {"run directory missing: no file", "", tmp_.File("missing"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedRunDir run(c.run_dir);
    // The session is fixed at 1000, so every accepted path ends in "tavtoken_1000.log".
    EXPECT_EQ(ChooseLogFilePath(c.log_dir, 1000), c.path);
  }
}

TEST_F(LogFileTest, OpensOnlyTheLogItselfAndCreatesItWithItsMode) {
  // Umask 077 would turn the create mode 0622 into 0600. The file still ends up as 0622 because a
  // newly created log is set to its mode explicitly.
  const mode_t old_mask = ::umask(077);
  const std::string log = good_ + "/tavtoken_0.log";
  int fd = OpenLogFile(log);
  ::umask(old_mask);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kLogFileMode);

  // A link in the file's place, a second name, a FIFO, another name, a
  // directory others may write to: refused, and the target left alone.
  const std::string target = tmp_.File("target");
  {
    const int t = ::open(target.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(t, 0);
    ::close(t);
  }
  ASSERT_EQ(::symlink(target.c_str(), (good_ + "/tavtoken_1.log").c_str()), 0);
  ASSERT_EQ(::link(target.c_str(), (good_ + "/tavtoken_2.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((good_ + "/tavtoken_3.log").c_str(), 0600), 0);
  // Refused: a symlink, a second hard link (two names), a FIFO, two names not of the form
  // "tavtoken_<digits>.log", a directory writable by all, and a path with no directory part.
  for (const std::string& refused :
       {good_ + "/tavtoken_1.log", good_ + "/tavtoken_2.log", good_ + "/tavtoken_3.log",
        good_ + "/passwd", good_ + "/tavtoken_x.log", open_ + "/tavtoken_0.log",
        std::string("tavtoken_0.log")}) {
    SCOPED_TRACE(refused);
    fd = OpenLogFile(refused);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
  }
  // The target is still empty, so nothing was written through the link or the second name.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The directory check refuses before any open, so no file is created in open_.
  EXPECT_NE(::access((open_ + "/tavtoken_0.log").c_str(), F_OK), 0);
}

TEST_F(LogFileTest, RotationReplacesTheOlderBackup) {
  const std::string log = good_ + "/tavtoken_5.log";
  for (const auto& [path, text] : {std::pair{log, "new"}, std::pair{log + ".bak", "old"}}) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text, 3), 3);
    ::close(fd);
  }
  ASSERT_TRUE(RotateLogFile(log));
  EXPECT_NE(::access(log.c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat((log + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  // In a directory writable by all, the check fails before the rename, so rotation returns false.
  EXPECT_FALSE(RotateLogFile(open_ + "/tavtoken_5.log"));
}

}  // namespace
}  // namespace murk::tavtoken
