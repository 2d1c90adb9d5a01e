// AES counter mode on the processor's AES instructions. Counter blocks of one
// file differ only in their upper 8 bytes (the block number, little-endian),
// so counters are built in registers with a 64-bit add, never in memory, and
// many blocks are kept in flight to fill the AES units' pipelines.
#include <immintrin.h>

#include "driver/cipher/internal.h"

namespace murk::cipher::detail {

#define MURK_TARGET_AESNI __attribute__((target("aes,sse4.1")))
#define MURK_TARGET_VAES __attribute__((target("aes,avx2,vaes")))

MURK_TARGET_AESNI
void AesCtrAesNi(const KeyContext& ctx, std::uint64_t s, std::uint64_t first, std::uint8_t* data,
                 std::size_t nblocks) {
  const AesKey& key = ctx.aes;
  const unsigned rounds = key.rounds;
  __m128i rk[15];
  for (unsigned i = 0; i <= rounds; ++i)
    rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.bytes + 16 * i));
  __m128i ctr = _mm_set_epi64x(static_cast<long long>(first), static_cast<long long>(s));
  const __m128i one = _mm_set_epi64x(1, 0);
  constexpr int N = 8;
  while (nblocks >= N) {
    __m128i b[N];
    for (int j = 0; j < N; ++j) {
      b[j] = _mm_xor_si128(ctr, rk[0]);
      ctr = _mm_add_epi64(ctr, one);
    }
    for (unsigned r = 1; r < rounds; ++r)
      for (int j = 0; j < N; ++j) b[j] = _mm_aesenc_si128(b[j], rk[r]);
    for (int j = 0; j < N; ++j) {
      b[j] = _mm_aesenclast_si128(b[j], rk[rounds]);
      auto* p = reinterpret_cast<__m128i*>(data + 16 * j);
      _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b[j]));
    }
    data += 16 * N;
    nblocks -= N;
  }
  for (; nblocks > 0; --nblocks, data += 16) {
    __m128i b = _mm_xor_si128(ctr, rk[0]);
    ctr = _mm_add_epi64(ctr, one);
    for (unsigned r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, rk[r]);
    b = _mm_aesenclast_si128(b, rk[rounds]);
    auto* p = reinterpret_cast<__m128i*>(data);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b));
  }
}

MURK_TARGET_VAES
void AesCtrVaes(const KeyContext& ctx, std::uint64_t s, std::uint64_t first, std::uint8_t* data,
                std::size_t nblocks) {
  const AesKey& key = ctx.aes;
  const unsigned rounds = key.rounds;
  __m256i rk[15];
  for (unsigned i = 0; i <= rounds; ++i)
    rk[i] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.bytes + 16 * i)));
  // Two counter blocks per register: (k, k+1).
  __m256i ctr = _mm256_set_epi64x(static_cast<long long>(first + 1), static_cast<long long>(s),
                                  static_cast<long long>(first), static_cast<long long>(s));
  const __m256i two = _mm256_set_epi64x(2, 0, 2, 0);
  constexpr int N = 8;  // registers in flight: 16 blocks
  while (nblocks >= 2 * N) {
    __m256i b[N];
    for (int j = 0; j < N; ++j) {
      b[j] = _mm256_xor_si256(ctr, rk[0]);
      ctr = _mm256_add_epi64(ctr, two);
    }
    for (unsigned r = 1; r < rounds; ++r)
      for (int j = 0; j < N; ++j) b[j] = _mm256_aesenc_epi128(b[j], rk[r]);
    for (int j = 0; j < N; ++j) {
      b[j] = _mm256_aesenclast_epi128(b[j], rk[rounds]);
      auto* p = reinterpret_cast<__m256i*>(data + 32 * j);
      _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), b[j]));
    }
    data += 32 * N;
    nblocks -= 2 * N;
    first += 2 * N;
  }
  if (nblocks > 0) AesCtrAesNi(ctx, s, first, data, nblocks);
}

}  // namespace murk::cipher::detail
