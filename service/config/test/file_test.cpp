// Configuration files on disk: the open policy, the share-state bracket,
// header reads, master search, writing entries, the configuration image,
// FindPW and the description search, on files built byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/config/config_file.h"
#include "service/config/extension_key.h"
#include "service/config/loaded_config.h"
#include "service/config/test/fixture.h"
#include "service/config/test/test_env.h"
#include "support/hex.h"

namespace murk::config {
namespace {

using fixture::Bytes;
using testenv::ConfigTest;

// Default share key placed in every entry built by Plain unless another is given. SearchMaster and
// CheckMaster cases compare returned key bytes against it, and FindPW cases expect a key_length of
// 128 after it is copied.
const Bytes kKey = fixture::ShareKey(128, 0x40);
// Twenty-four upper-case hex digits, the shape MakeExtensionKey produces and the only length
// ScrambleExtensionKey accepts. V2.1 files built here protect their descriptions with it.
const char kExtensionKey[] = "89ABCDEF0123456789ABCDEF";

// Scrambles kExtensionKey with a fixed tick so every V2.1 header built from it has the same 32 EK
// bytes. A failed scramble is recorded by EXPECT_TRUE, but the buffer is still returned.
Bytes Ek() {
  Bytes ek(32);
  EXPECT_TRUE(ScrambleExtensionKeyWithTick(0x01020304, kExtensionKey, ek.data()));
  return ek;
}

// Builds one 2048-byte entry. A description is attached as extension 0x11 under protection_key
// only when it is non-empty, so an empty description yields an entry with no extensions at all.
Bytes Plain(const std::string& password, const std::string& description,
            const std::string& protection_key, bool master = false, const Bytes& key = kKey) {
  fixture::EntrySpec spec;
  spec.key = key;
  spec.password = password;
  spec.master = master;
  if (!description.empty()) spec.extensions = {{0x11, description, protection_key}};
  return fixture::Entry(spec);
}

// Copies the first length bytes, so length must not exceed bytes.size(). For example, 512 + 2047
// keeps the header and all but the last byte of the first entry.
Bytes Prefix(const Bytes& bytes, std::size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// Byte 2 of an entry is its wrap mode. FindPW skips entries with modes 0 and 2, while the mode
// Plain writes is accepted.
Bytes WithWrapMode(Bytes entry, std::uint8_t mode) {
  entry[2] = mode;
  return entry;
}

// A V2.0 file: master first, a user, a free slot, another user.
Bytes V20File() {
  // Indices 0 to 3 are master, user, free, other. The V2.0 descriptions are protected by the
  // master's password, because V2.0 opens descriptions with the password. The header's third
  // argument becomes the S-type, 2 here.
  return fixture::File(fixture::Header(2, 0, 2),
                       {Plain("master-20", "Master password", "master-20", true),
                        Plain("user", "Laptop", "master-20"), fixture::FreeSlot(),
                        Plain("other", "Desk", "master-20")});
}

// A V2.1 file: a user before the master, an odd wrap mode, two masters.
Bytes V21File() {
  // Indices are 0 user, 1 master with wrap mode 2 and no description, 2 master, 3 free and 4
  // deputy master. All descriptions use kExtensionKey, recoverable from the header's EK field, and
  // the S-type is 4.
  return fixture::File(
      fixture::Header(2, 1, 4, Ek()),
      {Plain("user", "Laptop", kExtensionKey), WithWrapMode(Plain("master-21", "", "", true), 2),
       Plain("master-21", "Master password", kExtensionKey, true), fixture::FreeSlot(),
       Plain("deputy", "Deputy", kExtensionKey, true)});
}

class FileTest : public ConfigTest {
 protected:
  // The bracket is a local, so the share state is restored as soon as this helper returns, while
  // the file stays open. BracketHoldsUntilTheFileIsClosed keeps its own bracket alive instead.
  CfgResult Open(ConfigFileRole role, ConfigAccess access, ConfigFile& file,
                 std::string_view drive = "X:", OpenWording wording = OpenWording::kFile) {
    const ShareStateBracket bracket(context_, drive);
    return OpenConfigFile(bracket, role, access, file, wording);
  }
};

// ---- Open policy -----------------------------------------------------------

TEST_F(FileTest, OpenPolicyNames) {
  // current, older and backup say which of the three file names exist before the Open. log is the
  // exact set of messages the Open must leave.
  struct Case {
    const char* name;
    bool current, older, backup;
    ConfigFileRole role;
    CfgResult expected;
    const char* opened;  // file name opened
    std::vector<std::string> log;
  };
  // Rules the cases check: the current name (with its trailing space) wins silently, falling back
  // to the older name logs a not-found for the current one, and kBackup opens only murk.bak, never
  // a config name.
  const Case cases[] = {
      {"current name", true, false, false, ConfigFileRole::kConfig, CFG_OK, ".murk.ini ", {}},
      {"both names: current first",
       true,
       true,
       false,
       ConfigFileRole::kConfig,
       CFG_OK,
       ".murk.ini ",
       {}},
      {"older name",
       false,
       true,
       false,
       ConfigFileRole::kConfig,
       CFG_OK,
       ".murk.ini",
       {"Error: File not found (\\\\?\\X:\\.murk.ini )"}},
      {"neither",
       false,
       false,
       true,
       ConfigFileRole::kConfig,
       CFG_ERR_NOT_FOUND,
       "",
       {"Error: File not found (\\\\?\\X:\\.murk.ini )",
        "Error: File not found (\\\\?\\X:\\.murk.ini)"}},
      {"backup alone", true, true, true, ConfigFileRole::kBackup, CFG_OK, "murk.bak", {}},
      {"backup missing",
       true,
       true,
       false,
       ConfigFileRole::kBackup,
       CFG_ERR_NOT_FOUND,
       "",
       {"Error: File not found (\\\\?\\X:\\murk.bak)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a share with none of the three names. unlink on a missing name just
    // fails.
    for (const char* n : {".murk.ini ", ".murk.ini", "murk.bak"}) unlink(Path(n).c_str());
    // Each name gets a different S-type in its header so the files differ, though only the opened
    // path is compared.
    if (c.current) Put(".murk.ini ", fixture::Header(2, 1, 1));
    if (c.older) Put(".murk.ini", fixture::Header(2, 1, 2));
    if (c.backup) Put("murk.bak", fixture::Header(2, 1, 3));
    TakeLog();
    ConfigFile file;
    EXPECT_EQ(Open(c.role, ConfigAccess::kRead, file), c.expected);
    EXPECT_EQ(file.is_open(), c.expected == CFG_OK);
    if (c.expected == CFG_OK) {
      EXPECT_EQ(file.local_path(), Path(c.opened));
    }
    EXPECT_EQ(TakeLog(), c.log);
    // A missing file ends the attempt at once, with no sleep between tries.
    EXPECT_TRUE(clock_.sleeps.empty()) << "not found is not retried";
  }
}

TEST_F(FileTest, OpenRetriesThenOlderName) {
  // A directory under the current name cannot be opened as a file: four
  // attempts 500 ms apart, then the older name.
  ASSERT_EQ(mkdir(Path(".murk.ini ").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool older;
    CfgResult expected;
  };
  const Case cases[] = {
      {"older name present", true, CFG_OK},
      {"older name missing: still a retry failure", false, CFG_ERR_OPEN_RETRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the older name changes between cases; the directory under the current name stays for
    // both.
    unlink(Path(".murk.ini").c_str());
    if (c.older) Put(".murk.ini", fixture::Header(2, 1, 2));
    clock_.sleeps.clear();
    TakeLog();
    ConfigFile file;
    EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file), c.expected);
    // Four attempts give three sleeps. The retries run in full before the older name is tried, in
    // both cases.
    EXPECT_EQ(clock_.sleeps, (std::vector<std::uint32_t>{500, 500, 500}));
    const auto log = TakeLog();
    EXPECT_TRUE(Has(log, "Error: Max. open retries reached (\\\\?\\X:\\.murk.ini )"));
    // With no older name both failures are logged, yet the result stays the retry failure rather
    // than not-found.
    if (!c.older) {
      EXPECT_TRUE(Has(log, "Error: File not found (\\\\?\\X:\\.murk.ini)"));
    }
  }
}

// kCfg changes only the wording of the two messages. The result and the fallback to the older name
// are the same as with kFile.
TEST_F(FileTest, OpenWordingVariant) {
  ASSERT_EQ(mkdir(Path(".murk.ini ").c_str(), 0755), 0);
  ConfigFile file;
  EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file, "X:", OpenWording::kCfg),
            CFG_ERR_OPEN_RETRIES);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"Error: CFG open failed (\\\\?\\X:\\.murk.ini )",
                                                 "Error: CFG not found (\\\\?\\X:\\.murk.ini)"}));
}

