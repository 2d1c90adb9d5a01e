// The service's driver client against a real murkdrv over its socket: every
// request, the share-state bracket around real configuration operations,
// activation with a password, sessions kept apart, the growing list buffer;
// and against a stand-in device for the answers that need mounted drives
// (files open) or that murkdrv never gives (broken replies).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/cipher/cipher.h"
#include "platform/control_protocol.h"
#include "service/config/share_admin.h"
#include "service/core/drive_activation.h"
#include "service/core/driver_client.h"
#include "support/log.h"
#include "support/test/temp_dir.h"
#include "tests/murkdrv_harness.h"

namespace murk::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using config::CFG_ERR_FILES_OPEN;
using config::CFG_ERR_GENERAL;
using config::CFG_ERR_PW_WRONG;
using config::CFG_OK;
using config::CfgResult;

// Two sessions that differ only in the low part, so the SessionsAreKeptApart test can register the
// same drive letter under both and check that neither client touches the other's record.
constexpr LogonId kUser{0, 0x3E8};
constexpr LogonId kOtherUser{0, 0x3E9};

// Builds a redirector target such as "\Device\LanmanRedirector\;X:00000000000003E8\SERVER\SHARE".
// ShareNameFromTarget keeps it from the first colon on, upper-cased, and prefixes "\;" and the
// letter again.
std::string Target(char letter, const std::string& id, const std::string& share) {
  return std::string("\\Device\\LanmanRedirector\\;") + letter + ":" + id + share;
}

// The redirector's answers for one session: drive letter to target.
class FakeDrives final : public DriveQueries {
 public:
  // The default id is kUser written as 16 hex digits, high part first, which is the form
  // RecordOfSession parses. A client with another LogonId therefore does not count these drives'
  // records as its own.
  explicit FakeDrives(std::string id = "00000000000003E8") : id_(std::move(id)) {}
  void Connect(char letter, const std::string& share) {
    targets[std::string{letter, ':'}] = Target(letter, id_, share);
  }
  // Drives without a target answer false, the same way as a drive that is not connected.
  bool QueryDosDevice(std::string_view drive, std::string& target) override {
    const auto it = targets.find(std::string(drive));
    if (it == targets.end()) return false;
    target = it->second;
    return true;
  }
  // Reports 8 sectors per cluster and `sector` bytes per sector. Tests switch `disk_answers` off,
  // or change `sector`, to drive AddShare's refusal paths.
  bool GetDiskFreeSpace(std::string_view, std::uint32_t& sectors_per_cluster,
                        std::uint32_t& bytes_per_sector) override {
    if (!disk_answers) return false;
    sectors_per_cluster = 8;
    bytes_per_sector = sector;
    return true;
  }
  std::map<std::string, std::string> targets;
  bool disk_answers = true;
  std::uint32_t sector = 512;

 private:
  std::string id_;
};

class TestClock final : public support::Clock {
 public:
  // Time never advances, and Sleep returns at once. Waits are only recorded, and `on_sleep` lets a
  // test change the world between two retries.
  std::uint32_t TickCount() override { return 0; }
  std::uint64_t SystemTimeAsFileTime() override { return support::FileTimeNow(); }
  void Sleep(std::uint32_t ms) override {
    sleeps.push_back(ms);
    if (on_sleep) on_sleep();
  }
  std::vector<std::uint32_t> sleeps;
  std::function<void()> on_sleep;
};

class LogCapture {
 public:
  // Sends the log to a fresh file in a private temporary directory, so that Take reads only this
  // test's lines.
  LogCapture() : path_(dir_.File("murksrv.log")) {
    support::LogConfigure(1, 64, path_.c_str(), "MurkSrv");
  }
  ~LogCapture() { support::LogConfigure(0, 1, ".", "TvSrv"); }
  // Reads the whole file and then deletes it, so each call returns only the lines written since
  // the previous call. Lines are split on CRLF only, so a message with an inner "\n" stays one
  // entry. An example is "ERROR listing shares...\nThe data is invalid.".
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (f == nullptr) return lines;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    unlink(path_.c_str());
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::size_t body = line.find(" - MurkSrv - ");
      // 13 is the length of " - MurkSrv - ". What follows it is the message body that the tests
      // compare exactly. A line without that marker is kept whole.
      lines.push_back(body == std::string::npos ? line : line.substr(body + 13));
      start = end + 2;
    }
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  murk::testing::TempDir dir_;
  std::string path_;
};

// Stores `length` as given, even past the array's size, but fills only the bytes that fit. The
// fill is the pattern 0x30, 0x31, and so on, which the request checks below look for.
void Key(config::ShareKeyRecord& key, std::uint32_t length) {
  key.key_length = length;
  for (std::uint32_t i = 0; i < length && i < sizeof key.key; ++i)
    key.key[i] = static_cast<std::uint8_t>(0x30 + i);
}

