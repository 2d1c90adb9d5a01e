// Header layout and checks, field reads, CRC-32 and the result-code table.
#include "service/config/format.h"

#include <gtest/gtest.h>

#include <string>

#include "service/config/crc32.h"
#include "service/config/result_codes.h"
#include "service/config/test/fixture.h"

namespace murk::config {
namespace {

using fixture::Bytes;

// The on-disk sizes are fixed at compile time, so a changed constant breaks the build before any
// byte-level test runs: a 512-byte header, 2048-byte entries and 128-byte extension slots.
static_assert(ConfigHeader::kSize == 512 && PasswordEntry::kSize == 2048 &&
              EntryExtension::kSize == 128);
// The extension slots must end exactly at the entry's last byte. The fixture writes slot k at 256
// + 128·k, which fits fourteen slots into 2048 bytes with nothing left over.
static_assert(PasswordEntry::kExtensions + PasswordEntry::kExtensionSlots * EntryExtension::kSize ==
              PasswordEntry::kSize);
// The encrypted span must end where the longest key ends, so the CRC word and the whole key area
// are wrapped together. The fixture wraps 240 bytes from offset 4: the CRC at 4 and the key from 8
// up to 243.
static_assert(PasswordEntry::kWrapOffset + PasswordEntry::kWrapLength ==
              PasswordEntry::kKey + PasswordEntry::kMaxKeyLength);
// The four-byte address is the last header field, and 444 zero bytes pad the header out to 512.
// The fixture writes the address at bytes 64 to 67.
static_assert(ConfigHeader::kLaAddress + 4 + 444 == ConfigHeader::kSize);
// Entry n starts at 512 + 2048·n, so entry 3 begins at byte 6656.
static_assert(EntryOffset(0) == 512 && EntryOffset(3) == 512 + 3 * 2048);

// Checks the published values, then compares against the fixture's bit-by-bit CRC over all 256
// byte values, so every byte value passes through the code under test. Empty input gives 0 because
// the initial 0xFFFFFFFF and the final inversion cancel.
TEST(Crc32, PublishedVectors) {
  struct Case {
    std::string data;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Crc32(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()), c.crc);
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Crc32(all.data(), all.size()), fixture::Crc32(all, all.size()));
}

TEST(ResultCodes, MessagesAndStringIds) {
  struct Case {
    CfgResult code;
    int id;
    const char* english;
  };
  const Case cases[] = {
      {CFG_ERR_OPEN_RETRIES, 8, "Could not open configuration file."},
      {CFG_ERR_ALREADY_INIT, 9, "This share is already initialized."},
      {CFG_ERR_NOT_FOUND, 10, "Configuration file not found."},
      {CFG_ERR_HEADER_SHORT, 11, "Header not correct in configuration file."},
      {CFG_ERR_NO_MAGIC, 12, "'TAVR' not found in configuration file."},
      {CFG_ERR_MAJOR, 13, "Configuration file has wrong major version."},
      {CFG_ERR_MINOR, 14, "Configuration file has wrong minor version."},
      {CFG_ERR_MASTER_WRONG, 15, "Master password not correct."},
      {CFG_ERR_PW_EXISTS, 16, "Password already exists."},
      {CFG_ERR_PW_WRONG, 17, "Password not correct."},
      {CFG_ERR_PW_MISSING, 18, "Password does not exist."},
      {CFG_ERR_MODE, 19, "Algorithm not supported."},
      {CFG_ERR_NOT_EMPTY, 20, "The specified drive already contains data."},
      {CFG_ERR_GENERAL, 21, "Unknown error."},
  };
  CfgResult seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    // x & (x − 1) clears the lowest set bit, so the result is zero only for a single-bit code. For
    // 0x10 it gives 0x10 & 0x0F = 0.
    EXPECT_EQ(c.code & (c.code - 1), 0u) << "single bit";
    // seen holds the OR of every earlier code, so a bit shared with a later code shows up here.
    EXPECT_EQ(seen & c.code, 0u) << "distinct";
    seen |= c.code;
    // The string ids run from 8 to 21 in the order of the table.
    EXPECT_EQ(CfgResultStringId(c.code), c.id);
    EXPECT_STREQ(CfgResultMessage(c.code, support::Language::kEnglish), c.english);
    // For German and Spanish only two things are checked: a message exists, and it differs from
    // the English one. The wording itself is not checked.
    const char* german = CfgResultMessage(c.code, support::Language::kGerman);
    const char* spanish = CfgResultMessage(c.code, support::Language::kSpanish);
    ASSERT_NE(german, nullptr);
    ASSERT_NE(spanish, nullptr);
    EXPECT_STRNE(german, c.english);
    EXPECT_STRNE(spanish, c.english);
  }
  EXPECT_EQ(CFG_OK, 0u);
  // CFG_OK is zero and has neither a message nor a string id.
  EXPECT_EQ(CfgResultMessage(CFG_OK, support::Language::kEnglish), nullptr);
  EXPECT_EQ(CfgResultStringId(CFG_OK), 0);
  // 0x4000 is a result that, like CFG_OK, has no message and string id 0.
  EXPECT_EQ(CFG_ERR_FILES_OPEN, 0x4000u);
  EXPECT_EQ(CfgResultMessage(CFG_ERR_FILES_OPEN, support::Language::kEnglish), nullptr);
  EXPECT_EQ(CfgResultStringId(CFG_ERR_FILES_OPEN), 0);
}