// A share can be named by a drive letter in either case or by the root directory with or without a
// trailing slash. Any other letter, an unknown name or an empty string is not found. FindPW turns
// every open failure into CFG_ERR_GENERAL.
TEST_F(FileTest, ShareRootsGivenAsDirectoriesOrUnknownDrives) {
  Put(".murk.ini ", V20File());
  struct Case {
    std::string drive;
    CfgResult expected;
  };
  const Case cases[] = {
      {"X:", CFG_OK},
      {"x:", CFG_OK},
      {root_, CFG_OK},
      {root_ + "/", CFG_OK},
      {"Y:", CFG_ERR_NOT_FOUND},
      {"share", CFG_ERR_NOT_FOUND},
      {"", CFG_ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drive);
    ConfigFile file;
    EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file, c.drive), c.expected);
    LoadedConfig config(context_);
    ShareKeyRecord key;
    std::uint8_t s_type = 0;
    EXPECT_EQ(config.FindPW(c.drive, "user", key, s_type),
              c.expected == CFG_OK ? CFG_OK : CFG_ERR_GENERAL);
  }
  TakeLog();
  ConfigFile file;
  EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file, root_), CFG_OK);
  unlink(Path(".murk.ini ").c_str());
  // The same root that opened a moment ago now gives not-found. The message shows the root path
  // with a forward slash, not the backslash-prefixed drive form.
  EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file, root_), CFG_ERR_NOT_FOUND);
  EXPECT_TRUE(Has(TakeLog(), "Error: File not found (" + root_ + "/.murk.ini )"));
}

