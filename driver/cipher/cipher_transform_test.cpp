// The share transforms: counter-block layout against a reference built from
// the block functions, byte-range independence, and the dispatch rules. Every
// test runs once per processor path this machine offers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"

namespace murk::cipher {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a request key area: the length field is copied in host byte order, and only the first
// min(key_length, 128) key bytes are filled, each as seed*31 + i*7 + 1 cut to a byte. For example,
// seed 4 and i 0 give 125, and a length of 0xFFFFFFFF fills all 128 bytes.
Bytes KeyArea(std::uint32_t key_length, std::uint8_t seed) {
  Bytes area(kKeyAreaSize, 0);
  std::memcpy(area.data(), &key_length, 4);
  for (std::uint32_t i = 0; i < 128; ++i)
    area[4 + i] = i < key_length ? static_cast<std::uint8_t>(seed * 31 + i * 7 + 1) : 0;
  return area;
}

// Builds one share's context from a key area seeded by the algorithm number, so each algorithm in
// a test gets a different key.
struct Share {
  std::int32_t alg;
  KeyContext ctx;
  explicit Share(std::int32_t a, std::uint32_t key_length = 32) : alg(a) {
    const Bytes area = KeyArea(key_length, static_cast<std::uint8_t>(a));
    EXPECT_EQ(BuildKeyContext(ctx, a, area.data()), STATUS_SUCCESS);
  }
};

// The keystream byte at logical position p, straight from the block function
// and the counter block layout, one block per byte: slow and obviously right.
std::uint8_t ReferenceKeystream(const Share& sh, std::int8_t s, std::uint64_t p) {
  // The 16-byte counter block has the nonce byte sign-extended to 64 bits in bytes 0-7 and the
  // block number p/16 in bytes 8-15, both little-endian. For example, p = 35 reads byte 3 of block
  // 2.
  if (sh.alg == ALG_AES) {
    std::uint8_t block[16], out[16];
    const auto sx = static_cast<std::uint64_t>(static_cast<std::int64_t>(s));
    const std::uint64_t k = p / 16;
    for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(sx >> (8 * i));
    for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<std::uint8_t>(k >> (8 * i));
    AesEncryptBlock(sh.ctx.aes, block, out);
    return out[p % 16];
  }
  // The 8-byte block has the nonce byte sign-extended to 32 bits and then p/8 cut to 32 bits.
  // Positions 2^35 apart therefore share a block, which BlockNumberWidth relies on.
  std::uint8_t block[8], out[8];
  const auto sx = static_cast<std::uint32_t>(static_cast<std::int32_t>(s));
  const auto k = static_cast<std::uint32_t>(p / 8);
  for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(sx >> (8 * i));
  for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<std::uint8_t>(k >> (8 * i));
  if (sh.alg == ALG_BLOWFISH) {
    std::memcpy(out, block, 8);
    BlowfishEncryptBlockDriver(sh.ctx.blowfish, out);
  } else {
    IdeaEncryptBlock(sh.ctx.idea, block, out);
  }
  return out[p % 8];
}

// Gives repeatable pseudo-random bytes for a seed, keeping the low byte of each generator output.
Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// ---- Per processor path ------------------------------------------------------

class PathTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // Skips when the parameter asks for a feature this processor lacks. Otherwise it narrows the
  // paths and saves the old mask so TearDown restores it for later tests. Parameter 0 always runs.
  void SetUp() override {
    if ((GetParam() & CpuFeaturesAvailable()) != GetParam()) GTEST_SKIP() << "path not offered here";
    saved_ = SetCpuFeatures(GetParam());
  }
  void TearDown() override { SetCpuFeatures(saved_); }
  unsigned saved_ = 0;
};

// These are the algorithms that ReferenceKeystream models with counter blocks.
const std::int32_t kCounterAlgs[] = {ALG_BLOWFISH, ALG_IDEA, ALG_AES};

