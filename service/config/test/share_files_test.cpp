// The file work under share administration on its own: backup copies that
// take plain files only and give every descriptor back, restores that never
// go over a file, and what makes a share root count as empty.
#include "service/config/share_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "service/config/config_file.h"
#include "service/config/test/fixture.h"
#include "service/config/test/test_env.h"

namespace murk::config {
namespace {

using fixture::Bytes;

// How many descriptors the process holds: an error path that forgets one
// shows up here.
int OpenDescriptors() {
  // Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
  // holds, so only the difference between two calls means anything. Where the directory cannot be
  // opened, both calls give -1 and compare equal.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

class ShareFilesTest : public testenv::ConfigTest {
 protected:
  // lstat rather than stat, so a symlink counts as present whatever it points to.
  bool Exists(const char* name) const {
    struct stat st {};
    return lstat(Path(name).c_str(), &st) == 0;
  }
  Bytes Read(const char* name) const { return fixture::ReadFile(Path(name)); }
};

TEST_F(ShareFilesTest, BackupCopyTakesPlainFilesOnly) {
  const Bytes old_backup = fixture::B("the old backup");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  };
  // Each source here must be refused. The oversized one is made with ftruncate, one byte past
  // kMaxConfigFileSize, so its refusal rests on size alone.
  const Case refused[] = {
      {"missing", [](const std::string&) {}},
      {"fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
      {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
      {"larger than any configuration",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(ftruncate(fd, static_cast<off_t>(kMaxConfigFileSize + 1)), 0);
         close(fd);
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // Rewritten each round, so every case starts from the same old backup.
    Put(kBackupName, old_backup);
    c.plant(Path(kConfigName));
    // Counted right before the call, so a descriptor left open on the refusal path makes the
    // counts differ.
    const int descriptors = OpenDescriptors();
    EXPECT_FALSE(CopyToBackup(root_, kConfigName));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(Read(kBackupName), old_backup) << "a refused source leaves the backup alone";
    // unlink removes a file or fifo. On a directory it fails and rmdir follows. In the missing
    // case both fail and nothing is left.
    if (unlink(Path(kConfigName).c_str()) != 0) rmdir(Path(kConfigName).c_str());
  }

  const Bytes config = fixture::B("a configuration, longer than the old backup was");
  Put(kOlderConfigName, config);
  const int descriptors = OpenDescriptors();
  EXPECT_TRUE(CopyToBackup(root_, kOlderConfigName));
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Read(kBackupName), config);
  // A shorter source leaves no tail of the longer backup behind.
  Put(kConfigName, fixture::B("short"));
  EXPECT_TRUE(CopyToBackup(root_, kConfigName));
  EXPECT_EQ(Read(kBackupName), fixture::B("short"));
}

TEST_F(ShareFilesTest, RestoreCopyNeverGoesOverAFile) {
  // Starts true, so the first call has to set it false itself.
  bool target_exists = true;
  EXPECT_FALSE(CopyFromBackup(root_, kConfigName, target_exists)) << "no backup";
  EXPECT_FALSE(target_exists);
  EXPECT_FALSE(Exists(kConfigName));

  const Bytes backup = fixture::B("the backup");
  Put(kBackupName, backup);
  // This is a mode the umask 022 set below would not produce from 0666, so the final mode check
  // tells copied permissions from defaults.
  ASSERT_EQ(chmod(Path(kBackupName).c_str(), 0640), 0);
  Put(kConfigName, fixture::B("present"));
  const int descriptors = OpenDescriptors();
  EXPECT_FALSE(CopyFromBackup(root_, kConfigName, target_exists));
  EXPECT_TRUE(target_exists);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Read(kConfigName), fixture::B("present"));

  // The link points at the existing config, so a restore that followed links would overwrite
  // "present".
  ASSERT_EQ(symlink(Path(kConfigName).c_str(), Path(kOlderConfigName).c_str()), 0);
  EXPECT_FALSE(CopyFromBackup(root_, kOlderConfigName, target_exists)) << "a link counts as a file";
  EXPECT_TRUE(target_exists);
  EXPECT_EQ(Read(kConfigName), fixture::B("present"));
  ASSERT_EQ(unlink(Path(kOlderConfigName).c_str()), 0);

  ASSERT_EQ(unlink(Path(kConfigName).c_str()), 0);
  // A fixed umask for the create. The previous one is put back right after, so later tests are
  // unaffected.
  const mode_t previous = umask(022);
  EXPECT_TRUE(CopyFromBackup(root_, kConfigName, target_exists));
  umask(previous);
  EXPECT_FALSE(target_exists);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  EXPECT_EQ(Read(kConfigName), backup);
  struct stat st {};
  ASSERT_EQ(stat(Path(kConfigName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the copy takes the backup's permissions";
}

TEST_F(ShareFilesTest, WhatMakesARootEmpty) {
  struct Case {
    const char* name;  // planted in the root, nullptr for nothing
    bool is_directory;
    int empty;                // ignoring the own files
    int empty_counting_own;  // and not
  };
  // Lock-style names count as nothing in either mode, and the three configuration-style names
  // count only when own files are counted. Anything else, including the near name ".murk.ini.old"
  // or a directory, makes the root non-empty.
  const Case cases[] = {
      {nullptr, false, 1, 1},
      {".murk.lck", true, 1, 1},
      {".murk.lck.clock-1234", false, 1, 1},
      {".murk.ini ", false, 1, 0},
      {".murk.ini", false, 1, 0},
      {"MURK.BAK", false, 1, 0},
      {".murk.ini.old", false, 0, 0},
      {"report.txt", false, 0, 0},
      {"folder", true, 0, 0},
  };
  // Each name is planted in an otherwise empty root and removed after its checks, so rows do not
  // affect each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(nothing)");
    if (c.name != nullptr) {
      if (c.is_directory)
        ASSERT_EQ(mkdir(Path(c.name).c_str(), 0755), 0);
      else
        Put(c.name, fixture::B("x"));
    }
    EXPECT_EQ(RootIsEmpty(root_, true), c.empty);
    EXPECT_EQ(RootIsEmpty(root_, false), c.empty_counting_own);
    if (c.name != nullptr) {
      ASSERT_EQ(c.is_directory ? rmdir(Path(c.name).c_str()) : unlink(Path(c.name).c_str()), 0);
    }
  }
  // Discards what earlier steps logged, so the size check below sees only the message about the
  // missing root.
  TakeLog();
  EXPECT_EQ(RootIsEmpty(root_ + "/missing", true), -1) << "a root not there is no empty share";
  const std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "FindFirstFile LastError is " + std::to_string(ENOENT));
}

}  // namespace
}  // namespace murk::config
