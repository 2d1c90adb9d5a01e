// The data of a file on an active share as the server stores it: cipher
// text, and holes (whole blocks of server zeros, see offsets.h) that read
// as zeros. Used by the drive and by the offline tools, so that both read
// a file alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/cipher/cipher.h"

namespace murk::io {

// Whether files of a share with `algorithm` may hold holes. The standard
// transform adds each byte's position: a block of server zeros is the
// transform of a plain block that counts down, so a hole could not be told
// from data, and its gaps are written out whole.
constexpr bool HolesReadAsZeros(std::int32_t algorithm) { return algorithm != cipher::ALG_STANDARD; }

// Whether the block of kHoleBlock bytes at `p` is all zeros.
bool ZeroBlock(const std::uint8_t* p);

// Decrypts `length` server bytes holding logical positions from `offset` in
// place. Where holes read as zeros, every whole block in the buffer that is
// all zeros stays zeros; a caller that wants holes at the edges of a range
// recognised reads whole blocks.
NTSTATUS DecryptStored(std::uint8_t* buffer, std::size_t length, std::uint64_t offset,
                       const cipher::KeyContext& key, std::int32_t algorithm, const std::uint8_t* nonce);

}  // namespace murk::io
