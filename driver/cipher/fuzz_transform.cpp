// Differential fuzzing of the transforms: every processor path must give the
// bytes of the portable path, for any key, nonce, offset and length, and
// decrypt must undo encrypt.
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/cipher/cipher.h"

using namespace murk;
using namespace murk::cipher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: algorithm selector, nonce byte, 8 offset bytes, key length byte,
  // key bytes, then the payload.
  if (size < 11) return 0;
  const std::int32_t alg = static_cast<std::int32_t>(data[0] % 7) - 1;  // -1 .. 5
  const std::uint8_t nonce[8] = {data[1]};
  std::uint64_t offset;
  std::memcpy(&offset, data + 2, 8);
  const std::size_t klen = data[10] % 129;
  data += 11;
  size -= 11;
  if (size < klen) return 0;
  std::uint8_t area[kKeyAreaSize] = {};
  const auto kl = static_cast<std::uint32_t>(klen);
  std::memcpy(area, &kl, 4);
  std::memcpy(area + 4, data, klen);
  data += klen;
  size -= klen;

  static KeyContext ctx;
  if (BuildKeyContext(ctx, alg, area) != STATUS_SUCCESS) return 0;

  const unsigned all = CpuFeaturesAvailable();
  SetCpuFeatures(0);
  std::vector<std::uint8_t> ref(data, data + size);
  const NTSTATUS st = encrypt(ref.data(), ref.size(), offset, ctx, alg, nonce);
  SetCpuFeatures(all);
  std::vector<std::uint8_t> fast(data, data + size);
  if (encrypt(fast.data(), fast.size(), offset, ctx, alg, nonce) != st) __builtin_trap();
  if (fast != ref) __builtin_trap();
  if (st == STATUS_SUCCESS) {
    if (decrypt(fast.data(), fast.size(), offset, ctx, alg, nonce) != STATUS_SUCCESS) __builtin_trap();
    if (!std::equal(fast.begin(), fast.end(), data)) __builtin_trap();
  } else if (!std::equal(ref.begin(), ref.end(), data)) {
    __builtin_trap();  // a failed transform leaves the buffer alone
  }
  return 0;
}
