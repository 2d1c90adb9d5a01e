/*
 * Builds and checks the header at the start of a stored file, with the nonce in bytes 0 to 7, the
 * magic in bytes 8 to 11 and zeros after. NewHeader takes its nonce from a SHA-1 of the tick count
 * and the file time. ReadHeader reads the first header bytes at offset 0, and ParseHeader checks
 * the magic and copies out the nonce.
 */
#include "driver/io/file_header.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fd_io.h"
#include "support/clock.h"
#include "support/sha1.h"

namespace murk::io {

std::vector<std::uint8_t> NewHeader(std::uint32_t header_length, std::uint64_t tick_count,
                                    std::uint64_t file_time) {
  std::uint8_t seed[16];
  for (int i = 0; i < 8; ++i) {
    seed[i] = static_cast<std::uint8_t>(tick_count >> (8 * i));
    seed[8 + i] = static_cast<std::uint8_t>(file_time >> (8 * i));
  }
  std::uint8_t digest[support::kSha1DigestSize];
  support::Sha1Digest(seed, sizeof seed, digest);
  // Never under 12 bytes, so the nonce and magic fit even when header_length is smaller.
  std::vector<std::uint8_t> header(header_length < 12 ? 12 : header_length, 0);
  std::memcpy(header.data(), digest, kNonceSize);
  std::memcpy(header.data() + 8, kHeaderMagic, 4);
  return header;
}

std::vector<std::uint8_t> NewHeader(std::uint32_t header_length) {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds: 5 s and 250000000 ns give 5250.
  const std::uint64_t ticks = static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  return NewHeader(header_length, ticks, support::FileTimeNow());
}

bool ParseHeader(const std::uint8_t* bytes, std::size_t length, std::uint8_t nonce[kNonceSize]) {
  if (length < 12 || std::memcmp(bytes + 8, kHeaderMagic, 4) != 0) return false;
  std::memcpy(nonce, bytes, kNonceSize);
  return true;
}

HeaderCheck ReadHeader(int fd, std::uint64_t size, std::uint32_t header_length,
                       std::uint8_t nonce[kNonceSize]) {
  // kMinimumHeaderedSize is 512, so a 300-byte file is kTooShort whatever the header length.
  if (size < kMinimumHeaderedSize || size < header_length) return HeaderCheck::kTooShort;
  std::vector<std::uint8_t> buf(header_length < 12 ? 12 : header_length, 0);
  int error = 0;
  const ssize_t done = platform::PreadAll(fd, buf.data(), buf.size(), 0, &error);
  if (error != 0) return HeaderCheck::kReadError;
  // A short read passes only the bytes read, and ParseHeader refuses fewer than 12.
  return ParseHeader(buf.data(), static_cast<std::size_t>(done), nonce) ? HeaderCheck::kValid : HeaderCheck::kNoMagic;
}

}  // namespace murk::io
