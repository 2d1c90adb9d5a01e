// Block functions against published vectors kept in testdata/*.vec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"

namespace murk::cipher {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Converts each pair of hex digits to one byte, left to right. The i + 1 < size bound drops a
// trailing odd digit, so "ABC" gives {0xAB}. Each pair goes through std::stoul, which throws if
// the pair starts with a non-hex character.
Bytes Hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Holds one record of a .vec file. line is the file line of the record's first field, and the
// tests pass it to SCOPED_TRACE so a failure names its record.
struct Vector {
  int line;
  Bytes key, in, out;
};

// Records of "name = hex" lines separated by blank lines; '#' starts a comment.
std::vector<Vector> LoadVectors(const std::string& name) {
  // The directory comes from the MURK_CIPHER_TESTDATA macro, so these tests find their files only
  // when the build defines it as a string.
  const std::string path = std::string(MURK_CIPHER_TESTDATA) + "/" + name;
  std::ifstream f(path);
  // A file that cannot be opened only records a failure here. The loop then reads nothing and an
  // empty list comes back, so callers that check the count fail as well.
  EXPECT_TRUE(f.good()) << path;
  std::vector<Vector> out;
  std::map<std::string, std::string> rec;
  int line_no = 0, rec_line = 0;
  // Closes the current record at a blank line or at end of file. Several blank lines in a row do
  // nothing because of the empty check. A record that lacks key, in or out is still added, with
  // that field empty.
  auto flush = [&] {
    if (rec.empty()) return;
    EXPECT_TRUE(rec.count("key") && rec.count("in") && rec.count("out")) << path << ":" << rec_line;
    out.push_back({rec_line, Hex(rec["key"]), Hex(rec["in"]), Hex(rec["out"])});
    rec.clear();
  };
  std::string line;
  while (std::getline(f, line)) {
    ++line_no;
    // The comment is cut before tokenizing, so a line holding only a comment counts as blank and
    // ends the record.
    if (auto h = line.find('#'); h != std::string::npos) line.erase(h);
    std::istringstream ss(line);
    std::string k, eq, v;
    if (!(ss >> k)) {
      flush();
      continue;
    }
    // For "key = 00FF" this gives three tokens. Anything after the value is ignored, and a value
    // containing spaces keeps only its first word.
    ss >> eq >> v;
    EXPECT_EQ(eq, "=") << path << ":" << line_no;
    if (rec.empty()) rec_line = line_no;
    // A name repeated within one record overwrites the earlier value.
    rec[k] = v;
  }
  flush();
  return out;
}

// Folds the bytes big-endian, so {01 02 03 04 05 06 07 08} gives 0x0102030405060708. With more
// than eight bytes, the earlier ones shift out.
std::uint64_t Be64(const Bytes& b) {
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

TEST(BlowfishVectors, BlockFunctionOnHalves) {
  const auto vecs = LoadVectors("blowfish.vec");
  // Requiring a minimum count makes a truncated or misparsed file fail instead of passing with few
  // checks.
  ASSERT_GE(vecs.size(), 20u);
  for (const auto& v : vecs) {
    SCOPED_TRACE("blowfish.vec:" + std::to_string(v.line));
    BlowfishKey key;
    ASSERT_TRUE(BlowfishSchedule(key, v.key.data(), v.key.size()));
    const std::uint64_t in = Be64(v.in), want = Be64(v.out);
    // L is the high 32 bits of the big-endian block and R the low 32 bits, which are the halves
    // the block function takes.
    std::uint32_t l = static_cast<std::uint32_t>(in >> 32), r = static_cast<std::uint32_t>(in);
    BlowfishEncrypt(key, l, r);
    EXPECT_EQ((static_cast<std::uint64_t>(l) << 32) | r, want);
    BlowfishDecrypt(key, l, r);
    EXPECT_EQ((static_cast<std::uint64_t>(l) << 32) | r, in);
  }
}

// The two byte conventions of the system over the same vectors: the driver
// reads L from bytes 0-3 and R from bytes 4-7, little-endian; the
// configuration file reads the block as one little-endian 64-bit number whose
// high half is L.
TEST(BlowfishVectors, DriverAndConfigConventions) {
  for (const auto& v : LoadVectors("blowfish.vec")) {
    SCOPED_TRACE("blowfish.vec:" + std::to_string(v.line));
    BlowfishKey key;
    ASSERT_TRUE(BlowfishSchedule(key, v.key.data(), v.key.size()));
    const std::uint64_t in = Be64(v.in), want = Be64(v.out);

    std::uint8_t drv[8];
    const std::uint32_t halves[2] = {static_cast<std::uint32_t>(in >> 32), static_cast<std::uint32_t>(in)};
    // On the little-endian platform, copying the halves puts L's little-endian bytes at 0-3 and
    // R's at 4-7, which is the driver convention.
    std::memcpy(drv, halves, 8);
    BlowfishEncryptBlockDriver(key, drv);
    std::uint32_t got[2];
    std::memcpy(got, drv, 8);
    EXPECT_EQ((static_cast<std::uint64_t>(got[0]) << 32) | got[1], want);

    std::uint8_t cfg[8];
    // Copying the 64-bit value gives its little-endian bytes, whose high half is L, which is the
    // configuration convention.
    std::memcpy(cfg, &in, 8);
    BlowfishEncryptBlockConfig(key, cfg);
    std::uint64_t cfg_out;
    std::memcpy(&cfg_out, cfg, 8);
    EXPECT_EQ(cfg_out, want);
    BlowfishDecryptBlockConfig(key, cfg);
    std::memcpy(&cfg_out, cfg, 8);
    EXPECT_EQ(cfg_out, in);
  }
}

// Eric Young's CBC vector is in the big-endian convention; reversing every
// 8-byte group of IV, plain and cipher text turns it into the configuration
// file's little-endian one.
TEST(BlowfishVectors, CbcInConfigConvention) {
  const Bytes key = Hex("0123456789ABCDEFF0E1D2C3B4A59687");
  Bytes iv = Hex("FEDCBA9876543210");
  Bytes plain = Hex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
  Bytes cipher = Hex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
  // Reverses each 8-byte group in place. It relies on the size being a multiple of 8, which holds
  // for the 8-byte IV and the 32-byte texts.
  auto reverse_groups = [](Bytes& b) {
    for (std::size_t i = 0; i < b.size(); i += 8) std::reverse(b.begin() + i, b.begin() + i + 8);
  };
  reverse_groups(iv);
  reverse_groups(plain);
  reverse_groups(cipher);
  BlowfishKey k;
  ASSERT_TRUE(BlowfishSchedule(k, key.data(), key.size()));
  // Works on a copy so that plain is still there to compare against after decryption.
  Bytes data = plain;
  ASSERT_TRUE(BlowfishCbcEncryptConfig(k, iv.data(), data.data(), data.size()));
  EXPECT_EQ(data, cipher);
  ASSERT_TRUE(BlowfishCbcDecryptConfig(k, iv.data(), data.data(), data.size()));
  EXPECT_EQ(data, plain);
  // Partial blocks are refused and leave the data alone.
  EXPECT_FALSE(BlowfishCbcEncryptConfig(k, iv.data(), data.data(), 7));
  EXPECT_FALSE(BlowfishCbcDecryptConfig(k, iv.data(), data.data(), 12));
  EXPECT_EQ(data, plain);
}

TEST(BlowfishVectors, EmptyKeyIsRefused) {
  BlowfishKey k;
  // b exists only to give a non-null pointer; the zero length is what must be refused.
  const std::uint8_t b = 0;
  EXPECT_FALSE(BlowfishSchedule(k, &b, 0));
}

TEST(IdeaVectors, BlockFunction) {
  const auto vecs = LoadVectors("idea.vec");
  ASSERT_GE(vecs.size(), 3u);
  for (const auto& v : vecs) {
    SCOPED_TRACE("idea.vec:" + std::to_string(v.line));
    // IdeaSchedule takes no length and reads 16 bytes, so every record's key must have exactly
    // that size.
    ASSERT_EQ(v.key.size(), 16u);
    IdeaKey key;
    IdeaSchedule(key, v.key.data());
    std::uint8_t out[8], back[8];
    IdeaEncryptBlock(key, v.in.data(), out);
    EXPECT_EQ(Bytes(out, out + 8), v.out);
    IdeaDecryptBlock(key, out, back);
    EXPECT_EQ(Bytes(back, back + 8), v.in);
  }
}

TEST(IdeaVectors, DecryptionKeysInvertEncryptionForManyKeys) {
  // A linear congruential generator with a fixed seed makes the 200 keys the same on every run.
  // The >> 16 in the loops takes its higher bits.
  std::uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  for (int n = 0; n < 200; ++n) {
    std::uint8_t key[16], in[8], out[8], back[8];
    for (auto& b : key) b = static_cast<std::uint8_t>(next() >> 16);
    for (auto& b : in) b = static_cast<std::uint8_t>(next() >> 16);
    if (n % 7 == 0) std::memset(key, 0, 8);  // zero subkeys exercise 0 == 65536
    IdeaKey k;
    IdeaSchedule(k, key);
    IdeaEncryptBlock(k, in, out);
    IdeaDecryptBlock(k, out, back);
    ASSERT_EQ(Bytes(back, back + 8), Bytes(in, in + 8)) << n;
  }
}

TEST(AesVectors, BlockFunction) {
  const auto vecs = LoadVectors("aes.vec");
  ASSERT_GE(vecs.size(), 7u);
  for (const auto& v : vecs) {
    SCOPED_TRACE("aes.vec:" + std::to_string(v.line));
    AesKey key;
    ASSERT_TRUE(AesSchedule(key, v.key.data(), static_cast<unsigned>(v.key.size() * 8)));
    // The round count follows from the key size: 16 bytes give 10 rounds, 24 give 12 and 32 give
    // 14.
    EXPECT_EQ(key.rounds, v.key.size() / 4 + 6);
    std::uint8_t out[16];
    AesEncryptBlock(key, v.in.data(), out);
    EXPECT_EQ(Bytes(out, out + 16), v.out);
  }
}

TEST(AesVectors, ScheduleRejectsOtherSizes) {
  AesKey key;
  std::uint8_t k[32] = {};
  // The sizes tried lie at zero, below, between and above 128, 192 and 256 bits.
  for (unsigned bits : {0u, 64u, 127u, 129u, 160u, 224u, 512u}) EXPECT_FALSE(AesSchedule(key, k, bits)) << bits;
}

}  // namespace
}  // namespace murk::cipher