class DriverTest : public ::testing::Test {
 protected:
  // Each test starts with a running daemon and drive X: connected. The Take call drops the startup
  // lines.
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start()) << daemon_.log();
    drives_.Connect('X', "\\SERVER\\SHARE");
    log_.Take();
  }
  void TearDown() override {
    EXPECT_TRUE(daemon_.Running()) << daemon_.log();
    EXPECT_EQ(daemon_.Stop(), 0) << daemon_.log();
  }

  // The driver's whole table, seen past the client.
  std::vector<control::ShareListRecord> Table() {
    // Asks the daemon directly, with a 1 MiB buffer, so that the whole table is seen even when the
    // client's own list, which stops at 16384 bytes, would fail.
    const test::Reply r =
        test::Exchange(daemon_.socket_path(), control::IOCTL_QRV_LIST_SHARES, {}, 1 << 20);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    std::vector<control::ShareListRecord> records;
    EXPECT_TRUE(control::DecodeShareList(r.output, records));
    return records;
  }
  // The Algorithm field is the share state. The tests use -1 for locked, -2 for suspended, and an
  // algorithm id for active.
  std::int32_t StateOf(const std::u16string& name) {
    for (const auto& r : Table()) {
      if (r.Name == name) return r.Algorithm;
    }
    return 99;  // not registered
  }

  test::Murkdrv daemon_;
  LogCapture log_;
  FakeDrives drives_;
  TestClock clock_;
  // The client is declared after drives_ and clock_, which it takes by reference, so they are
  // built before it.
  DriverClient client_{drives_, kUser, clock_};
  // X: as the client names it: "\;X:", then kUser's id in 16 digits, then the upper-cased share.
  const std::u16string kX = u"\\;X:00000000000003E8\\SERVER\\SHARE";
};

TEST_F(DriverTest, VersionAndAttach) {
  // The driver reports 0x20001, and the log shows it as bare hex digits.
  EXPECT_EQ(client_.DriverVersion(), 0x20001u);
  EXPECT_TRUE(LogCapture::Has(log_.Take(), "Driver version 20001"));
  EXPECT_TRUE(client_.AttachToRedirector());
}

TEST_F(DriverTest, LockedShareIsSuspendedForTheBracketAndLockedAgain) {
  ASSERT_EQ(client_.AddShare("X:", nullptr, cipher::SHARE_LOCKED), CFG_OK);
  std::vector<ListedShare> shares;
  ASSERT_EQ(client_.ListShares(shares), CFG_OK);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].name, kX);
  EXPECT_EQ(shares[0].letter, 'X');
  EXPECT_EQ(shares[0].state, -1);
  // X is bit 23 ('X' minus 'A'). A locked share counts as registered but not as active.
  EXPECT_EQ(client_.RegisteredDriveMask(), 1u << 23);
  EXPECT_EQ(client_.ActiveDriveMask(), 0u);

  log_.Take();
  // ChangeShareState returns the state it found. Locked -1 becomes suspended -2 and returns -1.
  // Asking for -1 afterwards restores the lock and returns -2. The lower-case "x:" reaches the
  // same record.
  EXPECT_EQ(client_.ChangeShareState("X:", -2), -1);
  EXPECT_EQ(StateOf(kX), -2);
  EXPECT_EQ(client_.ActiveDriveMask(), 0u) << "suspended is not active";
  EXPECT_EQ(client_.ChangeShareState("x:", -1), -2);
  EXPECT_EQ(StateOf(kX), -1);
  const auto log = log_.Take();
  EXPECT_TRUE(LogCapture::Has(log, "ChangeShareState DriveLetter=X:, State=-2"));
  EXPECT_TRUE(LogCapture::Has(log, "ChangeShareState DriveLetter=x:, State=-1"));
}

TEST_F(DriverTest, ActiveShareIsLeftAsItIs) {
  config::ShareKeyRecord key;
  Key(key, 128);
  ASSERT_EQ(client_.AddShare("X:", &key, cipher::ALG_AES), CFG_OK);
  EXPECT_EQ(client_.ActiveDriveMask(), 1u << 23);
  // An active share is never suspended or relocked by the bracket. Both halves return its
  // algorithm and leave the table as it was.
  EXPECT_EQ(client_.ChangeShareState("X:", -2), cipher::ALG_AES);
  EXPECT_EQ(StateOf(kX), cipher::ALG_AES);
  EXPECT_EQ(client_.ChangeShareState("X:", cipher::ALG_AES), cipher::ALG_AES);
  EXPECT_EQ(StateOf(kX), cipher::ALG_AES);
  // A drive without a record, and a share root given as a directory.
  EXPECT_EQ(client_.ChangeShareState("Q:", -2), -1);
  EXPECT_EQ(client_.ChangeShareState("/srv/share", -2), -1);
  EXPECT_EQ(Table().size(), 1u);
}

