// The share transforms: dispatch by algorithm, the additive standard
// transform, and counter mode over whole and partial blocks.
#include <atomic>
#include <cpuid.h>
#include <cstring>
#include <type_traits>

#include "driver/cipher/internal.h"
#include "platform/wipe.h"

namespace murk::cipher {
namespace {

// ---- Processor paths --------------------------------------------------------

unsigned DetectCpu() {
  // Builds the feature mask from cpuid. On other architectures it returns 0, which leaves only the
  // portable kernels.
  unsigned f = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const bool aes = c & bit_AES, sse41 = c & bit_SSE4_1;
  // The AES-NI path needs both the AES and SSE4.1 bits.
  if (aes && sse41) f |= kCpuAesNi;
  // 256-bit registers need the operating system to save them (XCR0 bits 1, 2).
  bool ymm_saved = false;
  // xgetbv may only run when OSXSAVE is set, so the bit is checked before the inline assembly.
  if ((c & bit_OSXSAVE) && (c & bit_AVX)) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm_saved = (lo & 6) == 6;
  }
  // Leaf 7 is read only when the OS saves ymm registers, so a processor that has AVX2 but runs
  // without that support gets neither AVX2 nor VAES.
  if (ymm_saved && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    if (b & bit_AVX2) f |= kCpuAvx2;
    // VAES is set only together with AES-NI and AVX2, so the mask never holds it alone.
    if ((f & kCpuAesNi) && (f & kCpuAvx2) && (c & bit_VAES)) f |= kCpuVaes;
  }
#endif
  return f;
}

// Detected once during static initialization. g_in_use starts equal to it and can only be narrowed
// through SetCpuFeatures.
const unsigned g_available = DetectCpu();
std::atomic<unsigned> g_in_use{g_available};

// ---- Transforms -------------------------------------------------------------

void StandardTransform(std::uint8_t* buf, std::size_t length, std::uint64_t offset, bool enc) {
  // Only the low byte of the position matters.
  const auto base = static_cast<std::uint8_t>(offset);
  // With offset 0x1FE and buf {10, 20, 30}, base is 0xFE. Encryption adds 0xFE, 0xFF and 0x00,
  // giving {8, 19, 30]. Decryption subtracts the same values.
  if (enc) {
    for (std::size_t j = 0; j < length; ++j)
      buf[j] = static_cast<std::uint8_t>(buf[j] + static_cast<std::uint8_t>(base + j));
  } else {
    for (std::size_t j = 0; j < length; ++j)
      buf[j] = static_cast<std::uint8_t>(buf[j] - static_cast<std::uint8_t>(base + j));
  }
}

// Counter mode over B-byte blocks, for any byte range: a partial block at
// each end, whole blocks in between. The block number is a Word: 32 bits for
// 8-byte blocks (it wraps every 32 GiB), 64 bits for 16-byte blocks.
template <std::size_t B, typename Word>
void CounterMode(void (*kernel)(const KeyContext&, Word, Word, std::uint8_t*, std::size_t),
                 const KeyContext& ctx, std::uint8_t* buf, std::size_t length, std::uint64_t offset,
                 std::int8_t s) {
  // The nonce byte is sign-extended, so 0x80 becomes 0xFFFFFF80 for 8-byte blocks.
  const auto sx = static_cast<Word>(static_cast<std::make_signed_t<Word>>(s));
  // For 8-byte blocks the cast keeps only 32 bits. With offset 13 and length 20, block is 1 and
  // start is 5: three bytes come from ks[5..7], blocks 2 and 3 are whole, and one byte comes from
  // block 4.
  auto block = static_cast<Word>(offset / B);
  const std::size_t start = offset % B;
  if (start != 0) {
    std::uint8_t ks[B] = {};
    kernel(ctx, sx, block, ks, 1);
    // The min covers a range that begins and ends inside the same block.
    const std::size_t n = std::min(length, B - start);
    for (std::size_t j = 0; j < n; ++j) buf[j] ^= ks[start + j];
    buf += n;
    length -= n;
    ++block;
  }
  const std::size_t whole = length / B;
  if (whole) kernel(ctx, sx, block, buf, whole);
  const std::size_t rest = length % B;
  if (rest) {
    std::uint8_t ks[B] = {};
    // block + whole is widened to size_t, so it is cast back to Word to wrap like the block number
    // does.
    kernel(ctx, sx, static_cast<Word>(block + whole), ks, 1);
    for (std::size_t j = 0; j < rest; ++j) buf[B * whole + j] ^= ks[j];
  }
}

NTSTATUS Transform(std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                   const KeyContext& ctx, std::int32_t algorithm, const std::uint8_t* nonce,
                   bool enc) {
  // An unknown algorithm fails before the buffer is touched. ALG_NONE succeeds even when the
  // buffer is null.
  switch (algorithm) {
    case ALG_NONE:
      return STATUS_SUCCESS;
    case ALG_STANDARD:
    case ALG_BLOWFISH:
    case ALG_IDEA:
    case ALG_AES:
      break;
    default:
      return STATUS_UNSUCCESSFUL;
  }
  // A zero length succeeds even with a null buffer or a null nonce.
  if (length == 0) return STATUS_SUCCESS;
  if (buffer == nullptr || (algorithm != ALG_STANDARD && nonce == nullptr))
    return STATUS_INVALID_PARAMETER;
  if (algorithm == ALG_STANDARD) {
    StandardTransform(buffer, length, offset, enc);
    return STATUS_SUCCESS;
  }
  // Only the first nonce byte is used.
  const auto s = static_cast<std::int8_t>(nonce[0]);
  if (algorithm == ALG_AES) {
    CounterMode<16, std::uint64_t>(detail::AesKernel(), ctx, buffer, length, offset, s);
  } else {
    // Kernels are chosen on each call, so a change made with SetCpuFeatures applies from the next
    // transform on.
    CounterMode<8, std::uint32_t>(algorithm == ALG_BLOWFISH ? detail::BlowfishKernel() : detail::IdeaKernel(),
                                  ctx, buffer, length, offset, s);
  }
  return STATUS_SUCCESS;
}

}  // namespace

