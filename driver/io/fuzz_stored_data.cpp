// Differential fuzzing of how server bytes are read: DecryptStored must give,
// byte for byte, zeros where a whole aligned block of the input is zeros
// (for transforms that leave holes) and the plain transform everywhere else,
// for any algorithm, offset and length, and the same when the buffer is cut
// in two at a block boundary.
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/cipher/cipher.h"
#include "driver/io/offsets.h"
#include "driver/io/stored_data.h"

using namespace murk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: algorithm selector, nonce byte, 2 offset bytes (in blocks and
  // bytes), then the server bytes.
  if (size < 4) return 0;
  const std::int32_t alg = static_cast<std::int32_t>(data[0] % 5);  // ALG_NONE .. ALG_AES
  const std::uint8_t nonce[8] = {data[1]};
  const std::uint64_t offset = std::uint64_t{data[2]} * io::kHoleBlock + data[3] % io::kHoleBlock;
  data += 4;
  size -= 4;
  std::uint8_t area[cipher::kKeyAreaSize] = {};
  const std::uint32_t klen = 32;
  std::memcpy(area, &klen, 4);
  for (std::uint32_t i = 0; i < klen; ++i) area[4 + i] = static_cast<std::uint8_t>(i * 7 + 1);
  static cipher::KeyContext ctx;
  if (cipher::BuildKeyContext(ctx, alg, area) != STATUS_SUCCESS) return 0;

  std::vector<std::uint8_t> want(data, data + size);
  if (cipher::decrypt(want.data(), want.size(), offset, ctx, alg, nonce) != STATUS_SUCCESS) __builtin_trap();
  if (io::HolesReadAsZeros(alg)) {
    for (std::uint64_t b = io::BlockEnd(offset); b + io::kHoleBlock <= offset + size; b += io::kHoleBlock) {
      const std::size_t at = static_cast<std::size_t>(b - offset);
      bool zero = true;
      for (std::size_t i = 0; i < io::kHoleBlock; ++i) zero = zero && data[at + i] == 0;
      if (zero) std::memset(want.data() + at, 0, io::kHoleBlock);
    }
  }
  std::vector<std::uint8_t> got(data, data + size);
  if (io::DecryptStored(got.data(), got.size(), offset, ctx, alg, nonce) != STATUS_SUCCESS) __builtin_trap();
  if (got != want) __builtin_trap();

  // Cut at a block boundary: each part alone reads the same.
  const std::uint64_t cut = io::BlockEnd(offset + size / 2);
  if (cut > offset && cut < offset + size) {
    std::vector<std::uint8_t> parts(data, data + size);
    const auto first = static_cast<std::size_t>(cut - offset);
    if (io::DecryptStored(parts.data(), first, offset, ctx, alg, nonce) != STATUS_SUCCESS ||
        io::DecryptStored(parts.data() + first, size - first, cut, ctx, alg, nonce) != STATUS_SUCCESS)
      __builtin_trap();
    if (parts != want) __builtin_trap();
  }
  return 0;
}
