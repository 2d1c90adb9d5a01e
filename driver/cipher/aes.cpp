// AES encryption (FIPS-197). The S-box and the four encryption round tables
// are generated once, by the first key schedule, from exponent and logarithm
// tables over GF(2^8) with the polynomial 0x11B.
#include <mutex>

#include "driver/cipher/internal.h"

namespace murk::cipher {
namespace {

// sbox is the S-box. te[k] is the column word rotated right by 8k bits. rcon holds the round
// constants in the top byte. All of it is filled once by BuildTables.
struct Tables {
  std::uint8_t sbox[256];
  std::uint32_t te[4][256];
  std::uint32_t rcon[10];
};

Tables g_tables;
std::once_flag g_tables_built;

// Multiplies by 2 modulo 0x11B. For example, 0x80 shifts to 0x00 and gains 0x1B, giving 0x1B.
std::uint8_t XTime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

std::uint8_t Rotl8(std::uint8_t x, int n) {
  return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

// The loop walks the powers of 3 (x ^ 2x = 3x) through all 255 nonzero elements, filling pow and
// log. log[0] stays 0 and is never used.
void BuildTables() {
  std::uint8_t pow[256], log[256] = {};
  // 3 generates the multiplicative group of GF(2^8).
  std::uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    pow[i] = x;
    log[x] = static_cast<std::uint8_t>(i);
    x = static_cast<std::uint8_t>(x ^ XTime(x));
  }
  // This lets the inverse of 1 work: log[1] = 0 reads pow[255], which must equal pow[0] = 1.
  pow[255] = pow[0];
  for (int i = 0; i < 256; ++i) {
    // The inverse comes from subtracting logarithms. Zero maps to zero, and the affine step then
    // gives sbox[0] = 0x63.
    const std::uint8_t inv = i == 0 ? 0 : pow[255 - log[i]];
    const std::uint8_t s = static_cast<std::uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^
                                                     Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63);
    g_tables.sbox[i] = s;
  }
  for (int i = 0; i < 256; ++i) {
    const std::uint8_t s = g_tables.sbox[i];
    const std::uint8_t s2 = XTime(s), s3 = static_cast<std::uint8_t>(s2 ^ s);
    // Column (2s, s, s, 3s) as a big-endian word, and its byte rotations.
    const std::uint32_t t = (static_cast<std::uint32_t>(s2) << 24) |
                            (static_cast<std::uint32_t>(s) << 16) |
                            (static_cast<std::uint32_t>(s) << 8) | s3;
    g_tables.te[0][i] = t;
    // Rotating right by 8 gives (3s, 2s, s, s). te[2] and te[3] continue the rotation, so each
    // table serves one byte position.
    g_tables.te[1][i] = (t >> 8) | (t << 24);
    g_tables.te[2][i] = (t >> 16) | (t << 16);
    g_tables.te[3][i] = (t >> 24) | (t << 8);
  }
  // Produces 1, 2, 4, ..., 0x80, 0x1B, 0x36. AES-128 uses all ten, and longer keys use fewer.
  std::uint8_t rc = 1;
  for (auto& r : g_tables.rcon) {
    r = static_cast<std::uint32_t>(rc) << 24;
    rc = XTime(rc);
  }
}

std::uint32_t SubWord(std::uint32_t w) {
  const auto* s = g_tables.sbox;
  return (static_cast<std::uint32_t>(s[w >> 24]) << 24) |
         (static_cast<std::uint32_t>(s[(w >> 16) & 0xFF]) << 16) |
         (static_cast<std::uint32_t>(s[(w >> 8) & 0xFF]) << 8) | s[w & 0xFF];
}

}  // namespace

