/*
 * Produces random bytes as SHA-1 digests of seed records. SystemSeed supplies each record's fields
 * from the clock, the thread id and getrandom, falling back to /dev/urandom where getrandom is
 * absent. RandomBytes builds a fresh record for every 20-byte piece, and wipes its buffers and, on
 * failure, the whole output.
 */
#include "support/random_bytes.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/clock.h"
#include "platform/fd_io.h"
#include "platform/wipe.h"
#include "support/sha1.h"

namespace murk::support {
namespace {

bool ReadUrandom(std::uint8_t* out, std::size_t length) {
  const platform::UniqueFd fd = platform::OpenFd("/dev/urandom", O_RDONLY | O_CLOEXEC);
  return fd.valid() && platform::ReadAll(fd.get(), out, length) == static_cast<ssize_t>(length);
}

class SystemSeed final : public SeedSource {
 public:
  std::uint32_t TickCount() override { return MonotonicTickCount(); }
  std::uint32_t ThreadId() override { return CurrentThreadId(); }
  std::uint64_t FileTime() override { return FileTimeNow(); }
  bool KernelRandom(std::uint8_t* out, std::size_t length) override {
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked, so the loop continues from `done`.
    while (done < length) {
      const ssize_t n = getrandom(out + done, length - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Only the bytes still missing are read from /dev/urandom.
        if (errno == ENOSYS) return ReadUrandom(out + done, length - done);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

void PutLe(std::uint8_t* at, std::uint64_t value, int bytes) {
  // Writes the value little-endian; 0x3E8 in 4 bytes becomes E8 03 00 00.
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

SeedSource& SystemSeedSource() {
  static SystemSeed source;
  return source;
}

void BuildSeedRecord(std::uint32_t tick, std::uint32_t thread_id, std::uint64_t file_time,
                     std::string_view seed_text, const std::uint8_t kernel[kSeedKernelBytes],
                     std::uint8_t record[kSeedRecordSize]) {
  // Zeroing first pads a text shorter than 8 bytes.
  std::memset(record, 0, kSeedRecordSize);
  PutLe(record, tick, 4);
  PutLe(record + 4, thread_id, 4);
  PutLe(record + 8, file_time, 8);
  // The text is a C string: it ends at its first zero byte.
  for (std::size_t i = 0; i < kSeedTextBytes && i < seed_text.size() && seed_text[i] != '\0'; ++i)
    record[16 + i] = static_cast<std::uint8_t>(seed_text[i]);
  // The kernel bytes fill offsets 24 to 55, after 4 tick, 4 thread, 8 time and 8 text bytes.
  std::memcpy(record + 24, kernel, kSeedKernelBytes);
}

bool RandomBytes(std::uint8_t* out, std::size_t length, std::string_view seed_text,
                 SeedSource& source) {
  std::uint8_t kernel[kSeedKernelBytes];
  std::uint8_t record[kSeedRecordSize];
  std::uint8_t digest[kSha1DigestSize];
  bool ok = true;
  // Each piece takes new tick, time and kernel bytes. A 32-byte request uses two records: 20 bytes
  // from the first and 12 from the second. A length of 0 skips the loop and succeeds without
  // touching the kernel source.
  for (std::size_t done = 0; done < length;) {
    const std::uint32_t tick = source.TickCount();
    const std::uint32_t thread_id = source.ThreadId();
    const std::uint64_t file_time = source.FileTime();
    if (!source.KernelRandom(kernel, sizeof kernel)) {
      ok = false;
      break;
    }
    BuildSeedRecord(tick, thread_id, file_time, seed_text, kernel, record);
    Sha1Digest(record, sizeof record, digest);
    const std::size_t take = length - done < kSha1DigestSize ? length - done : kSha1DigestSize;
    std::memcpy(out + done, digest, take);
    done += take;
  }
  platform::Wipe(kernel, sizeof kernel);
  platform::Wipe(record, sizeof record);
  platform::Wipe(digest, sizeof digest);
  // Pieces already copied are wiped too, so a failed call never hands back partial key material.
  if (!ok) platform::Wipe(out, length);
  return ok;
}

}  // namespace murk::support
