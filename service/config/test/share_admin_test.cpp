// Share administration on real files in a private share root: initialising,
// adding and deleting passwords, backups, the activation stamp, resetting,
// and the bracket and log lines around every operation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/admin_texts.h"
#include "service/config/config_file.h"
#include "service/config/extension_key.h"
#include "service/config/loaded_config.h"
#include "service/config/share_admin.h"
#include "service/config/test/fixture.h"
#include "service/config/test/test_env.h"

namespace murk::config {
namespace {

using fixture::Bytes;

// The master password with which every share in these tests is initialised.
constexpr char kMaster[] = "master-pw";
// FILETIME counts 100 ns ticks, so one second is 10^7 ticks and the 180-second limit below is
// 1.8·10^9.
constexpr std::uint64_t kSecond = 10000000;  // FILETIME units

class FixedAddress final : public WorkstationAddress {
 public:
  void IPv4(std::uint8_t out[4]) override {
    out[0] = 10;
    out[1] = 1;
    out[2] = 2;
    out[3] = 3;
  }
};

// Hands out the system's seed fields, and kernel bytes until told to fail.
class SeedsThatFail final : public support::SeedSource {
 public:
  std::uint32_t TickCount() override { return 1; }
  std::uint32_t ThreadId() override { return 2; }
  std::uint64_t FileTime() override { return 3; }
  bool KernelRandom(std::uint8_t* out, std::size_t length) override {
    if (calls++ >= fail_from) return false;
    std::memset(out, 0x5C, length);
    return true;
  }
  int calls = 0;
  int fail_from = 0;
};

class ShareAdminTest : public testenv::ConfigTest {
 protected:
  // Each call builds a new ShareAdmin over the shared context, the system seed source and the
  // fixed address. Nothing carries between operations except the files and the recorded calls.
  ShareAdmin Admin(support::Language language = support::Language::kEnglish) {
    return ShareAdmin(context_, support::SystemSeedSource(), address_, language);
  }
  // After initialising X: with kMaster, it clears the recorded share-state calls, sleeps and log
  // lines, so later checks see only the operation under test.
  void Init(std::uint8_t s_type = cipher::ALG_BLOWFISH, bool retain = true) {
    ASSERT_EQ(Admin().InitializeDrive("X:", kMaster, s_type, false, retain), CFG_OK);
    share_state_.calls.clear();
    clock_.sleeps.clear();
    TakeLog();
  }
  bool Exists(const char* name) const {
    struct stat st {};
    // lstat looks up the exact name, trailing blank included, without following a link.
    return lstat(Path(name).c_str(), &st) == 0;
  }
  Bytes Read(const char* name) const { return fixture::ReadFile(Path(name)); }
  // A fresh LoadedConfig for each lookup means every result reflects the file as it is now.
  CfgResult FindPW(const std::string& password, ShareKeyRecord& key, std::uint8_t& s_type) {
    LoadedConfig config(context_);
    return config.FindPW("X:", password, key, s_type);
  }
  Bytes KeyFor(const std::string& password) {
    ShareKeyRecord key;
    std::uint8_t s_type = 0;
    // An empty result means that this password opens no entry; the delete tests use this to prove
    // a removal.
    if (FindPW(password, key, s_type) != CFG_OK) return {};
    return Bytes(key.key, key.key + key.key_length);
  }
  // Holds the writers' lock of the configuration file, as a second writer
  // elsewhere would.
  void HoldWriterLock(ConfigFile& holder) {
    // The bracket ends with this function, but holder keeps the file open for writing. The lock
    // therefore lasts until holder.Close().
    const ShareStateBracket bracket(context_, "X:");
    ASSERT_EQ(OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kWrite, holder),
              CFG_OK);
  }
  // Every call of the bracket in an operation suspends the share, and the
  // last gives it back the state it had before.
  void ExpectBracket(std::int32_t before) {
    ASSERT_FALSE(share_state_.calls.empty());
    // Every recorded call except the last must set the suspended state.
    for (std::size_t i = 0; i + 1 < share_state_.calls.size(); ++i) {
      EXPECT_EQ(share_state_.calls[i].first, "X:");
      EXPECT_EQ(share_state_.calls[i].second, cipher::SHARE_SUSPENDED) << "call " << i;
    }
    // The last call restores the state from before the operation: −1 for a share never set, or 2
    // in the bracket test.
    EXPECT_EQ(share_state_.calls.back(), std::make_pair(std::string("X:"), before));
    EXPECT_EQ(share_state_.current, before);
  }

