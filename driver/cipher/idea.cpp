// IDEA: 8.5 rounds on four 16-bit words, with the standard key schedule.
#include "driver/cipher/internal.h"

namespace murk::cipher {
namespace {

using detail::IdeaMul;

// Multiplicative inverse modulo 65537 (0 stands for 65536, its own inverse).
std::uint16_t MulInverse(std::uint16_t x) {
  if (x <= 1) return x;
  // x^(p-2) mod p, p = 65537 prime.
  std::uint64_t result = 1, base = x, e = 65535;
  while (e) {
    if (e & 1) result = result * base % 65537;
    base = base * base % 65537;
    e >>= 1;
  }
  return static_cast<std::uint16_t>(result);
}

std::uint16_t AddInverse(std::uint16_t x) { return static_cast<std::uint16_t>(0x10000 - x); }

void Crypt(const std::uint16_t* k, const std::uint8_t in[8], std::uint8_t out[8]) {
  std::uint16_t x1 = detail::LoadBe16(in), x2 = detail::LoadBe16(in + 2),
                x3 = detail::LoadBe16(in + 4), x4 = detail::LoadBe16(in + 6);
  for (int r = 0; r < 8; ++r, k += 6) {
    x1 = IdeaMul(x1, k[0]);
    x2 = static_cast<std::uint16_t>(x2 + k[1]);
    x3 = static_cast<std::uint16_t>(x3 + k[2]);
    x4 = IdeaMul(x4, k[3]);
    const std::uint16_t t0 = IdeaMul(static_cast<std::uint16_t>(x1 ^ x3), k[4]);
    const std::uint16_t t1 =
        IdeaMul(static_cast<std::uint16_t>((x2 ^ x4) + t0), k[5]);
    const std::uint16_t t2 = static_cast<std::uint16_t>(t0 + t1);
    x1 ^= t1;
    x4 ^= t2;
    const std::uint16_t mid = static_cast<std::uint16_t>(x2 ^ t2);
    x2 = static_cast<std::uint16_t>(x3 ^ t1);
    x3 = mid;
  }
  detail::StoreBe16(out, IdeaMul(x1, k[0]));
  detail::StoreBe16(out + 2, static_cast<std::uint16_t>(x3 + k[1]));
  detail::StoreBe16(out + 4, static_cast<std::uint16_t>(x2 + k[2]));
  detail::StoreBe16(out + 6, IdeaMul(x4, k[3]));
}

}  // namespace

void IdeaSchedule(IdeaKey& key, const std::uint8_t bytes[16]) {
  // The 128-bit key, rotated left by 25 bits after every group of eight.
  unsigned __int128 k = 0;
  for (int i = 0; i < 16; ++i) k = (k << 8) | bytes[i];
  for (int i = 0; i < 52; ++i) {
    if (i > 0 && i % 8 == 0) k = (k << 25) | (k >> 103);
    key.encrypt[i] = static_cast<std::uint16_t>(k >> (112 - 16 * (i % 8)));
  }
  for (auto& w : key.unused) w = 0;
  const std::uint16_t* e = key.encrypt;
  std::uint16_t* d = key.decrypt;
  // Decryption runs the rounds backwards with inverted keys; the additive keys
  // of the inner rounds swap places because each round swaps the middle words.
  for (int i = 0; i < 8; ++i) {
    const int src = 6 * (8 - i);
    const int swap = (i == 0) ? 0 : 1;
    d[6 * i] = MulInverse(e[src]);
    d[6 * i + 1] = AddInverse(e[src + 1 + swap]);
    d[6 * i + 2] = AddInverse(e[src + 2 - swap]);
    d[6 * i + 3] = MulInverse(e[src + 3]);
    d[6 * i + 4] = e[6 * (7 - i) + 4];
    d[6 * i + 5] = e[6 * (7 - i) + 5];
  }
  d[48] = MulInverse(e[0]);
  d[49] = AddInverse(e[1]);
  d[50] = AddInverse(e[2]);
  d[51] = MulInverse(e[3]);
}

void IdeaEncryptBlock(const IdeaKey& key, const std::uint8_t in[8], std::uint8_t out[8]) {
  Crypt(key.encrypt, in, out);
}

void IdeaDecryptBlock(const IdeaKey& key, const std::uint8_t in[8], std::uint8_t out[8]) {
  Crypt(key.decrypt, in, out);
}

namespace detail {

void IdeaCtrPortable(const KeyContext& ctx, std::uint32_t s, std::uint32_t first,
                     std::uint8_t* data, std::size_t nblocks) {
  std::uint8_t block[8], ks[8];
  StoreLe32(block, s);
  for (; nblocks > 0; --nblocks, ++first, data += 8) {
    StoreLe32(block + 4, first);
    Crypt(ctx.idea.encrypt, block, ks);
    StoreLe64(data, LoadLe64(data) ^ LoadLe64(ks));
  }
}

}  // namespace detail
}  // namespace murk::cipher