// Encrypting zeros exposes the keystream. Offsets 3 and 13 start inside a block. 65533*16+7
// crosses a 16-bit carry in the AES block number. (1<<35)-21 starts at byte 3 of 8-byte block
// 2^32-3, so the 32-bit number wraps to 0 within the buffer. Lengths around 256 cross the low-byte
// runs of consecutive block numbers.
TEST_P(PathTest, KeystreamMatchesCounterBlockReference) {
  for (auto alg : kCounterAlgs) {
    for (std::uint32_t key_length : {16u, 24u, 32u, 56u, 128u}) {
      Share sh(alg, key_length);
      for (std::uint8_t nonce0 : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        const std::uint8_t nonce[8] = {nonce0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x11, 0x22};
        for (std::uint64_t offset : {0ull, 3ull, 8ull, 13ull, 4096ull, 65533ull * 16 + 7,
                                     (1ull << 35) - 21, (1ull << 40) + 5}) {
          for (std::size_t len : {1u, 7u, 16u, 31u, 255u, 256u, 257u, 1000u}) {
            Bytes buf(len, 0);
            ASSERT_EQ(encrypt(buf.data(), len, offset, sh.ctx, alg, nonce), STATUS_SUCCESS);
            for (std::size_t j = 0; j < len; ++j) {
              ASSERT_EQ(buf[j], ReferenceKeystream(sh, static_cast<std::int8_t>(nonce0), offset + j))
                  << AlgorithmName(alg) << " klen " << key_length << " nonce " << int(nonce0)
                  << " offset " << offset << " len " << len << " byte " << j;
            }
          }
        }
      }
    }
  }
}

// Any byte range of a file transformed on its own gives the same bytes as the
// transform of the whole file.
TEST_P(PathTest, AnyRangeEqualsSliceOfWholeFile) {
  // Every slice starts below 48 and is at most 2900 long, so it stays inside the 3000-byte whole.
  // Its lengths straddle the 8- and 16-byte block edges and multi-block batches.
  const std::uint8_t nonce[8] = {0x9C, 1, 2, 3, 4, 5, 6, 7};
  const Bytes plain = Pattern(3000, 7);
  for (auto alg : {ALG_STANDARD, ALG_BLOWFISH, ALG_IDEA, ALG_AES}) {
    Share sh(alg);
    Bytes whole = plain;
    ASSERT_EQ(encrypt(whole.data(), whole.size(), 0, sh.ctx, alg, nonce), STATUS_SUCCESS);
    // Requires the whole-file transform to change the data, so that matching slices is not
    // trivially true.
    ASSERT_NE(whole, plain);
    for (std::size_t start = 0; start < 48; ++start) {
      for (std::size_t len : {0u, 1u, 2u, 5u, 8u, 9u, 15u, 16u, 17u, 33u, 127u, 128u, 129u,
                              255u, 256u, 300u, 2900u}) {
        Bytes part(plain.begin() + start, plain.begin() + start + len);
        ASSERT_EQ(encrypt(part.data(), len, start, sh.ctx, alg, nonce), STATUS_SUCCESS);
        ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + start))
            << AlgorithmName(alg) << " start " << start << " len " << len;
        ASSERT_EQ(decrypt(part.data(), len, start, sh.ctx, alg, nonce), STATUS_SUCCESS);
        ASSERT_TRUE(std::equal(part.begin(), part.end(), plain.begin() + start));
      }
    }
  }
}

// The offset ~0-100 with 64 KiB runs past the end of the 64-bit position range. The test only
// requires that decrypt undoes encrypt there.
TEST_P(PathTest, DecryptUndoesEncryptAnywhere) {
  const std::uint8_t nonce[8] = {0x42};
  for (auto alg : {ALG_NONE, ALG_STANDARD, ALG_BLOWFISH, ALG_IDEA, ALG_AES}) {
    Share sh(alg);
    for (std::uint64_t offset : {0ull, 1ull, 511ull, 1ull << 32, ~0ull - 100}) {
      const Bytes plain = Pattern(1 << 16, static_cast<unsigned>(offset));
      Bytes buf = plain;
      ASSERT_EQ(encrypt(buf.data(), buf.size(), offset, sh.ctx, alg, nonce), STATUS_SUCCESS);
      // ALG_NONE is expected to leave data as it is, so only the real transforms must differ from
      // the plaintext.
      if (alg != ALG_NONE) {
        EXPECT_NE(buf, plain);
      }
      ASSERT_EQ(decrypt(buf.data(), buf.size(), offset, sh.ctx, alg, nonce), STATUS_SUCCESS);
      ASSERT_EQ(buf, plain) << AlgorithmName(alg) << " at " << offset;
    }
  }
}