  FixedAddress address_;
};

// ---- InitializeDrive ----------------------------------------------------------

TEST_F(ShareAdminTest, InitializeWritesHeaderMasterEntryAndBackup) {
  struct Case {
    const char* name;
    std::uint8_t s_type;
    bool retain;
    support::Language language;
    const char* description;
  };
  const Case cases[] = {
      {"blowfish, backup kept", cipher::ALG_BLOWFISH, true, support::Language::kEnglish,
       "Master password"},
      {"aes, no backup", cipher::ALG_AES, false, support::Language::kEnglish, "Master password"},
      {"german strings", cipher::ALG_AES, true, support::Language::kGerman, "Master-Passwort"},
      {"spanish strings", cipher::ALG_BLOWFISH, false, support::Language::kSpanish,
       "Contraseña maestra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the current name and the backup are removed between cases, because a successful
    // initialise creates nothing else.
    for (const char* n : {".murk.ini ", "murk.bak"}) unlink(Path(n).c_str());
    share_state_.calls.clear();
    TakeLog();

    ASSERT_EQ(Admin(c.language).InitializeDrive("X:", kMaster, c.s_type, false, c.retain), CFG_OK);
    ExpectBracket(-1);
    const auto log = TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "InitializeDrive");
    EXPECT_EQ(log.back(), "OK: Init done");
    const Bytes file = Read(".murk.ini ");
    // One header and one entry: 512 + 2048 bytes.
    ASSERT_EQ(file.size(), 512u + 2048u);
    // Only the current name is created, never the older one.
    EXPECT_FALSE(Exists(".murk.ini"));
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "TAVR");
    EXPECT_EQ(file[4], 2);
    EXPECT_EQ(file[5], 1);
    EXPECT_EQ(file[6], c.s_type);
    // The GUID occupies bytes 7 to 22. Its eighth byte carries version 4 in the high nibble, and
    // its ninth carries the variant bits 10.
    EXPECT_EQ(file[7 + 7] & 0xF0, 0x40) << "GUID version 4";
    EXPECT_EQ(file[7 + 8] & 0xC0, 0x80) << "GUID variant";
    // RB, at byte 23, records whether a backup is kept.
    EXPECT_EQ(file[23], c.retain ? 1 : 0);
    // The stamp, the address and the padding after them (bytes 56 to 511) stay zero until
    // WriteActivationStamp runs.
    for (std::size_t i = 56; i < 512; ++i) ASSERT_EQ(file[i], 0) << "offset " << i;

    // The extension key comes back from EK as 24 upper-case hex digits.
    support::SecretText extension_key;
    // EK occupies header bytes 24 to 55.
    RecoverExtensionKey(file.data() + 24, extension_key);
    ASSERT_EQ(extension_key.size(), 24u);
    for (char ch : extension_key.view()) EXPECT_TRUE(std::isxdigit(ch) && !std::islower(ch));

    // One master entry: in use, master and extension flags, 128-byte key.
    EXPECT_EQ(file[512], 1);
    // Flags 0x03 are master (0x02) plus has-extensions (0x01); the extension is the description.
    EXPECT_EQ(file[513], 0x03);
    // Byte 514 holds wrap mode 1 and byte 515 the key length 128, the same fields the fixture
    // writes for its own entries.
    EXPECT_EQ(file[514], 1);
    EXPECT_EQ(file[515], 128);
    EXPECT_EQ(KeyFor(kMaster).size(), 128u);

    ShareHeaderInfo header;
    std::vector<ShareEntryInfo> entries;
    // The description can be read with an empty password, as in a V2.1 share, where descriptions
    // sit under the extension key.
    ASSERT_EQ(Admin().ReadShareInfo("X:", "", header, entries), CFG_OK);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].master);
    // The master entry's description is written in the language the ShareAdmin was built with.
    EXPECT_EQ(entries[0].description, c.description);

    // With retain set, the backup is an exact copy of the new file.
    EXPECT_EQ(Exists("murk.bak"), c.retain);
    if (c.retain) {
      EXPECT_EQ(Read("murk.bak"), file);
    }
  }
}

// Two initialisations under the same password must give different 128-byte keys, so the share key
// does not come from the password alone.
TEST_F(ShareAdminTest, InitializeMakesAFreshKeyEveryTime) {
  Init();
  const Bytes first = KeyFor(kMaster);
  // Deleting the configuration and its backup lets X: be initialised again.
  ASSERT_EQ(Admin().DeleteCFG("X:", true), CFG_OK);
  Init();
  const Bytes second = KeyFor(kMaster);
  ASSERT_EQ(first.size(), 128u);
  EXPECT_NE(first, second);
}

