// Random bytes for share keys and extension keys. Each 20-byte piece is the
// SHA-1 digest of a fresh seed record: tick count, thread id, wall-clock time
// and the first bytes of a caller's text (the password at hand), followed by
// bytes from the kernel's random source. The first four fields alone are
// guessable by anyone who knows roughly when and where a share was
// initialised; the kernel bytes are what makes the keys unpredictable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace murk::support {

inline constexpr std::size_t kSeedTextBytes = 8;
inline constexpr std::size_t kSeedKernelBytes = 32;
// 4 tick + 4 thread + 8 time + 8 text + 32 kernel bytes.
inline constexpr std::size_t kSeedRecordSize = 24 + kSeedKernelBytes;

// Where the fields of a seed record come from.
class SeedSource {
 public:
  virtual ~SeedSource() = default;
  virtual std::uint32_t TickCount() = 0;
  virtual std::uint32_t ThreadId() = 0;
  virtual std::uint64_t FileTime() = 0;
  // Fills `length` bytes from the kernel's random source; false when it
  // cannot.
  virtual bool KernelRandom(std::uint8_t* out, std::size_t length) = 0;
};

// The system's clock, thread id and getrandom.
SeedSource& SystemSeedSource();

// Lays out one seed record: all integers little-endian, the text's first up
// to 8 bytes zero-padded, then the kernel bytes.
void BuildSeedRecord(std::uint32_t tick, std::uint32_t thread_id, std::uint64_t file_time,
                     std::string_view seed_text, const std::uint8_t kernel[kSeedKernelBytes],
                     std::uint8_t record[kSeedRecordSize]);

// Fills `length` bytes. False (and `out` zeroed) when the kernel's random
// source fails: a key made without it would be guessable.
bool RandomBytes(std::uint8_t* out, std::size_t length, std::string_view seed_text,
                 SeedSource& source = SystemSeedSource());

}  // namespace murk::support
