// Blowfish (16 rounds) with the standard key schedule, in the two block
// conventions of the system: the driver's counter blocks and the
// configuration file's CBC.
#include <algorithm>
#include <cstring>

#include "driver/cipher/internal.h"

namespace murk::cipher {
namespace {

// P-array followed by the four S-boxes: the fractional hexadecimal digits of pi.
constexpr std::uint32_t kPi[18 + 4 * 256] = {
#include "driver/cipher/blowfish_pi.inc"
};

inline std::uint32_t F(const BlowfishKey& k, std::uint32_t x) {
  return ((k.S[0][x >> 24] + k.S[1][(x >> 16) & 0xFF]) ^ k.S[2][(x >> 8) & 0xFF]) +
         k.S[3][x & 0xFF];
}

}  // namespace

bool BlowfishSchedule(BlowfishKey& key, const std::uint8_t* bytes, std::size_t length) {
  if (length == 0 || bytes == nullptr) return false;
  std::memcpy(key.P, kPi, sizeof key.P);
  std::memcpy(key.S, kPi + 18, sizeof key.S);
  std::size_t pos = 0;
  for (auto& p : key.P) {
    std::uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word = (word << 8) | bytes[pos];
      if (++pos == length) pos = 0;
    }
    p ^= word;
  }
  std::uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    BlowfishEncrypt(key, l, r);
    key.P[i] = l;
    key.P[i + 1] = r;
  }
  for (auto& box : key.S) {
    for (int i = 0; i < 256; i += 2) {
      BlowfishEncrypt(key, l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
  return true;
}

void BlowfishEncrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right) {
  std::uint32_t a = left, b = right;
  for (int i = 0; i < 16; i += 2) {
    a ^= key.P[i];
    b ^= F(key, a);
    b ^= key.P[i + 1];
    a ^= F(key, b);
  }
  left = b ^ key.P[17];
  right = a ^ key.P[16];
}

void BlowfishDecrypt(const BlowfishKey& key, std::uint32_t& left, std::uint32_t& right) {
  std::uint32_t a = left, b = right;
  for (int i = 17; i > 1; i -= 2) {
    a ^= key.P[i];
    b ^= F(key, a);
    b ^= key.P[i - 1];
    a ^= F(key, b);
  }
  left = b ^ key.P[0];
  right = a ^ key.P[1];
}

void BlowfishEncryptBlockDriver(const BlowfishKey& key, std::uint8_t block[8]) {
  std::uint32_t l = detail::LoadLe32(block), r = detail::LoadLe32(block + 4);
  BlowfishEncrypt(key, l, r);
  detail::StoreLe32(block, l);
  detail::StoreLe32(block + 4, r);
}

void BlowfishEncryptBlockConfig(const BlowfishKey& key, std::uint8_t block[8]) {
  std::uint32_t l = detail::LoadLe32(block + 4), r = detail::LoadLe32(block);
  BlowfishEncrypt(key, l, r);
  detail::StoreLe32(block + 4, l);
  detail::StoreLe32(block, r);
}

void BlowfishDecryptBlockConfig(const BlowfishKey& key, std::uint8_t block[8]) {
  std::uint32_t l = detail::LoadLe32(block + 4), r = detail::LoadLe32(block);
  BlowfishDecrypt(key, l, r);
  detail::StoreLe32(block + 4, l);
  detail::StoreLe32(block, r);
}

bool BlowfishCbcEncryptConfig(const BlowfishKey& key, const std::uint8_t iv[8], std::uint8_t* data,
                              std::size_t length) {
  if (length % 8 != 0) return false;
  const std::uint8_t* prev = iv;
  for (std::size_t off = 0; off < length; off += 8) {
    for (int i = 0; i < 8; ++i) data[off + i] ^= prev[i];
    BlowfishEncryptBlockConfig(key, data + off);
    prev = data + off;
  }
  return true;
}

bool BlowfishCbcDecryptConfig(const BlowfishKey& key, const std::uint8_t iv[8], std::uint8_t* data,
                              std::size_t length) {
  if (length % 8 != 0) return false;
  std::uint8_t prev[8], cur[8];
  std::memcpy(prev, iv, 8);
  for (std::size_t off = 0; off < length; off += 8) {
    std::memcpy(cur, data + off, 8);
    BlowfishDecryptBlockConfig(key, data + off);
    for (int i = 0; i < 8; ++i) data[off + i] ^= prev[i];
    std::memcpy(prev, cur, 8);
  }
  return true;
}

namespace detail {

// Counter blocks of one file share their left half (the nonce byte), so the
// first round is the same for every block and is done once. Consecutive block
// numbers differ only in their low byte within each run of 256, so the second
// round's F needs only its last S-box per block. Several blocks are kept in
// flight to hide the latency of the S-box loads.
void BlowfishCtrPortable(const KeyContext& ctx, std::uint32_t s, std::uint32_t first,
                         std::uint8_t* data, std::size_t nblocks) {
  const BlowfishKey& k = ctx.blowfish;
  const std::uint32_t a0 = s ^ k.P[0];
  const std::uint32_t c1 = F(k, a0) ^ k.P[1];
  constexpr int N = 6;
  std::uint32_t ctr = first;
  while (nblocks >= N) {
    std::uint32_t a[N], b[N];
    if ((ctr & 0xFF) <= 0x100 - N) {
      const std::uint32_t hi = ctr ^ c1;
      const std::uint32_t g =
          (k.S[0][hi >> 24] + k.S[1][(hi >> 16) & 0xFF]) ^ k.S[2][(hi >> 8) & 0xFF];
      for (int j = 0; j < N; ++j) {
        b[j] = (ctr + static_cast<std::uint32_t>(j)) ^ c1;
        a[j] = a0 ^ (g + k.S[3][b[j] & 0xFF]);
      }
    } else {
      for (int j = 0; j < N; ++j) {
        b[j] = (ctr + static_cast<std::uint32_t>(j)) ^ c1;
        a[j] = a0 ^ F(k, b[j]);
      }
    }
#pragma GCC unroll 8
    for (int i = 2; i < 16; i += 2) {
      for (int j = 0; j < N; ++j) {
        a[j] ^= k.P[i];
        b[j] ^= F(k, a[j]) ^ k.P[i + 1];
        a[j] ^= F(k, b[j]);
      }
    }
    for (int j = 0; j < N; ++j) {
      const std::uint64_t ks =
          static_cast<std::uint64_t>(b[j] ^ k.P[17]) | (static_cast<std::uint64_t>(a[j] ^ k.P[16]) << 32);
      StoreLe64(data + 8 * j, LoadLe64(data + 8 * j) ^ ks);
    }
    data += 8 * N;
    ctr += N;
    nblocks -= N;
  }
  for (; nblocks > 0; --nblocks, ++ctr, data += 8) {
    std::uint32_t l = s, r = ctr;
    BlowfishEncrypt(k, l, r);
    StoreLe64(data, LoadLe64(data) ^ (static_cast<std::uint64_t>(l) | (static_cast<std::uint64_t>(r) << 32)));
  }
}

}  // namespace detail
}  // namespace murk::cipher