// Which roots block initialisation: either configuration name blocks, even with force; any other
// file blocks unless forced; a backup, in any case, never blocks.
TEST_F(ShareAdminTest, InitializeRefusals) {
  struct Case {
    const char* name;
    std::vector<const char*> present;  // files in the root beforehand
    std::string drive;
    std::string password;
    std::uint8_t s_type;
    bool force;
    CfgResult expected;
    const char* log;  // expected among the log lines
  };
  const Case cases[] = {
      {"older name only", {".murk.ini"}, "X:", kMaster, 2, false, CFG_ERR_ALREADY_INIT,
       "Error: Allready init (X:)"},
      {"current name only", {".murk.ini "}, "X:", kMaster, 2, true, CFG_ERR_ALREADY_INIT,
       "Error: Allready init (X:)"},
      {"a user file", {"report.doc"}, "X:", kMaster, 2, false, CFG_ERR_NOT_EMPTY,
       "Error: Root not empty (X:)"},
      {"a user file, forced", {"report.doc"}, "X:", kMaster, 2, true, CFG_OK, "OK: Init done"},
      {"only the backup of an earlier share", {"murk.bak"}, "X:", kMaster, 2, false, CFG_OK,
       "OK: Init done"},
      {"a backup under another case", {"MURK.BAK"}, "X:", kMaster, 4, false, CFG_OK,
       "OK: Init done"},
      {"unknown drive", {}, "Y:", kMaster, 2, false, CFG_ERR_GENERAL, "Error: -1"},
      {"empty password", {}, "X:", "", 2, false, CFG_ERR_GENERAL, "Error: No usable password"},
      {"unknown algorithm", {}, "X:", kMaster, 5, false, CFG_ERR_GENERAL,
       "Error: Unknown algorithm (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {".murk.ini ", ".murk.ini", "murk.bak", "MURK.BAK", "report.doc"})
      unlink(Path(n).c_str());
    // Every planted file holds a valid header, so only its name decides the result.
    for (const char* n : c.present) Put(n, fixture::Header(2, 1, 2));
    TakeLog();
    EXPECT_EQ(Admin().InitializeDrive(c.drive, c.password, c.s_type, c.force, false), c.expected);
    const auto log = TakeLog();
    // PrintToString shows all the log lines when the expected one is missing.
    EXPECT_TRUE(Has(log, c.log)) << ::testing::PrintToString(log);
    if (c.expected == CFG_OK) {
      EXPECT_EQ(KeyFor(kMaster).size(), 128u);
    } else if (c.present.empty() || std::string(c.present[0]) == "report.doc") {
      EXPECT_FALSE(Exists(".murk.ini "));
    }
  }
}

TEST_F(ShareAdminTest, FailedInitializeRemovesTheFileItCreated) {
  // The kernel random source fails at the GUID, at the extension key, or at
  // the share key: no file may stay behind, and the next attempt works.
  for (int fail_from : {0, 1, 2}) {
    SCOPED_TRACE(fail_from);
    SeedsThatFail seeds;
    seeds.fail_from = fail_from;
    TakeLog();
    ShareAdmin admin(context_, seeds, address_, support::Language::kEnglish);
    // Every failure point gives CFG_ERR_GENERAL, and neither the half-written configuration nor a
    // backup stays behind.
    EXPECT_EQ(admin.InitializeDrive("X:", kMaster, 2, false, true), CFG_ERR_GENERAL);
    EXPECT_FALSE(Exists(".murk.ini "));
    EXPECT_FALSE(Exists("murk.bak"));
    const auto log = TakeLog();
    EXPECT_TRUE(Has(log, "Error: InitializeDrive"));
    // The share state goes back to −1 even on failure.
    EXPECT_EQ(share_state_.current, -1);
  }
  // A normal initialise afterwards proves that nothing left over blocks the root.
  Init();
}

// Builds a share root whose path is `length` characters long, so that the
// current name (with its blank) or both names exceed the longest path the
// system opens.
std::string DeepRoot(const std::string& base, std::size_t length) {
  std::string path = base;
  mkdir(path.c_str(), 0755);
  auto add = [&](std::size_t part) {
    path += "/" + std::string(part, 'd');
    mkdir(path.c_str(), 0755);
  };
  // Each add grows the path by part + 1 characters and keeps every directory name at 200
  // characters or fewer. base must be no longer than length, or rest wraps around. Example: with
  // rest 402, add(200) leaves 201, and a second add(200) then ends exactly at length.
  for (;;) {
    const std::size_t rest = length - path.size();
    if (rest <= 201) {
      if (rest >= 2) add(rest - 1);
      return path;
    }
    // A rest of 202 would leave 1 after adding 200, which a "/" plus a name cannot fill. Taking
    // 199 instead leaves 2, which a one-character name fills.
    add(rest == 202 ? 199 : 200);  // never leave a rest of one character
  }
}

TEST_F(ShareAdminTest, InitializeFallsBackToTheOlderNameThenGivesUp) {
  struct Case {
    const char* name;
    std::size_t root_length;  // root + "/.murk.ini " has root_length + 11 characters
    CfgResult expected;
  };
  // With a root of 4085 characters, the current name reaches 4096 characters and the older name
  // 4095. With 4090 they reach 4101 and 4100. So 4095 characters opens and 4096 does not.
  const Case cases[] = {
      {"current name too long, older name fits", 4085, CFG_OK},
      {"neither name fits", 4090, CFG_ERR_OPEN_RETRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Case names starting with 'c' and with 'n' build under separate bases "a" and "b", so the two
    // deep trees do not share a path.
    const std::string root = DeepRoot(dir_.File(c.name[0] == 'c' ? "a" : "b"), c.root_length);
    ASSERT_EQ(root.size(), c.root_length);
    locator_.MapDrive('L', root);
    clock_.sleeps.clear();
    TakeLog();
    EXPECT_EQ(Admin().InitializeDrive("L:", kMaster, 2, false, false), c.expected);
    const auto log = TakeLog();
    // Each name is tried four times with a 500 ms sleep between tries. That gives three sleeps for
    // the current name, and three more when the older name fails too.
    ASSERT_GE(clock_.sleeps.size(), 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(clock_.sleeps.begin(), clock_.sleeps.begin() + 3),
              (std::vector<std::uint32_t>{500, 500, 500}));
    struct stat st {};
    if (c.expected == CFG_OK) {
      // On success, the file exists under the older name and holds one header and one entry.
      EXPECT_EQ(lstat((root + "/.murk.ini").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 512 + 2048);
    } else {
      EXPECT_EQ(clock_.sleeps.size(), 6u);
      EXPECT_TRUE(Has(log, "Error: CFG open failed (L:)"));
    }
  }
}

TEST_F(ShareAdminTest, InitializeRaceMeetsTheExistingFile) {
  // Another workstation creates the file between the directory search and
  // the exclusive create: the search is bypassed by planting the file from
  // inside the listing (the locator answers for the listing as well).
  class PlantingLocator final : public ShareLocator {
   public:
    PlantingLocator(std::string root) : root_(std::move(root)) {}
    bool ShareRoot(std::string_view, std::string& directory) const override {
      directory = root_;
      // The planted file has a valid header, so only the exclusive create can detect it.
      if (++calls_ == plant_at) fixture::WriteFile(root_ + "/.murk.ini ", fixture::Header(2, 1, 2));
      return true;
    }
    int plant_at = 0;

   private:
    std::string root_;
    mutable int calls_ = 0;
  };
  PlantingLocator planting(root_);
  planting.plant_at = 3;  // ConfigExists, IsDirEmpty, then the create
  // The context shares the test's share state and clock; only the locator is replaced.
  const ConfigContext context{planting, share_state_, clock_};
  ShareAdmin admin(context, support::SystemSeedSource(), address_, support::Language::kEnglish);
  EXPECT_EQ(admin.InitializeDrive("X:", kMaster, 2, false, false), CFG_ERR_ALREADY_INIT);
  // The "(2)" marks a refusal found at create time rather than by the earlier search.
  EXPECT_TRUE(Has(TakeLog(), "Error: Allready init (2) (X:)"));
  EXPECT_EQ(Read(".murk.ini "), fixture::Header(2, 1, 2)) << "the other file is left alone";
}

// ---- AddPW2QRV ----------------------------------------------------------------

TEST_F(ShareAdminTest, AddPasswordsToANewShare) {
  Init();
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "laptop-pw", "Laptop", false), CFG_OK);
  ExpectBracket(-1);
  const auto log = TakeLog();
  EXPECT_EQ(log.front(), "AddPW2QRV");
  EXPECT_EQ(log.back(), "OK: AddPW2QRV");
  // The last argument makes the new entry a master.
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "deputy-pw", "Deputy", true), CFG_OK);

  // Every password opens the same key; the deputy is a master itself.
  EXPECT_EQ(KeyFor("laptop-pw"), KeyFor(kMaster));
  EXPECT_EQ(KeyFor("deputy-pw"), KeyFor(kMaster));
  // A master added later may add passwords, but a user password is refused as master.
  EXPECT_EQ(Admin().AddPW2QRV("X:", "deputy-pw", "desk-pw", "Desk", false), CFG_OK);
  EXPECT_EQ(Admin().AddPW2QRV("X:", "laptop-pw", "other-pw", "Other", false),
            CFG_ERR_MASTER_WRONG);

  ShareHeaderInfo header;
  std::vector<ShareEntryInfo> entries;
  ASSERT_EQ(Admin().ReadShareInfo("X:", "", header, entries), CFG_OK);
  // Entries are listed in file order: the master, the two added entries, then the one the deputy
  // added.
  ASSERT_EQ(entries.size(), 4u);
  const char* names[] = {"Master password", "Laptop", "Deputy", "Desk"};
  const bool masters[] = {true, false, true, false};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].description, names[i]);
    EXPECT_EQ(entries[i].master, masters[i]);
  }
  // The backup follows every change while RB is set.
  EXPECT_EQ(Read("murk.bak"), Read(".murk.ini "));
}

