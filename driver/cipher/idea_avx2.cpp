// IDEA counter mode on 256-bit registers: sixteen counter blocks at once, one
// per 16-bit lane. The block's first two words come from the nonce byte and are
// the same in every lane; the last two are the byte-swapped halves of the
// block number.
#include <immintrin.h>

#include "driver/cipher/internal.h"

namespace murk::cipher::detail {
namespace {

#define MURK_TARGET_AVX2 __attribute__((target("avx2")))

MURK_TARGET_AVX2 inline __m256i Mul(__m256i a, __m256i b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i lo = _mm256_mullo_epi16(a, b);
  const __m256i hi = _mm256_mulhi_epu16(a, b);
  // lo - hi, plus one where lo < hi (as unsigned numbers).
  const __m256i borrow = _mm256_cmpgt_epi16(_mm256_xor_si256(hi, bias), _mm256_xor_si256(lo, bias));
  const __m256i r = _mm256_sub_epi16(_mm256_sub_epi16(lo, hi), borrow);
  // A zero operand stands for 65536: the product is then 1 - a - b.
  const __m256i special =
      _mm256_sub_epi16(_mm256_sub_epi16(_mm256_set1_epi16(1), a), b);
  const __m256i is_zero = _mm256_or_si256(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero));
  return _mm256_blendv_epi8(r, special, is_zero);
}

MURK_TARGET_AVX2 inline __m256i Swap16(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi16(x, 8), _mm256_srli_epi16(x, 8));
}

}  // namespace

MURK_TARGET_AVX2
void IdeaCtrAvx2(const KeyContext& ctx, std::uint32_t s, std::uint32_t first, std::uint8_t* data,
                 std::size_t nblocks) {
  const std::uint16_t* ek = ctx.idea.encrypt;
  __m256i k[52];
  for (int i = 0; i < 52; ++i) k[i] = _mm256_set1_epi16(static_cast<short>(ek[i]));
  // Counter block bytes 0-3 are s little-endian; read big-endian as words.
  std::uint8_t head[4];
  StoreLe32(head, s);
  const __m256i w0 = _mm256_set1_epi16(static_cast<short>(LoadBe16(head)));
  const __m256i w1 = _mm256_set1_epi16(static_cast<short>(LoadBe16(head + 2)));
  const __m256i iota = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  while (nblocks >= 16) {
    const std::uint16_t lo16 = static_cast<std::uint16_t>(first);
    const std::uint16_t hi16 = static_cast<std::uint16_t>(first >> 16);
    const __m256i lo = _mm256_add_epi16(_mm256_set1_epi16(static_cast<short>(lo16)), iota);
    // Lanes whose low half wrapped carry into the high half.
    const __m256i limit = _mm256_set1_epi16(static_cast<short>((0xFFFF - lo16) ^ 0x8000));
    const __m256i carry = _mm256_cmpgt_epi16(_mm256_xor_si256(iota, bias), limit);
    const __m256i hi = _mm256_sub_epi16(_mm256_set1_epi16(static_cast<short>(hi16)), carry);
    __m256i x1 = w0, x2 = w1, x3 = Swap16(lo), x4 = Swap16(hi);
    for (int r = 0; r < 8; ++r) {
      const __m256i* kr = k + 6 * r;
      x1 = Mul(x1, kr[0]);
      x2 = _mm256_add_epi16(x2, kr[1]);
      x3 = _mm256_add_epi16(x3, kr[2]);
      x4 = Mul(x4, kr[3]);
      const __m256i t0 = Mul(_mm256_xor_si256(x1, x3), kr[4]);
      const __m256i t1 = Mul(_mm256_add_epi16(_mm256_xor_si256(x2, x4), t0), kr[5]);
      const __m256i t2 = _mm256_add_epi16(t0, t1);
      x1 = _mm256_xor_si256(x1, t1);
      x4 = _mm256_xor_si256(x4, t2);
      const __m256i mid = _mm256_xor_si256(x2, t2);
      x2 = _mm256_xor_si256(x3, t1);
      x3 = mid;
    }
    const __m256i y1 = Swap16(Mul(x1, k[48]));
    const __m256i y2 = Swap16(_mm256_add_epi16(x3, k[49]));
    const __m256i y3 = Swap16(_mm256_add_epi16(x2, k[50]));
    const __m256i y4 = Swap16(Mul(x4, k[51]));
    // Interleave lanes back into 8-byte blocks. Unpacks work within 128-bit
    // halves, so the low half holds blocks 0-7 and the high half 8-15.
    const __m256i a_lo = _mm256_unpacklo_epi16(y1, y2), a_hi = _mm256_unpackhi_epi16(y1, y2);
    const __m256i b_lo = _mm256_unpacklo_epi16(y3, y4), b_hi = _mm256_unpackhi_epi16(y3, y4);
    const __m256i q0 = _mm256_unpacklo_epi32(a_lo, b_lo);  // blocks 0,1 | 8,9
    const __m256i q1 = _mm256_unpackhi_epi32(a_lo, b_lo);  // blocks 2,3 | 10,11
    const __m256i q2 = _mm256_unpacklo_epi32(a_hi, b_hi);  // blocks 4,5 | 12,13
    const __m256i q3 = _mm256_unpackhi_epi32(a_hi, b_hi);  // blocks 6,7 | 14,15
    const __m256i out[4] = {
        _mm256_permute2x128_si256(q0, q1, 0x20), _mm256_permute2x128_si256(q2, q3, 0x20),
        _mm256_permute2x128_si256(q0, q1, 0x31), _mm256_permute2x128_si256(q2, q3, 0x31)};
    for (int i = 0; i < 4; ++i) {
      auto* p = reinterpret_cast<__m256i*>(data + 32 * i);
      _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), out[i]));
    }
    data += 128;
    nblocks -= 16;
    first += 16;
  }
  if (nblocks > 0) IdeaCtrPortable(ctx, s, first, data, nblocks);
}

}  // namespace murk::cipher::detail