TEST_F(DriverTest, ShareThatChangedDuringTheBracketIsLeftAlone) {
  // The second half of a bracket may meet a share that someone activated or
  // deactivated meanwhile (or whose first half found no list).
  config::ShareKeyRecord key;
  Key(key, 128);
  ASSERT_EQ(client_.AddShare("X:", &key, cipher::ALG_AES), CFG_OK);
  EXPECT_EQ(client_.ChangeShareState("X:", -1), cipher::ALG_AES);
  EXPECT_EQ(StateOf(kX), cipher::ALG_AES) << "an active share is not locked";

  // Re-adding with no key turns the active share back into a locked one, for the second half of
  // the test.
  ASSERT_EQ(client_.AddShare("X:", nullptr, -1), CFG_OK);
  EXPECT_EQ(client_.ChangeShareState("X:", cipher::ALG_AES), -1);
  EXPECT_EQ(StateOf(kX), -1) << "a locked share gets no algorithm without its key";
  EXPECT_EQ(client_.ChangeShareState("X:", -1), -1);
  EXPECT_EQ(StateOf(kX), -1);
}

TEST_F(DriverTest, SessionsAreKeptApart) {
  FakeDrives other_drives("00000000000003E9");
  other_drives.Connect('X', "\\SERVER\\SHARE");
  other_drives.Connect('Y', "\\SERVER\\OTHER");
  DriverClient other(other_drives, kOtherUser, clock_);
  ASSERT_EQ(client_.AddShare("X:", nullptr, -1), CFG_OK);
  ASSERT_EQ(other.AddShare("X:", nullptr, -1), CFG_OK);
  config::ShareKeyRecord key;
  Key(key, 56);
  ASSERT_EQ(other.AddShare("Y:", &key, cipher::ALG_BLOWFISH), CFG_OK);
  // All three records live in the one driver table. The per-client masks separate them by the
  // identifier inside each name.
  EXPECT_EQ(Table().size(), 3u);

  EXPECT_EQ(client_.RegisteredDriveMask(), 1u << 23);
  EXPECT_EQ(client_.ActiveDriveMask(), 0u);
  // X is bit 23 and Y is bit 24. Only Y has a key, so only Y is active.
  EXPECT_EQ(other.RegisteredDriveMask(), (1u << 23) | (1u << 24));
  EXPECT_EQ(other.ActiveDriveMask(), 1u << 24);

  EXPECT_EQ(client_.ChangeShareState("X:", -2), -1);
  EXPECT_EQ(StateOf(kX), -2);
  EXPECT_EQ(StateOf(u"\\;X:00000000000003E9\\SERVER\\SHARE"), -1) << "the other session's X:";
  // Y: is registered only under the other session, so this client finds no record and returns -1
  // without changing anything.
  EXPECT_EQ(client_.ChangeShareState("Y:", -2), -1) << "Y: is not this session's";
  EXPECT_EQ(client_.ChangeShareState("X:", -1), -2);

  // Removing the other session's X: leaves this session's X: (state -1) in place. ResetShares
  // afterwards clears every record of both sessions.
  ASSERT_EQ(RemoveDrive(other, "X:"), CFG_OK);
  EXPECT_EQ(StateOf(kX), -1);
  EXPECT_EQ(StateOf(u"\\;X:00000000000003E9\\SERVER\\SHARE"), 99);
  EXPECT_EQ(RemoveDrive(client_, "Q:"), CFG_OK) << "no record";
  ASSERT_EQ(client_.ResetShares(), CFG_OK);
  EXPECT_TRUE(Table().empty());
}

TEST_F(DriverTest, DriveTextWhenTheTargetIsNoRedirector) {
  drives_.targets["L:"] = "\\Device\\HarddiskVolume3";
  ASSERT_EQ(client_.AddShare("L:", nullptr, -1), CFG_OK);
  ASSERT_EQ(Table().size(), 1u);
  // A target outside the redirector gives the plain drive text "L:" as the record name.
  EXPECT_EQ(Table()[0].Name, u"L:");
  EXPECT_EQ(client_.RegisteredDriveMask(), 0u) << "a drive-text record is session 0's";
  FakeDrives root_drives("0000000000000000");
  DriverClient root(root_drives, LogonId{0, 0}, clock_);
  // L is bit 11. Only a client whose identifier is {0, 0} claims a record named by its drive text
  // alone.
  EXPECT_EQ(root.RegisteredDriveMask(), 1u << 11);
}

