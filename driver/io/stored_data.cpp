/*
 * Decrypts server bytes in place, leaving whole all-zero blocks (holes) as zeros where the
 * algorithm lets holes read as zeros. DecryptStored walks the buffer one block at a time, asks
 * ZeroBlock whether each whole block is a hole, and passes every run of cipher text between holes
 * to the cipher in a single call.
 */
#include "driver/io/stored_data.h"

#include <cstring>

#include "driver/io/offsets.h"

namespace murk::io {

bool ZeroBlock(const std::uint8_t* p) {
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < kHoleBlock; i += sizeof(std::uint64_t)) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    any |= w;
  }
  return any == 0;
}

NTSTATUS DecryptStored(std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                       const cipher::KeyContext& key, std::int32_t algorithm, const std::uint8_t* nonce) {
  if (!HolesReadAsZeros(algorithm)) return cipher::decrypt(buffer, length, offset, key, algorithm, nonce);
  // Runs of cipher text between holes are decrypted as one, so that a file
  // without holes costs one transform per buffer as before.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < length) {
    const std::uint64_t pos = offset + i;
    // Bytes from pos to the end of its block, cut at the buffer's end. With 64-byte blocks and
    // offset 100, the first step is 28 bytes, so a block the buffer covers only in part is never
    // taken for a hole.
    const std::size_t here =
        static_cast<std::size_t>(std::min<std::uint64_t>(BlockStart(pos) + kHoleBlock - pos, length - i));
    if (here == kHoleBlock && ZeroBlock(buffer + i)) {
      if (i > run) {
        if (const NTSTATUS st = cipher::decrypt(buffer + run, i - run, offset + run, key, algorithm, nonce);
            st != STATUS_SUCCESS)
          return st;
      }
      run = i + kHoleBlock;
    }
    i += here;
  }
  if (length > run) return cipher::decrypt(buffer + run, length - run, offset + run, key, algorithm, nonce);
  return STATUS_SUCCESS;
}

}  // namespace murk::io
