// Frozen configuration files made by an independent implementation
// (testdata/make_fixtures.py): every build must read them exactly so, and
// must write entries that are identical byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/config/config_file.h"
#include "service/config/crc32.h"
#include "service/config/entry.h"
#include "service/config/extension_key.h"
#include "service/config/loaded_config.h"
#include "service/config/test/fixture.h"
#include "service/config/test/test_env.h"

namespace murk::config {
namespace {

using fixture::Bytes;

// Reads a frozen file from the directory named by MURK_CONFIG_TESTDATA. A missing file reads as
// empty, which the size check in FilesAreUnchanged then reports.
Bytes Golden(const std::string& name) {
  return fixture::ReadFile(std::string(MURK_CONFIG_TESTDATA) + "/" + name);
}

// Builds 128 key bytes of 7·i + 3 (mod 256) and forces byte 40 to zero. The formula itself gives
// no zero below index 219, so byte 40 is the first zero, and a V2.0 read stops copying there.
Bytes Key20() {
  Bytes k(128);
  for (int i = 0; i < 128; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  k[40] = 0;
  return k;
}

// Builds 128 key bytes of 13·i + 1 (mod 256) and forces byte 5 to zero. The formula also gives a
// zero at index 59 (13·59 + 1 = 768), so a V2.1 read must copy past two zero bytes to match the
// whole key.
Bytes Key21() {
  Bytes k(128);
  for (int i = 0; i < 128; ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 1);
  k[5] = 0;
  return k;
}

// The extension key stored in v21.murk.ini: 24 upper-case hex digits, the same form that
// InitializeDrive produces.
constexpr char kExtensionKey[] = "0123456789ABCDEF01234567";

class GoldenTest : public testenv::ConfigTest {};

// Pins the size and CRC of every frozen file, so a changed file fails here before the reading
// tests can give misleading results. The sizes are 512 + 4·2048 = 8704 and 512 + 5·2048 = 10752;
// 300 bytes is shorter than a header.
TEST_F(GoldenTest, FilesAreUnchanged) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"v20.murk.ini", 8704, 0xF3638CDD},        {"v21.murk.ini", 10752, 0xD9888408},
      {"bad-magic.murk.ini", 10752, 0x0B039151}, {"major1.murk.ini", 10752, 0x519FB7C6},
      {"minor2.murk.ini", 10752, 0xC6E1ACD0},    {"short.murk.ini", 300, 0xC37559AA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Golden(c.name);
    EXPECT_EQ(data.size(), c.size);
    EXPECT_EQ(Crc32(data.data(), data.size()), c.crc);
  }
}

TEST_F(GoldenTest, V20) {
  // The name ends in a blank: ".murk.ini " is the current configuration name and ".murk.ini" the
  // older one.
  Put(".murk.ini ", Golden("v20.murk.ini"));
  LoadedConfig config(context_);

  ASSERT_EQ(config.Load("X:", false), CFG_OK);
  struct Field {
    int field;
    Bytes expected;
  };
  // Version reads {0, 2}, meaning minor 0 and major 2. LA holds the 8-byte stamp followed by the
  // address 192.168.1.20.
  const Field fields[] = {
      {kFieldVersion, {0, 2}},
      {kFieldSType, {2}},
      {kFieldGuid,
       {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
        0x1F}},
      {kFieldRb, {1}},
      {kFieldEk, Bytes(32, 0)},
      {kFieldLa, {0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0xD9, 0x01, 192, 168, 1, 20}},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.field);
    Bytes got(f.expected.size());
    EXPECT_EQ(config.LoadedHeaderField(f.field, got.data(), got.size()), CFG_OK);
    EXPECT_EQ(got, f.expected);
  }
  config.Release();

  const Bytes key = Key20();
  struct Password {
    const char* password;
    CfgResult find;
    CfgResult master;
  };
  // "abc" is repeated to "abcabcabc" before the key is scheduled, and its IV cut to 8 bytes is
  // "abcabcab" either way, so both strings open the entry. A prefix of a valid password, or a
  // change of case, does not.
  const Password passwords[] = {
      {"Master-Pw-20", CFG_OK, CFG_OK},
      {"abc", CFG_OK, CFG_ERR_MASTER_WRONG},
      {"abcabcabc", CFG_OK, CFG_ERR_MASTER_WRONG},  // the repeated form opens it too
      {"Longer password 19c", CFG_OK, CFG_ERR_MASTER_WRONG},
      {"Longer password 19", CFG_ERR_PW_WRONG, CFG_ERR_MASTER_WRONG},
      {"master-pw-20", CFG_ERR_PW_WRONG, CFG_ERR_MASTER_WRONG},
  };
  for (const Password& p : passwords) {
    SCOPED_TRACE(p.password);
    ShareKeyRecord record;
    std::uint8_t s_type = 0;
    EXPECT_EQ(config.FindPW("X:", p.password, record, s_type), p.find);
    if (p.find == CFG_OK) {
      EXPECT_EQ(s_type, 2);
      // The length field still says 128, though only the bytes before the zero at index 40 are
      // copied.
      EXPECT_EQ(record.key_length, 128u);
      EXPECT_EQ(Bytes(record.key, record.key + 40), Bytes(key.begin(), key.begin() + 40));
      EXPECT_EQ(record.key[40], 0);
      EXPECT_EQ(record.key[41], 0) << "V2.0 copies up to the zero byte only";
    }
    EXPECT_EQ(config.CheckMaster("X:", p.password, false, nullptr), p.master);
  }

