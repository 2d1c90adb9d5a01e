// The header at the start of every file on an active share: the file's nonce,
// the magic "DHCD", zero fill to the header length (the sector size the
// service reported for the share's drive, 512 on every network drive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murk::io {

inline constexpr std::size_t kNonceSize = 8;
inline constexpr std::uint8_t kHeaderMagic[4] = {'D', 'H', 'C', 'D'};
// Files shorter than this cannot carry a header, whatever the header length.
inline constexpr std::uint64_t kMinimumHeaderedSize = 512;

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

// Physical and logical sizes.
inline std::uint64_t LogicalSize(std::uint64_t physical, std::uint32_t header_length) {
  return physical < header_length ? 0 : physical - header_length;
}

}  // namespace murk::io