// Other sizes return false and leave the key untouched. nk = 4, 6 or 8 gives 10, 12 or 14 rounds
// and 44, 52 or 60 words. The tables must exist before SubWord runs, which is why call_once comes
// first.
bool AesSchedule(AesKey& key, const std::uint8_t* bytes, unsigned bits) {
  if (bits != 128 && bits != 192 && bits != 256) return false;
  std::call_once(g_tables_built, BuildTables);
  const unsigned nk = bits / 32;
  key.rounds = nk + 6;
  const unsigned total = 4 * (key.rounds + 1);
  for (unsigned i = 0; i < nk; ++i) key.words[i] = detail::LoadBe32(bytes + 4 * i);
  for (unsigned i = nk; i < total; ++i) {
    std::uint32_t t = key.words[i - 1];
    // The first word of each nk-word group is rotated, substituted and XORed with rcon. For
    // 256-bit keys, the word at i % 8 == 4 is also substituted.
    if (i % nk == 0) {
      t = SubWord((t << 8) | (t >> 24)) ^ g_tables.rcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    key.words[i] = key.words[i - nk] ^ t;
  }
  // Words past the schedule are zeroed, and all 60 words are also stored big-endian in key.bytes.
  for (unsigned i = total; i < 60; ++i) key.words[i] = 0;
  for (unsigned i = 0; i < 60; ++i) detail::StoreBe32(key.bytes + 4 * i, key.words[i]);
  return true;
}

namespace {

inline std::uint32_t Round(const std::uint32_t (&te)[4][256], std::uint32_t a, std::uint32_t b,
                           std::uint32_t c, std::uint32_t d, std::uint32_t k) {
  return te[0][a >> 24] ^ te[1][(b >> 16) & 0xFF] ^ te[2][(c >> 8) & 0xFF] ^ te[3][d & 0xFF] ^ k;
}

inline std::uint32_t Last(const std::uint8_t* s, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                          std::uint32_t d, std::uint32_t k) {
  return ((static_cast<std::uint32_t>(s[a >> 24]) << 24) |
          (static_cast<std::uint32_t>(s[(b >> 16) & 0xFF]) << 16) |
          (static_cast<std::uint32_t>(s[(c >> 8) & 0xFF]) << 8) | s[d & 0xFF]) ^
         k;
}

}  // namespace

void AesEncryptBlock(const AesKey& key, const std::uint8_t in[16], std::uint8_t out[16]) {
  // The tables exist: a key schedule has run for `key`.
  const auto& te = g_tables.te;
  const std::uint32_t* w = key.words;
  std::uint32_t s0 = detail::LoadBe32(in) ^ w[0], s1 = detail::LoadBe32(in + 4) ^ w[1],
                s2 = detail::LoadBe32(in + 8) ^ w[2], s3 = detail::LoadBe32(in + 12) ^ w[3];
  // This performs rounds minus one full rounds. Passing s0..s3 in rotated order gives ShiftRows,
  // and te gives SubBytes with MixColumns.
  for (unsigned r = 1; r < key.rounds; ++r) {
    w += 4;
    const std::uint32_t t0 = Round(te, s0, s1, s2, s3, w[0]);
    const std::uint32_t t1 = Round(te, s1, s2, s3, s0, w[1]);
    const std::uint32_t t2 = Round(te, s2, s3, s0, s1, w[2]);
    const std::uint32_t t3 = Round(te, s3, s0, s1, s2, w[3]);
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  // The final round skips MixColumns, so it uses plain S-box bytes through Last.
  w += 4;
  const auto* sb = g_tables.sbox;
  detail::StoreBe32(out, Last(sb, s0, s1, s2, s3, w[0]));
  detail::StoreBe32(out + 4, Last(sb, s1, s2, s3, s0, w[1]));
  detail::StoreBe32(out + 8, Last(sb, s2, s3, s0, s1, w[2]));
  detail::StoreBe32(out + 12, Last(sb, s3, s0, s1, s2, w[3]));
}

namespace detail {

// The counter block is s, little-endian, in bytes 0 to 7, and the block index, little-endian, in
// bytes 8 to 15, starting at `first` and increasing by one per block. The keystream is XORed into
// whole 16-byte blocks in place. nblocks = 0 does nothing.
void AesCtrPortable(const KeyContext& ctx, std::uint64_t s, std::uint64_t first,
                    std::uint8_t* data, std::size_t nblocks) {
  std::uint8_t block[16], ks[16];
  StoreLe64(block, s);
  for (; nblocks > 0; --nblocks, ++first, data += 16) {
    StoreLe64(block + 8, first);
    AesEncryptBlock(ctx.aes, block, ks);
    StoreLe64(data, LoadLe64(data) ^ LoadLe64(ks));
    StoreLe64(data + 8, LoadLe64(data + 8) ^ LoadLe64(ks + 8));
  }
}

}  // namespace detail
}  // namespace murk::cipher