TEST_F(ShareAdminTest, AddPasswordResults) {
  Init();
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "user-pw", "User", false), CFG_OK);
  struct Case {
    const char* name;
    std::string master;
    std::string password;
    CfgResult expected;
    const char* log;
  };
  // A password counts as a duplicate when it already opens any entry, master or user; the
  // description passed does not matter.
  const Case cases[] = {
      {"the master password again", kMaster, kMaster, CFG_ERR_PW_EXISTS,
       "Error: Password already exists"},
      {"an existing user password", kMaster, "user-pw", CFG_ERR_PW_EXISTS,
       "Error: Password already exists"},
      {"wrong master", "guess", "new-pw", CFG_ERR_MASTER_WRONG, "Error: Incorrect master V2.1+"},
      {"user password as master", "user-pw", "new-pw", CFG_ERR_MASTER_WRONG,
       "Error: Incorrect master V2.1+"},
      {"empty new password", kMaster, "", CFG_ERR_GENERAL, "Error: No usable password"},
  };
  // The file must stay unchanged, byte for byte, after each refused add.
  const Bytes before = Read(".murk.ini ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLog();
    EXPECT_EQ(Admin().AddPW2QRV("X:", c.master, c.password, "Nobody", false), c.expected);
    EXPECT_TRUE(Has(TakeLog(), c.log));
    EXPECT_EQ(Read(".murk.ini "), before);
  }
}

TEST_F(ShareAdminTest, AddPasswordFileProblems) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    CfgResult expected;
    std::vector<std::string> log;  // each expected among the lines
  };
  // A missing file gives CFG_ERR_NOT_FOUND. Header faults collapse into CFG_ERR_GENERAL, with the
  // reason only in the log. The 600 bytes of 'x' exceed 512, so that file fails on the magic, not
  // on length. The logged path is the drive in Windows long-path form, with the blank-ended name.
  const Case cases[] = {
      {"no configuration", [] {}, CFG_ERR_NOT_FOUND,
       {"Error: Opening CFG (file not found) (\\\\?\\X:\\.murk.ini )"}},
      {"bad magic", [this] { Put(".murk.ini ", fixture::B(std::string(600, 'x'))); },
       CFG_ERR_GENERAL, {"Error: ID-String not found", "Error: AddPW2QRV"}},
      {"short header", [this] { Put(".murk.ini ", fixture::B("TAVR")); }, CFG_ERR_GENERAL,
       {"Error: Header to small", "Error: AddPW2QRV"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {".murk.ini ", ".murk.ini"}) unlink(Path(n).c_str());
    c.setup();
    TakeLog();
    EXPECT_EQ(Admin().AddPW2QRV("X:", kMaster, "new-pw", "New", false), c.expected);
    const auto log = TakeLog();
    for (const auto& line : c.log) EXPECT_TRUE(Has(log, line)) << line;
  }
}

TEST_F(ShareAdminTest, AddPasswordWhileAnotherWriterHoldsTheFile) {
  Init();
  ConfigFile holder;
  HoldWriterLock(holder);
  clock_.sleeps.clear();
  TakeLog();
  // The writer open tries four times with three 500 ms sleeps, then reports CFG_ERR_OPEN_RETRIES.
  EXPECT_EQ(Admin().AddPW2QRV("X:", kMaster, "new-pw", "New", false), CFG_ERR_OPEN_RETRIES);
  EXPECT_TRUE(Has(TakeLog(), "Error: Opening CFG (maxretires) (\\\\?\\X:\\.murk.ini )"));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::uint32_t>{500, 500, 500}));
  holder.Close();
  // Once the holder closes, the same add succeeds.
  EXPECT_EQ(Admin().AddPW2QRV("X:", kMaster, "new-pw", "New", false), CFG_OK);
}

TEST_F(ShareAdminTest, AddToAVersion20File) {
  // A V2.0 share: the master is the first entry, descriptions are protected
  // under the master password.
  const Bytes key = fixture::ShareKey(128, 7);
  // The fixture entry is wrapped under "old-master" and carries a description protected under the
  // same password, as V2.0 expects.
  fixture::EntrySpec master;
  master.key = key;
  master.password = "old-master";
  master.master = true;
  master.extensions = {{0x11, "Master password", "old-master"}};
  // A V2.0 header (minor 0) with S-type 2 and a single master entry.
  Put(".murk.ini ", fixture::File(fixture::Header(2, 0, 2), {fixture::Entry(master)}));

  ASSERT_EQ(Admin().AddPW2QRV("X:", "old-master", "laptop", "Laptop", false), CFG_OK);
  // The added entry opens the key that the fixture stored, so the add copies the share key rather
  // than making a new one.
  EXPECT_EQ(KeyFor("laptop"), key);

  ShareHeaderInfo header;
  std::vector<ShareEntryInfo> entries;
  ASSERT_EQ(Admin().ReadShareInfo("X:", "old-master", header, entries), CFG_OK);
  // Adding a password leaves the version at V2.0.
  EXPECT_EQ(header.version_word, 0x200);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].description, "Laptop");
  ASSERT_EQ(Admin().ReadShareInfo("X:", "laptop", header, entries), CFG_OK);
  EXPECT_NE(entries[1].description, "Laptop") << "readable with the master password only";
  // Without a password, a V2.0 description cannot be read at all and is reported as absent.
  ASSERT_EQ(Admin().ReadShareInfo("X:", "", header, entries), CFG_OK);
  EXPECT_FALSE(entries[1].has_description);
  LoadedConfig config(context_);
  // Index 1 is the entry that was added.
  EXPECT_EQ(config.FindEntryByDescription("X:", "old-master", "Laptop"), 1);
}

TEST_F(ShareAdminTest, FreedPositionsAfterTheFirstAreReused) {
  Init();
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "one", "One", false), CFG_OK);
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "two", "Two", false), CFG_OK);
  // Three entries: the master plus two users.
  ASSERT_EQ(Read(".murk.ini ").size(), 512u + 3 * 2048);

  // Entry 1 freed: the next password takes its place.
  ASSERT_EQ(Admin().DelPassword("X:", 1), CFG_OK);
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "three", "Three", false), CFG_OK);
  // The size is unchanged, so the freed slot 1 was reused instead of a new entry being appended.
  EXPECT_EQ(Read(".murk.ini ").size(), 512u + 3 * 2048);
  LoadedConfig config(context_);
  EXPECT_EQ(config.FindEntryByDescription("X:", "", "Three"), 1);

}

