// The header at the start of every file on an active share: the file's nonce,
// the magic "DHCD", zero fill to the header length (the sector size the
// service reported for the share's drive, 512 on every network drive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/io/offsets.h"

namespace murk::io {

inline constexpr std::size_t kNonceSize = 8;
inline constexpr std::uint8_t kHeaderMagic[4] = {'D', 'H', 'C', 'D'};

// The header lengths a share can have. The length is the sector size the
// service was told for the share's drive, and the service registers no
// share outside these (every workstation's, so every stored file's header
// is within them); a drive refuses to open files of a share registered
// with any other length.
// Below 512 the filter could not tell a file from one whose header is still
// being written (see kMinimumHeaderedSize).
inline constexpr std::uint32_t kMinHeaderLength = 512;
inline constexpr std::uint32_t kMaxHeaderLength = 65536;
constexpr bool ValidHeaderLength(std::uint64_t length) {
  return length >= kMinHeaderLength && length <= kMaxHeaderLength;
}
// The offline tools (decrypt-file, xray) read files the drive would refuse
// too, to inspect them: any header length that holds the nonce and the
// mark, up to the same maximum.
inline constexpr std::uint32_t kMinInspectableHeaderLength = 12;
constexpr bool InspectableHeaderLength(std::uint64_t length) {
  return length >= kMinInspectableHeaderLength && length <= kMaxHeaderLength;
}
// Files shorter than this cannot carry a header, whatever the header length.
inline constexpr std::uint64_t kMinimumHeaderedSize = kMinHeaderLength;

// A fresh header: the nonce is the first 8 bytes of the SHA-1 digest of the
// tick count and the system time (both 64-bit little-endian).
std::vector<std::uint8_t> NewHeader(std::uint32_t header_length, std::uint64_t tick_count,
                                    std::uint64_t file_time);
std::vector<std::uint8_t> NewHeader(std::uint32_t header_length);  // now

// Whether `bytes` (the first bytes of a file) carry the magic; the nonce then.
bool ParseHeader(const std::uint8_t* bytes, std::size_t length, std::uint8_t nonce[kNonceSize]);

enum class HeaderCheck { kValid, kTooShort, kNoMagic, kReadError };

// Reads and checks the header of the open file `fd` of physical size `size`.
HeaderCheck ReadHeader(int fd, std::uint64_t size, std::uint32_t header_length,
                       std::uint8_t nonce[kNonceSize]);

}  // namespace murk::io
