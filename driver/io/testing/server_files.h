// Server files as the tests of the encrypted I/O path see them: written and
// read past the filter, and made or checked with the cipher as another
// workstation would run it. Shared by the tests on the I/O layer and those
// through real drive mounts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "driver/cipher/cipher.h"
#include "driver/io/file_header.h"
#include "platform/fd_io.h"

namespace murk::test {

using Nonce = std::array<std::uint8_t, io::kNonceSize>;

inline std::string Random(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The whole file; *err receives 0 or the errno of the open or read.
inline std::string Slurp(const std::string& path, int* err = nullptr) {
  const platform::UniqueFd fd = platform::OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.valid()) {
    if (err) *err = errno;
    return {};
  }
  std::string all;
  std::string chunk(1 << 20, '\0');
  int e = 0;
  for (;;) {
    const ssize_t n = platform::PreadAll(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(all.size()), &e);
    if (n > 0) all.append(chunk, 0, static_cast<std::size_t>(n));
    if (e != 0 || n <= 0) break;
  }
  if (err) *err = e;
  return all;
}

// Writes a file directly, as a program working around the filter would.
inline void PutFile(const std::string& path, std::string_view data) {
  const platform::UniqueFd fd = platform::OpenFd(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_TRUE(fd.valid()) << path << ": " << std::strerror(errno);
  ASSERT_EQ(platform::WriteAll(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at " << i;
}

// The cipher as another workstation would run it, from the share's key area.
inline std::string Transform(std::string data, std::uint64_t offset, const Nonce& nonce, bool encrypt,
                             std::int32_t alg, const std::uint8_t* key_area) {
  auto ctx = std::make_unique<cipher::KeyContext>();
  EXPECT_EQ(cipher::BuildKeyContext(*ctx, alg, key_area), STATUS_SUCCESS);
  auto* p = reinterpret_cast<std::uint8_t*>(data.data());
  const NTSTATUS st = encrypt ? cipher::encrypt(p, data.size(), offset, *ctx, alg, nonce.data())
                              : cipher::decrypt(p, data.size(), offset, *ctx, alg, nonce.data());
  EXPECT_EQ(st, STATUS_SUCCESS);
  cipher::WipeKeyContext(*ctx);
  return data;
}

// A server file as another workstation writes it: a header of `header`
// bytes with `nonce`, then the cipher text of `plain`.
inline std::string ServerImage(const std::string& plain, const Nonce& nonce, std::size_t header, std::int32_t alg,
                               const std::uint8_t* key_area) {
  std::string img(header, '\0');
  std::memcpy(img.data(), nonce.data(), nonce.size());
  std::memcpy(img.data() + 8, "DHCD", 4);
  return img + Transform(plain, 0, nonce, true, alg, key_area);
}

// `raw`, a server file, is a valid header of `header` bytes (nonce, "DHCD",
// zero fill) followed by the cipher text of exactly `plain`.
inline ::testing::AssertionResult ServerBytesHold(const std::string& raw, const std::string& plain, std::size_t header,
                                                  std::int32_t alg, const std::uint8_t* key_area,
                                                  Nonce* nonce_out = nullptr) {
  if (raw.size() < header)
    return ::testing::AssertionFailure() << "server file of " << raw.size() << " bytes has no header";
  if (raw.compare(8, 4, "DHCD") != 0) return ::testing::AssertionFailure() << "no DHCD mark at byte 8";
  if (raw.find_first_not_of('\0', 12) < header)
    return ::testing::AssertionFailure() << "header fill not zero at " << raw.find_first_not_of('\0', 12);
  Nonce nonce;
  std::memcpy(nonce.data(), raw.data(), nonce.size());
  if (nonce_out) *nonce_out = nonce;
  if (raw.size() != header + plain.size())
    return ::testing::AssertionFailure() << "server size " << raw.size() << ", want " << header + plain.size();
  const std::string stored = raw.substr(header);
  std::string got = Transform(stored, 0, nonce, false, alg, key_area);
  // Whole blocks of 64 server zeros are holes, which read as zeros (but for
  // the standard transform, whose zeros are a plain text of their own).
  const std::string zeros(64, '\0');
  for (std::size_t b = 0; alg != cipher::ALG_STANDARD && b + 64 <= stored.size(); b += 64)
    if (stored.compare(b, 64, zeros) == 0) std::fill_n(got.begin() + static_cast<std::ptrdiff_t>(b), 64, '\0');
  return SameBytes(got, plain);
}

}  // namespace murk::test
