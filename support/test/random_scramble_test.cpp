// Random bytes (seed records, hash rounds, the kernel's share of every seed)
// and the scrambling transform with its pinned key material.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/random_bytes.h"
#include "support/scramble.h"

namespace murk::support {
namespace {

// Every field predictable, so that the output can be pinned; counts rounds.
class FakeSeed final : public SeedSource {
 public:
  // The tick rises with each round, so no two rounds share a seed record.
  std::uint32_t TickCount() override { return 1000 + rounds_; }
  std::uint32_t ThreadId() override { return 0x2A; }
  std::uint64_t FileTime() override { return 0x01D9000000000000ULL + 10000ULL * rounds_; }
  // Fills byte i of round r with r*32 + i + kernel_offset_, so the output is fully predictable.
  // Each successful call counts one round.
  bool KernelRandom(std::uint8_t* out, std::size_t length) override {
    if (fail_) return false;
    for (std::size_t i = 0; i < length; ++i)
      out[i] = static_cast<std::uint8_t>(rounds_ * 32 + i + kernel_offset_);
    ++rounds_;
    return true;
  }
  unsigned rounds_ = 0;
  unsigned kernel_offset_ = 0;
  bool fail_ = false;
};

TEST(RandomBytes, SeedRecordLayout) {
  std::uint8_t kernel[kSeedKernelBytes];
  for (std::size_t i = 0; i < sizeof kernel; ++i) kernel[i] = static_cast<std::uint8_t>(0xC0 + i);
  std::uint8_t record[kSeedRecordSize];
  // Tick, thread id and file time are stored little-endian. The text is cut at its zero byte, so
  // "Pw" is padded with zeros to 8 bytes, and the kernel bytes follow.
  BuildSeedRecord(0x11223344, 0x55667788, 0x0102030405060708ULL, std::string_view("Pw\0xyz", 6),
                  kernel, record);
  const std::string expected =
      "44332211"
      "88776655"
      "0807060504030201"
      "5077000000000000" +
      HexEncode(kernel, sizeof kernel);
  EXPECT_EQ(HexEncode(record, sizeof record), expected);
}

// SHA-1 of the hand-laid seed records, computed by an independent SHA-1.
TEST(RandomBytes, PinnedOutputOfKnownSeeds) {
  FakeSeed seed;
  std::uint8_t out[45];
  // 45 bytes take three rounds: 20, 20 and then 5 bytes of the last digest.
  ASSERT_TRUE(RandomBytes(out, sizeof out, "Password-longer-than-8", seed));
  EXPECT_EQ(HexEncode(out, sizeof out),
            "B0E35861DD42F13AF3C3398020B7C517BF4B2D767255088FEEEF5B41E330257273FEF1892F3D5C7C8F"
            "7CA2364C");
}

TEST(RandomBytes, OneHashRoundPerTwentyBytes) {
  struct Case {
    std::size_t length;
    unsigned rounds;
  };
  // One round per started 20 bytes: 21 bytes need 2 rounds, and 128 bytes need 7 (six full rounds
  // make 120, the seventh gives 8 more).
  const Case cases[] = {{0, 0}, {12, 1}, {20, 1}, {21, 2}, {128, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    FakeSeed seed;
    // One extra 0xEE byte past the requested length detects any write beyond the end.
    std::vector<std::uint8_t> out(c.length + 1, 0xEE);
    ASSERT_TRUE(RandomBytes(out.data(), c.length, "pw", seed));
    EXPECT_EQ(seed.rounds_, c.rounds);
    EXPECT_EQ(out[c.length], 0xEE) << "wrote past the end";
  }
}

// The kernel bytes change the output even when everything guessable is the
// same: they are what makes a share key unpredictable.
TEST(RandomBytes, KernelBytesDecideTheOutput) {
  FakeSeed a, b;
  b.kernel_offset_ = 1;
  std::uint8_t out_a[20], out_b[20];
  ASSERT_TRUE(RandomBytes(out_a, 20, "pw", a));
  ASSERT_TRUE(RandomBytes(out_b, 20, "pw", b));
  EXPECT_NE(HexEncode(out_a, 20), HexEncode(out_b, 20));
}

TEST(RandomBytes, OnlyTheFirstEightTextBytesCount) {
  FakeSeed a, b;
  std::uint8_t out_a[20], out_b[20];
  ASSERT_TRUE(RandomBytes(out_a, 20, "Password", a));
  // Only the first 8 text bytes enter the seed record, and both texts start with the same 8 bytes.
  ASSERT_TRUE(RandomBytes(out_b, 20, "Password and more", b));
  EXPECT_EQ(HexEncode(out_a, 20), HexEncode(out_b, 20));
}

TEST(RandomBytes, KernelFailureGivesNoBytes) {
  FakeSeed seed;
  seed.fail_ = true;
  std::uint8_t out[32];
  for (auto& b : out) b = 0x5A;
  EXPECT_FALSE(RandomBytes(out, sizeof out, "pw", seed));
  // A failed kernel read zeroes the output rather than leaving old or partly hashed bytes.
  for (auto b : out) EXPECT_EQ(b, 0);
}

TEST(RandomBytes, SystemSourceDiffersEveryCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::uint8_t out[16];
    // Uses the program's own seed source, so 16 calls with the same text must give 16 different
    // outputs.
    ASSERT_TRUE(RandomBytes(out, sizeof out, "same password"));
    seen.insert(HexEncode(out, sizeof out));
  }
  EXPECT_EQ(seen.size(), 16u);
}

// The key material is frozen: these are the texts every build must use.
TEST(Scramble, KeyMaterialIsPinned) {
  EXPECT_EQ(ScrambleKeyText(), "Copyright (C) Orvane. All rights reserved.Qv");
  const ScrambleKey& key = ProgramScrambleKey();
  // Each DES key is the 8 characters starting at positions 5, 19 and 33 of the key text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.des_keys[0]), 8), "ight (C)");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.des_keys[1]), 8), "e. All r");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.des_keys[2]), 8), "reserved");
}

TEST(Scramble, ShortKeyTextTakesTheDefaultKey) {
  struct Case {
    const char* key_text;
    bool first_default, second_default, third_default;
  };
  // "ShortQv" has 7 characters, so it cannot supply 8 at any position. The third key needs at
  // least 33 + 8 = 41 characters.
  const Case cases[] = {
      {"ShortQv", true, true, true},
      {"0123456789ABCDEFGHIJKLMNOPQ", false, false, true},               // 27: the second just fits
      {"0123456789ABCDEFGHIJKLMNOP", false, true, true},                 // 26: 7 left at the second
      {"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$", false, false, true},  // 40
      {"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%", false, false, false},  // 41
  };
  const std::string def(reinterpret_cast<const char*>(kScrambleDefaultKey), 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_text);
    const ScrambleKey key = ScrambleKeyFromText(c.key_text);
    const bool is_default[3] = {c.first_default, c.second_default, c.third_default};
    for (int k = 0; k < 3; ++k) {
      const std::string got(reinterpret_cast<const char*>(key.des_keys[k]), 8);
      if (is_default[k]) {
        EXPECT_EQ(got, def) << k;
      } else {
        EXPECT_EQ(got, std::string(c.key_text).substr(kScrambleKeyPositions[k], 8)) << k;
      }
    }
  }
  // A pinned result under the default key (three DES passes, CFB-8, computed
  // by an independent DES).
  std::string hex;
  // "Short" has 5 characters, so all three keys fall back to the default key.
  ASSERT_TRUE(ScrambleWithTick(0x12345678, "abc", hex, ScrambleKeyFromText("Short")));
  EXPECT_EQ(hex, "13B7EAF4F01A2FEA1E1A54");
}

TEST(Scramble, PrefixSwapsCharacters) {
  // "%08x" of 0x12345678 gives "12345678". Exchanging characters 0 and 6 and characters 1 and 7
  // gives "78345612". The digits are lower case, so 0xDEADBEEF becomes "efadbede".
  EXPECT_EQ(ScramblePrefix(0x12345678), "78345612");
  EXPECT_EQ(ScramblePrefix(0), "00000000");
  EXPECT_EQ(ScramblePrefix(0xDEADBEEF), "efadbede");
}

// Pinned vectors: saved passwords and the EK field of every share depend on
// these staying readable. Computed with an independent DES (OpenSSL).
TEST(Scramble, PinnedVectors) {
  struct Case {
    std::uint32_t tick;
    const char* text;
    const char* hex;
  };
  // Output is 2 * (8 + length) hex characters: 54 for the 19-character text, and 16 for the empty
  // text, which is the prefix alone.
  const Case cases[] = {
      {0x12345678, "Secret-19-Chars-Pw!", "4BE6DEFC3E8A8CD057C94A6C0D7529E8A2123D7D51F9636458F933"},
      {0x12345678, "", "4B0C2F4B9FC03251"},
      {0xDEADBEEF, "0123456789ABCDEF01234567",
       "19E79254D6DBAA9D8B8999A1D8268EF2D7C8C9319B9C764B565752D27DE823D6"},
      {0, "a", "4C627F4CB81FBEEFE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string hex;
    ASSERT_TRUE(ScrambleWithTick(c.tick, c.text, hex));
    EXPECT_EQ(hex, c.hex);
    SecretText back;
    ASSERT_TRUE(Unscramble(c.hex, back));
    EXPECT_EQ(back.view(), c.text);
  }
}

TEST(Scramble, RoundTripsEveryLength) {
  for (std::size_t length = 0; length <= kScrambleMaxText; ++length) {
    std::string text;
    // Byte values run from 1 to 255 and never reach zero, since a zero byte would end the text
    // early.
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(1 + (i * 37) % 255));
    std::string hex;
    ASSERT_TRUE(ScrambleWithTick(static_cast<std::uint32_t>(length * 7919), text, hex));
    ASSERT_EQ(hex.size(), 2 * (8 + length));
    SecretText back;
    ASSERT_TRUE(Unscramble(hex, back));
    ASSERT_EQ(back.view(), text) << length;
  }
}

TEST(Scramble, SameTextTwiceDiffers) {
  std::string first, second;
  // Different ticks give different prefixes, so the same password scrambles to different hex, yet
  // both unscramble to it.
  ASSERT_TRUE(ScrambleWithTick(100, "password", first));
  ASSERT_TRUE(ScrambleWithTick(101, "password", second));
  EXPECT_NE(first, second);
  SecretText a, b;
  ASSERT_TRUE(Unscramble(first, a));
  ASSERT_TRUE(Unscramble(second, b));
  EXPECT_EQ(a.view(), "password");
  EXPECT_EQ(b.view(), "password");
}

TEST(Scramble, Sizes) {
  std::string hex;
  ASSERT_TRUE(Scramble("", hex));
  EXPECT_EQ(hex.size(), 16u);
  // The holder starts with "junk" to show that Unscramble replaces its content rather than
  // appending to it.
  SecretText back("junk");
  ASSERT_TRUE(Unscramble(hex, back));
  EXPECT_TRUE(back.empty());

  ASSERT_TRUE(Scramble("0123456789ABCDEF01234567", hex));
  EXPECT_EQ(hex.size(), 64u);
  // 64 hex characters decode to 32 bytes: the 8-byte prefix plus the 24-byte text.
  std::uint8_t bytes[32];
  std::size_t n = 0;
  EXPECT_TRUE(HexDecode(hex, bytes, sizeof bytes, n));
  EXPECT_EQ(n, 32u);
  for (char ch : hex) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'));
}

TEST(Scramble, RefusesWhatItCannotHold) {
  std::string hex = "untouched";
  EXPECT_FALSE(ScrambleWithTick(1, std::string(kScrambleMaxText + 1, 'x'), hex));
  // A refused text also clears the output string.
  EXPECT_TRUE(hex.empty());
  EXPECT_TRUE(ScrambleWithTick(1, std::string(kScrambleMaxText, 'x'), hex));

  const std::string good = "4B0C2F4B9FC03251";
  struct Case {
    std::string hex;
    bool ok;
  };
  // 15 characters have an odd length; 14 decode to 7 bytes, fewer than the 8-byte prefix; 2 * 256
  // characters exceed the 255-byte buffer, while exactly 2 * 255 is accepted.
  const Case cases[] = {
      {good, true},
      {"4b0c2f4b9fc03251", true},
      {good.substr(0, 15), false},                             // odd length
      {good.substr(0, 14), false},                             // shorter than the prefix
      {"4B0C2F4B9FC0325G", false},                             // not hexadecimal
      {std::string(2 * (kScrambleMaxBytes + 1), 'A'), false},  // longer than the buffer
      {std::string(2 * kScrambleMaxBytes, 'A'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // Starts as "stale" to show that a failed Unscramble leaves the text empty.
    SecretText text("stale");
    EXPECT_EQ(Unscramble(c.hex, text), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(text.empty());
    }
  }
}

TEST(Scramble, TextEndsAtItsFirstZero) {
  std::string with_zero, without;
  // The view keeps the embedded zero, but scrambling stops at it. With the same tick, both calls
  // therefore give identical hex.
  ASSERT_TRUE(ScrambleWithTick(5, std::string_view("abc\0def", 7), with_zero));
  ASSERT_TRUE(ScrambleWithTick(5, "abc", without));
  EXPECT_EQ(with_zero, without);
}

}  // namespace
}  // namespace murk::support
