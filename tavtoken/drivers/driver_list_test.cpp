// The driver list syntax, token ids and the text encoding on tokens.
#include "tavtoken/drivers/driver_list.h"

#include <gtest/gtest.h>

#include <string>

#include "tavtoken/drivers/text_encoding.h"
#include "tavtoken/drivers/token_id.h"

namespace murk::tavtoken {
namespace {

TEST(DriverList, EntrySyntax) {
  struct Case {
    const char* text;
    bool ok;
    const char* type;
    const char* flags;
    const char* library;
    bool extern_mark;
    const char* versions;
  };
  // Notable cases: flags without a type ("<+R>"); an empty library that is still accepted ("
  // <OLDAPI>  "); "<>" giving no type; "lib.so[]" giving empty versions rather than absent ones;
  // and "<" without ">" being rejected.
  const Case cases[] = {
      {"etpkcs11.so", true, nullptr, nullptr, "etpkcs11.so", false, nullptr},
      {"<PKCS11/d>etpkcs11.so", true, "PKCS11/d", nullptr, "etpkcs11.so", false, nullptr},
      {"<PKCS11/n -E+R>/opt/lib/x.so[2.01]", true, "PKCS11/n", "-E+R", "/opt/lib/x.so", false,
       "2.01"},
      {"<+R>lib.so", true, nullptr, "+R", "lib.so", false, nullptr},
      {"<EXTERN>mod.so!", true, "EXTERN", nullptr, "mod.so", true, nullptr},
      {"mod.so![1]", true, nullptr, nullptr, "mod.so", true, "1"},
      {"  <OLDAPI>  ", true, "OLDAPI", nullptr, "", false, nullptr},
      {"<>lib.so", true, nullptr, nullptr, "lib.so", false, nullptr},
      {"lib.so[]", true, nullptr, nullptr, "lib.so", false, ""},
      {"lib[x].so", true, nullptr, nullptr, "lib[x].so", false, nullptr},
      {"<PKCS11 lib.so", false, nullptr, nullptr, "", false, nullptr},
      {"", false, nullptr, nullptr, "", false, nullptr},
      {"   ", false, nullptr, nullptr, "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DriverListEntry e;
    ASSERT_EQ(ParseDriverEntry(c.text, e), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e.type.value_or("<none>"), c.type != nullptr ? c.type : "<none>");
    EXPECT_EQ(e.flags.value_or("<none>"), c.flags != nullptr ? c.flags : "<none>");
    EXPECT_EQ(e.library, c.library);
    EXPECT_EQ(e.extern_mark, c.extern_mark);
    EXPECT_EQ(e.versions.value_or("<none>"), c.versions != nullptr ? c.versions : "<none>");
  }
}

TEST(DriverList, DoubleNulListStopsAtItsEndOrAtItsSize) {
  // "c.so" follows the double NUL, so it must not appear among the texts.
  const std::string list("a.so\0<X>b.so\0\0c.so\0", 20);
  auto texts = SplitDriverList(list.data(), list.size());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "a.so");
  EXPECT_EQ(texts[1], "<X>b.so");
  const std::string unterminated = "a.so";
  texts = SplitDriverList(unterminated.data(), unterminated.size());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "a.so");
  EXPECT_TRUE(SplitDriverList(nullptr, 10).empty());
  // 10000 bytes without any NUL give a single text, cut to 4176 characters.
  const std::string huge(10000, 'x');
  texts = SplitDriverList(huge.data(), huge.size());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].size(), kDriverListSize - 1);
}

// From the cases: an id is driver * 4096 + index. Negative ids, and ids naming a driver at or
// beyond the driver count (4096 with one driver, or any id with none), are rejected. Every
// accepted id must rebuild from its parts through MakeTokenId.
TEST(TokenId, OnlyRealPositionsDecode) {
  struct Case {
    int id;
    int drivers;
    bool ok;
    int driver;
    int index;
  };
  const Case cases[] = {
      {0, 1, true, 0, 0},       {4095, 1, true, 0, 4095},
      {4096, 2, true, 1, 0},    {2 * 4096 + 7, 3, true, 2, 7},
      {4096, 1, false, 0, 0},   {-1, 32, false, 0, 0},
      {-4095, 32, false, 0, 0}, {-4097, 32, false, 0, 0},
      {0, 0, false, 0, 0},      {32 * 4096, 40, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The -9 values show whether DecodeTokenId wrote its outputs.
    int driver = -9;
    int index = -9;
    EXPECT_EQ(DecodeTokenId(c.id, c.drivers, driver, index), c.ok);
    if (c.ok) {
      EXPECT_EQ(driver, c.driver);
      EXPECT_EQ(index, c.index);
      EXPECT_EQ(MakeTokenId(driver, index), c.id);
    }
  }
}

// Every byte from 1 to 255, plus a NUL, is encoded with the flag set. The result may contain no
// byte below 0x20 and must decode back unchanged; with the flag clear, text passes through as it
// stands.
TEST(TokenText, PercentEncodingRoundTrip) {
  std::string every_byte;
  for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
  every_byte += '\0';
  const std::string encoded = EncodeTokenText(every_byte, true);
  for (const char c : encoded) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  EXPECT_EQ(DecodeTokenText(encoded, true), every_byte);
  EXPECT_EQ(EncodeTokenText("50%\tx", true), "50%25%09x");
  EXPECT_EQ(EncodeTokenText("50%\tx", false), "50%\tx");
  // Lowercase hex is accepted ("%4a" becomes "J"). The malformed "%zz" and the truncated "%4" are
  // kept literally.
  EXPECT_EQ(DecodeTokenText("%41%4a%zz%4", true), "AJ%zz%4");
  EXPECT_EQ(DecodeTokenText("%41", false), "%41");
}

}  // namespace
}  // namespace murk::tavtoken