TEST_F(ShareAdminTest, DeletedFirstEntryIsNeverReused) {
  Init();
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "deputy", "Deputy", true), CFG_OK);
  // Deleting entry 0 is allowed while the deputy master remains, and the deputy can still add
  // passwords.
  ASSERT_EQ(Admin().DelPassword("X:", 0), CFG_OK);
  ASSERT_EQ(Admin().AddPW2QRV("X:", "deputy", "next", "Next", false), CFG_OK);
  const Bytes file = Read(".murk.ini ");
  // The file grew to three entries, and "Next" went to index 2.
  ASSERT_EQ(file.size(), 512u + 3 * 2048);
  EXPECT_EQ(file[512], 0) << "entry 0 stays free";
  LoadedConfig config(context_);
  EXPECT_EQ(config.FindEntryByDescription("X:", "", "Next"), 2);
}

// ---- DelPassword ----------------------------------------------------------------

TEST_F(ShareAdminTest, DeletePasswordResults) {
  struct Case {
    const char* name;
    int index;
    CfgResult expected;
    const char* log;
  };
  // Indexes that name no entry all fail alike, whether past the end, negative or 2^30
  // (1073741824), and they leave the file unchanged.
  const Case cases[] = {
      {"a user entry", 1, CFG_OK, "OK: deleted"},
      {"past the end", 2, CFG_ERR_GENERAL, "Error: No entry at index 2 (\\\\?\\X:\\.murk.ini )"},
      {"negative", -1, CFG_ERR_GENERAL, "Error: No entry at index -1 (\\\\?\\X:\\.murk.ini )"},
      {"far away", 1 << 30, CFG_ERR_GENERAL,
       "Error: No entry at index 1073741824 (\\\\?\\X:\\.murk.ini )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {".murk.ini ", "murk.bak"}) unlink(Path(n).c_str());
    // Each case starts from a fresh share, with the master at index 0 and "User" at index 1.
    Init();
    ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "user", "User", false), CFG_OK);
    const Bytes before = Read(".murk.ini ");
    share_state_.calls.clear();
    TakeLog();
    EXPECT_EQ(Admin().DelPassword("X:", c.index), c.expected);
    ExpectBracket(-1);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "DelPassword");
    EXPECT_TRUE(Has(log, c.log));
    const Bytes after = Read(".murk.ini ");
    // A delete never changes the file size, because the entry is zeroed in place.
    ASSERT_EQ(after.size(), before.size());
    if (c.expected == CFG_OK) {
      // Entry 1 is the last 2048 bytes, from offset 2560 to the end.
      EXPECT_TRUE(std::all_of(after.begin() + 512 + 2048, after.end(), [](auto b) { return b == 0; }));
      EXPECT_EQ(KeyFor("user"), Bytes());
      EXPECT_EQ(KeyFor(kMaster).size(), 128u);
      // Init keeps a backup by default, so the backup is refreshed after the delete.
      EXPECT_EQ(Read("murk.bak"), after);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(ShareAdminTest, DeletePasswordFileProblems) {
  {
    SCOPED_TRACE("no file");
    TakeLog();
    EXPECT_EQ(Admin().DelPassword("X:", 1), CFG_ERR_NOT_FOUND);
    EXPECT_TRUE(Has(TakeLog(), "Error: CFG not found (\\\\?\\X:\\.murk.ini )"));
  }
  {
    SCOPED_TRACE("bad header");
    // Major version 1 fails the header check.
    Put(".murk.ini ", fixture::File(fixture::Header(1, 0, 2), {fixture::FreeSlot()}));
    TakeLog();
    EXPECT_EQ(Admin().DelPassword("X:", 0), CFG_ERR_GENERAL);
    EXPECT_TRUE(Has(TakeLog(), "Error: Incorrect header (\\\\?\\X:\\.murk.ini )"));
    unlink(Path(".murk.ini ").c_str());
  }
  Init();
  ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "user", "User", false), CFG_OK);
  {
    SCOPED_TRACE("the writer open is bounded to four attempts");
    ConfigFile holder;
    HoldWriterLock(holder);
    clock_.sleeps.clear();
    TakeLog();
    // The delete is bound by the same limit of four tries.
    EXPECT_EQ(Admin().DelPassword("X:", 1), CFG_ERR_OPEN_RETRIES);
    EXPECT_EQ(clock_.sleeps, (std::vector<std::uint32_t>{500, 500, 500}));
    EXPECT_TRUE(Has(TakeLog(), "Error: CFG open failed (\\\\?\\X:\\.murk.ini )"));
    EXPECT_EQ(KeyFor("user").size(), 128u);
  }
  {
    SCOPED_TRACE("the file goes while the writer open waits");
    ConfigFile holder;
    HoldWriterLock(holder);
    clock_.sleeps.clear();
    // on_sleep runs during the first wait: it releases the lock and deletes the file, so the next
    // attempt finds nothing.
    clock_.on_sleep = [&](std::size_t) {
      holder.Close();
      unlink(Path(".murk.ini ").c_str());
    };
    TakeLog();
    // The "(2)" in the log sets this case apart from the plain "CFG not found" of a file that is
    // missing from the start.
    EXPECT_EQ(Admin().DelPassword("X:", 1), CFG_ERR_NOT_FOUND);
    clock_.on_sleep = nullptr;
    EXPECT_TRUE(Has(TakeLog(), "Error: CFG not found (2) (\\\\?\\X:\\.murk.ini )"));
    EXPECT_FALSE(Exists(".murk.ini ")) << "not recreated";
  }
}

TEST_F(ShareAdminTest, DeleteByDescriptionOfAVersion20File) {
  const Bytes key = fixture::ShareKey(128, 9);
  // The aggregate order is key, password, master flag, extensions. Each extension is a type, a
  // text and a protection key, so both descriptions are protected under "m20".
  fixture::EntrySpec master{key, "m20", true, {{0x11, "Master password", "m20"}}};
  fixture::EntrySpec user{key, "u20", false, {{0x11, "User", "m20"}}};
  Put(".murk.ini ",
      fixture::File(fixture::Header(2, 0, 2), {fixture::Entry(master), fixture::Entry(user)}));
  LoadedConfig config(context_);
  // The V2.0 description is found only with the master password, and the index it gives drives the
  // delete.
  const int index = config.FindEntryByDescription("X:", "m20", "User");
  ASSERT_EQ(index, 1);
  EXPECT_EQ(Admin().DelPassword("X:", index), CFG_OK);
  EXPECT_EQ(KeyFor("u20"), Bytes());
  EXPECT_EQ(KeyFor("m20"), key);
}

