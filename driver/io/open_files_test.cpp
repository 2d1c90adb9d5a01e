#include "driver/io/open_files.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace murk::io {
namespace {

std::vector<std::uint8_t> Bytes(const std::uint8_t* p) { return std::vector<std::uint8_t>(p, p + kNonceSize); }

TEST(OpenFiles, OneNoncePerFileWhileAnyHandleIsOpen) {
  OpenFiles files;
  const std::uint8_t first[kNonceSize] = {1, 1, 1, 1, 1, 1, 1, 1};
  const std::uint8_t second[kNonceSize] = {2, 2, 2, 2, 2, 2, 2, 2};
  std::uint8_t got[kNonceSize];
  EXPECT_FALSE(files.Nonce(5, 100, got));

  std::vector<FileObjectId> changed;
  auto note = [&](FileObjectId fo) { changed.push_back(fo); };
  files.Open(5, 100, 0x1000, first, note);
  files.Open(5, 100, 0x2000, first, note);  // read the same header
  EXPECT_TRUE(changed.empty());
  files.Open(6, 100, 0x3000, second, note);  // another device, another file
  EXPECT_EQ(files.Files(), 2u);
  EXPECT_EQ(files.Handles(5, 100), 2u);
  ASSERT_TRUE(files.Nonce(5, 100, got));
  EXPECT_EQ(Bytes(got), Bytes(first));

  // A third handle writes a new header: the file's nonce for all of them.
  files.Open(5, 100, 0x4000, second, note);
  EXPECT_EQ(changed, (std::vector<FileObjectId>{0x1000, 0x2000}));
  ASSERT_TRUE(files.Nonce(5, 100, got));
  EXPECT_EQ(Bytes(got), Bytes(second));

  files.Close(5, 100, 0x4000);
  files.Close(5, 100, 0x1000);
  ASSERT_TRUE(files.Nonce(5, 100, got));
  EXPECT_EQ(Bytes(got), Bytes(second));
  files.Close(5, 100, 0x9999);  // never opened: nothing changes
  EXPECT_EQ(files.Handles(5, 100), 1u);
  files.Close(5, 100, 0x2000);
  EXPECT_FALSE(files.Nonce(5, 100, got));
  EXPECT_EQ(files.Files(), 1u);
  files.Close(6, 100, 0x3000);
  EXPECT_EQ(files.Files(), 0u);
}

// One size lock per file, shared by its holders; a file's lock held for
// ever leaves every other file's free; locks nobody holds are not kept.
TEST(OpenFiles, OneSizeLockPerFile) {
  OpenFiles files;
  const auto a = files.SizeLock(5, 100);
  EXPECT_EQ(files.SizeLock(5, 100), a);
  const auto b = files.SizeLock(6, 100);
  EXPECT_NE(b, a);
  std::unique_lock stuck(*a);
  for (ino_t ino = 101; ino < 1101; ++ino) {
    const auto other = files.SizeLock(5, ino);
    ASSERT_TRUE(other->try_lock()) << "file " << ino << " shares the held file's lock";
    other->unlock();
  }
  EXPECT_LT(files.SizeLocks(), 200u) << "locks without holders are swept";
  EXPECT_EQ(files.SizeLock(5, 100), a) << "a held lock stays the file's";
}

}  // namespace
}  // namespace murk::io
