// Two workstations adding a password to one share at the same moment, played
// by two processes on one file: the writers' lock makes the second wait
// (retrying on its clock) instead of both taking the same free position.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "service/config/config_file.h"
#include "service/config/entry.h"
#include "service/config/loaded_config.h"
#include "service/config/test/fixture.h"
#include "service/config/test/test_env.h"

namespace murk::config {
namespace {

using fixture::Bytes;

// A pipe whose ends close with it.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  bool Send(char c) { return write(fds[1], &c, 1) == 1; }
  // The next character, or 0 at end of file.
  char Receive() {
    char c = 0;
    return read(fds[0], &c, 1) == 1 ? c : 0;
  }
  int fds[2] = {-1, -1};
};

// What an administrator's "add password" does with the file: open it for
// writing, check it, unwrap the share key with the master password, wrap it
// under the new password and write the entry. `holding` runs while the file
// is open for writing and the position is not yet written.
CfgResult AddPassword(const ConfigContext& context, const std::string& password,
                      const std::string& description, const std::function<void()>& holding) {
  const ShareStateBracket bracket(context, "X:");
  ConfigFile file;
  CfgResult r = OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kWrite, file);
  if (r != CFG_OK) return r;
  if ((r = CheckHeader(file)) != CFG_OK) return r;
  EntryBuffer master;
  if ((r = SearchMaster(file, ReadVersionWord(file), "master", &master)) != CFG_OK) return r;
  holding();
  EntryBuffer fresh;
  r = NewEntry(master.bytes + PasswordEntry::kKey, master.bytes[PasswordEntry::kKeyLength],
               kWrapBlowfishCbc, password, false, fresh);
  if (r != CFG_OK) return r;
  r = AddExtension(fresh.span(), kExtensionDescription, "EXTENSIONKEY0123456789AB",
                   reinterpret_cast<const std::uint8_t*>(description.data()), description.size());
  if (r != CFG_OK) return r;
  return WriteEntry(file, fresh.span());
}

int ExitStatusFor(CfgResult r) { return r == CFG_OK ? 0 : r == CFG_ERR_OPEN_RETRIES ? 1 : 2; }

class TwoWritersTest : public testenv::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    fixture::EntrySpec master;
    master.key = fixture::ShareKey(128, 0x21);
    master.password = "master";
    master.master = true;
    Put(".murk.ini ",
        fixture::File(fixture::Header(2, 1, 2), {master_entry_ = fixture::Entry(master)}));
  }

  // The first writer: opens, signals "L" on `locked`, waits for a character
  // on `go`, then writes.
  pid_t StartSlowWriter(Pipe& locked, Pipe& go) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      locked.CloseRead();
      go.CloseWrite();
      const CfgResult r = AddPassword(context_, "first", "First", [&] {
        locked.Send('L');
        go.Receive();
      });
      _exit(ExitStatusFor(r));
    }
    return pid;
  }

  // The second writer: every wait on its clock signals "S" on `slept` and
  // goes on when a character arrives on `resume`.
  pid_t StartWaitingWriter(Pipe& slept, Pipe& resume) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      slept.CloseRead();
      resume.CloseWrite();
      clock_.on_sleep = [&](std::size_t) {
        slept.Send('S');
        resume.Receive();
      };
      const CfgResult r = AddPassword(context_, "second", "Second", [] {});
      _exit(ExitStatusFor(r));
    }
    return pid;
  }

  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  CfgResult Find(const char* password) {
    LoadedConfig config(context_);
    ShareKeyRecord key;
    std::uint8_t s_type = 0;
    return config.FindPW("X:", password, key, s_type);
  }

  Bytes master_entry_;
};

TEST_F(TwoWritersTest, SecondWriterGivesUpWhileTheFirstHoldsTheFile) {
  Pipe locked, go;
  const pid_t first = StartSlowWriter(locked, go);
  ASSERT_GT(first, 0);
  locked.CloseWrite();
  go.CloseRead();
  ASSERT_EQ(locked.Receive(), 'L');

  // Made after the first fork, so that only the second writer holds them and
  // its exit ends the parent's reading.
  Pipe slept, resume;
  const pid_t second = StartWaitingWriter(slept, resume);
  ASSERT_GT(second, 0);
  slept.CloseWrite();
  resume.CloseRead();
  int waits = 0;
  while (slept.Receive() == 'S') {
    ++waits;
    resume.Send('r');
  }
  EXPECT_EQ(waits, kOpenAttempts - 1);
  EXPECT_EQ(Wait(second), 1) << "CFG_ERR_OPEN_RETRIES";

  go.Send('g');
  EXPECT_EQ(Wait(first), 0);

  const Bytes after = fixture::ReadFile(Path(".murk.ini "));
  EXPECT_EQ(after.size(), 512u + 2 * 2048u);
  EXPECT_EQ(Find("first"), CFG_OK);
  EXPECT_EQ(Find("second"), CFG_ERR_PW_WRONG);
  EXPECT_EQ(Find("master"), CFG_OK);
}

TEST_F(TwoWritersTest, NoEntryLostWhenTheFirstFinishesInTime) {
  Pipe locked, go;
  const pid_t first = StartSlowWriter(locked, go);
  ASSERT_GT(first, 0);
  locked.CloseWrite();
  go.CloseRead();
  ASSERT_EQ(locked.Receive(), 'L');

  // Made after the first fork, so that only the second writer holds them and
  // its exit ends the parent's reading.
  Pipe slept, resume;
  const pid_t second = StartWaitingWriter(slept, resume);
  ASSERT_GT(second, 0);
  slept.CloseWrite();
  resume.CloseRead();
  int waits = 0;
  while (slept.Receive() == 'S') {
    if (++waits == 1) {
      // The first writer finishes during the second's first wait.
      go.Send('g');
      EXPECT_EQ(Wait(first), 0);
    }
    resume.Send('r');
  }
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(Wait(second), 0);

  const Bytes after = fixture::ReadFile(Path(".murk.ini "));
  ASSERT_EQ(after.size(), 512u + 3 * 2048u);
  EXPECT_EQ(Bytes(after.begin() + 512, after.begin() + 512 + 2048), master_entry_);
  EXPECT_EQ(Find("first"), CFG_OK);
  EXPECT_EQ(Find("second"), CFG_OK);
  EXPECT_EQ(Find("master"), CFG_OK);
  LoadedConfig config(context_);
  EXPECT_EQ(config.FindEntryByDescription("X:", "", "First"), kNoEntryFound)
      << "the test's extension key is not this file's EK";
}

}  // namespace
}  // namespace murk::config