// Write access locks out other writers but not readers. A second writer retries (three sleeps) and
// then fails with the retry error.
TEST_F(FileTest, WritersExcludeWritersNotReaders) {
  Put(".murk.ini ", V20File());
  ConfigFile writer;
  ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kWrite, writer), CFG_OK);
  EXPECT_TRUE(writer.writable());

  ConfigFile reader;
  EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, reader), CFG_OK);
  EXPECT_FALSE(reader.writable());
  EXPECT_TRUE(clock_.sleeps.empty());

  ConfigFile second;
  EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kWrite, second), CFG_ERR_OPEN_RETRIES);
  EXPECT_EQ(clock_.sleeps.size(), 3u);

  // The lock goes with the writer's close.
  writer.Close();
  clock_.sleeps.clear();
  // The ConfigFile object that failed before can be opened again once the lock is gone.
  EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kWrite, second), CFG_OK);
  EXPECT_TRUE(clock_.sleeps.empty());

  // A writer that frees the file while another waits lets it in.
  ConfigFile third;
  // on_sleep closes the current writer during the first sleep, so the next attempt succeeds after
  // exactly one sleep.
  clock_.on_sleep = [&](std::size_t) { second.Close(); };
  EXPECT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kWrite, third), CFG_OK);
  EXPECT_EQ(clock_.sleeps.size(), 1u);
}

// ---- Share-state bracket ---------------------------------------------------

TEST_F(FileTest, EveryFileOperationRunsInsideTheBracket) {
  // Call records the drive and the state requested by each change of share state.
  Put(".murk.ini ", V21File());
  using Call = std::pair<std::string, std::int32_t>;
  LoadedConfig config(context_);
  ShareKeyRecord key;
  std::uint8_t s_type = 0;
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // Each LoadedConfig operation must make exactly two state calls: -2 on entry, then the state the
  // share had before.
  const Case cases[] = {
      {"load",
       [&] {
         // Load leaves the image loaded, so it is released here. The other operations release the
         // image themselves.
         config.Load("X:", false);
         config.Release();
       }},
      {"load backup (missing)", [&] { config.Load("X:", true); }},
      {"check master", [&] { config.CheckMaster("X:", "master-21", false, nullptr); }},
      {"find pw", [&] { config.FindPW("X:", "user", key, s_type); }},
      {"find pw (wrong)", [&] { config.FindPW("X:", "nobody", key, s_type); }},
      {"find by description", [&] { config.FindEntryByDescription("X:", "", "Deputy"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 2 is a state other than -1, to show the bracket puts back whatever it found rather than
    // assuming -1.
    for (std::int32_t before : {-1, 2}) {
      share_state_.calls.clear();
      share_state_.current = before;
      c.run();
      // The second call carries the earlier state, so a share that was not locked is not locked by
      // the bracket.
      EXPECT_EQ(share_state_.calls, (std::vector<Call>{{"X:", -2}, {"X:", before}}));
      EXPECT_EQ(share_state_.current, before);
    }
  }
}

// The file is declared after the bracket and so is destroyed first, which means it is closed while
// the share is still at -2.
TEST_F(FileTest, BracketHoldsUntilTheFileIsClosed) {
  Put(".murk.ini ", V20File());
  {
    const ShareStateBracket bracket(context_, "X:");
    ConfigFile file;
    ASSERT_EQ(OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kRead, file), CFG_OK);
    EXPECT_EQ(share_state_.current, -2);
    EXPECT_EQ(CheckHeader(file), CFG_OK);
  }
  // Once the bracket ends the share is back at -1, after just the two calls.
  EXPECT_EQ(share_state_.current, -1);
  EXPECT_EQ(share_state_.calls.size(), 2u);
}

// Two brackets of one locked share that overlap (two administrators, or the
// service and the command line): whichever order they end in, the share is
// locked afterwards, never left suspended. The state follows the driver
// client's rule: a locked share is suspended, a suspended one locked again,
// anything else left as it is.
TEST_F(FileTest, OverlappingBracketsLeaveTheShareLocked) {
  // Only the transitions -1 to -2 and -2 to -1 change the state; each call returns the state
  // found. When B begins it therefore gets -2 as the previous state.
  class DriverRule final : public ShareStateControl {
   public:
    std::int32_t ChangeShareState(std::string_view, std::int32_t state) override {
      const std::int32_t previous = current;
      if ((current == -1 && state == -2) || (current == -2 && state == -1)) current = state;
      return previous;
    }
    std::int32_t current = -1;
  };
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "A begins, B begins, A ends, B ends"
                                  : "A begins, B begins, B ends, A ends");
    DriverRule state;
    const ConfigContext context{locator_, state, clock_};
    auto a = std::make_unique<ShareStateBracket>(context, "X:");
    // After A begins: -1 becomes -2.
    EXPECT_EQ(state.current, -2);
    auto b = std::make_unique<ShareStateBracket>(context, "X:");
    // B asks for -2 while the share is already at -2, so nothing changes.
    EXPECT_EQ(state.current, -2);
    (first_ends_first ? a : b).reset();
    (first_ends_first ? b : a).reset();
    // This holds in both orders only if ending B does not put -2 back after A has already restored
    // -1.
    EXPECT_EQ(state.current, -1);
  }
}

// ---- Header on an open file ------------------------------------------------