// ---- DeleteCFG ------------------------------------------------------------------

TEST_F(ShareAdminTest, DeleteConfiguration) {
  struct Case {
    const char* name;
    bool current, older, backup, also_backup;
    CfgResult expected;
    bool backup_after;
  };
  // The backup is removed only when also_backup is set and a configuration was deleted. With
  // neither name present the call fails, and the backup stays.
  const Case cases[] = {
      {"current name", true, false, true, false, CFG_OK, true},
      {"older name", false, true, true, true, CFG_OK, false},
      {"both names", true, true, false, true, CFG_OK, false},
      {"neither", false, false, true, true, CFG_ERR_GENERAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.current) Put(".murk.ini ", fixture::Header(2, 1, 2));
    if (c.older) Put(".murk.ini", fixture::Header(2, 1, 2));
    if (c.backup) Put("murk.bak", fixture::Header(2, 1, 2));
    share_state_.calls.clear();
    TakeLog();
    // error starts at −1, so both the 0 for success and ENOENT for failure show up as written
    // values.
    int error = -1;
    EXPECT_EQ(Admin().DeleteCFG("X:", c.also_backup, &error), c.expected);
    ExpectBracket(-1);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "DeleteCFG");
    EXPECT_EQ(log.back(), c.expected == CFG_OK ? "OK: CFG deleted" : "Error: DeleteFile");
    EXPECT_EQ(error, c.expected == CFG_OK ? 0 : ENOENT);
    EXPECT_FALSE(Exists(".murk.ini "));
    EXPECT_FALSE(Exists(".murk.ini"));
    EXPECT_EQ(Exists("murk.bak"), c.backup_after);
    unlink(Path("murk.bak").c_str());
  }
}

// ---- Backups ----------------------------------------------------------------------

TEST_F(ShareAdminTest, CreateBackup) {
  struct Case {
    const char* name;
    const char* config_name;
    std::uint8_t rb;
    bool force;
    bool old_backup;
    CfgResult expected;
    bool written;
  };
  // With RB clear and no force, CreateBackup still succeeds but writes nothing. The older name
  // also serves as a source. Without any configuration even a forced backup fails, and an old
  // backup stays untouched.
  const Case cases[] = {
      {"RB clear, no force: nothing written", ".murk.ini ", 0, false, false, CFG_OK, false},
      {"RB clear, forced", ".murk.ini ", 0, true, false, CFG_OK, true},
      {"RB set", ".murk.ini ", 1, false, false, CFG_OK, true},
      {"RB set, replaces an old backup", ".murk.ini ", 1, false, true, CFG_OK, true},
      {"older name only", ".murk.ini", 1, false, false, CFG_OK, true},
      {"no configuration, forced", nullptr, 0, true, true, CFG_ERR_GENERAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {".murk.ini ", ".murk.ini", "murk.bak"}) unlink(Path(n).c_str());
    // The backup is compared with this whole file: a header with EK of ones and S-type 4, and one
    // master entry without extensions.
    const Bytes config = fixture::File(fixture::Header(2, 1, 4, Bytes(32, 1), c.rb),
                                       {fixture::Entry({fixture::ShareKey(128, 3), "pw", true, {}})});
    if (c.config_name) Put(c.config_name, config);
    const Bytes old = fixture::B("an old backup");
    if (c.old_backup) Put("murk.bak", old);
    share_state_.calls.clear();
    TakeLog();
    EXPECT_EQ(Admin().CreateBackup("X:", c.force), c.expected);
    ExpectBracket(-1);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "CreateBackup");
    EXPECT_EQ(log.back(),
              c.expected == CFG_OK ? "OK: Backup created" : "Error: Backup failed (CopyFile)");
    if (c.written) {
      EXPECT_EQ(Read("murk.bak"), config);
    } else if (c.old_backup) {
      EXPECT_EQ(Read("murk.bak"), old);
    } else {
      EXPECT_FALSE(Exists("murk.bak"));
    }
  }
}

TEST_F(ShareAdminTest, RestoreBackup) {
  struct Case {
    const char* name;
    bool current, older, backup;
    CfgResult expected;
  };
  // A restore writes only where neither configuration name exists; otherwise it fails and leaves
  // both names as they were.
  const Case cases[] = {
      {"no configuration", false, false, true, CFG_OK},
      {"over the current name", true, false, true, CFG_ERR_GENERAL},
      {"over the older name", false, true, true, CFG_ERR_GENERAL},
      {"over both names", true, true, true, CFG_ERR_GENERAL},
      {"no backup", false, false, false, CFG_ERR_GENERAL},
  };
  const Bytes backup = fixture::File(fixture::Header(2, 1, 2), {fixture::Entry({fixture::ShareKey(128, 4), "bk", true, {}})});
  const Bytes existing = fixture::Header(2, 1, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {".murk.ini ", ".murk.ini", "murk.bak"}) unlink(Path(n).c_str());
    if (c.current) Put(".murk.ini ", existing);
    if (c.older) Put(".murk.ini", existing);
    if (c.backup) Put("murk.bak", backup);
    share_state_.calls.clear();
    TakeLog();
    EXPECT_EQ(Admin().RestoreBackup("X:"), c.expected);
    ExpectBracket(-1);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "RestoreBackup");
    EXPECT_EQ(log.back(),
              c.expected == CFG_OK ? "OK: Backup restored" : "Error: Restore failed (CopyFile)");
    if (c.expected == CFG_OK) {
      // The restored copy goes under the current name only.
      EXPECT_EQ(Read(".murk.ini "), backup);
      EXPECT_FALSE(Exists(".murk.ini"));
    } else {
      EXPECT_EQ(Exists(".murk.ini "), c.current);
      EXPECT_EQ(Exists(".murk.ini"), c.older);
      if (c.current) {
        EXPECT_EQ(Read(".murk.ini "), existing);
      }
      if (c.older) {
        EXPECT_EQ(Read(".murk.ini"), existing);
      }
    }
  }
}