TEST_F(DriverTest, RefusedAddRequests) {
  struct Case {
    const char* name;
    std::uint32_t key_length;  // 0: no key
    bool disk_answers;
    std::uint32_t sector;
    CfgResult expected;
    const char* log;
  };
  // Sector sizes 0 and 256 are refused, as is a failed disk query. 512 and 4096 are accepted. Each
  // accepted case checks a different share-name log line, and every case ends with the table
  // reset.
  const Case cases[] = {
      {"no disk answer", 128, false, 512, CFG_ERR_GENERAL, "Error: GetDiskFreeSpace (X:)"},
      {"sector size 0", 128, true, 0, CFG_ERR_GENERAL, "Error: GetDiskFreeSpace (X:)"},
      {"sector size 256", 128, true, 256, CFG_ERR_GENERAL, "Error: GetDiskFreeSpace (X:)"},
      {"a 128-byte key", 128, true, 512, CFG_OK, "Returning \\;X:00000000000003E8\\SERVER\\SHARE"},
      {"sector size 4096", 16, true, 4096, CFG_OK, "Getting ShareName for X:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drives_.disk_answers = c.disk_answers;
    drives_.sector = c.sector;
    config::ShareKeyRecord key;
  Key(key, c.key_length);
    log_.Take();
    EXPECT_EQ(client_.AddShare("X:", &key, cipher::ALG_AES), c.expected);
    EXPECT_TRUE(LogCapture::Has(log_.Take(), c.log));
    EXPECT_EQ(Table().size(), c.expected == CFG_OK ? 1u : 0u);
    client_.ResetShares();
  }
}

TEST_F(DriverTest, DeactivateReplacesTheShareByALockedOne) {
  config::ShareKeyRecord key;
  Key(key, 128);
  ASSERT_EQ(client_.AddShare("X:", &key, cipher::ALG_BLOWFISH), CFG_OK);
  EXPECT_EQ(DeactivateDrive(client_, "X:", false), CFG_OK);
  EXPECT_EQ(StateOf(kX), -1);
  EXPECT_EQ(DeactivateDrive(client_, "X:", true), CFG_OK);
  EXPECT_EQ(StateOf(kX), -1);
  EXPECT_EQ(Table().size(), 1u);
}

TEST_F(DriverTest, ListBufferGrowsUpTo16384Bytes) {
  // Names of 380 characters: 772 bytes a record.
  const std::string share = "\\SERVER\\" + std::string(352, 'S');
  struct Case {
    const char* name;
    int shares;
    CfgResult expected;
  };
  // With the buffer growing in 4096-byte steps, 4 records (3088 bytes) fit the first buffer. 12
  // records (9264 bytes) need the third, 12288 bytes. 21 records (16212 bytes) fit 16384, while 22
  // records (16984 bytes) exceed it.
  const Case cases[] = {
      {"one buffer", 4, CFG_OK},
      {"three buffers", 12, CFG_OK},
      {"exactly fits 16384", 21, CFG_OK},
      {"does not fit", 22, CFG_ERR_GENERAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.ResetShares();
    for (int i = 0; i < c.shares; ++i) {
      const char letter = static_cast<char>('A' + i);
      drives_.Connect(letter, share);
      ASSERT_EQ(client_.AddShare(std::string{letter, ':'}, nullptr, -1), CFG_OK);
    }
    ASSERT_EQ(Table().size(), static_cast<std::size_t>(c.shares));
    log_.Take();
    std::vector<ListedShare> listed;
    EXPECT_EQ(client_.ListShares(listed), c.expected);
    if (c.expected == CFG_OK) {
      EXPECT_EQ(listed.size(), static_cast<std::size_t>(c.shares));
      // The shares use letters A onward, so n shares set bits 0 to n-1, which is (1 << n) - 1.
      EXPECT_EQ(client_.RegisteredDriveMask(), (1u << c.shares) - 1);
    } else {
      EXPECT_TRUE(listed.empty());
      EXPECT_TRUE(LogCapture::Has(
          log_.Take(), "ERROR listing shares...\nThe data area passed to a system call is too small."));
      // After a failed list, the bracket has no record to change and returns -1, and RemoveDrive
      // fails instead of reporting that there is no record.
      EXPECT_EQ(client_.RegisteredDriveMask(), 0u) << "a failed list makes the masks empty";
      EXPECT_EQ(client_.ChangeShareState("A:", -2), -1);
      EXPECT_EQ(RemoveDrive(client_, "A:"), CFG_ERR_GENERAL);
    }
  }
}

TEST_F(DriverTest, BusyDeviceIsWaitedForBriefly) {
  // This connection makes one exchange and then stays open. While it stays open, the daemon
  // answers the client's own opening as busy.
  test::RawConnection holder(daemon_.socket_path());
  ASSERT_TRUE(holder.connected());
  ASSERT_TRUE(holder.SendRequest(control::IOCTL_QRV_GET_VERSION, Bytes{2, 0, 1, 0}, 4));
  NTSTATUS status = 0;
  Bytes output;
  ASSERT_TRUE(holder.ReadReply(status, output));

  log_.Take();
  EXPECT_EQ(client_.AddShare("X:", nullptr, -1), CFG_ERR_GENERAL);
  // A busy device is tried kDeviceBusyAttempts times, with one sleep of kDeviceBusyDelayMs between
  // each pair of attempts. It then fails with the device-already-attached text.
  EXPECT_EQ(clock_.sleeps, std::vector<std::uint32_t>(kDeviceBusyAttempts - 1, kDeviceBusyDelayMs));
  EXPECT_TRUE(LogCapture::Has(
      log_.Take(), "ERROR adding share...\nThe device is already attached to the system."));

  clock_.sleeps.clear();
  // The first sleep closes the holder, so the second attempt opens the device. Only that one sleep
  // is recorded.
  clock_.on_sleep = [&] { holder.CloseAndWait(); };
  EXPECT_EQ(client_.AddShare("X:", nullptr, -1), CFG_OK);
  EXPECT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_EQ(StateOf(kX), -1);
}

// A probe that asks the driver for the share's state whenever an operation
// looks for the share root, that is, while the operation has its files open.
class ProbingLocator final : public config::ShareLocator {
 public:
  ProbingLocator(std::string root, DriverClient& probe) : root_(std::move(root)), probe_(probe) {}
  // `probe` is a separate client for the same session. Listing through it does not disturb the
  // operation that asked for the root. Only X: has a root here.
  bool ShareRoot(std::string_view drive, std::string& directory) const override {
    std::vector<ListedShare> shares;
    probe_.ListShares(shares);
    for (const auto& s : shares) {
      if (s.letter == 'X') seen.push_back(s.state);
    }
    if (drive != "X:") return false;
    directory = root_;
    return true;
  }
  // Mutable because ShareRoot is const yet has to record every state it sees.
  mutable std::vector<std::int32_t> seen;

 private:
  std::string root_;
  DriverClient& probe_;
};

class BracketTest : public DriverTest {
 protected:
  // Gives every bracket test an empty share directory that the locator returns as X:'s root.
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.File("share");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  murk::testing::TempDir dir_;
  std::string root_;
};

TEST_F(BracketTest, ActivationWithAPassword) {
  DriverClient probe(drives_, kUser, clock_);
  ProbingLocator locator(root_, probe);
  const config::ConfigContext context{locator, client_, clock_};
  config::ShareAdmin admin(context);
  ASSERT_EQ(admin.InitializeDrive("X:", "right", cipher::ALG_AES, false, true), CFG_OK);
  // InitializeDrive only writes the share's files through the locator, so the driver table stays
  // empty until ActivateDrive.
  EXPECT_EQ(Table().size(), 0u) << "initialising registers nothing";

  // Without a password, the share is registered locked (-1).
  ASSERT_EQ(ActivateDrive(client_, context, "X:", nullptr), CFG_OK);
  EXPECT_EQ(StateOf(kX), -1);

  locator.seen.clear();
  EXPECT_EQ(ActivateDrive(client_, context, "X:", "wrong"), CFG_ERR_PW_WRONG);
  EXPECT_EQ(StateOf(kX), -1) << "a wrong password leaves the share locked";
  ASSERT_FALSE(locator.seen.empty());
  // The share is suspended while its files are read for the password check. After the refusal it
  // goes back to locked.
  for (const std::int32_t s : locator.seen) EXPECT_EQ(s, -2) << "suspended while read";

  EXPECT_EQ(ActivateDrive(client_, context, "X:", "right"), CFG_OK);
  EXPECT_EQ(StateOf(kX), cipher::ALG_AES);
  EXPECT_EQ(client_.ActiveDriveMask(), 1u << 23);

  // The stamp is written with the share active and left active.
  locator.seen.clear();
  admin.WriteActivationStamp("X:");
  // The bracket leaves an active share as it is, so every probe during the stamp write sees
  // ALG_AES.
  for (const std::int32_t s : locator.seen) EXPECT_EQ(s, cipher::ALG_AES);
  std::uint8_t address[4];
  EXPECT_EQ(admin.StillActivated("X:", address), 1);

  ASSERT_EQ(DeactivateDrive(client_, "X:", false), CFG_OK);
  EXPECT_EQ(StateOf(kX), -1);
}

TEST_F(BracketTest, AdministrationOfALockedAndOfAnActiveShare) {
  DriverClient probe(drives_, kUser, clock_);
  ProbingLocator locator(root_, probe);
  const config::ConfigContext context{locator, client_, clock_};
  config::ShareAdmin admin(context);
  // One master password serves both cases. The locked case registers without it, and the active
  // case activates with it.
  ASSERT_EQ(admin.InitializeDrive("X:", "master", cipher::ALG_BLOWFISH, false, true), CFG_OK);

  struct Case {
    const char* name;
    const char* password;  // null: registered locked
    std::int32_t during;
  };
  const Case cases[] = {
      {"locked share", nullptr, -2},
      {"active share", "master", cipher::ALG_BLOWFISH},
  };
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ActivateDrive(client_, context, "X:", c.password), CFG_OK);
    const std::int32_t before = StateOf(kX);
    // "pw-0" and "pw-1" differ, so the second round adds a new password instead of repeating the
    // first.
    const std::string password = std::string("pw-") + std::to_string(added++);
    const std::vector<std::function<void()>> operations = {
        [&] { EXPECT_EQ(admin.AddPW2QRV("X:", "master", password, password, false), CFG_OK); },
        [&] { EXPECT_EQ(admin.CreateBackup("X:", true), CFG_OK); },
        [&] { EXPECT_EQ(admin.BackupRetain("X:"), 1); },
        [&] { EXPECT_EQ(admin.IsDirEmpty("X:", true), 1); },
        // The freed position 1 takes each new password.
        [&] { EXPECT_EQ(admin.DelPassword("X:", 1), CFG_OK); },
    };
    for (const auto& operation : operations) {
      locator.seen.clear();
      operation();
      ASSERT_FALSE(locator.seen.empty());
      // Every operation reads or writes the share's files only inside the bracket. A locked share
      // is suspended (-2) for that time, and an active share keeps its algorithm.
      for (const std::int32_t s : locator.seen) EXPECT_EQ(s, c.during);
      EXPECT_EQ(StateOf(kX), before) << "state given back";
    }
  }
}