TEST_F(FileTest, HeaderCheckAndFieldsOnOpenFiles) {
  Bytes v21 = V21File();
  Bytes major1 = v21;
  major1[4] = 1;
  Bytes minor2 = v21;
  minor2[5] = 2;
  struct Case {
    const char* name;
    Bytes data;
    CfgResult check;
    const char* log;
    std::uint16_t version;
  };
  // The version word is major times 256 plus minor: 2.1 gives 0x201 and major 1 gives 0x101. Files
  // shorter than the header read 0x200 whatever their bytes, while a full header with a wrong
  // version is still reported as written (0x202).
  const Case cases[] = {
      {"V2.1", v21, CFG_OK, "OK: Header check passed", 0x201},
      {"V2.0", V20File(), CFG_OK, "OK: Header check passed", 0x200},
      {"100 bytes", Bytes(v21.begin(), v21.begin() + 100), CFG_ERR_HEADER_SHORT,
       "Error: Header to small", 0x200},
      {"empty", Bytes(), CFG_ERR_HEADER_SHORT, "Error: Header to small", 0x200},
      {"major 1", major1, CFG_ERR_MAJOR, "Error: Wrong major version", 0x101},
      {"minor 2", minor2, CFG_ERR_MINOR, "Error: Wrong minor version", 0x202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(".murk.ini ", c.data);
    ConfigFile file;
    ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file), CFG_OK);
    TakeLog();
    EXPECT_EQ(CheckHeader(file), c.check);
    EXPECT_TRUE(Has(TakeLog(), c.log));
    EXPECT_EQ(ReadVersionWord(file), c.version);
    std::uint8_t s_type = 0xEE;
    const CfgResult field = ReadHeaderField(file, kFieldSType, &s_type, 1);
    // Reading any header field needs the whole 512-byte header. The 100-byte and empty files fail
    // and log.
    if (c.data.size() >= 512) {
      EXPECT_EQ(field, CFG_OK);
      EXPECT_EQ(s_type, c.data[6]);
    } else {
      EXPECT_EQ(field, CFG_ERR_GENERAL);
      EXPECT_TRUE(Has(TakeLog(), "Error: ReadFile returned to few data for header"));
    }
  }
  // Only the first byte of the ID string is changed; the versions are still correct.
  Bytes magic = v21;
  magic[0] = 'X';
  Put(".murk.ini ", magic);
  ConfigFile file;
  ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file), CFG_OK);
  EXPECT_EQ(CheckHeader(file), CFG_ERR_NO_MAGIC);
  EXPECT_TRUE(Has(TakeLog(), "Error: ID-String not found"));
}

// ---- Master search on an open file -----------------------------------------

TEST_F(FileTest, SearchMaster) {
  struct Case {
    const char* name;
    Bytes data;
    std::string password;
    CfgResult expected;
    const char* log;
  };
  // In V2.0 only the first entry is checked against the password. In V2.1 every entry is checked,
  // skipping the one with wrap mode 2 (it has the same password as the master) and accepting any
  // master-flagged entry, such as the deputy.
  const Case cases[] = {
      {"V2.0 master", V20File(), "master-20", CFG_OK, "OK: Master found V2.0"},
      {"V2.0 looks at the first entry only", V20File(), "user", CFG_ERR_MASTER_WRONG,
       "Error: Incorrect master V2.0"},
      {"V2.0 without entries", fixture::Header(2, 0, 2), "master-20", CFG_ERR_MASTER_WRONG,
       "Error: Incorrect master V2.0"},
      {"V2.1 master after a user and an odd wrap mode", V21File(), "master-21", CFG_OK,
       "OK: Master found V2.1+"},
      {"V2.1 second master", V21File(), "deputy", CFG_OK, "OK: Master found V2.1+"},
      {"V2.1 user is no master", V21File(), "user", CFG_ERR_MASTER_WRONG,
       "Error: Incorrect master V2.1+"},
      {"V2.1 without entries", fixture::Header(2, 1, 2), "master-21", CFG_ERR_MASTER_WRONG,
       "Error: Incorrect master V2.1+"},
      {"V2.1 entry cut short", Prefix(V21File(), 512 + 2047), "user", CFG_ERR_MASTER_WRONG,
       "Error: Incorrect master V2.1+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(".murk.ini ", c.data);
    ConfigFile file;
    ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, file), CFG_OK);
    TakeLog();
    EntryBuffer out;
    // The version word read from the file selects the V2.0 or V2.1+ search and its log wording.
    EXPECT_EQ(SearchMaster(file, ReadVersionWord(file), c.password, &out), c.expected);
    const auto log = TakeLog();
    EXPECT_TRUE(Has(log, "Searching for master"));
    EXPECT_TRUE(Has(log, c.log));
    if (c.expected == CFG_OK) {
      // On success out holds the matched entry, with its master flag set and its key bytes.
      EXPECT_EQ(out.bytes[PasswordEntry::kFlags] & kFlagMaster, kFlagMaster);
      EXPECT_EQ(0, std::memcmp(out.bytes + PasswordEntry::kKey, kKey.data(), kKey.size()));
    }
    // A null output buffer is accepted and gives the same result.
    EXPECT_EQ(SearchMaster(file, ReadVersionWord(file), c.password, nullptr), c.expected);
  }
}

// ---- Writing entries -------------------------------------------------------