TEST_F(ShareAdminTest, BackupRetainFlag) {
  struct Case {
    const char* name;
    bool present;
    Bytes header;
    int expected;
    std::uint16_t version;
  };
  // Any nonzero RB counts, as 0x80 shows, and V2.0 files keep the flag. An unreadable header or a
  // missing file gives 0 and version 0x200.
  const Case cases[] = {
      {"RB set", true, fixture::Header(2, 1, 2, Bytes(32, 0), 1), 1, 0x201},
      {"RB 0x80", true, fixture::Header(2, 1, 2, Bytes(32, 0), 0x80), 1, 0x201},
      {"RB clear", true, fixture::Header(2, 1, 2, Bytes(32, 0), 0), 0, 0x201},
      {"V2.0", true, fixture::Header(2, 0, 2, Bytes(32, 0), 1), 1, 0x200},
      {"bad header", true, fixture::Header(3, 1, 2, Bytes(32, 0), 1), 0, 0x200},
      {"no file", false, {}, 0, 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path(".murk.ini ").c_str());
    if (c.present) Put(".murk.ini ", c.header);
    TakeLog();
    std::uint16_t version = 0;
    EXPECT_EQ(Admin().BackupRetain("X:", &version), c.expected);
    // The version is written on every path, failures included.
    EXPECT_EQ(version, c.version);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "Checking for BackupRetain");
    EXPECT_EQ(Has(log, "OK: BR true"), c.expected == 1);
  }
}

TEST_F(ShareAdminTest, BackupExistsAndItsDate) {
  Init(cipher::ALG_BLOWFISH, false);
  // Without retain no backup exists yet, so the date is empty.
  EXPECT_EQ(Admin().BackupExists("X:"), 0);
  EXPECT_EQ(Admin().BackupDate("X:"), "");
  ASSERT_EQ(Admin().CreateBackup("X:", true), CFG_OK);
  EXPECT_EQ(Admin().BackupExists("X:"), 1);

  struct tm when {};
  // 4 March 2021 at noon local time. tm_mon counts from 0, so 2 is March, and tm_isdst −1 lets
  // mktime decide on daylight saving.
  when.tm_year = 2021 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 12;
  when.tm_isdst = -1;
  const time_t written = mktime(&when);
  const timeval times[2] = {{written, 0}, {written, 0}};
  // Both the access and the modification time are set to that moment.
  ASSERT_EQ(utimes(Path("murk.bak").c_str(), times), 0);

  const char* saved = std::getenv("LC_ALL");
  const std::string restore = saved ? saved : "";
  // The C locale fixes the date form to month/day/two-digit year, giving "03/04/21". The previous
  // LC_ALL is restored afterwards.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(Admin().BackupDate("X:"), "03/04/21");
  if (saved) setenv("LC_ALL", restore.c_str(), 1); else unsetenv("LC_ALL");
}

TEST_F(ShareAdminTest, ConfigurationExists) {
  struct Case {
    const char* name;
    std::vector<const char*> present;
    int config, backup;
  };
  // Either configuration name counts as a configuration; the backup alone does not. Each check
  // ignores the other's file.
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"current name", {".murk.ini "}, 1, 0},
      {"older name", {".murk.ini"}, 1, 0},
      {"backup only", {"murk.bak"}, 0, 1},
      {"all", {".murk.ini ", ".murk.ini", "murk.bak"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {".murk.ini ", ".murk.ini", "murk.bak"}) unlink(Path(n).c_str());
    for (const char* n : c.present) Put(n, fixture::Header(2, 1, 2));
    EXPECT_EQ(Admin().ConfigExists("X:"), c.config);
    EXPECT_EQ(Admin().BackupExists("X:"), c.backup);
    // A root given as a directory path gives the same answer as its drive letter.
    EXPECT_EQ(Admin().ConfigExists(root_), c.config) << "the root given as a directory";
  }
  // An unmapped drive counts as having no configuration.
  EXPECT_EQ(Admin().ConfigExists("Q:"), 0);
}

// ---- Activation stamp -------------------------------------------------------------

TEST_F(ShareAdminTest, ActivationStampAndStillActivated) {
  Init();
  // The stamp is written inside the usual bracket, even though it returns no result.
  Admin().WriteActivationStamp("X:");
  ExpectBracket(-1);
  const Bytes file = Read(".murk.ini ");
  const std::uint64_t now = clock_.SystemTimeAsFileTime();
  // The stamp is the test clock's FILETIME, stored little-endian at bytes 56 to 63.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file[56 + i], static_cast<std::uint8_t>(now >> (8 * i)));
  EXPECT_EQ(Bytes(file.begin() + 64, file.begin() + 68), (Bytes{10, 1, 2, 3}));

  std::uint8_t address[4] = {9, 9, 9, 9};
  EXPECT_EQ(Admin().StillActivated("X:", address), 1) << "our own stamp counts like any other";
  EXPECT_EQ(Bytes(address, address + 4), (Bytes{10, 1, 2, 3}));
}

