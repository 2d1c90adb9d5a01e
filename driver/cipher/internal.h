// Pieces shared between the cipher suite's source files: byte-order helpers
// and the counter-mode kernels, one per block cipher and processor path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/cipher/cipher.h"

namespace murk::cipher::detail {

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the platform is little-endian (x86-64, arm64)
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline std::uint64_t LoadLe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void StoreLe64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline std::uint32_t LoadBe32(const std::uint8_t* p) { return __builtin_bswap32(LoadLe32(p)); }
inline void StoreBe32(std::uint8_t* p, std::uint32_t v) { StoreLe32(p, __builtin_bswap32(v)); }
inline std::uint16_t LoadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void StoreBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Counter-mode kernels XOR the keystream of `nblocks` whole blocks, starting
// with block number `first`, into `data`. For 8-byte blocks the block number is
// 32 bits wide and wraps; `s` is the nonce's first byte sign-extended.
using Ctr8Kernel = void (*)(const KeyContext& ctx, std::uint32_t s, std::uint32_t first,
                            std::uint8_t* data, std::size_t nblocks);
using Ctr16Kernel = void (*)(const KeyContext& ctx, std::uint64_t s, std::uint64_t first,
                             std::uint8_t* data, std::size_t nblocks);

void BlowfishCtrPortable(const KeyContext&, std::uint32_t, std::uint32_t, std::uint8_t*,
                         std::size_t);
void IdeaCtrPortable(const KeyContext&, std::uint32_t, std::uint32_t, std::uint8_t*, std::size_t);
void IdeaCtrAvx2(const KeyContext&, std::uint32_t, std::uint32_t, std::uint8_t*, std::size_t);
void AesCtrPortable(const KeyContext&, std::uint64_t, std::uint64_t, std::uint8_t*, std::size_t);
void AesCtrAesNi(const KeyContext&, std::uint64_t, std::uint64_t, std::uint8_t*, std::size_t);
void AesCtrVaes(const KeyContext&, std::uint64_t, std::uint64_t, std::uint8_t*, std::size_t);

// The kernels for the paths currently in use.
Ctr8Kernel BlowfishKernel();
Ctr8Kernel IdeaKernel();
Ctr16Kernel AesKernel();

// IDEA multiplication modulo 65537, 0 standing for 65536.
inline std::uint16_t IdeaMul(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t p = static_cast<std::uint32_t>(a) * b;
  if (p != 0) {
    const std::uint32_t lo = p & 0xFFFF, hi = p >> 16;
    return static_cast<std::uint16_t>(lo - hi + (lo < hi ? 1 : 0));
  }
  return static_cast<std::uint16_t>(1 - a - b);
}

}  // namespace murk::cipher::detail