// ---- Without a driver ---------------------------------------------------------

TEST(DriverMissing, EveryRequestFailsAfterItsLogLine) {
  murk::testing::TempDir dir;
  // An empty run directory holds no device socket, so every open fails with file-not-found.
  setenv("MURK_RUNDIR", dir.path().c_str(), 1);
  LogCapture log;
  FakeDrives drives;
  drives.Connect('X', "\\SERVER\\SHARE");
  TestClock clock;
  DriverClient client(drives, kUser, clock);
  // The client logs "ERROR opening device..." with the error text on the following line. Only
  // DriverVersion logs its own wording.
  const std::string opening = "ERROR opening device...\nThe system cannot find the file specified.";
  struct Case {
    const char* name;
    std::function<bool()> call;
    std::string log;
  };
  const Case cases[] = {
      {"add", [&] { return client.AddShare("X:", nullptr, -1) == CFG_ERR_GENERAL; }, opening},
      {"deactivate", [&] { return client.DeactivateShare("X:", false) == CFG_ERR_GENERAL; },
       opening},
      {"remove", [&] { return client.RemoveShare(u"X:") == CFG_ERR_GENERAL; }, opening},
      {"reset", [&] { return client.ResetShares() == CFG_ERR_GENERAL; }, opening},
      {"change state", [&] { return client.ChangeStateQRVDrive(u"X:", -2) == CFG_ERR_GENERAL; },
       opening},
      {"list", [&] {
         std::vector<ListedShare> s;
         return client.ListShares(s) == CFG_ERR_GENERAL && s.empty();
       },
       opening},
      {"attach", [&] { return !client.AttachToRedirector(); }, opening},
      {"version", [&] { return client.DriverVersion() == 0; },
       "Error opening device 2, getting version"},
      {"bracket", [&] { return client.ChangeShareState("X:", -2) == -1; }, opening},
      {"masks", [&] { return client.ActiveDriveMask() == 0 && client.RegisteredDriveMask() == 0; },
       opening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Take();
    EXPECT_TRUE(c.call());
    EXPECT_TRUE(LogCapture::Has(log.Take(), c.log));
  }
  EXPECT_TRUE(clock.sleeps.empty()) << "a missing device is not waited for";
}

// ---- A stand-in device ------------------------------------------------------------

// Serves the control device's socket with scripted answers, one request per
// connection, and keeps every request it was sent.
class StandInDevice {
 public:
  struct Answer {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output;
  };
  struct Request {
    std::uint32_t code;
    Bytes input;
    std::uint32_t capacity;
  };
  using Script = std::function<Answer(const Request&)>;

  // MURK_RUNDIR is set before any client exists, so each client opens this socket instead of a
  // daemon's.
  explicit StandInDevice(Script script) : script_(std::move(script)) {
    setenv("MURK_RUNDIR", dir_.path().c_str(), 1);
    const std::string path = dir_.File("TavQrv");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandInDevice() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // Returns a copy under the lock, because the serving thread appends to the vector.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // recv may return less than asked. This loops until n bytes have arrived, and gives up on end of
  // stream or error.
  static bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms poll lets the loop see stop_, so the destructor's join waits at most one
      // timeout.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::uint8_t header[12];
      Request request{};
      // A request is a 12-byte header of code, input length and output capacity, as little-endian
      // u32 values, followed by the input. A short read drops the connection without an answer.
      if (ReadAll(fd, header, sizeof header)) {
        request.code = control::ReadU32(header);
        request.input.resize(control::ReadU32(header + 4));
        request.capacity = control::ReadU32(header + 8);
        if (ReadAll(fd, request.input.data(), request.input.size())) {
          const Answer answer = script_(request);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            // The request is recorded before the reply goes out. Once a client call returns,
            // requests() already contains what it sent.
            requests_.push_back(request);
          }
          // The reply is status and output length as u32 values, followed by the output. The
          // capacity is only recorded, not enforced.
          Bytes reply(8);
          control::WriteU32(reply.data(), answer.status);
          control::WriteU32(reply.data() + 4, static_cast<std::uint32_t>(answer.output.size()));
          reply.insert(reply.end(), answer.output.begin(), answer.output.end());
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
    }
  }

  murk::testing::TempDir dir_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

TEST(StandIn, DeactivateWithFilesOpenThenForced) {
  StandInDevice device([](const StandInDevice::Request& r) {
    StandInDevice::Answer a;
    // The single output byte is 0 for a forced request (input byte 0 is 1) and 1 otherwise. The
    // client reads 1 as files still open.
    if (r.code == control::IOCTL_QRV_DEACTIVATE_SHARE) a.output = {static_cast<std::uint8_t>(r.input[0] == 1 ? 0 : 1)};
    return a;
  });
  FakeDrives drives;
  drives.Connect('X', "\\SERVER\\SHARE");
  DriverClient client(drives, kUser);
  EXPECT_EQ(DeactivateDrive(client, "X:", false), CFG_ERR_FILES_OPEN);
  EXPECT_EQ(DeactivateDrive(client, "X:", true), CFG_OK);

  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::u16string name = u"\\;X:00000000000003E8\\SERVER\\SHARE";
  for (int i = 0; i < 2; ++i) {
    const Bytes& in = requests[i].input;
    EXPECT_EQ(requests[i].capacity, 1u);
    // Deactivation sends 4 bytes with the force flag at byte 0, then the same 156-byte record an
    // add carries, then the UTF-16 name with its terminator.
    ASSERT_EQ(in.size(), 160u + 2 * (name.size() + 1));
    EXPECT_EQ(in[0], i);
    const std::uint8_t* record = in.data() + 4;
    // These match FakeDrives: 512 bytes per sector and 8 × 512 = 4096 bytes per cluster. The key
    // length is 0, and the state is -1 because no key is sent.
    EXPECT_EQ(control::ReadU32(record), 512u);
    EXPECT_EQ(control::ReadU32(record + 4), 4096u);
    EXPECT_EQ(control::ReadU32(record + 8), 0u);
    EXPECT_EQ(static_cast<std::int32_t>(control::ReadU32(record + 140)), -1);
    EXPECT_EQ(control::ReadU32(record + 144), name.size() + 1);
    // Tail index 20: the first colon is at 3, the 16 id digits fill 4 to 19, and the "\" after
    // them is at 20.
    EXPECT_EQ(control::ReadU32(record + 148), 20u);
  }
}

TEST(StandIn, AddRequestCarriesTheKeyRecordAndName) {
  StandInDevice device([](const StandInDevice::Request&) { return StandInDevice::Answer{}; });
  FakeDrives drives;
  drives.Connect('M', "\\Files\\Data");
  DriverClient client(drives, kUser);
  config::ShareKeyRecord key;
  Key(key, 100);
  ASSERT_EQ(client.AddShare("M:", &key, cipher::ALG_IDEA), CFG_OK);
  const auto requests = device.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The target's "\Files\Data" is upper-cased into the share name.
  const std::u16string name = u"\\;M:00000000000003E8\\FILES\\DATA";
  const Bytes& in = requests[0].input;
  EXPECT_EQ(requests[0].code, 0x84018u);
  // 156 bytes of record come before the name: the key length at 8, 128 key bytes from 12, the
  // algorithm at 140, the name's units with terminator at 144, and the tail index at 148. The name
  // is little-endian UTF-16 from 152.
  ASSERT_EQ(in.size(), 2 * (name.size() + 1) + 156);
  EXPECT_EQ(control::ReadU32(in.data() + 8), 100u);
  // Key bytes past the given length are zero in the request.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(in[12 + i], i < 100 ? 0x30 + i : 0) << i;
  EXPECT_EQ(control::ReadU32(in.data() + 140), 3u);
  EXPECT_EQ(control::ReadU32(in.data() + 144), name.size() + 1);
  EXPECT_EQ(control::ReadU32(in.data() + 148), 20u);
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char16_t unit = i < name.size() ? name[i] : 0;
    EXPECT_EQ(in[152 + 2 * i] | in[153 + 2 * i] << 8, unit) << i;
  }
}

// Keys longer than a request carries (a share written elsewhere) activate
// with their first 128 bytes: the key schedule of every algorithm, and so
// the cipher text, is the same as with the whole key.
TEST(StandIn, LongerKeysAreSentAsTheirFirst128Bytes) {
  for (const std::uint32_t length : {129u, 236u}) {
    SCOPED_TRACE(length);
    StandInDevice device([](const StandInDevice::Request&) { return StandInDevice::Answer{}; });
    FakeDrives drives;
    drives.Connect('M', "\\Files\\Data");
    DriverClient client(drives, kUser);
    config::ShareKeyRecord key;
    Key(key, length);
    LogCapture log;
    ASSERT_EQ(client.AddShare("M:", &key, cipher::ALG_AES), CFG_OK);
    EXPECT_TRUE(LogCapture::Has(log.Take(), "Info: Key of " + std::to_string(length) +
                                                " bytes, its first 128 sent to the driver (M:)"));
    const auto requests = device.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Bytes& in = requests[0].input;
    EXPECT_EQ(control::ReadU32(in.data() + 8), 128u);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(in[12 + i], 0x30 + i) << i;

    for (const std::int32_t algorithm :
         {cipher::ALG_STANDARD, cipher::ALG_BLOWFISH, cipher::ALG_IDEA, cipher::ALG_AES}) {
      SCOPED_TRACE(algorithm);
      std::uint8_t sent[cipher::kKeyAreaSize] = {}, whole[4 + 256] = {};
      std::memcpy(sent, in.data() + 8, cipher::kKeyAreaSize);
      // `whole` holds the full key in the layout of the sent key area: a little-endian length,
      // then the key bytes from offset 4. So both contexts are built from the same form of input.
      whole[0] = static_cast<std::uint8_t>(length);
      whole[1] = static_cast<std::uint8_t>(length >> 8);
      for (std::uint32_t i = 0; i < length; ++i) whole[4 + i] = static_cast<std::uint8_t>(0x30 + i);
      Bytes a(300, 0x5A), b(300, 0x5A);
      const std::uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      cipher::KeyContext ka, kb;
      ASSERT_EQ(cipher::BuildKeyContext(ka, algorithm, sent), STATUS_SUCCESS);
      ASSERT_EQ(cipher::BuildKeyContext(kb, algorithm, whole), STATUS_SUCCESS);
      // Both encrypt the same 300 bytes with the same nonce and value 7. Equal output shows the
      // truncated key behaves like the whole one.
      ASSERT_EQ(cipher::encrypt(a.data(), a.size(), 7, ka, algorithm, nonce), STATUS_SUCCESS);
      ASSERT_EQ(cipher::encrypt(b.data(), b.size(), 7, kb, algorithm, nonce), STATUS_SUCCESS);
      EXPECT_EQ(a, b);
      cipher::WipeKeyContext(ka);
      cipher::WipeKeyContext(kb);
    }
  }
}

TEST(StandIn, BrokenAndFailingAnswers) {
  std::vector<std::uint32_t> list_sizes;
  StandInDevice device([&](const StandInDevice::Request& r) {
    StandInDevice::Answer a;
    switch (r.code) {
      case control::IOCTL_QRV_LIST_SHARES:
        list_sizes.push_back(r.capacity);
        // The first buffer of 4096 bytes is reported too small. The second, at 8192, gets a record
        // whose name length of 3 bytes cannot be whole UTF-16 units. The client rejects it as
        // invalid data and does not grow further.
        if (r.capacity < 8192) {
          a.status = STATUS_BUFFER_TOO_SMALL;
        } else {
          a.output = {0, 0, 0, 0, 3, 0, 0, 0, 'X', 0, ':'};  // odd name length
        }
        break;
      case control::IOCTL_QRV_GET_VERSION:
        a.output = {2, 0};  // cut short
        break;
      case control::IOCTL_QRV_ADD_SHARE:
        a.status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      case control::IOCTL_QRV_DEACTIVATE_SHARE:
        break;  // no Busy byte
      default:
        a.status = STATUS_INVALID_PARAMETER;
    }
    return a;
  });
  LogCapture log;
  FakeDrives drives;
  drives.Connect('X', "\\SERVER\\SHARE");
  DriverClient client(drives, kUser);

  std::vector<ListedShare> shares;
  EXPECT_EQ(client.ListShares(shares), CFG_ERR_GENERAL);
  EXPECT_EQ(list_sizes, (std::vector<std::uint32_t>{4096, 8192}));
  EXPECT_TRUE(LogCapture::Has(log.Take(), "ERROR listing shares...\nThe data is invalid."));
  EXPECT_EQ(client.DriverVersion(), 0u);
  // A two-byte answer to the version request makes DriverVersion return 0 and log its own line.
  EXPECT_TRUE(LogCapture::Has(log.Take(), "Error DeviceIoControl D, getting version"));
  EXPECT_EQ(client.AddShare("X:", nullptr, -1), CFG_ERR_GENERAL);
  // The driver's insufficient-resources status reaches the log as the not-enough-storage text.
  EXPECT_TRUE(LogCapture::Has(
      log.Take(), "ERROR adding share...\nNot enough storage is available to process this command."));
  EXPECT_EQ(client.DeactivateShare("X:", false), CFG_ERR_GENERAL);
  // A deactivate answer without its byte is invalid data. The codes without a case in the script
  // get the invalid-parameter status.
  EXPECT_TRUE(LogCapture::Has(log.Take(), "ERROR deactivating share...\nThe data is invalid."));
  EXPECT_EQ(client.ResetShares(), CFG_ERR_GENERAL);
  EXPECT_TRUE(LogCapture::Has(log.Take(), "ERROR reseting shares...\nThe parameter is incorrect."));
  EXPECT_EQ(client.RemoveShare(u"X:"), CFG_ERR_GENERAL);
  EXPECT_TRUE(LogCapture::Has(log.Take(), "ERROR removing share...\nThe parameter is incorrect."));
  EXPECT_EQ(client.ChangeStateQRVDrive(u"X:", -1), CFG_ERR_GENERAL);
  EXPECT_TRUE(
      LogCapture::Has(log.Take(), "ERROR changing share state...\nThe parameter is incorrect."));
  EXPECT_FALSE(client.AttachToRedirector());
  EXPECT_TRUE(
      LogCapture::Has(log.Take(), "ERROR attaching to device...\nThe parameter is incorrect."));
}

TEST(StandIn, ListThatNeverFitsStopsAt16384) {
  std::vector<std::uint32_t> sizes;
  StandInDevice device([&](const StandInDevice::Request& r) {
    sizes.push_back(r.capacity);
    return StandInDevice::Answer{STATUS_BUFFER_TOO_SMALL, {}};
  });
  FakeDrives drives;
  DriverClient client(drives, kUser);
  // Asking for the mask lists first. The buffer grows by 4096 from 4096 to 16384, then gives up
  // with an empty mask.
  EXPECT_EQ(client.RegisteredDriveMask(), 0u);
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{4096, 8192, 12288, 16384}));
}

}  // namespace
}  // namespace murk::core