  struct Description {
    const char* password;
    const char* text;
    int index;
  };
  // There is no description at index 2, the free slot that AddedPasswordTakesTheFreeSlot fills.
  // V2.0 descriptions are protected under the master password, so "abc" finds none.
  const Description descriptions[] = {
      {"Master-Pw-20", "Master password", 0},
      {"Master-Pw-20", "Alice's laptop", 1},
      {"Master-Pw-20", "Bob", 3},
      {"abc", "Alice's laptop", kNoEntryFound},
  };
  for (const Description& d : descriptions) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(config.FindEntryByDescription("X:", d.password, d.text), d.index);
  }
}

TEST_F(GoldenTest, V21) {
  Put(".murk.ini ", Golden("v21.murk.ini"));
  LoadedConfig config(context_);
  ASSERT_EQ(config.Load("X:", false), CFG_OK);
  std::uint8_t ek[32];
  ASSERT_EQ(config.LoadedHeaderField(kFieldEk, ek, sizeof ek), CFG_OK);
  support::SecretText extension_key;
  RecoverExtensionKey(ek, extension_key);
  EXPECT_EQ(extension_key.view(), kExtensionKey);

  // The plain note of the user's entry needs no key.
  auto entries = 0;
  // NextEntry yields each entry in turn. The counter runs over all of them, while only the fourth
  // entry (index 3) is inspected.
  while (auto entry = config.NextEntry()) {
    if (entries++ != 3) continue;
    ExtensionData note;
    // Type 0x01 has protection 0, so an empty key is enough.
    ASSERT_TRUE(FindEntryExtension(*entry, 0x01, "", note));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(note.data), note.length), "plain note");
  }
  // Five entries, matching 10752 = 512 + 5·2048.
  EXPECT_EQ(entries, 5);
  config.Release();

  const Bytes key = Key21();
  struct Password {
    const char* password;
    CfgResult find;
    CfgResult master;
  };
  const Password passwords[] = {
      {"Master-Pw-21", CFG_OK, CFG_OK},
      {"Second-Master", CFG_OK, CFG_OK},
      {"user-21", CFG_OK, CFG_ERR_MASTER_WRONG},  // after the entry of wrap mode 2
      {"user-22", CFG_ERR_PW_WRONG, CFG_ERR_MASTER_WRONG},
  };
  for (const Password& p : passwords) {
    SCOPED_TRACE(p.password);
    ShareKeyRecord record;
    std::uint8_t s_type = 0;
    EXPECT_EQ(config.FindPW("X:", p.password, record, s_type), p.find);
    if (p.find == CFG_OK) {
      EXPECT_EQ(s_type, 4);
      EXPECT_EQ(record.key_length, 128u);
      EXPECT_EQ(Bytes(record.key, record.key + 128), key) << "V2.1 copies the whole key";
    }
    EXPECT_EQ(config.CheckMaster("X:", p.password, false, nullptr), p.master);
  }
  struct Description {
    const char* text;
    int index;
  };
  // An empty password is enough in V2.1, where descriptions are protected under the extension key
  // held in EK. "plain note" is type 0x01: it shares kind 1 with the 0x11 descriptions but is
  // unprotected, and is not taken as a description.
  const Description descriptions[] = {
      {"Master password", 0}, {"Carol", 3}, {"Deputy", 4}, {"plain note", kNoEntryFound}};
  for (const Description& d : descriptions) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(config.FindEntryByDescription("X:", "", d.text), d.index);
  }
}