TEST_F(FileTest, WriteEntryPlacement) {
  // Entries occupy 2048-byte positions from offset 512. Only the first free position is
  // considered: if it is position 0 the new entry is appended instead, and if no position is free
  // it goes at the next whole position.
  const Bytes header = fixture::Header(2, 1, 2);
  const Bytes used = Plain("p", "", "");
  const Bytes free_slot = fixture::FreeSlot();
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t expected_offset;
  };
  // For example, {free, used, free} finds position 0 first, so the entry is appended at position 3
  // rather than reusing position 2.
  const Case cases[] = {
      {"512 bytes: append at 512", header, 512},
      {"one entry: append", fixture::File(header, {used}), 512 + 2048},
      {"first position free: never reused", fixture::File(header, {free_slot, used}),
       512 + 2 * 2048},
      {"second position free: reused", fixture::File(header, {used, free_slot, used}), 512 + 2048},
      {"third free after used", fixture::File(header, {used, used, free_slot}), 512 + 2 * 2048},
      {"first free wins over later free", fixture::File(header, {free_slot, used, free_slot}),
       512 + 3 * 2048},
      {"entry cut short: next whole position",
       [&] {
         // The first 100 bytes of a used entry do not make a free position, so the write lands at
         // position 2. The 100 bytes stay, and the gap up to 512 + 2 * 2048 is zero-filled.
         Bytes f = fixture::File(header, {used});
         f.insert(f.end(), used.begin(), used.begin() + 100);
         return f;
       }(),
       512 + 2 * 2048},
      {"cut short and free: reused",
       [&] {
         // A partial tail of zeros counts as a free position 1, and the new entry overwrites it.
         Bytes f = fixture::File(header, {used});
         f.insert(f.end(), 100, 0);
         return f;
       }(),
       512 + 2048},
  };
  const Bytes fresh = Plain("new", "New", "k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(".murk.ini ", c.file);
    {
      ConfigFile file;
      ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kWrite, file), CFG_OK);
      // The file closes at the end of this block, before its bytes are read back.
      EXPECT_EQ(WriteEntry(file, ConstEntryBytes(fresh.data(), PasswordEntry::kSize)), CFG_OK);
    }
    const Bytes after = fixture::ReadFile(Path(".murk.ini "));
    ASSERT_GE(after.size(), c.expected_offset + PasswordEntry::kSize);
    EXPECT_EQ(Bytes(after.begin() + c.expected_offset, after.begin() + c.expected_offset + 2048),
              fresh);
    // Everything else is as it was (a gap is zero-filled).
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (i >= c.expected_offset && i < c.expected_offset + PasswordEntry::kSize) continue;
      // Past the old end of the file the expected byte is 0, which checks the zero-filled gap.
      const std::uint8_t before = i < c.file.size() ? c.file[i] : 0;
      ASSERT_EQ(after[i], before) << "offset " << i;
    }
  }
}

// WriteEntry refuses a file opened for reading, a file never opened, a file that is not a valid
// configuration (left byte for byte unchanged), and a file over kMaxConfigFileSize.
TEST_F(FileTest, WriteEntryRefusals) {
  const Bytes fresh = Plain("new", "", "");
  const ConstEntryBytes entry(fresh.data(), PasswordEntry::kSize);
  Put(".murk.ini ", V20File());
  {
    ConfigFile reader;
    ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kRead, reader), CFG_OK);
    EXPECT_EQ(WriteEntry(reader, entry), CFG_ERR_GENERAL);
  }
  ConfigFile closed;
  EXPECT_EQ(WriteEntry(closed, entry), CFG_ERR_GENERAL);

  Put(".murk.ini ", Bytes(100, 'T'));
  {
    ConfigFile writer;
    ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kWrite, writer), CFG_OK);
    EXPECT_EQ(WriteEntry(writer, entry), CFG_ERR_GENERAL);
  }
  EXPECT_EQ(fixture::ReadFile(Path(".murk.ini ")), Bytes(100, 'T'));

  Put(".murk.ini ", V20File());
  // truncate extends the file with zeros to one byte over the limit.
  ASSERT_EQ(truncate(Path(".murk.ini ").c_str(), kMaxConfigFileSize + 1), 0);
  {
    ConfigFile writer;
    ASSERT_EQ(Open(ConfigFileRole::kConfig, ConfigAccess::kWrite, writer), CFG_OK);
    EXPECT_EQ(WriteEntry(writer, entry), CFG_ERR_GENERAL);
  }
}

// ---- The configuration image -----------------------------------------------

TEST_F(FileTest, LoadAndWalkEntries) {
  Bytes file = V20File();
  file.insert(file.end(), 1000, 0xAB);  // an entry cut short is never yielded
  Put(".murk.ini ", file);
  LoadedConfig config(context_);
  TakeLog();
  // Load reads the whole file, trailing partial entry included, into one image.
  ASSERT_EQ(config.Load("X:", false), CFG_OK);
  EXPECT_EQ(config.length(), file.size());
  const auto log = TakeLog();
  EXPECT_EQ(log.front(), "Reading Config-File (B)");
  EXPECT_TRUE(Has(log, "OK: Config read (B)"));

  std::uint8_t s_type = 0;
  EXPECT_EQ(config.LoadedHeaderField(kFieldSType, &s_type, 1), CFG_OK);
  EXPECT_EQ(s_type, 2);
  std::uint8_t small[1];
  // kFieldGuid needs more than one byte, so a one-byte buffer is refused.
  EXPECT_EQ(config.LoadedHeaderField(kFieldGuid, small, 1), CFG_ERR_GENERAL);

  // NextEntry returns each whole position in file order, the free slot at index 2 included.
  for (std::size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const auto entry = config.NextEntry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(0, std::memcmp(entry->data(), file.data() + 512 + n * 2048, 2048));
  }
  // Once exhausted, the walk stays exhausted on repeated calls.
  EXPECT_FALSE(config.NextEntry().has_value());
  EXPECT_FALSE(config.NextEntry().has_value());
  const auto walk_log = TakeLog();
  EXPECT_TRUE(Has(walk_log, "OK: Returning entry (B)"));
  EXPECT_TRUE(Has(walk_log, "Error: Returning NULL (B)"));

  // Release drops the image: no entries and no header fields until the next Load.
  config.Release();
  EXPECT_FALSE(config.loaded());
  EXPECT_FALSE(config.NextEntry().has_value());
  EXPECT_EQ(config.LoadedHeaderField(kFieldSType, &s_type, 1), CFG_ERR_GENERAL);

  // Loading again starts the walk over.
  ASSERT_EQ(config.Load("X:", false), CFG_OK);
  ASSERT_TRUE(config.NextEntry().has_value());
  // A second Load over a loaded image restarts the walk at the first entry.
  ASSERT_EQ(config.Load("X:", false), CFG_OK);
  const auto first = config.NextEntry();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(0, std::memcmp(first->data(), file.data() + 512, 2048));
}