// a and b differ only after byte 0 and c differs only in byte 0. x == y shows bytes 1-7 are
// ignored, and x != z shows byte 0 is used.
TEST_P(PathTest, OnlyTheNonceFirstByteCounts) {
  const std::uint8_t a[8] = {0x37, 1, 2, 3, 4, 5, 6, 7};
  const std::uint8_t b[8] = {0x37, 9, 9, 9, 9, 9, 9, 9};
  const std::uint8_t c[8] = {0x38, 1, 2, 3, 4, 5, 6, 7};
  for (auto alg : kCounterAlgs) {
    Share sh(alg);
    Bytes x(777, 0), y(777, 0), z(777, 0);
    ASSERT_EQ(encrypt(x.data(), x.size(), 100, sh.ctx, alg, a), STATUS_SUCCESS)
        << AlgorithmName(alg);
    ASSERT_EQ(encrypt(y.data(), y.size(), 100, sh.ctx, alg, b), STATUS_SUCCESS)
        << AlgorithmName(alg);
    ASSERT_EQ(encrypt(z.data(), z.size(), 100, sh.ctx, alg, c), STATUS_SUCCESS)
        << AlgorithmName(alg);
    EXPECT_EQ(x, y) << AlgorithmName(alg);
    EXPECT_NE(x, z) << AlgorithmName(alg);
  }
}

// 8-byte blocks carry a 32-bit block number, so the keystream repeats every
// 32 GiB; 16-byte blocks carry 64 bits and do not.
TEST_P(PathTest, BlockNumberWidth) {
  // Offset 24 is 8-byte block 3 or 16-byte block 1. Adding 2^35 adds 2^32 eight-byte blocks, which
  // wraps a 32-bit number back to the same blocks, but it adds only 2^31 AES blocks.
  const std::uint8_t nonce[8] = {5};
  for (auto alg : kCounterAlgs) {
    Share sh(alg);
    Bytes lo(4096, 0), hi(4096, 0);
    ASSERT_EQ(encrypt(lo.data(), lo.size(), 24, sh.ctx, alg, nonce), STATUS_SUCCESS)
        << AlgorithmName(alg);
    ASSERT_EQ(encrypt(hi.data(), hi.size(), (1ull << 35) + 24, sh.ctx, alg, nonce), STATUS_SUCCESS)
        << AlgorithmName(alg);
    if (alg == ALG_AES) {
      EXPECT_NE(lo, hi);
      // 2^36 is 2^32 AES blocks away, so AES must keep more than 32 bits of block number.
      Bytes far(4096, 0);
      ASSERT_EQ(encrypt(far.data(), far.size(), (1ull << 36) + 24, sh.ctx, alg, nonce),
                STATUS_SUCCESS)
          << AlgorithmName(alg);
      EXPECT_NE(lo, far);
    } else {
      EXPECT_EQ(lo, hi) << AlgorithmName(alg);
    }
  }
}

// Names each instance by its features in a fixed order. For example, mask 7 gives "aesniavx2vaes"
// and mask 0 gives "portable".
std::string PathName(const ::testing::TestParamInfo<unsigned>& info) {
  std::string n;
  if (info.param == 0) return "portable";
  if (info.param & kCpuAesNi) n += "aesni";
  if (info.param & kCpuAvx2) n += "avx2";
  if (info.param & kCpuVaes) n += "vaes";
  return n;
}

// Runs four paths: portable, AES instructions alone, AVX2 alone, and all three together.
INSTANTIATE_TEST_SUITE_P(Cpu, PathTest,
                         ::testing::Values(0u, unsigned{kCpuAesNi}, unsigned{kCpuAvx2},
                                           unsigned{kCpuAesNi | kCpuAvx2 | kCpuVaes}),
                         PathName);

// ---- Path independent ----------------------------------------------------------