// Entries made here are the entries the other implementation made.
TEST_F(GoldenTest, NewEntriesAreByteIdentical) {
  // NewEntry plus AddExtension must reproduce the frozen 2048 bytes exactly. So for a given key,
  // password, flag and extension list, building an entry may use no randomness.
  struct Case {
    const char* file;
    std::size_t index;
    Bytes key;
    const char* password;
    bool master;
    std::vector<std::pair<std::uint8_t, std::string>> extensions;
    std::string protection_key;
  };
  const Case cases[] = {
      {"v20.murk.ini",
       0,
       Key20(),
       "Master-Pw-20",
       true,
       {{0x11, "Master password"}},
       "Master-Pw-20"},
      {"v20.murk.ini", 1, Key20(), "abc", false, {{0x11, "Alice's laptop"}}, "Master-Pw-20"},
      {"v20.murk.ini", 3, Key20(), "Longer password 19c", false, {{0x11, "Bob"}}, "Master-Pw-20"},
      {"v21.murk.ini",
       0,
       Key21(),
       "Master-Pw-21",
       true,
       {{0x11, "Master password"}},
       kExtensionKey},
      {"v21.murk.ini",
       3,
       Key21(),
       "user-21",
       false,
       {{0x01, "plain note"}, {0x11, "Carol"}},
       kExtensionKey},
      {"v21.murk.ini", 4, Key21(), "Second-Master", true, {{0x11, "Deputy"}}, kExtensionKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.index));
    const Bytes golden = Golden(c.file);
    EntryBuffer made;
    ASSERT_EQ(NewEntry(c.key.data(), c.key.size(), kWrapBlowfishCbc, c.password, c.master, made),
              CFG_OK);
    // Extensions are added in table order, which decides their slots: the note takes slot 0 and
    // "Carol" slot 1.
    for (const auto& [type, text] : c.extensions) {
      ASSERT_EQ(AddExtension(made.span(), type, c.protection_key,
                             reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                CFG_OK);
    }
    // Entry n of the file starts at 512 + 2048·n.
    const std::size_t at = 512 + c.index * 2048;
    EXPECT_EQ(Bytes(made.bytes, made.bytes + 2048),
              Bytes(golden.begin() + static_cast<std::ptrdiff_t>(at),
                    golden.begin() + static_cast<std::ptrdiff_t>(at + 2048)));
  }
  // And the EK field is the scrambled ExtensionKey under the pinned tick.
  std::uint8_t ek[32];
  // With the tick fixed at 0xDEADBEEF, the scrambled extension key is reproducible. It must equal
  // EK, bytes 24 to 55 of the file.
  ASSERT_TRUE(ScrambleExtensionKeyWithTick(0xDEADBEEF, kExtensionKey, ek));
  const Bytes golden = Golden("v21.murk.ini");
  EXPECT_EQ(Bytes(ek, ek + 32), Bytes(golden.begin() + 24, golden.begin() + 56));
}

// v20.murk.ini has four slots, and slot 2 is free. The new entry must land there, leaving the file
// at 8704 bytes.
TEST_F(GoldenTest, AddedPasswordTakesTheFreeSlot) {
  Put(".murk.ini ", Golden("v20.murk.ini"));
  EntryBuffer fresh;
  const Bytes key = Key20();
  ASSERT_EQ(NewEntry(key.data(), key.size(), kWrapBlowfishCbc, "newcomer", false, fresh), CFG_OK);
  {
    // The block scope closes the file and ends the bracket before the file is read back.
    const ShareStateBracket bracket(context_, "X:");
    ConfigFile file;
    ASSERT_EQ(OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kWrite, file), CFG_OK);
    ASSERT_EQ(CheckHeader(file), CFG_OK);
    // The writer path runs in this order: open for writing, check the header, prove a master
    // password, then write the entry.
    ASSERT_EQ(SearchMaster(file, ReadVersionWord(file), "Master-Pw-20", nullptr), CFG_OK);
    ASSERT_EQ(WriteEntry(file, fresh.span()), CFG_OK);
  }
  const Bytes after = fixture::ReadFile(Path(".murk.ini "));
  EXPECT_EQ(after.size(), 8704u);
  EXPECT_EQ(Bytes(after.begin() + 512 + 2 * 2048, after.begin() + 512 + 3 * 2048),
            Bytes(fresh.bytes, fresh.bytes + 2048));
  LoadedConfig config(context_);
  ShareKeyRecord record;
  std::uint8_t s_type = 0;
  EXPECT_EQ(config.FindPW("X:", "newcomer", record, s_type), CFG_OK);
  // The entry after the filled slot still opens, so the write touched slot 2 only.
  EXPECT_EQ(config.FindPW("X:", "Longer password 19c", record, s_type), CFG_OK);
}

// CheckHeader names the exact fault. Load, FindPW and CheckMaster all report CFG_ERR_GENERAL for
// the same file, and the description lookup finds nothing.
TEST_F(GoldenTest, RejectedFiles) {
  struct Case {
    const char* file;
    CfgResult check;
  };
  const Case cases[] = {
      {"bad-magic.murk.ini", CFG_ERR_NO_MAGIC},
      {"major1.murk.ini", CFG_ERR_MAJOR},
      {"minor2.murk.ini", CFG_ERR_MINOR},
      {"short.murk.ini", CFG_ERR_HEADER_SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Put(".murk.ini ", Golden(c.file));
    {
      const ShareStateBracket bracket(context_, "X:");
      ConfigFile file;
      ASSERT_EQ(OpenConfigFile(bracket, ConfigFileRole::kConfig, ConfigAccess::kRead, file),
                CFG_OK);
      EXPECT_EQ(CheckHeader(file), c.check);
    }
    LoadedConfig config(context_);
    EXPECT_EQ(config.Load("X:", false), CFG_ERR_GENERAL);
    ShareKeyRecord record;
    std::uint8_t s_type = 0;
    EXPECT_EQ(config.FindPW("X:", "Master-Pw-21", record, s_type), CFG_ERR_GENERAL);
    EXPECT_EQ(config.CheckMaster("X:", "Master-Pw-21", false, nullptr), CFG_ERR_GENERAL);
    EXPECT_EQ(config.FindEntryByDescription("X:", "", "Carol"), kNoEntryFound);
  }
}

}  // namespace
}  // namespace murk::config
