// Key derivation, making and testing entries, and extension slots, on
// in-memory entries checked byte by byte against the test's own builders.
#include "service/config/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/config/password_key.h"
#include "service/config/test/fixture.h"

namespace murk::config {
namespace {

using fixture::Bytes;

// Copies the whole fixed-size entry as bytes, so that a result can be compared in one step with
// the fixture's builders.
Bytes ToBytes(const EntryBuffer& e) { return Bytes(e.bytes, e.bytes + PasswordEntry::kSize); }

// ASSERT_EQ in a void helper only returns from the helper; the calling test goes on with the
// buffer as it was.
void Load(EntryBuffer& e, const Bytes& bytes) {
  ASSERT_EQ(bytes.size(), PasswordEntry::kSize);
  std::memcpy(e.bytes, bytes.data(), PasswordEntry::kSize);
}

// Two schedules agree when every byte of the key structure agrees.
bool SameSchedule(const cipher::BlowfishKey& a, const cipher::BlowfishKey& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(PasswordKey, ScheduleAndInitialVector) {
  struct Case {
    std::string password;
    std::string repeated;  // a form of 8 or more characters with the same schedule
    std::string iv;
  };
  // Each case gives the password, a longer text that must yield the same Blowfish schedule, and
  // the 8-byte initial vector. The vector is the password's first 8 bytes, with a short password
  // repeated: "abc" gives "abcabcab", and the 61-character case gives eight 'L'. A password of 8
  // or more characters is its own repeated form.
  const Case cases[] = {
      {"x", "xxxxxxxxxxxx", "xxxxxxxx"},
      {"ab", "abababababab", "abababab"},
      {"abc", "abcabcabcabc", "abcabcab"},
      {"abcdefg", "abcdefgabcdefg", "abcdefga"},
      {"abcdefgh", "abcdefgh", "abcdefgh"},
      {"Longer password 19c", "Longer password 19c", "Longer p"},
      {std::string(60, 'L') + "!", std::string(60, 'L') + "!", "LLLLLLLL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    PasswordKey key;
    ASSERT_TRUE(key.Derive(c.password));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.iv()), 8), c.iv);
    cipher::BlowfishKey expected;
    ASSERT_TRUE(cipher::BlowfishSchedule(
        expected, reinterpret_cast<const std::uint8_t*>(c.repeated.data()), c.repeated.size()));
    EXPECT_TRUE(SameSchedule(key.schedule(), expected));
    // The test's own derivation agrees.
    cipher::BlowfishKey fixture_key;
    std::uint8_t fixture_iv[8];
    // Checking fixture::Key here ties the byte-by-byte comparisons in the tests below to the
    // derivation under test.
    fixture::Key(c.password, fixture_key, fixture_iv);
    EXPECT_TRUE(SameSchedule(key.schedule(), fixture_key));
    EXPECT_EQ(0, std::memcmp(key.iv(), fixture_iv, 8));
  }
}

// Derive stops at the first zero byte, so "\0abc" counts as empty and is refused. A key that never
// derived stays not ready and refuses to encrypt.
TEST(PasswordKey, EmptyRefusedAndTextEndsAtZero) {
  PasswordKey key;
  EXPECT_FALSE(key.Derive(""));
  EXPECT_FALSE(key.ready());
  EXPECT_FALSE(key.Derive(std::string_view("\0abc", 4)));
  std::uint8_t block[8] = {};
  EXPECT_FALSE(key.Encrypt(block, 8));

  PasswordKey cut, plain;
  // Bytes after the zero are ignored, so "ab\0cd" yields the schedule of "ab".
  ASSERT_TRUE(cut.Derive(std::string_view("ab\0cd", 5)));
  ASSERT_TRUE(plain.Derive("ab"));
  EXPECT_TRUE(SameSchedule(cut.schedule(), plain.schedule()));
  EXPECT_FALSE(plain.Encrypt(block, 7)) << "whole blocks only";
}

TEST(Entry, NewEntryMatchesTheLayout) {
  struct Case {
    std::string password;
    std::size_t key_length;
    bool master;
  };
  // Key lengths run from 0 and 1 up to 236, for master and ordinary entries alike, and each is
  // compared with fixture::Entry.
  const Case cases[] = {
      {"x", 128, true},
      {"abc", 128, false},
      {"abcdefg", 16, false},
      {"abcdefgh", 1, true},
      {"Longer password 19c", 236, false},
      {"pw", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password + " " + std::to_string(c.key_length));
    const Bytes key = fixture::ShareKey(c.key_length, 3);
    EntryBuffer made;
    ASSERT_EQ(NewEntry(key.data(), key.size(), kWrapBlowfishCbc, c.password, c.master, made),
              CFG_OK);
    fixture::EntrySpec spec;
    spec.key = key;
    spec.password = c.password;
    spec.master = c.master;
    EXPECT_EQ(ToBytes(made), fixture::Entry(spec));
  }
}

TEST(Entry, NewEntryCutsLongKeysAndRefusesBadInput) {
  const Bytes key = fixture::ShareKey(300, 9);
  EntryBuffer made;
  // A 300-byte key is stored cut to its first 236 bytes, and the length byte holds 236.
  ASSERT_EQ(NewEntry(key.data(), key.size(), kWrapBlowfishCbc, "pw", false, made), CFG_OK);
  EXPECT_EQ(made.bytes[PasswordEntry::kKeyLength], 236);
  fixture::EntrySpec spec;
  spec.key = Bytes(key.begin(), key.begin() + 236);
  spec.password = "pw";
  EXPECT_EQ(ToBytes(made), fixture::Entry(spec));

  // Only kWrapBlowfishCbc is accepted. Mode 2 gives CFG_ERR_MODE and an empty password gives
  // CFG_ERR_GENERAL, and in both cases the output entry is left all zero rather than partly
  // filled.
  EXPECT_EQ(NewEntry(key.data(), 16, 2, "pw", false, made), CFG_ERR_MODE);
  EXPECT_EQ(ToBytes(made), Bytes(PasswordEntry::kSize, 0));
  EXPECT_EQ(NewEntry(key.data(), 16, kWrapBlowfishCbc, "", false, made), CFG_ERR_GENERAL);
  EXPECT_EQ(ToBytes(made), Bytes(PasswordEntry::kSize, 0));
}

TEST(Entry, TestPassword) {
  const Bytes key = fixture::ShareKey(128, 1);
  // Builds an entry for "secret" around the same 128-byte key, changing only the wrap mode byte
  // and the key length byte.
  auto spec = [&](std::uint8_t wrap_mode, int key_length_byte) {
    fixture::EntrySpec s;
    s.key = key;
    s.password = "secret";
    s.wrap_mode = wrap_mode;
    s.key_length_byte = key_length_byte;
    return fixture::Entry(s);
  };
  struct Case {
    const char* name;
    Bytes entry;
    std::string password;
    CfgResult expected;
  };
  // Mode errors come from the wrap mode byte (0, 2 or a free slot), before any deciphering. A
  // length byte over 236 reads as a wrong password, while 236 itself still opens. "secretsec" is
  // not a whole repetition, so it fails.
  const Case cases[] = {
      {"right password", spec(1, -1), "secret", CFG_OK},
      {"wrong password", spec(1, -1), "Secret", CFG_ERR_PW_WRONG},
      // The same schedule and IV: a short password repeated opens its entry.
      {"repeated short password", spec(1, -1), "secretsecret", CFG_OK},
      {"repeated and cut", spec(1, -1), "secretsec", CFG_ERR_PW_WRONG},
      {"empty password", spec(1, -1), "", CFG_ERR_PW_WRONG},
      {"wrap mode 0", spec(0, -1), "secret", CFG_ERR_MODE},
      {"wrap mode 2", spec(2, -1), "secret", CFG_ERR_MODE},
      {"free slot", fixture::FreeSlot(), "secret", CFG_ERR_MODE},
      {"key length over 236", spec(1, 250), "secret", CFG_ERR_PW_WRONG},
      {"key length 236", spec(1, 236), "secret", CFG_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBuffer e;
    Load(e, c.entry);
    EXPECT_EQ(TestPassword(e.span(), c.password), c.expected);
    // An entry refused for its mode must come back byte for byte unchanged.
    if (c.expected == CFG_ERR_MODE) {
      EXPECT_EQ(ToBytes(e), c.entry) << "left alone";
    }
    // Byte 3 is the key length byte, and only entries whose length byte is 128 are checked for the
    // deciphered layout. That layout is the key in plain from byte 8, with its CRC-32 stored
    // little-endian at bytes 4 to 7.
    if (c.expected == CFG_OK && c.entry[3] == 128) {
      EXPECT_EQ(0, std::memcmp(e.bytes + 8, key.data(), key.size())) << "key in plain";
      EXPECT_EQ(fixture::Le32(e.bytes + 4), fixture::Crc32(key, key.size()));
    }
  }
}

TEST(Entry, AddExtension) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string data;
    std::string protection_key;
  };
  // The type byte's low nibble is the kind and its high nibble the protection. Protections 1 and 2
  // cipher the data under the protection key, while 0 and 3 store it in plain, so 0x31 ignores its
  // key. The 112-byte case fills a slot's data area exactly.
  const Case cases[] = {
      {"protected description", 0x11, "Master password", "master"},
      {"second protection value", 0x21, "two", "k"},
      {"plain kind 1", 0x01, "plain", ""},
      {"protection 3 is plain", 0x31, "three", "ignored"},
      {"empty data", 0x11, "", "master"},
      {"112 bytes", 0x11, std::string(112, 'd'), "master"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::EntrySpec plain;
    plain.key = fixture::ShareKey(16, 2);
    plain.password = "pw";
    EntryBuffer e;
    Load(e, fixture::Entry(plain));
    ASSERT_EQ(AddExtension(e.span(), c.type, c.protection_key,
                           reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()),
              CFG_OK);
    fixture::EntrySpec with = plain;
    with.extensions = {{c.type, c.data, c.protection_key}};
    EXPECT_EQ(ToBytes(e), fixture::Entry(with));
  }
}

TEST(Entry, AddExtensionLimits) {
  fixture::EntrySpec spec;
  spec.key = fixture::ShareKey(16, 2);
  spec.password = "pw";
  EntryBuffer e;
  Load(e, fixture::Entry(spec));

  // Data longer than 112 bytes is cut.
  const std::string long_text(200, 'z');
  // The extension area starts at byte 256 with 128-byte slots: byte 0 is the type, byte 1 the
  // length, and data begins at byte 2. A 200-byte text is therefore stored as 112 bytes, and the
  // rest of the slot stays zero.
  ASSERT_EQ(AddExtension(e.span(), 0x01, "",
                         reinterpret_cast<const std::uint8_t*>(long_text.data()), long_text.size()),
            CFG_OK);
  EXPECT_EQ(e.bytes[256 + 1], 112);
  EXPECT_EQ(e.bytes[256 + 2 + 111], 'z');
  EXPECT_EQ(e.bytes[256 + 2 + 112], 0) << "reserved bytes stay zero";

  // A protected extension needs a key.
  EXPECT_EQ(AddExtension(e.span(), 0x11, "", reinterpret_cast<const std::uint8_t*>("d"), 1),
            CFG_ERR_GENERAL);
  // The refused protected add leaves slot 1, the next free slot after slot 0, untouched.
  EXPECT_EQ(e.bytes[256 + 128], 0) << "no slot taken";

  // Fill the remaining 13 slots, then there is no room.
  for (int k = 1; k < 14; ++k) {
    ASSERT_EQ(AddExtension(e.span(), 0x01, "", reinterpret_cast<const std::uint8_t*>("n"), 1),
              CFG_OK);
  }
  // Slot 0 and the 13 added slots make 14 in all, ending at byte 256 + 14 × 128 = 2048.
  const Bytes full = ToBytes(e);
  // With no free slot left, the call fails and the entry is unchanged.
  EXPECT_EQ(AddExtension(e.span(), 0x01, "", reinterpret_cast<const std::uint8_t*>("n"), 1),
            CFG_ERR_GENERAL);
  EXPECT_EQ(ToBytes(e), full);

  // A slot whose kind is 0 counts as free whatever its other bits say.
  e.bytes[256 + 5 * 128] = 0x20;
  ASSERT_EQ(AddExtension(e.span(), 0x01, "", reinterpret_cast<const std::uint8_t*>("r"), 1),
            CFG_OK);
  EXPECT_EQ(e.bytes[256 + 5 * 128], 0x01);
}

TEST(Entry, FindExtension) {
  fixture::EntrySpec spec;
  spec.key = fixture::ShareKey(16, 2);
  spec.password = "pw";
  spec.extensions = {
      {0x01, "plain note", ""},
      {0x11, "first description", "ek"},
      {0x11, "second description", "ek"},
      {0x31, "long", "", 255},  // a length byte past the data area
  };
  const Bytes bytes = fixture::Entry(spec);
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string key;
    bool found;
    std::string data;
  };
  // The lookup rules are: the first slot of a matching type wins; a length byte is capped at 112,
  // so "long" comes back followed by 108 zero bytes; and a protected type is not found without a
  // key.
  const Case cases[] = {
      {"plain", 0x01, "", true, "plain note"},
      {"first match wins", 0x11, "ek", true, "first description"},
      {"length capped at 112", 0x31, "", true, std::string("long") + std::string(108, '\0')},
      {"missing type", 0x21, "ek", false, ""},
      {"protected without key", 0x11, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryBuffer e;
    Load(e, bytes);
    ExtensionData x;
    ASSERT_EQ(FindEntryExtension(e.span(), c.type, c.key, x), c.found);
    if (!c.found) continue;
    ASSERT_NE(x.data, nullptr);
    // The data found must point into the entry buffer itself and stay within its bounds.
    EXPECT_GE(x.data, e.bytes);
    EXPECT_LE(x.data + x.length, e.bytes + PasswordEntry::kSize);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(x.data), x.length), c.data);
  }
  // Without the extensions flag nothing is found, whatever the slots hold.
  EntryBuffer e;
  Load(e, bytes);
  // Only the flag bit is cleared and the slots keep their bytes, yet the lookup misses and leaves
  // the output pointer null.
  e.bytes[PasswordEntry::kFlags] &= static_cast<std::uint8_t>(~kFlagHasExtensions);
  ExtensionData x;
  EXPECT_FALSE(FindEntryExtension(e.span(), 0x01, "", x));
  EXPECT_EQ(x.data, nullptr);

  // A wrong protection key gives the slot deciphered into noise.
  EntryBuffer wrong;
  Load(wrong, bytes);
  // The lookup still reports found, because nothing in a slot lets it tell a wrong key from the
  // right one.
  ASSERT_TRUE(FindEntryExtension(wrong.span(), 0x11, "not ek", x));
  EXPECT_NE(std::string(reinterpret_cast<char*>(x.data), x.length), "first description");
}

// Slot 13 is the last slot, and its data starts at 256 + 13 × 128 + 2 = 1922. Capping the 255
// length byte at 112 makes the data end at 2034, inside the entry.
TEST(Entry, LastSlotLengthStaysInsideTheEntry) {
  fixture::EntrySpec spec;
  spec.key = fixture::ShareKey(16, 2);
  spec.password = "pw";
  for (int k = 0; k < 13; ++k) spec.extensions.push_back({0x01, "x", ""});
  spec.extensions.push_back({0x02, "tail", "", 255});
  EntryBuffer e;
  Load(e, fixture::Entry(spec));
  ExtensionData x;
  ASSERT_TRUE(FindEntryExtension(e.span(), 0x02, "", x));
  EXPECT_EQ(x.data, e.bytes + 256 + 13 * 128 + 2);
  EXPECT_EQ(x.length, 112u);
  EXPECT_LE(x.data + x.length, e.bytes + PasswordEntry::kSize);
}

}  // namespace
}  // namespace murk::config