TEST_F(ShareAdminTest, StillActivatedByAge) {
  const std::uint64_t now = clock_.SystemTimeAsFileTime();
  struct Case {
    const char* name;
    std::uint8_t minor;
    std::uint64_t stamp;
    int expected;
  };
  // A stamp counts only while it is younger than 180 seconds: at 179 s the result is 1, and at
  // exactly 180 s it is already 0. A zero stamp never counts, a stamp in the future does, and a
  // V2.0 header is never active.
  const Case cases[] = {
      {"179 seconds old", 1, now - 179 * kSecond, 1},
      {"exactly 180 seconds old", 1, now - 180 * kSecond, 0},
      {"181 seconds old", 1, now - 181 * kSecond, 0},
      {"never stamped", 1, 0, 0},
      {"in the future", 1, now + 3600 * kSecond, 1},
      {"V2.0, fresh stamp", 0, now, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = fixture::Header(2, c.minor, 2);
    // The stamp goes little-endian into bytes 56 to 63, and the address into bytes 64 to 67.
    for (int i = 0; i < 8; ++i) header[56 + i] = static_cast<std::uint8_t>(c.stamp >> (8 * i));
    header[64] = 192;
    header[65] = 168;
    header[66] = 7;
    header[67] = 9;
    Put(".murk.ini ", fixture::File(header, {fixture::FreeSlot()}));
    TakeLog();
    std::uint8_t address[4] = {};
    EXPECT_EQ(Admin().StillActivated("X:", address), c.expected);
    EXPECT_EQ(TakeLog().front(), "StillActivated");
    // The address is copied out for V2.1 files; for V2.0 it is not checked.
    if (c.minor == 1) {
      EXPECT_EQ(Bytes(address, address + 4), (Bytes{192, 168, 7, 9}));
    }
  }
}

TEST_F(ShareAdminTest, StillActivatedWhenTheFileCannotBeRead) {
  std::uint8_t address[4] = {1, 1, 1, 1};
  // A missing file counts as still activated, and the address is cleared to zeros.
  EXPECT_EQ(Admin().StillActivated("X:", address), 1) << "no file";
  EXPECT_EQ(Bytes(address, address + 4), (Bytes{0, 0, 0, 0}));
  // Minor 2 fails the header check, and such a file also counts as still activated.
  Put(".murk.ini ", fixture::Header(2, 2, 2));
  EXPECT_EQ(Admin().StillActivated("X:", address), 1) << "bad header";
}

TEST_F(ShareAdminTest, StampLeavesBadFilesAlone) {
  Put(".murk.ini ", fixture::Header(2, 2, 2));
  const Bytes before = Read(".murk.ini ");
  TakeLog();
  // With a bad header the stamp writes nothing and logs the drive instead.
  Admin().WriteActivationStamp("X:");
  EXPECT_EQ(Read(".murk.ini "), before);
  EXPECT_TRUE(Has(TakeLog(), "Error: Activation stamp not written (X:)"));
}

// ---- IsDirEmpty ---------------------------------------------------------------------

TEST_F(ShareAdminTest, IsDirEmpty) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    bool directory;
    bool ignore;
    int expected;
  };
  // Own files, in any case, are ignored only when asked. Any other file, hidden ones included, or
  // a subdirectory makes the root non-empty.
  const Case cases[] = {
      {"empty", {}, false, false, 1},
      {"own files ignored", {".murk.ini ", ".murk.ini", "murk.bak"}, false, true, 1},
      {"own files in other case", {".MURK.INI", "Murk.Bak"}, false, true, 1},
      {"own files counted", {"murk.bak"}, false, false, 0},
      {"a user file", {"a.txt"}, false, true, 0},
      {"a hidden user file", {".profile"}, false, true, 0},
      {"a subdirectory", {}, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own root, numbered by its position in the table.
    const std::string root = dir_.File(std::string("root-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const char* f : c.files) fixture::WriteFile(root + "/" + f, fixture::B("x"));
    if (c.directory) {
      ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    }
    locator_.MapDrive('E', root);
    TakeLog();
    EXPECT_EQ(Admin().IsDirEmpty("E:", c.ignore), c.expected);
    EXPECT_EQ(TakeLog().front(), "IsDirEmpty");
    // The root path itself gives the same answer as its drive letter.
    EXPECT_EQ(Admin().IsDirEmpty(root, c.ignore), c.expected);
  }
  TakeLog();
  locator_.MapDrive('M', dir_.File("missing"));
  // A missing directory gives −1 and logs the errno, ENOENT. An unmapped drive also gives −1.
  EXPECT_EQ(Admin().IsDirEmpty("M:", true), -1);
  EXPECT_TRUE(Has(TakeLog(), "FindFirstFile LastError is " + std::to_string(ENOENT)));
  EXPECT_EQ(Admin().IsDirEmpty("Q:", true), -1);
}

// ---- Every operation inside the bracket ------------------------------------------------

TEST_F(ShareAdminTest, EveryOperationRunsInsideTheBracketAndLogsItsName) {
  struct Case {
    const char* name;
    std::function<void(ShareAdmin&)> run;
    const char* first_log;  // nullptr: the operation has no name line
  };
  std::uint8_t address[4];
  const Case cases[] = {
      {"InitializeDrive", [](ShareAdmin& a) { a.InitializeDrive("X:", "p", 2, true, true); },
       "InitializeDrive"},
      {"AddPW2QRV", [](ShareAdmin& a) { a.AddPW2QRV("X:", kMaster, "n", "N", false); }, "AddPW2QRV"},
      {"DelPassword", [](ShareAdmin& a) { a.DelPassword("X:", 1); }, "DelPassword"},
      {"DeleteCFG", [](ShareAdmin& a) { a.DeleteCFG("X:", false); }, "DeleteCFG"},
      {"CreateBackup", [](ShareAdmin& a) { a.CreateBackup("X:", true); }, "CreateBackup"},
      {"RestoreBackup", [](ShareAdmin& a) { a.RestoreBackup("X:"); }, "RestoreBackup"},
      {"BackupRetain", [](ShareAdmin& a) { a.BackupRetain("X:"); }, "Checking for BackupRetain"},
      {"StillActivated", [&](ShareAdmin& a) { a.StillActivated("X:", address); }, "StillActivated"},
      {"IsDirEmpty", [](ShareAdmin& a) { a.IsDirEmpty("X:", true); }, "IsDirEmpty"},
      {"stamp", [](ShareAdmin& a) { a.WriteActivationStamp("X:"); }, nullptr},
      {"ConfigExists", [](ShareAdmin& a) { a.ConfigExists("X:"); }, nullptr},
      {"BackupExists", [](ShareAdmin& a) { a.BackupExists("X:"); }, nullptr},
      {"BackupDate", [](ShareAdmin& a) { a.BackupDate("X:"); }, nullptr},
  };
  // Each operation runs from a never-set state (−1) and from state 2, and must restore whichever
  // state it found.
  for (const std::int32_t before : {-1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from state " + std::to_string(before));
      for (const char* n : {".murk.ini ", ".murk.ini", "murk.bak"}) unlink(Path(n).c_str());
      // Init runs from state −1, so its own bracket restores −1 before the state under test is
      // set.
      share_state_.current = -1;
      Init();
      // A second entry gives DelPassword an index 1 to remove.
      ASSERT_EQ(Admin().AddPW2QRV("X:", kMaster, "u", "U", false), CFG_OK);
      share_state_.current = before;
      share_state_.calls.clear();
      TakeLog();
      ShareAdmin admin = Admin();
      c.run(admin);
      ExpectBracket(before);
      // Operations without a name line are checked for the bracket only.
      if (c.first_log) {
        EXPECT_EQ(TakeLog().front(), c.first_log);
      }
    }
  }
}

}  // namespace
}  // namespace murk::config