TEST_F(FileTest, LoadFailures) {
  struct Case {
    const char* name;
    const char* file_name;  // nullptr: no file
    Bytes data;
    bool backup;
    CfgResult expected;
  };
  // A short header and a wrong major version both fail as CFG_ERR_GENERAL with a log line. With
  // backup set, only murk.bak is tried, so a config file alone is not found.
  const Case cases[] = {
      {"no file", nullptr, {}, false, CFG_ERR_NOT_FOUND},
      {"short header", ".murk.ini ", Prefix(V20File(), 300), false, CFG_ERR_GENERAL},
      {"major 1", ".murk.ini ",
       [] {
         Bytes b = V20File();
         b[4] = 1;
         return b;
       }(),
       false, CFG_ERR_GENERAL},
      {"backup", "murk.bak", V20File(), true, CFG_OK},
      {"backup is not the config", ".murk.ini ", V20File(), true, CFG_ERR_NOT_FOUND},
      {"too large", ".murk.ini ", V20File(), false, CFG_ERR_GENERAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {".murk.ini ", ".murk.ini", "murk.bak"}) unlink(Path(n).c_str());
    if (c.file_name != nullptr) Put(c.file_name, c.data);
    // Only the case named "too large" grows its file past kMaxConfigFileSize before loading.
    if (std::string(c.name) == "too large") {
      ASSERT_EQ(truncate(Path(c.file_name).c_str(), kMaxConfigFileSize + 1), 0);
    }
    LoadedConfig config(context_);
    TakeLog();
    EXPECT_EQ(config.Load("X:", c.backup), c.expected);
    EXPECT_EQ(config.loaded(), c.expected == CFG_OK);
    // The "too large" case has no expected message, so the log is not checked for it.
    if (c.expected == CFG_ERR_GENERAL && std::string(c.name) != "too large") {
      EXPECT_TRUE(Has(TakeLog(), "Error: Config not read (B)"));
    }
  }
}

TEST_F(FileTest, FileOfExactly512Bytes) {
  for (std::uint8_t minor : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(minor));
    // V2.0 headers carry 32 zero bytes where V2.1 headers carry the EK.
    Put(".murk.ini ", fixture::Header(2, minor, 2, minor ? Ek() : Bytes(32, 0)));
    LoadedConfig config(context_);
    ASSERT_EQ(config.Load("X:", false), CFG_OK);
    EXPECT_FALSE(config.NextEntry().has_value());
    // Released so that each following call starts from an unloaded image.
    config.Release();
    ShareKeyRecord key;
    std::uint8_t s_type = 0;
    EXPECT_EQ(config.FindPW("X:", "anything", key, s_type), CFG_ERR_PW_WRONG);
    TakeLog();
    // With no entries, V2.0 reports a general failure with a not-found log, while V2.1 reports a
    // wrong master.
    EXPECT_EQ(config.CheckMaster("X:", "anything", false, nullptr),
              minor == 0 ? CFG_ERR_GENERAL : CFG_ERR_MASTER_WRONG);
    if (minor == 0) {
      EXPECT_TRUE(Has(TakeLog(), "Error: Check failed (not found) V2.0 (B)"));
    }
    EXPECT_EQ(config.FindEntryByDescription("X:", "anything", "Master password"), kNoEntryFound);
  }
}

// ---- Master check on the image ---------------------------------------------

TEST_F(FileTest, CheckMasterLoaded) {
  // The backup is a V2.1 file and the config a V2.0 file, so the backup flag alone decides which
  // file is checked.
  Put("murk.bak", V21File());
  Put(".murk.ini ", V20File());
  struct Case {
    const char* name;
    std::string password;
    bool backup;
    CfgResult expected;
    const char* log;
  };
  const Case cases[] = {
      {"V2.0 master", "master-20", false, CFG_OK, "OK: Master found V2.0 (B)"},
      {"V2.0 user", "user", false, CFG_ERR_MASTER_WRONG, "Error: Incorrect master V2.0 (B)"},
      {"V2.1 backup master", "master-21", true, CFG_OK, "OK: Master found V2.1+ (B)"},
      {"V2.1 backup deputy", "deputy", true, CFG_OK, "OK: Master found V2.1+ (B)"},
      {"V2.1 backup user", "user", true, CFG_ERR_MASTER_WRONG, "Error: Incorrect master V2.1+ (B)"},
      {"empty", "", false, CFG_ERR_MASTER_WRONG, "Error: Incorrect master V2.0 (B)"},
  };
  LoadedConfig config(context_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLog();
    EntryBuffer out;
    EXPECT_EQ(config.CheckMaster("X:", c.password, c.backup, &out), c.expected);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "Checking master (B)");
    EXPECT_TRUE(Has(log, c.log));
    EXPECT_FALSE(config.loaded()) << "released";
    if (c.expected == CFG_OK) {
      EXPECT_EQ(0, std::memcmp(out.bytes + PasswordEntry::kKey, kKey.data(), kKey.size()));
    }
  }
  unlink(Path("murk.bak").c_str());
  // A missing backup is not found; CheckMaster does not fall back to the config file.
  EXPECT_EQ(config.CheckMaster("X:", "master-21", true, nullptr), CFG_ERR_NOT_FOUND);
}