// Each case changes one byte of a valid V2.1 header, or its length, so each reject code can come
// from one check only. The empty and 511-byte cases show that length is judged before the magic.
TEST(Header, Check) {
  struct Case {
    const char* name;
    Bytes data;
    CfgResult expected;
  };
  Bytes good = fixture::Header(2, 1, 2);
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Only major 2 is accepted, with minor 0 or 1. The magic comparison is case-sensitive, as the
  // lower-case 't' case shows.
  const Case cases[] = {
      {"V2.1", good, CFG_OK},
      {"V2.0", with(5, 0), CFG_OK},
      {"511 bytes", Bytes(good.begin(), good.end() - 1), CFG_ERR_HEADER_SHORT},
      {"empty", Bytes(), CFG_ERR_HEADER_SHORT},
      {"magic", with(3, 'X'), CFG_ERR_NO_MAGIC},
      {"lower-case magic", with(0, 't'), CFG_ERR_NO_MAGIC},
      {"major 1", with(4, 1), CFG_ERR_MAJOR},
      {"major 3", with(4, 3), CFG_ERR_MAJOR},
      {"minor 2", with(5, 2), CFG_ERR_MINOR},
      {"minor 255", with(5, 255), CFG_ERR_MINOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckHeaderBytes(c.data.data(), c.data.size()), c.expected);
  }
}

// The header carries S-type 4, RB 1 and EK bytes 0xE0 to 0xFF, so each field's bytes differ from
// those of its neighbours.
TEST(Header, FieldReads) {
  Bytes ek(32);
  for (int i = 0; i < 32; ++i) ek[i] = static_cast<std::uint8_t>(0xE0 + i);
  const Bytes h = fixture::Header(2, 1, 4, ek, 1);
  struct Case {
    int field;
    Bytes expected;
  };
  // The version field reads as {minor, major}, here {1, 2}. The LA field spans the 8-byte stamp at
  // 56 and the 4-byte address at 64, 12 bytes in all.
  const Case cases[] = {
      {kFieldIdString, fixture::B("TAVR")},
      {kFieldMajor, {2}},
      {kFieldMinor, {1}},
      {kFieldVersion, {1, 2}},
      {kFieldSType, {4}},
      {kFieldGuid, Bytes(h.begin() + 7, h.begin() + 23)},
      {kFieldRb, {1}},
      {kFieldEk, ek},
      {kFieldLa, Bytes(h.begin() + 56, h.begin() + 68)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The 0xCC fill shows which bytes a read has written.
    Bytes exact(c.expected.size(), 0xCC);
    EXPECT_EQ(HeaderFieldFromBytes(h.data(), h.size(), c.field, exact.data(), exact.size()),
              CFG_OK);
    EXPECT_EQ(exact, c.expected);
    // A larger buffer is fine; its tail stays untouched.
    Bytes larger(c.expected.size() + 3, 0xCC);
    EXPECT_EQ(HeaderFieldFromBytes(h.data(), h.size(), c.field, larger.data(), larger.size()),
              CFG_OK);
    EXPECT_EQ(larger.back(), 0xCC);
    // One byte short is refused and writes nothing.
    Bytes small(c.expected.size() - 1 + 1, 0xCC);
    EXPECT_EQ(HeaderFieldFromBytes(h.data(), h.size(), c.field, small.data(), small.size() - 1),
              CFG_ERR_GENERAL);
    EXPECT_EQ(small, Bytes(small.size(), 0xCC));
    // So is a header of fewer than 512 bytes.
    EXPECT_EQ(HeaderFieldFromBytes(h.data(), 511, c.field, exact.data(), exact.size()),
              CFG_ERR_GENERAL);
  }
  std::uint8_t buffer[64];
  // Field numbers 9 and −1 are refused, however large the buffer is.
  EXPECT_EQ(HeaderFieldFromBytes(h.data(), h.size(), 9, buffer, sizeof buffer), CFG_ERR_GENERAL);
  EXPECT_EQ(HeaderFieldFromBytes(h.data(), h.size(), -1, buffer, sizeof buffer), CFG_ERR_GENERAL);

  // The version word is major·256 + minor, so 2 and 1 give 0x201.
  EXPECT_EQ(VersionWordFromBytes(h.data(), h.size()), 0x201);
  EXPECT_EQ(VersionWordFromBytes(h.data(), 100), 0x200) << "unreadable counts as V2.0";
  EXPECT_TRUE(IsV20(0x200));
  EXPECT_FALSE(IsV20(0x201));
}

// The low nibble is the kind and bits 4 to 6 are the protection; only protection 1 or 2 counts as
// protected. So 0x91 gives (0x91 >> 4) & 7 = 1 and is protected, since bit 7 is dropped. 0x31
// (protection 3) and 0x71 (protection 7) are not protected.
TEST(Extension, TypeBits) {
  struct Case {
    std::uint8_t type;
    std::uint8_t kind;
    bool is_protected;
  };
  const Case cases[] = {{0x00, 0, false}, {0x01, 1, false}, {0x11, 1, true}, {0x21, 1, true},
                        {0x31, 1, false}, {0x71, 1, false}, {0x91, 1, true}, {0xF0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(ExtensionKind(c.type), c.kind);
    EXPECT_EQ(ExtensionProtected(c.type), c.is_protected);
  }
}

}  // namespace
}  // namespace murk::config