namespace detail {

// Gathered S-box loads (AVX2, AVX-512) measured slower than this scalar
// kernel on the machines we have, so Blowfish has one path.
Ctr8Kernel BlowfishKernel() { return BlowfishCtrPortable; }

Ctr8Kernel IdeaKernel() {
  return (g_in_use.load(std::memory_order_relaxed) & kCpuAvx2) ? IdeaCtrAvx2 : IdeaCtrPortable;
}

Ctr16Kernel AesKernel() {
  const unsigned f = g_in_use.load(std::memory_order_relaxed);
  if (f & kCpuVaes) return AesCtrVaes;
  if (f & kCpuAesNi) return AesCtrAesNi;
  return AesCtrPortable;
}

}  // namespace detail

unsigned CpuFeaturesAvailable() { return g_available; }
// The mask is intersected with the detected features, so a path the processor lacks cannot be
// enabled. The previous mask is returned.
unsigned SetCpuFeatures(unsigned mask) { return g_in_use.exchange(mask & g_available); }
unsigned CpuFeaturesInUse() { return g_in_use.load(); }

// Returns nullptr for an unknown algorithm, so callers must check the result.
const char* AlgorithmName(std::int32_t algorithm) {
  switch (algorithm) {
    case ALG_NONE: return "NONE";
    case ALG_STANDARD: return "STANDARD";
    case ALG_BLOWFISH: return "BLOWFISH";
    case ALG_IDEA: return "IDEA";
    case ALG_AES: return "AES";
    default: return nullptr;
  }
}

NTSTATUS encrypt(std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                 const KeyContext& ctx, std::int32_t algorithm, const std::uint8_t* nonce) {
  return Transform(buffer, length, offset, ctx, algorithm, nonce, true);
}

NTSTATUS decrypt(std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                 const KeyContext& ctx, std::int32_t algorithm, const std::uint8_t* nonce) {
  return Transform(buffer, length, offset, ctx, algorithm, nonce, false);
}

NTSTATUS BuildKeyContext(KeyContext& ctx, std::int32_t algorithm, const std::uint8_t* key_area) {
  // Wiping first means that a failure or an early return leaves no earlier key behind.
  WipeKeyContext(ctx);
  if (key_area == nullptr) return STATUS_INVALID_PARAMETER;
  // The key area holds a 32-bit little-endian length followed by the key bytes.
  const std::uint32_t key_length = detail::LoadLe32(key_area);
  const std::uint8_t* key = key_area + 4;
  bool ok = true;
  switch (algorithm) {
    case ALG_NONE:
    case SHARE_LOCKED:
    case SHARE_SUSPENDED:
      break;
    case ALG_STANDARD:
      // Copies the whole area, length prefix included.
      std::memcpy(ctx.standard, key_area, kKeyAreaSize);
      break;
    case ALG_BLOWFISH:
      // The length is clamped to kBlowfishMaxKey. A zero length is refused by BlowfishSchedule.
      ok = BlowfishSchedule(ctx.blowfish, key, std::min<std::size_t>(key_length, kBlowfishMaxKey));
      break;
    case ALG_IDEA:
      // key_length is ignored here, and 16 bytes are always read after the prefix.
      IdeaSchedule(ctx.idea, key);
      break;
    case ALG_AES:
      // Picks the largest AES size that fits. A length of 20 gives 128 bits from the first 16
      // bytes, and 40 gives 256 bits.
      if (key_length >= 32) {
        ok = AesSchedule(ctx.aes, key, 256);
      } else if (key_length >= 24) {
        ok = AesSchedule(ctx.aes, key, 192);
      } else if (key_length >= 16) {
        ok = AesSchedule(ctx.aes, key, 128);
      } else {
        ok = false;
      }
      break;
    default:
      ok = false;
  }
  if (!ok) {
    // Wipes again so that a partly built schedule does not stay in the context.
    WipeKeyContext(ctx);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

void WipeKeyContext(KeyContext& ctx) { platform::Wipe(&ctx, sizeof ctx); }

}  // namespace murk::cipher