// ---- FindPW ------------------------------------------------------------------

TEST_F(FileTest, FindPW) {
  // A V2.0 key with a zero byte yields the bytes before it.
  Bytes zero_key = kKey;
  // In V2.0 the key is copied up to its first zero byte, which here is 40 bytes. V2.1 copies all
  // 128 bytes regardless.
  zero_key[40] = 0;
  const Bytes v20_zero = fixture::File(
      fixture::Header(2, 0, 2),
      {Plain("master-20", "", "", true, zero_key), Plain("user", "", "", false, zero_key)});
  const Bytes v21_zero = fixture::File(
      fixture::Header(2, 1, 4, Ek()),
      {Plain("master-21", "", "", true, zero_key), Plain("user", "", "", false, zero_key)});
  // The first entry that passes wins: wrap modes 0 and 2 are skipped.
  const Bytes odd_first =
      fixture::File(fixture::Header(2, 1, 3, Ek()),
                    {WithWrapMode(Plain("user", "", ""), 0), WithWrapMode(Plain("user", "", ""), 2),
                     fixture::FreeSlot(), Plain("user", "", "")});
  Bytes short_key = fixture::ShareKey(16, 7);

  struct Case {
    const char* name;
    Bytes file;
    std::string password;
    CfgResult expected;
    std::uint8_t s_type;
    Bytes key;
    const char* log;
  };
  const Case cases[] = {
      {"V2.0 user", V20File(), "user", CFG_OK, 2, kKey, "Info: V2.0 using short buffer (B)"},
      {"V2.0 free slot skipped", V20File(), "other", CFG_OK, 2, kKey,
       "Info: V2.0 using short buffer (B)"},
      {"V2.0 key with zero", v20_zero, "user", CFG_OK, 2,
       Bytes(zero_key.begin(), zero_key.begin() + 40), "Info: V2.0 using short buffer (B)"},
      {"V2.1 key with zero, full copy", v21_zero, "user", CFG_OK, 4, zero_key,
       "Info: V2.1+ using full buffer (B)"},
      {"V2.1 master works too", V21File(), "master-21", CFG_OK, 4, kKey,
       "Info: V2.1+ using full buffer (B)"},
      {"odd wrap modes skipped", odd_first, "user", CFG_OK, 3, kKey,
       "Info: V2.1+ using full buffer (B)"},
      {"wrong password", V21File(), "nobody", CFG_ERR_PW_WRONG, 0, {}, "Error: WrongPW (B)"},
      {"empty password", V21File(), "", CFG_ERR_PW_WRONG, 0, {}, "Error: WrongPW (B)"},
      {"bad header", Bytes(300, 'T'), "user", CFG_ERR_GENERAL, 0, {}, "Error: Reading CFG (B)"},
  };
  LoadedConfig config(context_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(".murk.ini ", c.file);
    TakeLog();
    ShareKeyRecord key;
    // 0xEE shows whether FindPW wrote the S-type. It is checked only on success.
    std::uint8_t s_type = 0xEE;
    EXPECT_EQ(config.FindPW("X:", c.password, key, s_type), c.expected);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "FindPW (B)");
    EXPECT_TRUE(Has(log, c.log));
    EXPECT_FALSE(config.loaded());
    if (c.expected != CFG_OK) continue;
    EXPECT_EQ(s_type, c.s_type);
    // key_length is 128 even when the V2.0 copy stopped after 40 bytes.
    EXPECT_EQ(key.key_length, 128u) << "KeyLength whatever was copied";
    EXPECT_EQ(Bytes(key.key, key.key + c.key.size()), c.key);
    // Every key byte past the copied part, up to kMaxKeyLength, must be zero.
    for (std::size_t i = c.key.size(); i < PasswordEntry::kMaxKeyLength; ++i)
      ASSERT_EQ(key.key[i], 0) << i;
  }
  unlink(Path(".murk.ini ").c_str());
  ShareKeyRecord key;
  std::uint8_t s_type = 0;
  // A missing file is reported as CFG_ERR_GENERAL, not as not-found.
  EXPECT_EQ(config.FindPW("X:", "user", key, s_type), CFG_ERR_GENERAL);
}

// ---- Find by description ---------------------------------------------------

