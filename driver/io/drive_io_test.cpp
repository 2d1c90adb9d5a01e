// The filter's cases straight on the drive's I/O layer over a temporary
// directory, as any user may run them: file headers at each common header
// length, logical sizes and positions, gaps, the share's states, one nonce
// per file, appends, and the header lengths a share may have. Server files
// are checked against an independent decryption. What needs the kernel
// (identity, caching, locks between processes, the tools) stays with the
// mount tests in driver/drive.
#include "driver/io/drive_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "driver/cipher/cipher.h"
#include "driver/io/file_header.h"
#include "driver/io/name_cache.h"
#include "driver/io/testing/server_files.h"
#include "driver/sharetable/share_table.h"

namespace murk::io {
namespace {

namespace fs = std::filesystem;
using test::Nonce;
using test::PutFile;
using test::Random;
using test::SameBytes;
using test::Slurp;

const std::u16string kShare = u"\\;X:000000000000FFFE\\SRV\\SHARE";

// A write as the drive hands one over: the request's own copy of the data.
ssize_t WriteCopy(DriveIo* io, FileHandle* fh, std::string data, off_t at, bool append = false) {
  return io->WriteOwned(fh, data.data(), data.size(), at, append);
}

// A drive of one share over a temporary directory, with `header` bytes of
// header per file.
class DriveIoTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    header_ = GetParam();
    char tmpl[] = "/tmp/murk-driveio.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    backing_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(backing_fd_, 0);
    key_area_.fill(0);
    key_area_[0] = static_cast<std::uint8_t>(cipher::kMaxKeyBytes);
    const std::string key = Random(cipher::kMaxKeyBytes, 0x5eed);
    std::memcpy(key_area_.data() + 4, key.data(), key.size());
    io_ = MakeDrive();
    ASSERT_TRUE(Register(cipher::ALG_AES));
  }
  void TearDown() override {
    io_.reset();
    other_.reset();
    if (backing_fd_ >= 0) ::close(backing_fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<DriveIo> MakeDrive() {
    DriveEnv env;
    env.share_name = kShare;
    env.backing_fd = backing_fd_;
    env.table = &table_;
    env.names = &names_;
    env.filtering_on = [this] { return filtering_; };
    return std::make_unique<DriveIo>(std::move(env));
  }

  ::testing::AssertionResult Register(std::int32_t alg, std::uint32_t header = 0) {
    sharetable::ShareParams p;
    p.BytesPerSector = header ? header : header_;
    p.BytesPerCluster = 4096;
    p.KeyArea = key_area_.data();
    p.Algorithm = alg;
    p.Name = kShare;
    p.TailIndex = static_cast<std::uint32_t>(kShare.find(u"\\SRV"));
    const NTSTATUS st = table_.Add(p);
    if (st != STATUS_SUCCESS) return ::testing::AssertionFailure() << "add: " << std::hex << st;
    return ::testing::AssertionSuccess();
  }
  void SetState(std::int32_t state) { ASSERT_EQ(table_.SetState(kShare, state), STATUS_SUCCESS); }

  std::string Transform(std::string data, std::uint64_t offset, const Nonce& nonce, bool encrypt) {
    return test::Transform(std::move(data), offset, nonce, encrypt, cipher::ALG_AES, key_area_.data());
  }

  // A server file as another workstation writes it.
  std::string ServerImage(const std::string& plain, const Nonce& nonce) {
    return test::ServerImage(plain, nonce, header_, cipher::ALG_AES, key_area_.data());
  }

  // The server file is a valid header (nonce, "DHCD", zero fill) followed
  // by the cipher text of exactly `plain`.
  ::testing::AssertionResult ServerHolds(const std::string& rel, const std::string& plain, Nonce* nonce_out = nullptr) {
    return test::ServerBytesHold(Slurp(B(rel)), plain, header_, cipher::ALG_AES, key_area_.data(), nonce_out);
  }

  std::string B(const std::string& rel) const { return dir_ + "/" + rel; }

  FileHandle* Create(const std::string& rel, int flags = O_RDWR) {
    FileHandle* fh = nullptr;
    const int rc = io_->Create(("/" + rel).c_str(), flags | O_EXCL, 0644, &fh);
    EXPECT_EQ(rc, 0) << rel << ": " << std::strerror(-rc);
    return fh;
  }
  int Open(const std::string& rel, int flags, FileHandle** fh, DriveIo* io = nullptr) {
    return (io ? io : io_.get())->Open(("/" + rel).c_str(), flags, fh);
  }
  ::testing::AssertionResult Put(FileHandle* fh, const std::string& data, off_t at, bool append = false) {
    std::string copy = data;  // the request's own copy, as the drive hands it over
    const ssize_t n = io_->WriteOwned(fh, copy.data(), copy.size(), at, append);
    if (n != static_cast<ssize_t>(data.size()))
      return ::testing::AssertionFailure() << "write of " << data.size() << " at " << at << ": " << n;
    return ::testing::AssertionSuccess();
  }
  std::string Get(FileHandle* fh, std::size_t size, off_t at, DriveIo* io = nullptr) {
    std::string buf(size, '\0');
    const ssize_t n = (io ? io : io_.get())->Read(fh, buf.data(), size, at);
    EXPECT_GE(n, 0) << std::strerror(static_cast<int>(-n));
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  off_t Size(const char* rel, FileHandle* fh = nullptr) {
    struct stat st {};
    const int rc = io_->Getattr(rel, fh, &st);
    EXPECT_EQ(rc, 0) << std::strerror(-rc);
    return st.st_size;
  }
  off_t ServerSize(const std::string& rel) {
    struct stat st {};
    return ::stat(B(rel).c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::uint32_t header_ = 512;
  std::string dir_;
  int backing_fd_ = -1;
  bool filtering_ = true;
  std::array<std::uint8_t, cipher::kKeyAreaSize> key_area_{};
  sharetable::ShareTable table_;
  NameCache names_{250};
  std::unique_ptr<DriveIo> io_, other_;
};

// A new file is a header and nothing else; data lands after it and reads
// back; a reopened file keeps its nonce; a file of another workstation
// reads as plain text.
TEST_P(DriveIoTest, HeadersAndData) {
  FileHandle* fh = Create("new.txt");
  ASSERT_NE(fh, nullptr);
  EXPECT_TRUE(ServerHolds("new.txt", ""));
  EXPECT_EQ(Size("/new.txt"), 0);
  ASSERT_TRUE(Put(fh, "abc", 0));
  Nonce nonce{};
  EXPECT_TRUE(ServerHolds("new.txt", "abc", &nonce));
  EXPECT_NE(Slurp(B("new.txt")).substr(header_), "abc");
  EXPECT_EQ(Get(fh, 16, 0), "abc");
  EXPECT_EQ(Get(fh, 16, 1), "bc");
  EXPECT_EQ(Get(fh, 16, 3), "");
  io_->Release(fh);

  ASSERT_EQ(Open("new.txt", O_WRONLY, &fh), 0);
  ASSERT_TRUE(Put(fh, "XY", 1));
  io_->Release(fh);
  Nonce after{};
  EXPECT_TRUE(ServerHolds("new.txt", "aXY", &after));
  EXPECT_EQ(after, nonce);

  const std::string plain = Random(300000 + 17, 1);
  const Nonce theirs = {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ASSERT_NO_FATAL_FAILURE(PutFile(B("theirs.bin"), ServerImage(plain, theirs)));
  EXPECT_EQ(Size("/theirs.bin"), static_cast<off_t>(plain.size()));
  ASSERT_EQ(Open("theirs.bin", O_RDWR, &fh), 0);
  EXPECT_TRUE(SameBytes(Get(fh, plain.size() + 10, 0), plain));
  ASSERT_TRUE(Put(fh, "patched", 4097));
  io_->Release(fh);
  std::string want = plain;
  want.replace(4097, 7, "patched");
  EXPECT_TRUE(ServerHolds("theirs.bin", want, &after));
  EXPECT_EQ(after, theirs);
}

// Overwriting opens give a fresh header; a file without one is refused and
// left as it was, unless the open overwrites it.
TEST_P(DriveIoTest, OverwritesAndFilesWithoutHeaders) {
  FileHandle* fh = Create("t.bin");
  ASSERT_TRUE(Put(fh, Random(5000, 2), 0));
  io_->Release(fh);
  Nonce old_nonce{}, fresh{};
  ASSERT_TRUE(ServerHolds("t.bin", Random(5000, 2), &old_nonce));
  ASSERT_EQ(Open("t.bin", O_WRONLY | O_TRUNC, &fh), 0);
  EXPECT_EQ(Size(nullptr, fh), 0);
  EXPECT_TRUE(ServerHolds("t.bin", "", &fresh));
  EXPECT_NE(fresh, old_nonce);
  ASSERT_TRUE(Put(fh, "xyz", 0));
  io_->Release(fh);
  EXPECT_TRUE(ServerHolds("t.bin", "xyz"));

  // Setting the size to 0 is not an overwrite: header and nonce stay.
  ASSERT_EQ(io_->Truncate("/t.bin", nullptr, 0), 0);
  Nonce kept{};
  EXPECT_TRUE(ServerHolds("t.bin", "", &kept));
  EXPECT_EQ(kept, fresh);

  const std::string long_plain = Random(3 * header_, 3), short_plain = "short";
  ASSERT_NO_FATAL_FAILURE(PutFile(B("long"), long_plain));
  ASSERT_NO_FATAL_FAILURE(PutFile(B("short"), short_plain));
  for (int flags : {O_RDONLY, O_RDWR}) EXPECT_EQ(Open("long", flags, &fh), -EIO);
  // A file too short for a header gets a moment to show one (200 ms), once.
  if (header_ == kMinHeaderLength) {
    EXPECT_EQ(Open("short", O_RDONLY, &fh), -EIO);
  }
  EXPECT_EQ(io_->Truncate("/long", nullptr, 1), -EIO);
  EXPECT_EQ(Slurp(B("long")), long_plain);
  EXPECT_EQ(Slurp(B("short")), short_plain);
  ASSERT_EQ(Open("short", O_WRONLY | O_TRUNC, &fh), 0);
  ASSERT_TRUE(Put(fh, "fresh", 0));
  io_->Release(fh);
  EXPECT_TRUE(ServerHolds("short", "fresh"));
}

// Sizes and positions are logical: attributes, truncation, lseek's data
// and holes, allocation.
TEST_P(DriveIoTest, SizesAndPositions) {
  const std::string data = Random(1000, 8);
  FileHandle* fh = Create("s.bin");
  ASSERT_TRUE(Put(fh, data, 0));
  EXPECT_EQ(ServerSize("s.bin"), static_cast<off_t>(header_ + 1000));
  EXPECT_EQ(Size("/s.bin"), 1000);
  EXPECT_EQ(Size(nullptr, fh), 1000);
  EXPECT_EQ(io_->Lseek(fh, 0, SEEK_DATA), 0);
  EXPECT_EQ(io_->Lseek(fh, 300, SEEK_DATA), 300);
  EXPECT_EQ(io_->Lseek(fh, 0, SEEK_HOLE), 1000);
  EXPECT_EQ(io_->Lseek(fh, 1000, SEEK_DATA), -ENXIO);
  EXPECT_EQ(io_->Lseek(fh, 1001, SEEK_HOLE), -ENXIO);
  EXPECT_EQ(io_->Lseek(fh, -1, SEEK_DATA), -ENXIO);
  EXPECT_EQ(io_->Lseek(fh, 0, SEEK_END), -EINVAL);  // the kernel keeps the position

  ASSERT_EQ(io_->Truncate(nullptr, fh, 10), 0);
  EXPECT_EQ(ServerSize("s.bin"), static_cast<off_t>(header_ + 10));
  EXPECT_TRUE(ServerHolds("s.bin", data.substr(0, 10)));
  ASSERT_EQ(io_->Truncate("/s.bin", nullptr, 7), 0);
  EXPECT_EQ(Size("/s.bin"), 7);

  // Allocation within and beyond the end; room kept beyond it adds nothing.
  ASSERT_EQ(io_->Fallocate(fh, 0, 3, 10), 0);
  EXPECT_TRUE(ServerHolds("s.bin", data.substr(0, 7) + std::string(6, '\0')));
  ASSERT_EQ(io_->Fallocate(fh, FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
  EXPECT_EQ(Size(nullptr, fh), 13);
  EXPECT_EQ(io_->Fallocate(fh, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4), -EOPNOTSUPP);
  EXPECT_EQ(io_->Fallocate(fh, 0, 0, 0), -EINVAL);
  EXPECT_TRUE(ServerHolds("s.bin", data.substr(0, 7) + std::string(6, '\0')));
  io_->Release(fh);
}

// Gaps read as zeros, through the drive and in an independent decryption,
// however the file grew; shrinking and growing again brings nothing back.
TEST_P(DriveIoTest, GapsReadAsZeros) {
  FileHandle* fh = Create("gap.bin");
  std::string model(5000, '\0');
  ASSERT_TRUE(Put(fh, "tail", 5000));
  model += "tail";
  EXPECT_TRUE(ServerHolds("gap.bin", model));
  ASSERT_EQ(io_->Truncate(nullptr, fh, 20000), 0);
  model.resize(20000, '\0');
  ASSERT_EQ(io_->Truncate("/gap.bin", nullptr, 30001), 0);
  model.resize(30001, '\0');
  ASSERT_EQ(io_->Fallocate(fh, 0, 25000, 20000), 0);
  model.resize(45000, '\0');
  EXPECT_TRUE(ServerHolds("gap.bin", model));
  const std::string far = Random(3000, 7);
  ASSERT_TRUE(Put(fh, far, (3 << 20) + 333));  // more than a request's worth of gap
  model.resize((3 << 20) + 333, '\0');
  model += far;
  EXPECT_TRUE(ServerHolds("gap.bin", model));
  EXPECT_TRUE(SameBytes(Get(fh, model.size() + 100, 0), model));
  ASSERT_EQ(io_->Truncate(nullptr, fh, 4), 0);
  ASSERT_EQ(io_->Truncate(nullptr, fh, 6000), 0);
  model.resize(4);
  model.resize(6000, '\0');
  EXPECT_TRUE(ServerHolds("gap.bin", model));
  EXPECT_TRUE(SameBytes(Get(fh, 10000, 0), model));
  io_->Release(fh);
}

// Locked shares refuse opens, names and handles; suspended shares are raw;
// a raw handle goes stale once the share is active; without filtering the
// drive passes everything through.
TEST_P(DriveIoTest, ShareStates) {
  FileHandle* fh = Create("f");
  ASSERT_TRUE(Put(fh, "data", 0));
  const std::string server = Slurp(B("f"));

  SetState(cipher::SHARE_LOCKED);
  FileHandle* other = nullptr;
  EXPECT_EQ(Open("f", O_RDONLY, &other), -ENOKEY);
  EXPECT_EQ(io_->Create("/g", O_WRONLY, 0644, &other), -ENOKEY);
  EXPECT_EQ(io_->OpenDir("/", &other), -ENOKEY);
  EXPECT_EQ(io_->Mkdir("/d", 0755), -ENOKEY);
  EXPECT_EQ(io_->Unlink("/f"), -ENOKEY);
  EXPECT_EQ(io_->Rename("/f", "/h", 0), -ENOKEY);
  char buf[8];
  EXPECT_EQ(io_->Read(fh, buf, sizeof buf, 0), -ENOKEY) << "an active handle of a locked share";
  char x[1] = {'x'};
  EXPECT_EQ(io_->WriteOwned(fh, x, 1, 0), -ENOKEY);

  SetState(cipher::SHARE_SUSPENDED);
  EXPECT_EQ(io_->Read(fh, buf, sizeof buf, 0), -ENOKEY) << "nor raw through a transformed handle";
  EXPECT_EQ(Size("/f"), static_cast<off_t>(server.size()));
  FileHandle* raw = nullptr;
  ASSERT_EQ(Open("f", O_RDWR, &raw), 0);
  EXPECT_TRUE(raw->direct()) << "raw bytes bypass the page cache";
  EXPECT_TRUE(SameBytes(Get(raw, server.size() + 10, 0), server));
  FileHandle* made = nullptr;
  ASSERT_EQ(io_->Create("/raw", O_RDWR | O_EXCL, 0644, &made), 0);
  // Long enough for a header, so that the open below is refused at once.
  const std::string raw_bytes = Random(header_ + 10, 4);
  ASSERT_TRUE(Put(made, raw_bytes, 0));
  io_->Release(made);
  EXPECT_EQ(Slurp(B("raw")), raw_bytes);

  SetState(cipher::ALG_AES);
  EXPECT_EQ(io_->Read(raw, buf, sizeof buf, 0), -ESTALE);
  EXPECT_EQ(io_->WriteOwned(raw, x, 1, 0), -ESTALE);
  EXPECT_EQ(io_->Truncate(nullptr, raw, 0), -ESTALE);
  EXPECT_EQ(Open("raw", O_RDONLY, &other), -EIO) << "a raw file of the share is not a file of it";
  EXPECT_EQ(Get(fh, 8, 0), "data");
  io_->Release(raw);
  io_->Release(fh);

  filtering_ = false;
  ASSERT_EQ(Open("f", O_RDONLY, &fh), 0);
  EXPECT_TRUE(SameBytes(Get(fh, server.size() + 10, 0), server));
  EXPECT_EQ(Size("/f"), static_cast<off_t>(server.size()));
  io_->Release(fh);
}

// Every file gets a nonce of its own; every handle of a file, on any drive
// of the daemon, follows the header written last.
TEST_P(DriveIoTest, OneNoncePerFile) {
  std::set<Nonce> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "n" + std::to_string(i);
    FileHandle* fh = Create(name);
    ASSERT_NE(fh, nullptr);
    io_->Release(fh);
    Nonce n{};
    ASSERT_TRUE(ServerHolds(name, "", &n));
    EXPECT_NE(n, Nonce{});
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 16u);

  // Two drives sharing the daemon's open files: a handle opened before the
  // file was overwritten writes what the file reads back.
  OpenFiles shared;
  DriveEnv env = io_->env();
  env.open_files = &shared;
  io_.reset();
  io_ = std::make_unique<DriveIo>(env);
  other_ = std::make_unique<DriveIo>(env);
  FileHandle* old_handle = nullptr;
  ASSERT_EQ(Open("n0", O_RDWR, &old_handle, other_.get()), 0);
  FileHandle* fresh = nullptr;
  ASSERT_EQ(Open("n0", O_WRONLY | O_TRUNC, &fresh), 0);
  char after[] = "after";
  ASSERT_EQ(other_->WriteOwned(old_handle, after, 5, 0), 5);
  EXPECT_TRUE(ServerHolds("n0", "after"));
  EXPECT_EQ(Get(old_handle, 16, 0, other_.get()), "after");
  io_->Release(fresh);
  other_->Release(old_handle);
}

// Appends land whole at the logical end the server has, whatever position
// came with them, on encrypted and plain files alike.
TEST_P(DriveIoTest, AppendsLandAtTheEnd) {
  FileHandle* fh = Create("a.log");
  const std::string first = Random(100, 9);
  ASSERT_TRUE(Put(fh, first, 0));
  FileHandle* app = nullptr;
  ASSERT_EQ(Open("a.log", O_WRONLY | O_APPEND, &app), 0);
  EXPECT_TRUE(app->direct());
  ASSERT_TRUE(Put(app, "line 2\n", 0, true));
  ASSERT_TRUE(Put(fh, "more", 200));  // grown meanwhile by another handle
  ASSERT_TRUE(Put(app, "line 3\n", 7, true));
  std::string want = first + "line 2\n";
  want.resize(200, '\0');
  want += "more";
  want += "line 3\n";
  EXPECT_TRUE(ServerHolds("a.log", want));
  io_->Release(app);
  io_->Release(fh);

  filtering_ = false;
  ASSERT_NO_FATAL_FAILURE(PutFile(B("plain.log"), "one\n"));
  ASSERT_EQ(Open("plain.log", O_WRONLY | O_APPEND, &app), 0);
  ASSERT_TRUE(Put(app, "two\n", 0, true));
  io_->Release(app);
  EXPECT_EQ(Slurp(B("plain.log")), "one\ntwo\n");
}

// Lock ranges reach the server shifted past the header, and come back
// from it shifted back.
TEST_P(DriveIoTest, LockRangesAreShifted) {
  FileHandle* fh = Create("l.bin");
  ASSERT_TRUE(Put(fh, Random(1000, 10), 0));
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 10;
  ASSERT_EQ(io_->Lock(fh, F_SETLK, &lk, 1), 0);
  const int raw = ::open(B("l.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  struct flock o {};
  o.l_type = F_WRLCK;
  o.l_whence = SEEK_SET;
  o.l_start = header_;
  o.l_len = 10;
  EXPECT_EQ(::fcntl(raw, F_OFD_SETLK, &o), -1) << "not at the header's end on the server";
  o.l_start = 0;
  o.l_len = header_;
  EXPECT_EQ(::fcntl(raw, F_OFD_SETLK, &o), 0) << "the header range is free: " << std::strerror(errno);
  o.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(raw, F_OFD_SETLK, &o), 0);
  // A lock the server holds from within the header on is logical 0.
  o.l_type = F_WRLCK;
  o.l_start = header_ - 4;
  o.l_len = 100;
  lk.l_type = F_UNLCK;
  ASSERT_EQ(io_->Lock(fh, F_SETLK, &lk, 1), 0);
  ASSERT_EQ(::fcntl(raw, F_OFD_SETLK, &o), 0) << std::strerror(errno);
  struct flock q {};
  q.l_type = F_RDLCK;
  q.l_whence = SEEK_SET;
  ASSERT_EQ(io_->Lock(fh, F_GETLK, &q, 2), 0);
  EXPECT_EQ(q.l_type, F_WRLCK);
  EXPECT_EQ(q.l_start, 0);
  ::close(raw);
  io_->Release(fh);
}

// Positions whose server offset, header included, would pass the largest
// off_t: past the end of any file for lseek, too large a file for
// fallocate (as the kernel answers for a local file), not lockable there.
TEST_P(DriveIoTest, PositionsTheServerCannotHold) {
  FileHandle* fh = Create("big");
  ASSERT_TRUE(Put(fh, "data", 0));
  constexpr off_t kTop = std::numeric_limits<off_t>::max();
  EXPECT_EQ(io_->Lseek(fh, kTop - 1, SEEK_DATA), -ENXIO);
  EXPECT_EQ(io_->Lseek(fh, kTop - 1, SEEK_HOLE), -ENXIO);
  EXPECT_EQ(io_->Fallocate(fh, 0, kTop - 100, 100), -EFBIG);
  EXPECT_EQ(io_->Fallocate(fh, FALLOC_FL_KEEP_SIZE, kTop - 100, 1), -EFBIG);
  struct flock q {};
  q.l_type = F_WRLCK;
  q.l_whence = SEEK_SET;
  q.l_start = kTop - 1;
  EXPECT_EQ(io_->Lock(fh, F_SETLK, &q, 2), -EINVAL);
  q.l_type = F_UNLCK;
  EXPECT_EQ(io_->Lock(fh, F_SETLK, &q, 2), 0);
  EXPECT_TRUE(ServerHolds("big", "data"));
  io_->Release(fh);
}

// Header lengths outside the bounds every share keeps to are refused before
// anything is written: below them a short file could not be told from one
// whose header is still being written, and would be refused at its next open.
TEST_P(DriveIoTest, HeaderLengthsOutsideTheBoundsAreRefused) {
  for (const std::uint32_t header : {12u, 256u, 511u, kMaxHeaderLength + 1, 1u << 20}) {
    SCOPED_TRACE(header);
    table_.Remove(kShare);
    ASSERT_TRUE(Register(cipher::ALG_AES, header));
    FileHandle* fh = nullptr;
    EXPECT_EQ(io_->Create("/h", O_RDWR | O_EXCL, 0644, &fh), -EIO);
    EXPECT_EQ(ServerSize("h"), -1) << "nothing left behind";
  }
  table_.Remove(kShare);
  ASSERT_TRUE(Register(cipher::ALG_AES, kMaxHeaderLength));
  FileHandle* fh = nullptr;
  ASSERT_EQ(io_->Create("/h", O_RDWR | O_EXCL, 0644, &fh), 0);
  ASSERT_TRUE(Put(fh, "x", 0));
  io_->Release(fh);
  EXPECT_EQ(ServerSize("h"), static_cast<off_t>(kMaxHeaderLength + 1));
}

// Holes: a file grown past its end keeps whole blocks of server zeros,
// which read as zeros; every other block is cipher text throughout. Random
// writes (inside holes, across their edges, past the end), size changes and
// allocations against a model, checked through the drive and against the
// server's bytes after each step. Two handles take turns, so that each
// often finds the file changed since it last wrote.
TEST_P(DriveIoTest, HolesReadAsZerosThroughEveryChange) {
  FileHandle* handles[2] = {Create("h.bin"), nullptr};
  ASSERT_NE(handles[0], nullptr);
  ASSERT_EQ(Open("h.bin", O_RDWR, &handles[1]), 0);
  std::string model;
  std::mt19937_64 rng(0x401e5 + header_);
  for (int step = 0; step < 400; ++step) {
    const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
    FileHandle* fh = handles[pick(2)];
    const std::size_t limit = 6000;
    const int op = static_cast<int>(pick(10));
    std::string what;
    if (op < 6) {
      const std::size_t at = pick(limit), n = 1 + pick(300);
      const std::string data = Random(n, rng());
      ASSERT_TRUE(Put(fh, data, static_cast<off_t>(at))) << "step " << step;
      if (model.size() < at + n) model.resize(at + n, '\0');
      model.replace(at, n, data);
      what = "write " + std::to_string(n) + " at " + std::to_string(at);
    } else if (op < 9) {
      const std::size_t to = pick(limit);
      ASSERT_EQ(io_->Truncate(nullptr, fh, static_cast<off_t>(to)), 0) << "step " << step;
      model.resize(to, '\0');
      what = "size " + std::to_string(to);
    } else {
      const std::size_t at = pick(limit), n = 1 + pick(500);
      ASSERT_EQ(io_->Fallocate(fh, 0, static_cast<off_t>(at), static_cast<off_t>(n)), 0) << "step " << step;
      if (model.size() < at + n) model.resize(at + n, '\0');
      what = "allocate " + std::to_string(n) + " at " + std::to_string(at);
    }
    ASSERT_TRUE(ServerHolds("h.bin", model)) << "step " << step << ": " << what;
    // Reads at any position and length, across block edges.
    const std::size_t from = pick(model.size() + 1), len = pick(400);
    const std::string part = from < model.size() ? model.substr(from, len) : std::string();
    ASSERT_TRUE(SameBytes(Get(fh, len, static_cast<off_t>(from)), part)) << "step " << step << ": " << what;
  }
  EXPECT_TRUE(SameBytes(Get(handles[1], model.size() + 10, 0), model));
  // The middle of a long gap is left to the server.
  ASSERT_TRUE(Put(handles[0], "far", (1 << 20) + 5));
  const std::string raw = Slurp(B("h.bin"));
  EXPECT_GE(raw.find_first_not_of('\0', header_ + 8192), header_ + (1 << 20));
  for (FileHandle* fh : handles) io_->Release(fh);
}

// ---- Two workstations on one share ----
// Two drives that share nothing but the directory, as two workstations
// share a server's: each with its own nonces and size locks.

// A handle opened before the other workstation overwrote the file never
// writes under the old nonce: with data in the file it fails with ESTALE,
// and leaves the file as the other wrote it; with the file still empty it
// takes the new header and its write lands.
TEST_P(DriveIoTest, AWriteUnderAnOverwrittenHeaderIsRefused) {
  other_ = MakeDrive();
  FileHandle* a = Create("r.bin");
  ASSERT_TRUE(Put(a, Random(3000, 31), 0));
  io_->Release(a);
  FileHandle* b = nullptr;
  ASSERT_EQ(Open("r.bin", O_RDWR, &b, other_.get()), 0);
  ASSERT_EQ(Open("r.bin", O_WRONLY | O_TRUNC, &a), 0);
  const std::string fresh = Random(3000, 32);
  ASSERT_TRUE(Put(a, fresh, 0));
  EXPECT_EQ(WriteCopy(other_.get(), b, "twelve bytes", 100), -ESTALE);
  EXPECT_EQ(WriteCopy(other_.get(), b, "appended", 0, true), -ESTALE);
  EXPECT_EQ(WriteCopy(other_.get(), b, "past the end", 5000), -ESTALE);
  EXPECT_TRUE(ServerHolds("r.bin", fresh));
  io_->Release(a);

  ASSERT_EQ(Open("r.bin", O_WRONLY | O_TRUNC, &a), 0);
  EXPECT_EQ(WriteCopy(other_.get(), b, "twelve bytes", 100), 12);
  const std::string want = std::string(100, '\0') + "twelve bytes";
  EXPECT_TRUE(ServerHolds("r.bin", want));
  EXPECT_EQ(Get(b, 200, 0, other_.get()), want);
  EXPECT_EQ(Get(a, 200, 0), want);
  io_->Release(a);
  other_->Release(b);
}

// Two workstations extending one file at once, one writing the even
// chunks and the other the odd ones, each past the end it knows: neither
// overwrites what the other wrote.
TEST_P(DriveIoTest, ExtensionsFromTwoWorkstationsKeepEachOthersData) {
  other_ = MakeDrive();
  FileHandle* a = Create("x.bin");
  FileHandle* b = nullptr;
  ASSERT_EQ(Open("x.bin", O_RDWR, &b, other_.get()), 0);
  constexpr int kChunks = 200;
  constexpr std::size_t kChunk = 64 << 10;
  const auto chunk = [](int i) { return Random(kChunk, 1000 + static_cast<std::uint64_t>(i)); };
  std::atomic<int> failed{0};
  const auto writer = [&](DriveIo* io, FileHandle* fh, int first) {
    for (int i = first; i < kChunks; i += 2) {
      const std::string data = chunk(i);
      if (WriteCopy(io, fh, data, static_cast<off_t>(i) * static_cast<off_t>(kChunk)) !=
          static_cast<ssize_t>(kChunk))
        ++failed;
    }
  };
  std::thread even(writer, io_.get(), a, 0), odd(writer, other_.get(), b, 1);
  even.join();
  odd.join();
  EXPECT_EQ(failed.load(), 0);
  io_->Release(a);
  other_->Release(b);
  std::string want;
  for (int i = 0; i < kChunks; ++i) want += chunk(i);
  ASSERT_EQ(Open("x.bin", O_RDONLY, &a), 0);
  const std::string all = Get(a, want.size() + 1, 0);
  io_->Release(a);
  int damaged = 0;
  for (int i = 0; i < kChunks; ++i)
    if (all.compare(static_cast<std::size_t>(i) * kChunk, kChunk, want, static_cast<std::size_t>(i) * kChunk, kChunk) != 0)
      ++damaged;
  EXPECT_EQ(damaged, 0) << "of " << kChunks << " chunks";
  EXPECT_TRUE(ServerHolds("x.bin", want));
}

// Appends from two workstations at once: on a share whose byte-range locks
// reach both (a local directory here), every line lands whole, once.
TEST_P(DriveIoTest, AppendsFromTwoWorkstationsStayWhole) {
  other_ = MakeDrive();
  FileHandle* a = nullptr;
  ASSERT_EQ(io_->Create("/log", O_WRONLY | O_APPEND, 0644, &a), 0);
  FileHandle* b = nullptr;
  ASSERT_EQ(Open("log", O_WRONLY | O_APPEND, &b, other_.get()), 0);
  constexpr int kLines = 2000;
  std::atomic<int> failed{0};
  const auto appender = [&](DriveIo* io, FileHandle* fh, char who) {
    for (int i = 0; i < kLines; ++i) {
      char line[32];
      const int n = std::snprintf(line, sizeof line, "%c %04d ........\n", who, i);
      if (WriteCopy(io, fh, std::string(line, static_cast<std::size_t>(n)), 0, true) != n) ++failed;
    }
  };
  std::thread ta(appender, io_.get(), a, 'A'), tb(appender, other_.get(), b, 'B');
  ta.join();
  tb.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string all = Get(a, 1 << 20, 0);
  io_->Release(a);
  other_->Release(b);
  std::set<std::string> lines;
  std::size_t at = 0, whole = 0;
  for (std::size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1, ++whole)
    lines.insert(all.substr(at, nl - at));
  EXPECT_EQ(at, all.size()) << "a line cut short";
  EXPECT_EQ(whole, 2u * kLines);
  EXPECT_EQ(lines.size(), 2u * kLines);
}

// Two workstations creating one new file at the same moment, each writing
// its own part: both opens succeed, one header is the file's, and both
// parts read back. (The parts share no block: see docs/drives.md for
// writes into one block from two workstations at once.)
TEST_P(DriveIoTest, CreatesAtTheSameMomentShareOneHeader) {
  other_ = MakeDrive();
  for (int round = 0; round < 20; ++round) {
    const std::string name = "/c" + std::to_string(round);
    const std::string mine = Random(1024, 2 * static_cast<std::uint64_t>(round)),
                      theirs = Random(1024, 2 * static_cast<std::uint64_t>(round) + 1);
    std::atomic<int> failed{0};
    const auto creator = [&](DriveIo* io, const std::string& data, off_t at) {
      FileHandle* fh = nullptr;
      if (const int rc = io->Create(name.c_str(), O_RDWR, 0644, &fh); rc != 0) {
        ++failed;
        return;
      }
      if (WriteCopy(io, fh, data, at) != static_cast<ssize_t>(data.size())) ++failed;
      io->Release(fh);
    };
    std::thread ta(creator, io_.get(), std::cref(mine), 0), tb(creator, other_.get(), std::cref(theirs), 1024);
    ta.join();
    tb.join();
    EXPECT_EQ(failed.load(), 0) << name;
    EXPECT_TRUE(ServerHolds(name.substr(1), mine + theirs)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(HeaderLengths, DriveIoTest, ::testing::Values(512u, 1024u, 4096u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& p) {
                           return "Header" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace murk::io