TEST(Transform, StandardExamples) {
  KeyContext ctx;
  const Bytes area = KeyArea(16, 1);
  // ALG_STANDARD is also called with a nullptr nonce below, so that path must not read it.
  ASSERT_EQ(BuildKeyContext(ctx, ALG_STANDARD, area.data()), STATUS_SUCCESS);
  // The key area is kept as it came, though the transform never reads it.
  EXPECT_EQ(Bytes(ctx.standard, ctx.standard + kKeyAreaSize), area);
  // The expected bytes fit adding each byte's position modulo 256. At offset 255, 'a' + 255 wraps
  // to 0x60 and 'b' + 256 stays 0x62, while offset 256 repeats offset 0.
  struct Case {
    std::uint64_t offset;
    std::uint8_t want[3];
  } cases[] = {{0, {0x61, 0x63, 0x65}}, {255, {0x60, 0x62, 0x64}}, {256, {0x61, 0x63, 0x65}},
               {(1ull << 40) + 255, {0x60, 0x62, 0x64}}};
  for (const auto& c : cases) {
    std::uint8_t buf[3] = {'a', 'b', 'c'};
    ASSERT_EQ(encrypt(buf, 3, c.offset, ctx, ALG_STANDARD, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes(c.want, c.want + 3)) << c.offset;
    ASSERT_EQ(decrypt(buf, 3, c.offset, ctx, ALG_STANDARD, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{'a', 'b', 'c'}));
  }
}

// A nonce first byte of 0x80 is -128: the counter block starts with the
// sign-extended value.
TEST(Transform, NegativeNonceByteIsSignExtended) {
  const std::uint8_t nonce[8] = {0x80};
  {
    Share sh(ALG_BLOWFISH);
    // 0x80 as -128 extended to 32 bits is 80 FF FF FF, followed by block number 0.
    std::uint8_t block[8] = {0x80, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    BlowfishEncryptBlockDriver(sh.ctx.blowfish, block);
    std::uint8_t ks[8] = {};
    ASSERT_EQ(encrypt(ks, 8, 0, sh.ctx, ALG_BLOWFISH, nonce), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(ks, ks + 8), Bytes(block, block + 8));
  }
  {
    Share sh(ALG_AES);
    // Offset 16 is AES block 1, so byte 8 (the low byte of the block number) is 1.
    const std::uint8_t block[16] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
    std::uint8_t want[16], ks[16] = {};
    AesEncryptBlock(sh.ctx.aes, block, want);
    ASSERT_EQ(encrypt(ks, 16, 16, sh.ctx, ALG_AES, nonce), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(ks, ks + 16), Bytes(want, want + 16));
  }
}

TEST(Transform, UnknownAlgorithmLeavesBufferAlone) {
  Share sh(ALG_AES);
  const std::uint8_t nonce[8] = {};
  // Covers values past ALG_AES, the share states -1 and -2 (which the transform refuses too), and
  // both int32 extremes.
  for (std::int32_t alg : {5, 6, -1, -2, -3, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000)}) {
    Bytes buf = Pattern(100, 1), copy = buf;
    EXPECT_EQ(encrypt(buf.data(), buf.size(), 0, sh.ctx, alg, nonce), STATUS_UNSUCCESSFUL) << alg;
    EXPECT_EQ(decrypt(buf.data(), buf.size(), 0, sh.ctx, alg, nonce), STATUS_UNSUCCESSFUL) << alg;
    EXPECT_EQ(buf, copy);
  }
}

TEST(Transform, LengthZeroAndNoneChangeNothing) {
  const std::uint8_t nonce[8] = {};
  for (auto alg : {ALG_NONE, ALG_STANDARD, ALG_BLOWFISH, ALG_IDEA, ALG_AES}) {
    Share sh(alg);
    Bytes buf = Pattern(64, 2), copy = buf;
    EXPECT_EQ(encrypt(buf.data(), 0, 17, sh.ctx, alg, nonce), STATUS_SUCCESS);
    // A null buffer with length 0 must still succeed.
    EXPECT_EQ(decrypt(nullptr, 0, 17, sh.ctx, alg, nonce), STATUS_SUCCESS);
    EXPECT_EQ(buf, copy);
  }
  Share none(ALG_NONE);
  Bytes buf = Pattern(64, 3), copy = buf;
  EXPECT_EQ(encrypt(buf.data(), buf.size(), 0, none.ctx, ALG_NONE, nonce), STATUS_SUCCESS);
  EXPECT_EQ(buf, copy);
}

// A length of 0xFFFFFFFF succeeds for Blowfish and AES because they cut it to 56 and 32 bytes.
// IDEA accepts length 0 because it always reads 16 key bytes.
TEST(KeyContextBuild, SchedulesAndRefusals) {
  struct Case {
    std::int32_t alg;
    std::uint32_t key_length;
    NTSTATUS want;
  } cases[] = {
      {ALG_NONE, 0, STATUS_SUCCESS},           {SHARE_LOCKED, 0, STATUS_SUCCESS},
      {SHARE_SUSPENDED, 0, STATUS_SUCCESS},    {ALG_STANDARD, 0, STATUS_SUCCESS},
      {ALG_BLOWFISH, 1, STATUS_SUCCESS},       {ALG_BLOWFISH, 128, STATUS_SUCCESS},
      {ALG_BLOWFISH, 0xFFFFFFFF, STATUS_SUCCESS}, {ALG_BLOWFISH, 0, STATUS_INVALID_PARAMETER},
      {ALG_IDEA, 0, STATUS_SUCCESS},           {ALG_AES, 15, STATUS_INVALID_PARAMETER},
      {ALG_AES, 0, STATUS_INVALID_PARAMETER},  {ALG_AES, 16, STATUS_SUCCESS},
      {ALG_AES, 0xFFFFFFFF, STATUS_SUCCESS},   {5, 16, STATUS_INVALID_PARAMETER},
      {-3, 16, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    KeyContext ctx;
    // Key bytes are generated for at most 128, then the real length field is written over them, so
    // huge lengths still come with a full key.
    const Bytes area = KeyArea(std::min<std::uint32_t>(c.key_length, 128), 9);
    Bytes real = area;
    std::memcpy(real.data(), &c.key_length, 4);
    EXPECT_EQ(BuildKeyContext(ctx, c.alg, real.data()), c.want) << c.alg << "/" << c.key_length;
    // A refused build must leave the context all zero, as zeroing comes first.
    if (c.want != STATUS_SUCCESS) {
      // A refused schedule leaves no key material behind.
      EXPECT_EQ(Bytes(ctx.raw, ctx.raw + sizeof ctx.raw), Bytes(sizeof ctx.raw, 0));
    }
  }
}

// The driver uses at most 56 Blowfish key bytes; AES takes 128, 192 or 256
// bits by the key length, rounding down.
TEST(KeyContextBuild, KeyLengthRules) {
  // Builds two contexts from the same key bytes but different length fields, and compares every
  // byte of the unions. The unused tail bytes can be compared because each build zeroes them.
  auto same = [](std::int32_t alg, std::uint32_t a, std::uint32_t b) {
    Bytes ka = KeyArea(128, 4), kb = KeyArea(128, 4);
    std::memcpy(ka.data(), &a, 4);
    std::memcpy(kb.data(), &b, 4);
    KeyContext x, y;
    EXPECT_EQ(BuildKeyContext(x, alg, ka.data()), STATUS_SUCCESS);
    EXPECT_EQ(BuildKeyContext(y, alg, kb.data()), STATUS_SUCCESS);
    return std::memcmp(&x, &y, sizeof x) == 0;
  };
  // Lengths 60 and 128 both cut to 56, but 55 leaves out a key byte.
  EXPECT_TRUE(same(ALG_BLOWFISH, 60, 56));
  EXPECT_TRUE(same(ALG_BLOWFISH, 128, 56));
  EXPECT_FALSE(same(ALG_BLOWFISH, 55, 56));
  // AES lengths round down to 16, 24 or 32: 20 gives 16, 31 gives 24 and 100 gives 32.
  EXPECT_TRUE(same(ALG_AES, 20, 16));
  EXPECT_TRUE(same(ALG_AES, 31, 24));
  EXPECT_TRUE(same(ALG_AES, 100, 32));
  EXPECT_FALSE(same(ALG_AES, 24, 16));
  EXPECT_TRUE(same(ALG_IDEA, 1, 128));  // IDEA always takes 16 bytes

  KeyContext ctx;
  Bytes area = KeyArea(20, 4);
  // A length of 20 selects a 128-bit key, so there are 10 rounds. The words must match a direct
  // schedule of the first 16 key bytes.
  ASSERT_EQ(BuildKeyContext(ctx, ALG_AES, area.data()), STATUS_SUCCESS);
  EXPECT_EQ(ctx.aes.rounds, 10u);
  AesKey direct;
  ASSERT_TRUE(AesSchedule(direct, area.data() + 4, 128));
  EXPECT_EQ(std::memcmp(direct.words, ctx.aes.words, sizeof direct.words), 0);
}

}  // namespace
}  // namespace murk::cipher