TEST_F(FileTest, FindEntryByDescription) {
  // The long description is exactly 112 characters. Anything after the 112th character of the
  // search text is not compared, so the "tail" case still finds index 1.
  const std::string long_description(112, 'D');
  const Bytes v21_long = fixture::File(fixture::Header(2, 1, 4, Ek()),
                                       {Plain("master-21", "Master password", kExtensionKey, true),
                                        Plain("u", long_description, kExtensionKey)});
  // This header is built without Ek(); the last case expects its description not to be found.
  const Bytes v21_no_ek =
      fixture::File(fixture::Header(2, 1, 4), {Plain("u", "Laptop", kExtensionKey)});
  struct Case {
    const char* name;
    Bytes file;
    std::string password;
    std::string description;
    int expected;
  };
  // V2.0 opens descriptions only with the master's password, and indices count every position,
  // free slots included ("Desk" is at 3). V2.1 ignores the password and opens them with the EK. A
  // match must be exact: a prefix or a longer string fails.
  const Case cases[] = {
      {"V2.0 master under its password", V20File(), "master-20", "Master password", 0},
      {"V2.0 index counts free slots", V20File(), "master-20", "Desk", 3},
      {"V2.0 second", V20File(), "master-20", "Laptop", 1},
      {"V2.0 under another password", V20File(), "user", "Laptop", kNoEntryFound},
      {"V2.0 empty password", V20File(), "", "Laptop", kNoEntryFound},
      {"V2.1 without a password", V21File(), "", "Deputy", 4},
      {"V2.1 password not used", V21File(), "wrong", "Laptop", 0},
      {"V2.1 master", V21File(), "", "Master password", 2},
      {"V2.1 no such description", V21File(), "", "Nothing", kNoEntryFound},
      {"prefix is not equal", V21File(), "", "Dep", kNoEntryFound},
      {"longer is not equal", V21File(), "", "Deputy2", kNoEntryFound},
      {"112 characters", v21_long, "", long_description, 1},
      {"compared up to 112 characters", v21_long, "", long_description + "tail", 1},
      {"EK of zeros opens nothing", v21_no_ek, "", "Laptop", kNoEntryFound},
  };
  LoadedConfig config(context_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(".murk.ini ", c.file);
    TakeLog();
    // The search returns the entry's index or kNoEntryFound, and in every case leaves the image
    // released.
    EXPECT_EQ(config.FindEntryByDescription("X:", c.password, c.description), c.expected);
    const auto log = TakeLog();
    EXPECT_EQ(log.front(), "Getting entry with description (B)");
    EXPECT_TRUE(Has(log, c.expected >= 0 ? "OK: Entry found returning index (B)"
                                         : "Error: No entry found (B)"));
    EXPECT_FALSE(config.loaded());
  }
  unlink(Path(".murk.ini ").c_str());
  EXPECT_EQ(config.FindEntryByDescription("X:", "", "Deputy"), kNoEntryFound);
}

// ---- Extension key -----------------------------------------------------------

TEST(ExtensionKey, MakeScrambleRecover) {
  // Deterministic seed. KernelRandom fills 0, 1, 2 and so on, and reports failure when fail is
  // set.
  class Seed final : public support::SeedSource {
   public:
    std::uint32_t TickCount() override { return 1; }
    std::uint32_t ThreadId() override { return 2; }
    std::uint64_t FileTime() override { return 3; }
    bool KernelRandom(std::uint8_t* out, std::size_t n) override {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
      return !fail;
    }
    bool fail = false;
  } seed;
  support::SecretText key;
  ASSERT_TRUE(MakeExtensionKey(key, "master", seed));
  ASSERT_EQ(key.size(), 24u);
  // The key is 24 characters, each a digit or an upper-case A to F.
  for (char ch : key.view()) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'));
  std::uint8_t ek[32];
  ASSERT_TRUE(ScrambleExtensionKey(key.view(), ek));
  support::SecretText back;
  // Recovering from the scrambled 32 bytes must give the original text back.
  RecoverExtensionKey(ek, back);
  EXPECT_EQ(back.view(), key.view());

  seed.fail = true;
  // A failing kernel source makes generation fail and leaves the key empty, not holding the
  // previous value.
  EXPECT_FALSE(MakeExtensionKey(key, "master", seed));
  EXPECT_TRUE(key.empty());
  // Lengths other than 24 are refused (5 and 25 shown).
  EXPECT_FALSE(ScrambleExtensionKey("short", ek));
  EXPECT_FALSE(ScrambleExtensionKey(std::string(25, 'A'), ek));

  // The pinned scrambling vector decoded into EK bytes.
  ASSERT_TRUE(ScrambleExtensionKeyWithTick(0xDEADBEEF, "0123456789ABCDEF01234567", ek));
  EXPECT_EQ(support::HexEncode(ek, 32),
            "19E79254D6DBAA9D8B8999A1D8268EF2D7C8C9319B9C764B565752D27DE823D6");
}

// Which key opens descriptions: the password only in V2.0 files, which had
// no ExtensionKey; the EK field is read only when it is needed, and a field
// that cannot be read leaves no key at all, not a stale or wrong one.
TEST(ExtensionKey, ProtectionKeyChoice) {
  std::uint8_t stored[32];
  // stored holds the EK for kExtensionKey; every read callback copies it out, then reports success
  // or failure as the case says.
  ASSERT_TRUE(ScrambleExtensionKeyWithTick(7, kExtensionKey, stored));
  struct Case {
    std::uint16_t version_word;
    bool ek_readable;
    bool chosen;
    std::string_view key;
    int ek_reads;
  };
  // Version words below 0x201 use the password without reading the EK, even when it would be
  // unreadable. From 0x201 up, the EK is read once and kExtensionKey recovered. An unreadable EK
  // gives false and clears the "left over" text.
  const Case cases[] = {
      {0x200, true, true, "pw", 0},
      {0x1FF, false, true, "pw", 0},
      {0x201, true, true, kExtensionKey, 1},
      {0x2FF, true, true, kExtensionKey, 1},
      {0x201, false, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_word);
    int reads = 0;
    support::SecretText key("left over");
    EXPECT_EQ(ChooseProtectionKey(
                  c.version_word, "pw",
                  [&](std::uint8_t* ek) {
                    ++reads;
                    std::memcpy(ek, stored, sizeof stored);
                    return c.ek_readable;
                  },
                  key),
              c.chosen);
    EXPECT_EQ(key.view(), c.key);
    EXPECT_EQ(reads, c.ek_reads);
  }
}

}  // namespace
}  // namespace murk::config
