// Encrypted shares through real drive mounts, served in this process: the file
// header, logical positions and sizes, the transforms checked against an
// independent decryption of the server bytes, the configuration files at the
// share root, locked and suspended shares, handles that outlive a state
// change, two workstations on one backing directory, and a randomized
// workload compared with an in-memory model. Runs as root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/cipher/cipher.h"
#include "driver/drive/drive_mount.h"
#include "driver/io/drive_io.h"
#include "driver/io/file_header.h"
#include "driver/io/testing/server_files.h"
#include "driver/redirector/redirectors.h"
#include "platform/fd_io.h"
#include "tests/mount_sandbox.h"

namespace murk::frame {
namespace {

namespace fs = std::filesystem;
using test::Nonce;
using test::PutFile;
using test::Random;
using test::SameBytes;
using test::Slurp;

constexpr uid_t kUser = 65534;  // the drives' user (logon id 000000000000FFFE)
constexpr std::size_t kHeader = 512;
constexpr std::int32_t kUnknownAlgorithm = 7;

// Each run works below "<prefix><pid>.XXXXXX"; a run that was killed leaves
// its mounts there, and the next run detaches them.
constexpr const char* kRootPrefix = "/tmp/murk-encdrive-test.";
constexpr int kHardTimeoutSeconds = 280;

using test::Mounted;
using test::MountSandbox;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MountSandbox(kRootPrefix, kHardTimeoutSeconds));

// Runs `body` in a child process (as `uid` unless it is 0); its exit code,
// or 128 + the signal that ended it. The child never goes on running tests.
template <typename F>
int InChild(uid_t uid, F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      _exit(100);
    try {
      _exit(body());
    } catch (...) {
      _exit(101);
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// ---- Plain file access, binary safe ----

// Reads up to `n` bytes at `off`; false with errno set on an error.
bool PreadAll(int fd, std::string& out, std::size_t n, off_t off) {
  out.assign(n, '\0');
  int error = 0;
  const ssize_t got = platform::PreadAll(fd, out.data(), n, off, &error);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  errno = error;
  return error == 0;
}

bool PwriteAll(int fd, std::string_view data, off_t off) {
  return platform::PwriteAll(fd, data.data(), data.size(), off) == static_cast<ssize_t>(data.size());
}

bool WriteAll(int fd, std::string_view data) {
  return platform::WriteAll(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Sizes as `ls -l` shows them, by name.
std::map<std::string, long long> ListedSizes(const std::string& dir) {
  std::map<std::string, long long> out;
  const std::string cmd =
      "env -i LC_ALL=C /bin/ls -lnA --time-style=+T --quoting-style=literal '" + dir + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    std::istringstream ss(l);
    std::string mode, links, uid, gid, size, t, rest;
    if (!(ss >> mode >> links >> uid >> gid >> size >> t)) continue;
    std::getline(ss, rest);
    if (rest.size() < 2 || t != "T") continue;
    out[rest.substr(1)] = std::stoll(size);
  }
  ::pclose(p);
  return out;
}

struct AlgCase {
  const char* name;
  std::int32_t alg;
  int workload_ops;
};

// One workstation: its own share table, name cache and redirector, and a
// drive over the common backing directory.
struct Workstation {
  std::u16string share;
  std::string point;
  sharetable::ShareTable table;
  io::NameCache names{250};
  Redirectors redirectors;
  DriveServices services{table, names, redirectors};
  std::unique_ptr<DriveMount> drive;
  // Further drives of the same daemon (as another logon session would
  // connect them): the same services, their own letters and mounts.
  struct OtherDrive {
    std::u16string share;
    std::string point;
    std::unique_ptr<DriveMount> drive;
  };
  std::vector<OtherDrive> others;

  std::string D(const std::string& rel) const { return point + "/" + rel; }
};

std::u16string ShareNameFor(char letter) {
  std::u16string share = u"\\;";
  share += static_cast<char16_t>(letter);
  share += u":000000000000FFFE\\SRV\\SHARE";
  return share;
}

class DriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MURK_SKIP_UNLESS_MOUNTING();
    static int n = 0;
    base_ = MountSandbox::Root() + "/t" + std::to_string(++n);
    backing_ = base_ + "/server/share";
    fs::create_directories(backing_);
    fs::create_directories(base_ + "/drives");
    fs::create_directories(base_ + "/plain");
    ::chown(backing_.c_str(), kUser, kUser);
    key_area_.fill(0);
    key_area_[0] = static_cast<std::uint8_t>(cipher::kMaxKeyBytes);
    const std::string key = Random(cipher::kMaxKeyBytes, 0x5eed);
    std::memcpy(key_area_.data() + 4, key.data(), key.size());
  }
  void TearDown() override {
    for (auto& w : workstations_) {
      for (auto& o : w->others) {
        o.drive.reset();
        MountSandbox::Forget(o.point);
        EXPECT_FALSE(Mounted(o.point)) << "mount left behind at " << o.point;
      }
      w->others.clear();
      w->drive.reset();
      MountSandbox::Forget(w->point);
      EXPECT_FALSE(Mounted(w->point)) << "mount left behind at " << w->point;
    }
    workstations_.clear();
  }

  // Mounts a drive for kUser (root may use it too); nullptr after a failure.
  Workstation* Start(char letter, bool filtering = true) {
    auto w = std::make_unique<Workstation>();
    w->share = ShareNameFor(letter);
    w->point = base_ + "/drives/" + letter;
    if (filtering) {
      EXPECT_EQ(w->redirectors.StartFiltering(kLanmanRedirector), STATUS_SUCCESS);
    }
    w->drive = Mount(letter, w->share, w->point, w->services);
    if (!w->drive) return nullptr;
    workstations_.push_back(std::move(w));
    return workstations_.back().get();
  }

  // Another drive of `w`'s daemon, its share in the same state as `w`'s;
  // its mount point, or "" after a failure.
  std::string StartAnotherDrive(Workstation& w, char letter) {
    Workstation::OtherDrive o;
    o.share = ShareNameFor(letter);
    o.point = base_ + "/drives/" + letter;
    std::int32_t alg = INT32_MIN;
    w.table.ShareLookup(w.share, nullptr, &alg, nullptr);
    if (alg != INT32_MIN && !ActivateName(w.table, o.share, alg)) return "";
    o.drive = Mount(letter, o.share, o.point, w.services);
    if (!o.drive) return "";
    w.others.push_back(std::move(o));
    return w.others.back().point;
  }

  std::unique_ptr<DriveMount> Mount(char letter, const std::u16string& share, const std::string& point,
                                    DriveServices& services) {
    fs::create_directories(point);
    DriveSpec spec;
    spec.letter = letter;
    spec.uid = kUser;
    spec.gid = kUser;
    spec.share_name = share;
    spec.unc = "\\\\SRV\\SHARE";
    spec.backing_dir = backing_;
    spec.mount_point = point;
    int err = 0;
    auto drive = DriveMount::Start(spec, services, &err);
    if (!drive) {
      ADD_FAILURE() << "mount failed: " << std::strerror(err);
      return nullptr;
    }
    MountSandbox::Remember(point);
    if (!Mounted(point)) ADD_FAILURE() << "not mounted at " << point;
    return drive;
  }

  ::testing::AssertionResult Activate(Workstation& w, std::int32_t alg) { return ActivateName(w.table, w.share, alg); }
  ::testing::AssertionResult ActivateName(sharetable::ShareTable& table, const std::u16string& share,
                                          std::int32_t alg) {
    sharetable::ShareParams p;
    p.BytesPerSector = kHeader;
    p.BytesPerCluster = 4096;
    p.KeyArea = key_area_.data();
    p.Algorithm = alg;
    p.Name = share;
    p.TailIndex = static_cast<std::uint32_t>(share.find(u"\\SRV"));
    const NTSTATUS st = table.Add(p);
    if (st != STATUS_SUCCESS) return ::testing::AssertionFailure() << "add: " << std::hex << st;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult SetState(Workstation& w, std::int32_t state) {
    const NTSTATUS st = w.table.SetState(w.share, state);
    if (st != STATUS_SUCCESS) return ::testing::AssertionFailure() << "set state: " << std::hex << st;
    return ::testing::AssertionSuccess();
  }

  // The cipher as another workstation would run it, from the same key area.
  std::string Transform(std::string data, std::uint64_t offset, const Nonce& nonce, bool encrypt,
                        std::int32_t alg = -100) {
    return test::Transform(std::move(data), offset, nonce, encrypt, alg == -100 ? alg_ : alg, key_area_.data());
  }

  // A server file as another workstation writes it: header with `nonce`, then
  // the cipher text of `plain`.
  std::string ServerImage(const std::string& plain, const Nonce& nonce) {
    return test::ServerImage(plain, nonce, kHeader, alg_, key_area_.data());
  }

  // The server file `rel` is a valid header (nonce, "DHCD", zero fill)
  // followed by the cipher text of exactly `plain`.
  ::testing::AssertionResult ServerHolds(const std::string& rel, const std::string& plain,
                                         Nonce* nonce_out = nullptr) {
    int err = 0;
    const std::string raw = Slurp(B(rel), &err);
    if (err != 0) return ::testing::AssertionFailure() << B(rel) << ": " << std::strerror(err);
    return test::ServerBytesHold(raw, plain, kHeader, alg_, key_area_.data(), nonce_out);
  }

  Nonce ServerNonce(const std::string& rel) {
    Nonce n{};
    const std::string raw = Slurp(B(rel));
    if (raw.size() >= 8) std::memcpy(n.data(), raw.data(), 8);
    return n;
  }

  std::string B(const std::string& rel) const { return backing_ + "/" + rel; }
  std::string D(const std::string& rel) const { return workstations_.front()->D(rel); }
  Workstation& W(std::size_t i = 0) { return *workstations_.at(i); }

  std::int32_t alg_ = cipher::ALG_AES;
  std::string base_, backing_;
  std::array<std::uint8_t, cipher::kKeyAreaSize> key_area_{};
  std::vector<std::unique_ptr<Workstation>> workstations_;
};

// ---- Every behaviour, for each algorithm ----

class EncryptedDrive : public DriveFixture, public ::testing::WithParamInterface<AlgCase> {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    if (IsSkipped()) return;
    alg_ = GetParam().alg;
    Workstation* w = Start('X');
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(Activate(*w, alg_));
  }
  bool Enciphering() const { return alg_ != cipher::ALG_NONE; }
};

// A new file is a header of 512 bytes and nothing else; abc at 0 is 3
// transformed bytes at 512 and reads back as abc.
TEST_P(EncryptedDrive, CreateWritesHeaderAndAbcLandsAt512) {
  const int fd = ::open(D("new.txt").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(ServerHolds("new.txt", ""));
  EXPECT_EQ(SizeOf(B("new.txt")), static_cast<off_t>(kHeader));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(SizeOf(D("new.txt")), 0);

  ASSERT_EQ(::pwrite(fd, "abc", 3, 0), 3);
  const Nonce nonce = ServerNonce("new.txt");
  const std::string raw = Slurp(B("new.txt"));
  ASSERT_EQ(raw.size(), kHeader + 3);
  EXPECT_EQ(raw.substr(kHeader), Transform("abc", 0, nonce, true));
  if (alg_ == cipher::ALG_AES || alg_ == cipher::ALG_BLOWFISH || alg_ == cipher::ALG_IDEA) {
    EXPECT_NE(raw.substr(kHeader), "abc");
  }
  EXPECT_TRUE(ServerHolds("new.txt", "abc"));

  char buf[16] = {};
  EXPECT_EQ(::pread(fd, buf, 3, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(::pread(fd, buf, 0, 0), 0);  // a read of 0 bytes
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 3), 0);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 1), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3);
  ::close(fd);

  // Reopened, the file keeps its nonce; writes go on at logical positions.
  const int fd2 = ::open(D("new.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd2, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd2, "XY", 2, 1), 2);
  ::close(fd2);
  Nonce after{};
  EXPECT_TRUE(ServerHolds("new.txt", "aXY", &after));
  EXPECT_EQ(after, nonce);
  EXPECT_EQ(Slurp(D("new.txt")), "aXY");
}

// Every file gets a nonce of its own.
TEST_P(EncryptedDrive, NoncesDifferPerFile) {
  std::set<Nonce> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string name = "n" + std::to_string(i);
    const int fd = ::open(D(name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    Nonce n{};
    ASSERT_TRUE(ServerHolds(name, "", &n));
    EXPECT_NE(n, Nonce{});
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// A file written by another workstation (header + cipher text) reads as the
// plain file; writes through the drive keep its nonce.
TEST_P(EncryptedDrive, ServerFilesOfOtherWorkstationsReadAsPlain) {
  const std::string plain = Random(300000 + 17, 1);
  const Nonce nonce = {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ASSERT_NO_FATAL_FAILURE(PutFile(B("theirs.bin"), ServerImage(plain, nonce)));
  EXPECT_EQ(SizeOf(D("theirs.bin")), static_cast<off_t>(plain.size()));
  EXPECT_TRUE(SameBytes(Slurp(D("theirs.bin")), plain));

  const int fd = ::open(D("theirs.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(fd, "patched", 4097));
  ::close(fd);
  std::string want = plain;
  want.replace(4097, 7, "patched");
  Nonce kept{};
  EXPECT_TRUE(ServerHolds("theirs.bin", want, &kept));
  EXPECT_EQ(kept, nonce);
}

// An open that truncates gives an empty file with a valid header; so does a
// truncating open of a file that had no header.
TEST_P(EncryptedDrive, TruncatingOpenKeepsAValidHeader) {
  {
    const int fd = ::open(D("t.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PwriteAll(fd, Random(5000, 2), 0));
    ::close(fd);
  }
  for (int flags : {O_WRONLY | O_TRUNC, O_RDWR | O_CREAT | O_TRUNC}) {
    const Nonce old_nonce = ServerNonce("t.bin");
    const int fd = ::open(D("t.bin").c_str(), flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    Nonce fresh{};
    EXPECT_TRUE(ServerHolds("t.bin", "", &fresh));
    EXPECT_NE(fresh, old_nonce) << "an overwritten file gets a new header";
    ASSERT_TRUE(PwriteAll(fd, "xyz", 0));
    ::close(fd);
    EXPECT_TRUE(ServerHolds("t.bin", "xyz"));
    EXPECT_EQ(Slurp(D("t.bin")), "xyz");
  }
  // Setting the size to 0 is not an open: the header and nonce stay.
  const Nonce before = ServerNonce("t.bin");
  ASSERT_EQ(::truncate(D("t.bin").c_str(), 0), 0) << std::strerror(errno);
  Nonce after{};
  EXPECT_TRUE(ServerHolds("t.bin", "", &after));
  EXPECT_EQ(after, before);
}

TEST_P(EncryptedDrive, TruncatingOpenOfAHeaderlessFileEncryptsIt) {
  ASSERT_NO_FATAL_FAILURE(PutFile(B("old.txt"), Random(100, 3)));
  const int fd = ::open(D("old.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(fd, "fresh", 0));
  ::close(fd);
  EXPECT_TRUE(ServerHolds("old.txt", "fresh"));
}

// A read-only create ends read-only on the server, with a header and the
// data written through the creating handle.
TEST_P(EncryptedDrive, ReadOnlyCreate) {
  const std::string ro_user = D("ro-user.txt"), ro_root = D("ro-root.txt");
  EXPECT_EQ(InChild(kUser,
                    [&] {
                      const int fd = ::open(ro_user.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
                      if (fd < 0) return 1;
                      if (::write(fd, "abc", 3) != 3) return 2;
                      if (::close(fd) != 0) return 3;
                      errno = 0;
                      if (::open(ro_user.c_str(), O_WRONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 4;
                      return 0;
                    }),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(B("ro-user.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_TRUE(ServerHolds("ro-user.txt", "abc"));

  const int fd = ::open(ro_root.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0444);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(fd, "root", 0));
  ::close(fd);
  ASSERT_EQ(::stat(B("ro-root.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_TRUE(ServerHolds("ro-root.txt", "root"));
  EXPECT_EQ(Slurp(D("ro-root.txt")), "root");
}

// Existing files without a valid header are refused with EIO and left as
// they were; their sizes are listed by the same rule as every file.
TEST_P(EncryptedDrive, HeaderlessFilesAreRefusedAndUntouched) {
  std::string unmarked = Random(600, 4);
  unmarked.replace(8, 4, "dhcd");
  const std::map<std::string, std::string> files = {
      {"empty", ""}, {"short100", Random(100, 5)}, {"unmarked600", unmarked}, {"short511", Random(511, 6)}};
  std::map<std::string, struct stat> before;
  for (const auto& [name, data] : files) {
    ASSERT_NO_FATAL_FAILURE(PutFile(B(name), data));
    ASSERT_EQ(::stat(B(name).c_str(), &before[name]), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an mtime change would show
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_APPEND, O_RDWR | O_CREAT}) {
      errno = 0;
      const int fd = ::open(D(name).c_str(), flags | O_CLOEXEC, 0644);
      EXPECT_EQ(fd, -1) << "flags " << flags;
      EXPECT_EQ(errno, EIO) << "flags " << flags << ": " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(SameBytes(Slurp(B(name)), data));
    struct stat now {};
    ASSERT_EQ(::stat(B(name).c_str(), &now), 0);
    EXPECT_EQ(now.st_mtim.tv_sec, before[name].st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, before[name].st_mtim.tv_nsec);
    // Attributes alone need no header.
    const off_t listed = data.size() < kHeader ? 0 : static_cast<off_t>(data.size() - kHeader);
    EXPECT_EQ(SizeOf(D(name)), listed);
  }
  const auto sizes = ListedSizes(W().point);
  EXPECT_EQ(sizes.at("empty"), 0);
  EXPECT_EQ(sizes.at("short100"), 0);
  EXPECT_EQ(sizes.at("short511"), 0);
  EXPECT_EQ(sizes.at("unmarked600"), 88);
}

// Directories carry no header and keep their sizes; files below them are
// encrypted like any other.
TEST_P(EncryptedDrive, DirectoriesDoNoHeaderWork) {
  ASSERT_EQ(::mkdir(D("dir").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(D("dir/sub").c_str(), 0755), 0) << std::strerror(errno);
  const int dfd = ::open(D("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0) << std::strerror(errno);
  ::close(dfd);
  EXPECT_TRUE(fs::is_directory(B("dir")));
  std::set<std::string> below;
  for (const auto& e : fs::directory_iterator(B("dir"))) below.insert(e.path().filename());
  EXPECT_EQ(below, std::set<std::string>{"sub"});
  EXPECT_EQ(SizeOf(D("dir/sub")), SizeOf(B("dir/sub")));
  EXPECT_EQ(ListedSizes(D("dir")).at("sub"), SizeOf(B("dir/sub")));

  const int fd = ::open(D("dir/sub/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(fd, "deep", 0));
  ::close(fd);
  EXPECT_TRUE(ServerHolds("dir/sub/f", "deep"));
  EXPECT_EQ(ListedSizes(D("dir/sub")).at("f"), 4);
  ASSERT_EQ(::unlink(D("dir/sub/f").c_str()), 0);
  EXPECT_EQ(::rmdir(D("dir/sub").c_str()), 0);
}

// The configuration files at the share root are raw: no header, no
// transform, their true sizes everywhere. The same names further down are
// ordinary encrypted files.
TEST_P(EncryptedDrive, ConfigurationFilesAtTheRootAreRaw) {
  ASSERT_EQ(::mkdir(D("sub").c_str(), 0755), 0);
  for (const std::string name : {".murk.ini ", ".murk.ini", "murk.bak"}) {
    SCOPED_TRACE("'" + name + "'");
    const std::string content = Random(700, name.size());
    int fd = ::open(D(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(PwriteAll(fd, content, 0));
    ::close(fd);
    EXPECT_TRUE(SameBytes(Slurp(B(name)), content));
    EXPECT_EQ(SizeOf(D(name)), 700);
    EXPECT_EQ(ListedSizes(W().point).at(name), 700);
    // After a listing the whole file still reads (the listed size is the
    // size the kernel keeps).
    EXPECT_TRUE(SameBytes(Slurp(D(name)), content));
    fd = ::open(D(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(PwriteAll(fd, "RAW", 10));
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), 700);
    ASSERT_EQ(::ftruncate(fd, 650), 0);
    ::close(fd);
    std::string want = content.substr(0, 650);
    want.replace(10, 3, "RAW");
    EXPECT_TRUE(SameBytes(Slurp(B(name)), want));

    // Short configuration files written by the service open as they are.
    ASSERT_NO_FATAL_FAILURE(PutFile(B(name), "short"));
    EXPECT_EQ(Slurp(D(name)), "short");
    EXPECT_EQ(SizeOf(D(name)), 5);

    const std::string deep = "sub/" + name;
    fd = ::open(D(deep).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(PwriteAll(fd, content, 0));
    ::close(fd);
    EXPECT_TRUE(ServerHolds(deep, content));
    EXPECT_EQ(SizeOf(D(deep)), 700);
    EXPECT_EQ(ListedSizes(D("sub")).at(name), 700);
  }
}

// Share names are not case sensitive: the configuration names in any case
// are raw at the root.
TEST_P(EncryptedDrive, ConfigurationNamesMatchInAnyCase) {
  for (const std::string name : {".MURK.INI ", ".Murk.Ini", "MURK.BAK"}) {
    SCOPED_TRACE("'" + name + "'");
    const int fd = ::open(D(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(PwriteAll(fd, "plain config", 0));
    ::close(fd);
    EXPECT_EQ(Slurp(B(name)), "plain config");
    EXPECT_EQ(SizeOf(D(name)), 12);
  }
}

// A locked share refuses opens of files and directories; its configuration
// files stay reachable, raw, for the service that activates it.
TEST_P(EncryptedDrive, LockedShareRefusesOpens) {
  {
    const int fd = ::open(D("f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PwriteAll(fd, "data", 0));
    ::close(fd);
  }
  ASSERT_EQ(::mkdir(D("dir").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(PutFile(B(".murk.ini "), "cfg"));
  ASSERT_TRUE(SetState(W(), cipher::SHARE_LOCKED));

  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
    errno = 0;
    const int fd = ::open(D("f").c_str(), flags | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOKEY) << "flags " << flags << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  errno = 0;
  EXPECT_EQ(::open(D("new").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, ENOKEY) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(B("new")));
  errno = 0;
  EXPECT_EQ(::open(D("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOKEY) << std::strerror(errno);
  EXPECT_TRUE(ServerHolds("f", "data"));

  EXPECT_EQ(Slurp(D(".murk.ini ")), "cfg");
  const int cfg = ::open(D(".murk.ini ").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(cfg, 0) << std::strerror(errno);
  ASSERT_TRUE(WriteAll(cfg, "+stamp"));
  ::close(cfg);
  EXPECT_EQ(Slurp(B(".murk.ini ")), "cfg+stamp");

  // Unlocked again, the file is as it was.
  ASSERT_TRUE(SetState(W(), alg_));
  EXPECT_EQ(Slurp(D("f")), "data");
}

// A suspended share passes everything raw: header included, raw sizes, new
// files without header.
TEST_P(EncryptedDrive, SuspendedShareIsRaw) {
  {
    const int fd = ::open(D("f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PwriteAll(fd, "hello", 0));
    ::close(fd);
  }
  const std::string server = Slurp(B("f"));
  ASSERT_EQ(server.size(), kHeader + 5);
  ASSERT_TRUE(SetState(W(), cipher::SHARE_SUSPENDED));
  EXPECT_TRUE(SameBytes(Slurp(D("f")), server));
  EXPECT_EQ(SizeOf(D("f")), static_cast<off_t>(kHeader + 5));
  EXPECT_EQ(ListedSizes(W().point).at("f"), static_cast<long long>(kHeader + 5));

  const int fd = ::open(D("raw").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(SizeOf(B("raw")), 0);
  ASSERT_TRUE(PwriteAll(fd, "raw bytes", 0));
  ::close(fd);
  EXPECT_EQ(Slurp(B("raw")), "raw bytes");
  EXPECT_EQ(SizeOf(D("raw")), 9);

  // A raw rewrite of the header and data is what the service may do.
  const int rw = ::open(D("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(rw, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(rw, server, 0));
  ::close(rw);

  ASSERT_TRUE(SetState(W(), alg_));
  EXPECT_EQ(Slurp(D("f")), "hello");
  errno = 0;
  EXPECT_EQ(::open(D("raw").c_str(), O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EIO);
}

// Writes beyond the end and size increases fill the gap with encrypted
// zeros: zeros through the drive, zeros in an independent decryption.
TEST_P(EncryptedDrive, GapsReadAsZeros) {
  const int fd = ::open(D("gap.bin").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string model;
  ASSERT_TRUE(PwriteAll(fd, "tail", 5000));
  model.assign(5000, '\0');
  model += "tail";
  EXPECT_TRUE(ServerHolds("gap.bin", model));

  ASSERT_EQ(::ftruncate(fd, 20000), 0) << std::strerror(errno);
  model.resize(20000, '\0');
  EXPECT_TRUE(ServerHolds("gap.bin", model));

  ASSERT_EQ(::truncate(D("gap.bin").c_str(), 30001), 0) << std::strerror(errno);
  model.resize(30001, '\0');
  EXPECT_TRUE(ServerHolds("gap.bin", model));

  ASSERT_EQ(::fallocate(fd, 0, 25000, 20000), 0) << std::strerror(errno);
  model.resize(45000, '\0');
  EXPECT_TRUE(ServerHolds("gap.bin", model));

  // A gap of more than a request's worth, written at an unaligned offset.
  const std::string far = Random(3000, 7);
  ASSERT_TRUE(PwriteAll(fd, far, (3 << 20) + 333));
  model.resize((3 << 20) + 333, '\0');
  model += far;
  EXPECT_TRUE(ServerHolds("gap.bin", model));
  std::string got;
  ASSERT_TRUE(PreadAll(fd, got, model.size() + 100, 0));
  EXPECT_TRUE(SameBytes(got, model));

  // Shrinking, then growing again, does not bring old bytes back.
  ASSERT_EQ(::ftruncate(fd, 4), 0);
  ASSERT_EQ(::ftruncate(fd, 6000), 0);
  model.resize(4);
  model.resize(6000, '\0');
  EXPECT_TRUE(ServerHolds("gap.bin", model));
  ASSERT_TRUE(PreadAll(fd, got, 10000, 0));
  EXPECT_TRUE(SameBytes(got, model));
  ::close(fd);
}

// Sizes and positions are logical everywhere.
TEST_P(EncryptedDrive, SizesAndPositionsAreLogical) {
  const std::string data = Random(1000, 8);
  const int fd = ::open(D("s.bin").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(fd, data, 0));
  EXPECT_EQ(SizeOf(B("s.bin")), static_cast<off_t>(kHeader + 1000));

  struct stat st {};
  ASSERT_EQ(::stat(D("s.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, D("s.bin").c_str(), 0, STATX_SIZE, &sx), 0);
  EXPECT_EQ(sx.stx_size, 1000u);
  ASSERT_EQ(::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx), 0);
  EXPECT_EQ(sx.stx_size, 1000u);
  EXPECT_EQ(ListedSizes(W().point).at("s.bin"), 1000);

  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 1000);
  EXPECT_EQ(::lseek(fd, -10, SEEK_END), 990);
  char buf[20];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 10);  // the current position is logical too
  EXPECT_EQ(std::string(buf, 10), data.substr(990));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 0);
  EXPECT_EQ(::lseek(fd, 300, SEEK_DATA), 300);
  EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 1000);
  EXPECT_EQ(::lseek(fd, 500, SEEK_HOLE), 1000);
  errno = 0;
  EXPECT_EQ(::lseek(fd, 1000, SEEK_DATA), -1);
  EXPECT_EQ(errno, ENXIO);
  errno = 0;
  EXPECT_EQ(::lseek(fd, 1001, SEEK_HOLE), -1);
  EXPECT_EQ(errno, ENXIO);

  // Set end of file 10: the server sees 10 + 512.
  ASSERT_EQ(::ftruncate(fd, 10), 0) << std::strerror(errno);
  EXPECT_EQ(SizeOf(B("s.bin")), static_cast<off_t>(kHeader + 10));
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 10);
  EXPECT_TRUE(ServerHolds("s.bin", data.substr(0, 10)));
  ASSERT_EQ(::truncate(D("s.bin").c_str(), 7), 0);
  EXPECT_EQ(SizeOf(B("s.bin")), static_cast<off_t>(kHeader + 7));
  ::close(fd);
}

// O_APPEND writes land at the logical end.
TEST_P(EncryptedDrive, AppendLandsAtTheLogicalEnd) {
  const std::string first = Random(100, 9);
  int fd = ::open(D("a.log").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PwriteAll(fd, first, 0));
  ::close(fd);
  fd = ::open(D("a.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(WriteAll(fd, "line 2\n"));
  ASSERT_TRUE(WriteAll(fd, "line 3\n"));
  ::close(fd);
  EXPECT_TRUE(ServerHolds("a.log", first + "line 2\nline 3\n"));
  // The shell's way.
  ASSERT_EQ(std::system(("printf 'line 4\\n' >> '" + D("a.log") + "'").c_str()), 0);
  EXPECT_TRUE(ServerHolds("a.log", first + "line 2\nline 3\nline 4\n"));
  EXPECT_EQ(Slurp(D("a.log")), first + "line 2\nline 3\nline 4\n");
}

// POSIX lock ranges reach the server shifted past the header.
TEST_P(EncryptedDrive, LockRangesAreShifted) {
  const int fd = ::open(D("l.bin").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PwriteAll(fd, Random(1000, 10), 0));
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 10;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lk), 0) << std::strerror(errno);

  const int raw = ::open(B("l.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  struct flock o {};
  o.l_type = F_WRLCK;
  o.l_whence = SEEK_SET;
  o.l_start = kHeader;
  o.l_len = 10;
  errno = 0;
  EXPECT_EQ(::fcntl(raw, F_OFD_SETLK, &o), -1) << "the drive's lock on [0,10) is not at [512,522) on the server";
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
  o.l_start = 0;
  EXPECT_EQ(::fcntl(raw, F_OFD_SETLK, &o), 0) << "the header range is locked: " << std::strerror(errno);
  o.l_type = F_UNLCK;
  EXPECT_EQ(::fcntl(raw, F_OFD_SETLK, &o), 0);

  // A lock held on the server at [600,610) is logical [88,98) on the drive.
  o.l_type = F_WRLCK;
  o.l_start = 600;
  o.l_len = 10;
  ASSERT_EQ(::fcntl(raw, F_OFD_SETLK, &o), 0) << std::strerror(errno);
  struct flock q {};
  q.l_type = F_WRLCK;
  q.l_whence = SEEK_SET;
  q.l_start = 50;
  q.l_len = 100;
  ASSERT_EQ(::fcntl(fd, F_GETLK, &q), 0) << std::strerror(errno);
  EXPECT_EQ(q.l_type, F_WRLCK);
  EXPECT_EQ(q.l_start, 88);
  EXPECT_EQ(q.l_len, 10);
  struct flock s {};
  s.l_type = F_WRLCK;
  s.l_whence = SEEK_SET;
  s.l_start = 90;
  s.l_len = 1;
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_SETLK, &s), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << std::strerror(errno);
  s.l_start = 98;
  EXPECT_EQ(::fcntl(fd, F_SETLK, &s), 0) << std::strerror(errno);
  ::close(raw);
  ::close(fd);
}

// copy_file_range between two files of the drive copies plain text, each
// file enciphered under its own nonce.
TEST_P(EncryptedDrive, CopyFileRangeCopiesPlainText) {
  const std::string data = Random(300000 + 5, 11);
  int src = ::open(D("src").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(src, 0);
  ASSERT_TRUE(PwriteAll(src, data, 0));
  int dst = ::open(D("dst").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(dst, 0);
  loff_t in = 0, out = 0;
  while (in < static_cast<loff_t>(data.size())) {
    const ssize_t n = ::copy_file_range(src, &in, dst, &out, data.size() - static_cast<std::size_t>(in), 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
  }
  EXPECT_TRUE(ServerHolds("dst", data));
  EXPECT_TRUE(SameBytes(Slurp(D("dst")), data));

  // A slice into the middle of another file, past its end.
  const int part = ::open(D("part").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(part, 0);
  ASSERT_TRUE(PwriteAll(part, "0123456789", 0));
  in = 1001;
  out = 5000;
  std::size_t left = 70000;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(src, &in, part, &out, left, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    left -= static_cast<std::size_t>(n);
  }
  std::string want = "0123456789";
  want.resize(5000, '\0');
  want += data.substr(1001, 70000);
  EXPECT_TRUE(ServerHolds("part", want));
  // The source is unchanged by it all.
  EXPECT_TRUE(ServerHolds("src", data));
  ::close(part);
  ::close(src);
  ::close(dst);
}

// Hole punching and range shifting cannot be done on cipher text at
// logical positions: refused, file unchanged.
TEST_P(EncryptedDrive, RangeFallocateModesAreRefused) {
  const std::string data = Random(64 << 10, 12);
  const int fd = ::open(D("f").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PwriteAll(fd, data, 0));
  for (int mode : {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_ZERO_RANGE,
                   FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, FALLOC_FL_COLLAPSE_RANGE,
                   FALLOC_FL_INSERT_RANGE}) {
    errno = 0;
    EXPECT_EQ(::fallocate(fd, mode, 4096, 4096), -1) << "mode " << mode;
    EXPECT_EQ(errno, EOPNOTSUPP) << "mode " << mode << ": " << std::strerror(errno);
  }
  EXPECT_TRUE(ServerHolds("f", data));
  ::close(fd);
}

// A random sequence of writes, reads, size changes, appends and reopens,
// checked against an in-memory model, a plain file given the same sequence,
// and an independent decryption of the server file.
TEST_P(EncryptedDrive, RandomWorkloadMatchesModel) {
  std::mt19937_64 rng(0xC0FFEE + static_cast<unsigned>(alg_));
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); };
  constexpr std::size_t kMaxSize = 6 << 20;
  const std::string path = D("work.bin"), plain_path = base_ + "/plain/work.bin";
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  int afd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(afd, 0) << std::strerror(errno);
  const int pfd = ::open(plain_path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  const int pafd = ::open(plain_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(pfd, 0);
  ASSERT_GE(pafd, 0);
  std::string model, got;
  std::uint64_t written = 0;

  auto checkpoint = [&](int op) {
    SCOPED_TRACE("checkpoint after op " + std::to_string(op));
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), model.size());
    ASSERT_TRUE(ServerHolds("work.bin", model));
    ASSERT_TRUE(SameBytes(Slurp(plain_path), model));
  };

  const int ops = GetParam().workload_ops;
  for (int op = 0; op < ops; ++op) {
    SCOPED_TRACE("op " + std::to_string(op));
    const auto r = rng() % 100;
    if (r < 40) {  // write
      const auto kind = rng() % 100;
      const std::size_t len = kind < 55 ? pick(1, 4096) : kind < 85 ? pick(4097, 256 << 10) : pick(1 << 20, (5 << 20) / 2);
      const std::uint64_t off_hi = std::min<std::uint64_t>(kMaxSize - len, rng() % 10 == 0 ? kMaxSize : model.size() + (128 << 10));
      const std::uint64_t off = pick(0, off_hi);
      const std::string data = Random(len, rng());
      ASSERT_TRUE(PwriteAll(fd, data, static_cast<off_t>(off))) << std::strerror(errno);
      ASSERT_TRUE(PwriteAll(pfd, data, static_cast<off_t>(off)));
      if (model.size() < off + len) model.resize(off + len, '\0');
      model.replace(off, len, data);
      written += len;
    } else if (r < 65) {  // read
      const std::uint64_t off = pick(0, model.size() + 5000);
      const std::size_t len = rng() % 4 == 0 ? pick(1 << 20, 3 << 20) : pick(0, 70000);
      ASSERT_TRUE(PreadAll(fd, got, len, static_cast<off_t>(off))) << std::strerror(errno);
      const std::string want = off < model.size() ? model.substr(off, len) : std::string();
      ASSERT_TRUE(SameBytes(got, want)) << "read " << len << " at " << off;
    } else if (r < 75) {  // set the size through the handle
      const std::size_t size = pick(0, rng() % 3 == 0 ? kMaxSize : model.size() + 100000);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
      ASSERT_EQ(::ftruncate(pfd, static_cast<off_t>(size)), 0);
      model.resize(size, '\0');
    } else if (r < 80) {  // set the size by name
      const std::size_t size = pick(0, model.size() + 70000);
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
      ASSERT_EQ(::ftruncate(pfd, static_cast<off_t>(size)), 0);
      model.resize(size, '\0');
    } else if (r < 88) {  // append
      if (model.size() > kMaxSize - 70000) continue;
      const std::string data = Random(pick(1, 65536), rng());
      ASSERT_TRUE(WriteAll(afd, data)) << std::strerror(errno);
      ASSERT_TRUE(WriteAll(pafd, data));
      model += data;
    } else if (r < 94) {  // reopen both handles
      ::close(fd);
      ::close(afd);
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      afd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(afd, 0) << std::strerror(errno);
    } else {
      ASSERT_NO_FATAL_FAILURE(checkpoint(op));
    }
  }
  ASSERT_NO_FATAL_FAILURE(checkpoint(ops));
  EXPECT_GT(written, static_cast<std::uint64_t>(ops) * (24u << 10));  // the sequence did real work
  ::close(fd);
  ::close(afd);
  ::close(pfd);
  ::close(pafd);
  EXPECT_TRUE(SameBytes(Slurp(path), model));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, EncryptedDrive,
                         ::testing::Values(AlgCase{"AES", cipher::ALG_AES, 300},
                                           AlgCase{"Blowfish", cipher::ALG_BLOWFISH, 300},
                                           AlgCase{"IDEA", cipher::ALG_IDEA, 120},
                                           AlgCase{"Standard", cipher::ALG_STANDARD, 120},
                                           AlgCase{"None", cipher::ALG_NONE, 80}),
                         [](const ::testing::TestParamInfo<AlgCase>& c) { return std::string(c.param.name); });

// ---- A server that runs out of room ----

// An active drive over a server of 32 MiB: a tmpfs mounted on the backing
// directory for the test, detached in every path (TearDown, the fatal
// signal handler, the watchdog, the next run).
class SmallServer : public DriveFixture {
 protected:
  static constexpr std::uint64_t kServerBytes = 32 << 20;
  void SetUp() override {
    DriveFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::mount("murk-small-server", backing_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      ("size=" + std::to_string(kServerBytes) + ",mode=0755").c_str()),
              0)
        << std::strerror(errno);
    MountSandbox::Remember(backing_);
    ::chown(backing_.c_str(), kUser, kUser);
    Workstation* w = Start('X');
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(Activate(*w, alg_));
  }
  void TearDown() override {
    DriveFixture::TearDown();  // the drives first: they hold the backing directory
    if (IsSkipped()) return;
    ::umount2(backing_.c_str(), MNT_DETACH);
    MountSandbox::Forget(backing_);
    EXPECT_FALSE(Mounted(backing_));
  }
  std::uint64_t ServerFree() const {
    struct statvfs v {};
    return ::statvfs(backing_.c_str(), &v) == 0 ? std::uint64_t{v.f_bavail} * v.f_frsize : 0;
  }
  // The server file as stat shows it: a failed growth leaves it as it was,
  // down to its times when nothing was written.
  struct stat ServerStat(const std::string& rel) const {
    struct stat st {};
    ::stat(B(rel).c_str(), &st);
    return st;
  }
};

struct Growth {
  const char* name;
  int (*grow)(int fd);  // 0 or the errno of the attempt
};

int Errno(int rc) { return rc == 0 ? 0 : errno; }

const Growth kGrowths[] = {
    {"ftruncate to 100 MiB", [](int fd) { return Errno(::ftruncate(fd, 100 << 20)); }},
    {"pwrite 100 MiB past the end", [](int fd) { return ::pwrite(fd, "x", 1, 100 << 20) == 1 ? 0 : errno; }},
    {"posix_fallocate to 100 MiB", [](int fd) { return ::posix_fallocate(fd, 0, 100 << 20); }},
    {"fallocate from inside to 100 MiB", [](int fd) { return Errno(::fallocate(fd, 0, 4096, 100 << 20)); }},
    {"ftruncate to 999,999,999,999,999 bytes", [](int fd) { return Errno(::ftruncate(fd, 999999999999999)); }},
};

// Growth on an encrypted share is written out as encrypted zeros. One that
// does not fit on the server is refused with ENOSPC before anything is
// written: the file keeps its size on the drive and on the server (its
// times too), and the server's free room is what it was, so that nobody
// else on the server runs out of it. Growth that fits still works.
TEST_F(SmallServer, GrowthBeyondTheServersRoomIsRefused) {
  const std::string content = Random(100000, 21);
  {
    const int fd = ::open(D("f").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PwriteAll(fd, content, 0));
    ::close(fd);
  }
  for (const Growth& g : kGrowths) {
    SCOPED_TRACE(g.name);
    const std::uint64_t free_before = ServerFree();
    const struct stat before = ServerStat("f");
    const int fd = ::open(D("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g.grow(fd), ENOSPC);
    ::close(fd);
    EXPECT_EQ(SizeOf(D("f")), static_cast<off_t>(content.size()));
    const struct stat after = ServerStat("f");
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
        << "the server file was written to";
    EXPECT_EQ(ServerFree(), free_before);
  }
  EXPECT_TRUE(ServerHolds("f", content));

  // Room enough: the file grows, and the growth reads as zeros.
  ASSERT_EQ(::truncate(D("f").c_str(), 4 << 20), 0) << std::strerror(errno);
  EXPECT_TRUE(ServerHolds("f", content + std::string((4 << 20) - content.size(), '\0')));
}

// A growth that fits but fails half way for another reason (here the
// daemon's file size limit, EFBIG) is undone: the file keeps its size, the
// room written is given back, and the caller gets that reason, not EIO.
TEST_F(SmallServer, GrowthFailingHalfWayIsUndone) {
  const std::string content = Random(5000, 22);
  {
    const int fd = ::open(D("f").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(PwriteAll(fd, content, 0));
    ::close(fd);
  }
  // The drive is served in this process: its writes stop at 4 MiB, with
  // EFBIG rather than the signal. The children that make the requests
  // take their own limit back up.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4 << 20;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const Growth growths[] = {
      {"ftruncate to 8 MiB", [](int fd) { return Errno(::ftruncate(fd, 8 << 20)); }},
      {"pwrite 8 MiB past the end", [](int fd) { return ::pwrite(fd, "x", 1, 8 << 20) == 1 ? 0 : errno; }},
      {"posix_fallocate to 8 MiB", [](int fd) { return ::posix_fallocate(fd, 0, 8 << 20); }},
  };
  for (const Growth& g : growths) {
    SCOPED_TRACE(g.name);
    const std::uint64_t free_before = ServerFree();
    const std::string path = D("f");
    const int got = InChild(0, [&] {
      struct rlimit mine = old_limit;
      if (::setrlimit(RLIMIT_FSIZE, &mine) != 0) return 100;
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      return fd < 0 ? 101 : g.grow(fd);
    });
    EXPECT_EQ(got, EFBIG) << std::strerror(got);
    EXPECT_EQ(SizeOf(D("f")), static_cast<off_t>(content.size()));
    EXPECT_EQ(ServerStat("f").st_size, static_cast<off_t>(kHeader + content.size()));
    EXPECT_EQ(ServerFree(), free_before);
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(ServerHolds("f", content));
}

// ---- Handles across state changes, workstations, processes ----

class AesDrive : public DriveFixture {};

// A handle opened while the share was not active is raw; once the share is
// active its requests fail, so that plain text never lands in an encrypted
// file or cipher text is handed out.
TEST_F(AesDrive, RawHandlesGoStaleWhenTheShareBecomesActive) {
  Workstation* w = Start('X', /*filtering=*/false);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  ASSERT_NO_FATAL_FAILURE(PutFile(B("raw1"), "plain one"));
  ASSERT_NO_FATAL_FAILURE(PutFile(B("raw2"), "plain two"));
  ASSERT_NO_FATAL_FAILURE(PutFile(B("raw3"), "plain three"));

  // Each handle reads its file first, so that the kernel holds its pages
  // when the share's state changes.
  std::string got;
  // Opened with filtering off.
  const int off_fd = ::open(D("raw1").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(off_fd, 0) << std::strerror(errno);
  ASSERT_TRUE(PreadAll(off_fd, got, 100, 0));
  EXPECT_EQ(got, "plain one");
  ASSERT_EQ(w->redirectors.StartFiltering(kLanmanRedirector), STATUS_SUCCESS);

  // Opened while the share was not in the table.
  w->table.Remove(w->share);
  const int absent_fd = ::open(D("raw2").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(absent_fd, 0) << std::strerror(errno);
  ASSERT_TRUE(PreadAll(absent_fd, got, 100, 0));
  EXPECT_EQ(got, "plain two");

  // Opened while it was suspended.
  ASSERT_TRUE(Activate(*w, alg_));
  ASSERT_TRUE(SetState(*w, cipher::SHARE_SUSPENDED));
  const int suspended_fd = ::open(D("raw3").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(suspended_fd, 0) << std::strerror(errno);
  ASSERT_TRUE(SetState(*w, alg_));

  for (int fd : {off_fd, absent_fd, suspended_fd}) {
    SCOPED_TRACE(fd == off_fd ? "opened with filtering off" : fd == absent_fd ? "opened unregistered" : "opened suspended");
    char buf[32];
    errno = 0;
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::pwrite(fd, "cipher?", 7, 0), -1);
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
    ::close(fd);
  }
  EXPECT_EQ(Slurp(B("raw1")), "plain one");
  EXPECT_EQ(Slurp(B("raw2")), "plain two");
  EXPECT_EQ(Slurp(B("raw3")), "plain three");
}

// A handle opened on the active share is refused once the share is locked
// or suspended: no raw bytes out, no plain bytes in.
TEST_F(AesDrive, ActiveHandlesAreRefusedWhenLockedOrSuspended) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string data = Random(2000, 14);
  const int fd = ::open(D("f").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PwriteAll(fd, data, 0));
  for (std::int32_t state : {cipher::SHARE_LOCKED, cipher::SHARE_SUSPENDED}) {
    SCOPED_TRACE(state);
    // Read while active, so that the kernel holds the plain pages.
    ASSERT_TRUE(SetState(*w, alg_));
    std::string got;
    ASSERT_TRUE(PreadAll(fd, got, data.size() + 10, 0));
    ASSERT_TRUE(SameBytes(got, data));
    ASSERT_TRUE(SetState(*w, state));
    char buf[64];
    errno = 0;
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, ENOKEY) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::pwrite(fd, "plain!", 6, 0), -1);
    EXPECT_EQ(errno, ENOKEY) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::pwrite(fd, "plain!", 6, 4000), -1);
    EXPECT_EQ(errno, ENOKEY) << std::strerror(errno);
    EXPECT_TRUE(ServerHolds("f", data));
  }
  ::close(fd);
}

// Two workstations over one backing directory, each with its own table and
// mount: what one writes, the other reads once it opens the file again.
TEST_F(AesDrive, TwoWorkstationsSeeEachOthersWrites) {
  Workstation* a = Start('X');
  Workstation* b = Start('Y');
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Activate(*a, alg_));
  ASSERT_TRUE(Activate(*b, alg_));
  auto reopen = [](int& fd, const std::string& path) {
    if (fd >= 0) ::close(fd);
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0;
  };

  int fa = ::open(a->D("shared.txt").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fa, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(fa, "one", 0));
  int fb = -1;
  ASSERT_TRUE(reopen(fb, b->D("shared.txt"))) << std::strerror(errno);
  std::string got;
  ASSERT_TRUE(PreadAll(fb, got, 100, 0));
  EXPECT_EQ(got, "one");

  // b has read the file, so its kernel holds the old text; the next open
  // drops it.
  ASSERT_TRUE(PwriteAll(fa, "TWO", 0));
  ASSERT_TRUE(reopen(fb, b->D("shared.txt")));
  ASSERT_TRUE(PreadAll(fb, got, 100, 0));
  EXPECT_EQ(got, "TWO");

  ASSERT_TRUE(PwriteAll(fb, "bee", 100));
  std::string want = "TWO";
  want.resize(100, '\0');
  want += "bee";
  ASSERT_TRUE(reopen(fa, a->D("shared.txt")));
  ASSERT_TRUE(PreadAll(fa, got, 1000, 0));
  EXPECT_TRUE(SameBytes(got, want));
  struct stat st {};
  ASSERT_EQ(::fstat(fa, &st), 0);
  EXPECT_EQ(st.st_size, 103);
  EXPECT_EQ(SizeOf(a->D("shared.txt")), 103);
  EXPECT_TRUE(ServerHolds("shared.txt", want));

  // A large write on one side, read back after the other opens it again.
  // The other side has just asked for the file's attributes, which its
  // kernel keeps for a while; a lookup by name still sees the new size once
  // the kernel's clock has moved on (its name entries are stamped in ticks).
  const std::string big = Random((2 << 20) + 99, 15);
  ASSERT_EQ(SizeOf(a->D("shared.txt")), 103);
  ASSERT_TRUE(PwriteAll(fb, big, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SizeOf(a->D("shared.txt")), static_cast<off_t>(big.size()));
  ASSERT_TRUE(reopen(fa, a->D("shared.txt")));
  ASSERT_TRUE(PreadAll(fa, got, big.size() + 10, 0));
  EXPECT_TRUE(SameBytes(got, big));
  ::close(fa);
  ::close(fb);
}

// An append lands at the end the server has now, even when another
// workstation grew the file since this one last looked.
TEST_F(AesDrive, AppendAfterAnotherWorkstationGrewTheFile) {
  Workstation* a = Start('X');
  Workstation* b = Start('Y');
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Activate(*a, alg_));
  ASSERT_TRUE(Activate(*b, alg_));
  const int fa = ::open(a->D("log").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fa, 0);
  ASSERT_TRUE(PwriteAll(fa, std::string(100, 'a'), 0));
  const int fb = ::open(b->D("log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fb, 0) << std::strerror(errno);
  ASSERT_TRUE(PwriteAll(fa, std::string(50, 'A'), 100));
  ASSERT_TRUE(WriteAll(fb, "bbb"));
  ::close(fb);
  ::close(fa);
  EXPECT_TRUE(ServerHolds("log", std::string(100, 'a') + std::string(50, 'A') + "bbb"));
}

// Several processes at once: each its own file, and disjoint ranges of one
// shared file written from the far end backwards, so that every process
// extends the file while others write below its end.
TEST_F(AesDrive, ConcurrentProcessesWriteFilesAndRanges) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  constexpr int kProcs = 4;
  constexpr std::size_t kRange = (384 << 10) + 77, kChunk = 50000;
  std::vector<std::string> ranges, own;
  for (int i = 0; i < kProcs; ++i) {
    ranges.push_back(Random(kRange, 100 + i));
    own.push_back(Random((2 << 20) + 1000 * i, 200 + i));
  }
  const int created = ::open(D("shared.bin").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ::close(created);

  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 0;
      const int sfd = ::open(D("shared.bin").c_str(), O_WRONLY | O_CLOEXEC);
      const int ofd = ::open(D("own" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (sfd < 0 || ofd < 0) _exit(1);
      const std::size_t base = static_cast<std::size_t>(kProcs - 1 - i) * kRange;
      for (std::size_t end = kRange; end > 0 && rc == 0;) {
        const std::size_t start = end > kChunk ? end - kChunk : 0;
        if (!PwriteAll(sfd, std::string_view(ranges[i]).substr(start, end - start), static_cast<off_t>(base + start)))
          rc = 2;
        const std::size_t ostart = start * own[i].size() / kRange, oend = end * own[i].size() / kRange;
        if (!PwriteAll(ofd, std::string_view(own[i]).substr(ostart, oend - ostart), static_cast<off_t>(ostart)))
          rc = 3;
        end = start;
      }
      ::close(sfd);
      ::close(ofd);
      _exit(rc);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer ended with " << st;
  }
  std::string shared;
  for (int i = kProcs - 1; i >= 0; --i) shared += ranges[i];
  EXPECT_TRUE(ServerHolds("shared.bin", shared));
  EXPECT_TRUE(SameBytes(Slurp(D("shared.bin")), shared));
  for (int i = 0; i < kProcs; ++i) EXPECT_TRUE(ServerHolds("own" + std::to_string(i), own[i]));
}

// Writes inside the file racing with truncates down and up: a write that
// lands after the file was cut must not leave a server gap of raw zeros,
// which would read back as key stream. A reader running alongside sees
// every byte as written there or as zero, at every moment.
TEST_F(AesDrive, WritesRacingSizeChangesNeverExposeKeyStream) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  constexpr std::size_t kSize = 64 << 10, kLow = 4096;
  const int fd = ::open(D("race.bin").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PwriteAll(fd, std::string(kLow, 'I'), 0));
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  const std::string path = D("race.bin");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  // Exit codes: 0 fine, 1 open failed, 2 a request failed, 3 (reader) saw
  // bytes that were neither written nor zero.
  auto writer = [&] {
    const int wfd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (wfd < 0) {
      std::fprintf(stderr, "writer: open: %s\n", std::strerror(errno));
      return 1;
    }
    const std::string block(4096, 'W');
    std::mt19937 rng(1);
    unsigned writes = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const off_t off = static_cast<off_t>(2 * kLow + rng() % (kSize - 2 * kLow - block.size()));
      if (++writes % 8 == 0) ::fdatasync(wfd);
      if (!PwriteAll(wfd, block, off)) {
        std::fprintf(stderr, "writer: write at %lld: %s\n", static_cast<long long>(off), std::strerror(errno));
        return 2;
      }
    }
    ::close(wfd);
    return 0;
  };
  auto sizer = [&] {
    const int sfd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (sfd < 0) {
      std::fprintf(stderr, "sizer: open: %s\n", std::strerror(errno));
      return 1;
    }
    while (std::chrono::steady_clock::now() < deadline) {
      if (::ftruncate(sfd, kLow) != 0 || ::ftruncate(sfd, kSize) != 0) {
        std::fprintf(stderr, "sizer: %s\n", std::strerror(errno));
        return 2;
      }
    }
    ::close(sfd);
    return 0;
  };
  auto reader = [&] {
    const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
      std::fprintf(stderr, "reader: open: %s\n", std::strerror(errno));
      return 1;
    }
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!PreadAll(rfd, got, kSize, 0)) {
        std::fprintf(stderr, "reader: %s\n", std::strerror(errno));
        return 2;
      }
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (i < kLow ? got[i] != 'I' : (got[i] != '\0' && got[i] != 'W')) {
          std::fprintf(stderr, "reader: byte %zu of %zu is 0x%02x\n", i, got.size(), got[i] & 0xff);
          return 3;
        }
      }
    }
    ::close(rfd);
    return 0;
  };
  std::vector<pid_t> pids;
  const char* names[] = {"writer", "sizer", "reader", "second reader"};
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(i == 0 ? writer() : i == 1 ? sizer() : reader());
    pids.push_back(pid);
  }
  for (int i = 0; i < 4; ++i) {
    int st = 0;
    ::waitpid(pids[i], &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << names[i] << " ended with " << (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  const std::string got = Slurp(D("race.bin"));
  ASSERT_GE(got.size(), kLow);
  EXPECT_EQ(got.substr(0, kLow), std::string(kLow, 'I'));
  std::size_t bad = 0, first_bad = 0;
  for (std::size_t i = kLow; i < got.size(); ++i) {
    if (got[i] != '\0' && got[i] != 'W' && bad++ == 0) first_bad = i;
  }
  EXPECT_EQ(bad, 0u) << "bytes neither written nor zero, the first at " << first_bad;
  EXPECT_TRUE(ServerHolds("race.bin", got));
}

// Common tools on an active share: cp in and out, an editor's rename over
// the file, tar, and an SQLite database.
TEST_F(AesDrive, CommonToolsWork) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string outside = base_ + "/plain";
  const std::string data = Random(1234567, 18);
  ASSERT_NO_FATAL_FAILURE(PutFile(outside + "/in.bin", data));
  auto sh = [](const std::string& cmd) { return std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str()); };

  ASSERT_EQ(sh("cp '" + outside + "/in.bin' '" + D("copy.bin") + "'"), 0);
  EXPECT_TRUE(ServerHolds("copy.bin", data));
  ASSERT_EQ(sh("cp '" + D("copy.bin") + "' '" + outside + "/back.bin'"), 0);
  EXPECT_TRUE(SameBytes(Slurp(outside + "/back.bin"), data));

  ASSERT_NO_FATAL_FAILURE(PutFile(outside + "/text.txt", "alpha\nbeta\ngamma\n"));
  ASSERT_EQ(sh("cp '" + outside + "/text.txt' '" + D("text.txt") + "'"), 0);
  ASSERT_EQ(sh("sed -i s/beta/BETA/ '" + D("text.txt") + "'"), 0);  // writes a new file, renames it over
  EXPECT_TRUE(ServerHolds("text.txt", "alpha\nBETA\ngamma\n"));

  ASSERT_EQ(sh("mkdir -p '" + outside + "/tree/sub' && cp '" + outside + "/text.txt' '" + outside +
               "/tree/sub/t' && cp '" + outside + "/in.bin' '" + outside + "/tree/big' && tar -C '" + outside +
               "' -cf '" + D("tree.tar") + "' tree && mkdir '" + D("x") + "' && tar -C '" + D("x") + "' -xf '" +
               D("tree.tar") + "'"),
            0);
  EXPECT_TRUE(ServerHolds("x/tree/big", data));
  EXPECT_TRUE(ServerHolds("x/tree/sub/t", "alpha\nbeta\ngamma\n"));
  EXPECT_TRUE(ServerHolds("tree.tar", Slurp(D("tree.tar"))));

  // rsync writes a temporary file and renames it over the old one; a second
  // run with a changed source rewrites only what changed, in place.
  ASSERT_EQ(sh("rsync -a '" + outside + "/tree/' '" + D("synced") + "/'"), 0);
  EXPECT_TRUE(ServerHolds("synced/big", data));
  ASSERT_NO_FATAL_FAILURE(PutFile(outside + "/tree/sub/t", "alpha\nbeta\ngamma\ndelta\n"));
  ASSERT_EQ(sh("rsync -a --inplace '" + outside + "/tree/' '" + D("synced") + "/'"), 0);
  EXPECT_TRUE(ServerHolds("synced/sub/t", "alpha\nbeta\ngamma\ndelta\n"));
  ASSERT_EQ(sh("rsync -a --checksum '" + D("synced") + "/' '" + outside + "/back/'"), 0);
  EXPECT_EQ(Slurp(outside + "/back/big"), data);

  ASSERT_EQ(sh("sqlite3 '" + D("db.sqlite") +
               "' 'create table t(k integer primary key, v text); "
               "with recursive n(i) as (select 1 union all select i+1 from n where i<5000) "
               "insert into t select i, printf(\"value %d\", i) from n; "
               "update t set v = \"changed\" where k % 7 = 0; delete from t where k % 11 = 0;'"),
            0);
  FILE* q = ::popen(("sqlite3 '" + D("db.sqlite") + "' 'pragma integrity_check; select count(*), sum(k) from t; "
                     "select v from t where k = 14;' 2>&1").c_str(), "r");
  ASSERT_NE(q, nullptr);
  std::string answer;
  char line[256];
  while (std::fgets(line, sizeof line, q)) answer += line;
  ::pclose(q);
  long long count = 0, sum = 0;
  for (int k = 1; k <= 5000; ++k) {
    if (k % 11 != 0) {
      ++count;
      sum += k;
    }
  }
  EXPECT_EQ(answer, "ok\n" + std::to_string(count) + "|" + std::to_string(sum) + "\nchanged\n");
  // The database on the server is cipher text under a valid header.
  const std::string server = Slurp(B("db.sqlite"));
  ASSERT_GT(server.size(), kHeader);
  EXPECT_EQ(server.compare(8, 4, "DHCD"), 0);
  EXPECT_EQ(server.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(Slurp(D("db.sqlite")).compare(0, 15, "SQLite format 3"), 0);
}

// A transform that cannot be made fails the request: reads fail with EIO
// and hand out nothing, writes write nothing.
// A share is only ever transformed with the key schedule built for it: an
// algorithm the entry holds no schedule for (here one the cipher suite does
// not know) is refused by the table, and the drive goes on as it was. Before,
// the entry took it, reads failed and writes were refused for want of
// memory.
TEST_F(AesDrive, AnAlgorithmWithoutItsKeyScheduleIsRefused) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string data = Random(5000, 13);
  int fd = ::open(D("f").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PwriteAll(fd, data, 0));
  ::close(fd);
  EXPECT_EQ(W().table.SetState(W().share, kUnknownAlgorithm), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(W().table.SetState(W().share, cipher::ALG_BLOWFISH), STATUS_INVALID_PARAMETER);
  fd = ::open(D("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string back(data.size(), '\0');
  EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  ::close(fd);
  EXPECT_TRUE(ServerHolds("f", data));
}

// Memory mappings of files on an active share either show the plain file
// (and write plain text back through the transform) or are refused; what
// happens is printed for the documentation.
TEST_F(AesDrive, MemoryMappingsWorkOrFailCleanly) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string data = Random(3 * 4096 + 100, 16);
  const int fd = ::open(D("m.bin").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PwriteAll(fd, data, 0));
  ::close(fd);

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const std::string path = D("m.bin");
  // In a child, so that a fault on a mapping cannot take the mounts down
  // with the test. Exit 0: every mapping was refused or showed the right
  // bytes; 2: wrong bytes.
  const int rc = InChild(0, [&] {
    ::close(report[0]);
    std::string text;
    int result = 0;
    const int mfd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (mfd < 0) return 1;
    struct Kind {
      const char* name;
      int prot, flags;
    };
    for (const Kind k : {Kind{"shared read-only", PROT_READ, MAP_SHARED}, Kind{"private", PROT_READ, MAP_PRIVATE},
                         Kind{"shared writable", PROT_READ | PROT_WRITE, MAP_SHARED}}) {
      void* p = ::mmap(nullptr, data.size(), k.prot, k.flags, mfd, 0);
      if (p == MAP_FAILED) {
        text += std::string(k.name) + ": refused (" + std::strerror(errno) + ")\n";
        continue;
      }
      const bool same = std::memcmp(p, data.data(), data.size()) == 0;
      text += std::string(k.name) + ": mapped, " + (same ? "plain bytes" : "WRONG BYTES") + "\n";
      if (!same) result = 2;
      if (same && (k.prot & PROT_WRITE)) {
        std::memcpy(p, "MMAP", 4);
        if (::msync(p, data.size(), MS_SYNC) != 0) text += std::string("  msync: ") + std::strerror(errno) + "\n";
        text += "  wrote MMAP at 0 through it\n";
      }
      ::munmap(p, data.size());
    }
    ::close(mfd);
    (void)!::write(report[1], text.data(), text.size());
    ::close(report[1]);
    return result;
  });
  ::close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  std::printf("mmap on an active share:\n%s", text.c_str());
  RecordProperty("mmap", text);
  EXPECT_EQ(rc, 0) << text;
  // Every kind of mapping works, a shared writable one included: its pages
  // reach the server encrypted like any write.
  EXPECT_EQ(text.find("refused"), std::string::npos) << text;
  EXPECT_NE(text.find("wrote MMAP"), std::string::npos) << text;
  std::string want = data;
  if (text.find("wrote MMAP") != std::string::npos) want.replace(0, 4, "MMAP");
  EXPECT_TRUE(ServerHolds("m.bin", want));
  EXPECT_TRUE(SameBytes(Slurp(D("m.bin")), want));
}

// A write through the drive never changes the caller's buffer (what gets
// encrypted is the request's own copy); the I/O layer on its own: a read of
// 0 bytes transforms nothing, and the file reads back as written.
TEST_F(AesDrive, WriteLeavesTheCallersBufferAlone) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string data = Random(10000, 17);
  std::string buffer = data;
  const int fd = ::open(D("unit.bin").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::pwrite(fd, buffer.data(), buffer.size(), 100), static_cast<ssize_t>(buffer.size()));
  EXPECT_TRUE(SameBytes(buffer, data));
  ASSERT_EQ(::close(fd), 0);

  sharetable::ShareTable table;
  io::NameCache names(16);
  const std::u16string share = u"\\;X:000000000000FFFE\\SRV\\SHARE";
  sharetable::ShareParams p;
  p.BytesPerSector = kHeader;
  p.BytesPerCluster = 4096;
  p.KeyArea = key_area_.data();
  p.Algorithm = alg_;
  p.Name = share;
  p.TailIndex = static_cast<std::uint32_t>(share.find(u"\\SRV"));
  ASSERT_EQ(table.Add(p), STATUS_SUCCESS);
  const int backing_fd = ::open(backing_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(backing_fd, 0);
  io::DriveEnv env;
  env.share_name = share;
  env.backing_fd = backing_fd;
  env.table = &table;
  env.names = &names;
  env.filtering_on = [] { return true; };
  io::DriveIo drive_io(std::move(env));

  io::FileHandle* fh = nullptr;
  ASSERT_EQ(drive_io.Open("/unit.bin", O_RDWR, &fh), 0);
  ASSERT_NE(fh, nullptr);
  char none[1] = {'q'};
  EXPECT_EQ(drive_io.Read(fh, none, 0, 0), 0);
  EXPECT_EQ(none[0], 'q');
  std::string back(10100, '\x55');
  EXPECT_EQ(drive_io.Read(fh, back.data(), back.size(), 0), 10100);
  EXPECT_TRUE(SameBytes(back, std::string(100, '\0') + data));
  drive_io.Release(fh);
  ::close(backing_fd);
  EXPECT_TRUE(ServerHolds("unit.bin", std::string(100, '\0') + data));
}


// ---- One file, one nonce ----

// Another handle overwrites the file (O_TRUNC: a new header with a new
// nonce) while the first is open; the first handle's writes are made under
// the file's new header, so the file reads as written.
TEST_P(EncryptedDrive, HandlesFollowAHeaderRewrittenByAnother) {
  ASSERT_NO_FATAL_FAILURE(PutFile(B("f"), ServerImage("AAAAAAAAAAAA", {1, 2, 3, 4, 5, 6, 7, 8})));
  const int fd1 = ::open(D("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd1, 0) << std::strerror(errno);
  const int fd2 = ::open(D("f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd2, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd2, "BBBB", 4), 4);
  ASSERT_EQ(::pwrite(fd1, "CCCC", 4, 4), 4);
  std::string got;
  ASSERT_TRUE(PreadAll(fd1, got, 100, 0));
  EXPECT_EQ(got, "BBBBCCCC");
  ::close(fd2);
  ::close(fd1);
  EXPECT_EQ(Slurp(D("f")), "BBBBCCCC");
  Nonce nonce{};
  EXPECT_TRUE(ServerHolds("f", "BBBBCCCC", &nonce));
  EXPECT_NE(nonce, (Nonce{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The same across two drives of one daemon: the file's nonce is the
// daemon's, not a drive's.
TEST_F(AesDrive, HandlesOnAnotherDriveFollowAHeaderRewrite) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string other = StartAnotherDrive(*w, 'Y');
  ASSERT_FALSE(other.empty());
  ASSERT_NO_FATAL_FAILURE(PutFile(B("f"), ServerImage("AAAAAAAAAAAA", {1, 2, 3, 4, 5, 6, 7, 8})));
  const int fd1 = ::open(w->D("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd1, 0) << std::strerror(errno);
  const int fd2 = ::open((other + "/f").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd2, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd2, "BBBB", 4), 4);
  ASSERT_EQ(::pwrite(fd1, "CCCC", 4, 4), 4);
  ::close(fd2);
  ::close(fd1);
  EXPECT_EQ(Slurp(w->D("f")), "BBBBCCCC");
  EXPECT_EQ(Slurp(other + "/f"), "BBBBCCCC");
  EXPECT_TRUE(ServerHolds("f", "BBBBCCCC"));

  // And the other way round, with a create through the second drive after
  // the file was removed: the first drive's new handle and the second's see
  // one header.
  ASSERT_EQ(::unlink(B("f").c_str()), 0);
  const int created = ::open((other + "/f").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0) << std::strerror(errno);
  const int fd3 = ::open(w->D("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd3, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(created, "1234", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd3, "5678", 4, 4), 4);
  ::close(fd3);
  ::close(created);
  EXPECT_TRUE(ServerHolds("f", "12345678"));
}

// A logger appends while someone empties the log with `> file`: every
// record written after the file was emptied is there, readable.
TEST_F(AesDrive, LoggerAppendingAcrossOverwritesLosesNothing) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string path = D("app.log");
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  constexpr int kRounds = 3, kAfter = 40;
  constexpr std::size_t kRecord = 100;
  auto record = [](int i) {
    char head[16];
    std::snprintf(head, sizeof head, "L%07d ", i);
    std::string r(kRecord, static_cast<char>('a' + i % 26));
    r.replace(0, std::strlen(head), head);
    r.back() = '\n';
    return r;
  };
  // Shared with the logger: records written, and the overwrites done.
  auto* shared = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);
  new (&shared[1]) std::atomic<int>(0);
  const pid_t logger = ::fork();
  if (logger == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) _exit(1);
    int after = 0;
    for (int i = 0; after < kAfter; ++i) {
      const bool done = shared[1].load() == kRounds;
      if (!WriteAll(fd, record(i))) _exit(2);
      shared[0].store(i + 1);
      if (done) ++after;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ::close(fd);
    _exit(0);
  }
  ASSERT_GT(logger, 0);
  int last_cut = 0;  // no record from here on may be missing
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < kRounds; ++round) {
    const int seen = shared[0].load();
    while (shared[0].load() < seen + kAfter && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the logger stopped writing";
    EXPECT_EQ(std::system((": > '" + path + "'").c_str()), 0);
    last_cut = shared[0].load();
    shared[1].store(round + 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(logger, &st, 0), logger);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "logger ended with " << st;
  const int total = shared[0].load();
  ::munmap(shared, 4096);

  const std::string got = Slurp(path);
  ASSERT_EQ(got.size() % kRecord, 0u) << got.size();
  ASSERT_FALSE(got.empty());
  const int first = std::atoi(got.c_str() + 1);
  // The record being written while the file was emptied may have gone
  // with it; none after it.
  EXPECT_LE(first, last_cut + 1) << "records written after the last overwrite are missing";
  std::string want;
  for (int i = first; i < total; ++i) want += record(i);
  EXPECT_TRUE(SameBytes(got, want)) << "records " << first << " to " << total - 1;
  EXPECT_TRUE(ServerHolds("app.log", want));
}

// ---- Appends never tear ----

// What one appending writer writes: records of `size` bytes that name their
// writer, number and size, so that a torn, lost or doubled one shows.
std::string AppendRecord(int writer, int index, std::size_t size) {
  char head[40];
  std::snprintf(head, sizeof head, "<W%02d R%06d S%07zu>", writer, index, size);
  std::string r(size, '\0');
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>('a' + (writer * 7 + index * 13 + i) % 26);
  r.replace(0, std::strlen(head), head);
  r.back() = '\n';
  return r;
}

// Checks that `got` is made of whole records, and holds each of `want`
// ((writer, index) -> size) once.
::testing::AssertionResult AllRecordsOnce(const std::string& got,
                                          const std::map<std::pair<int, int>, std::size_t>& want) {
  std::size_t total = 0;
  for (const auto& [id, size] : want) total += size;
  std::set<std::pair<int, int>> seen;
  std::size_t at = 0, doubled = 0;
  while (at < got.size()) {
    int writer = -1, index = -1;
    std::size_t size = 0;
    const auto it = std::sscanf(got.c_str() + at, "<W%2d R%6d S%7zu>", &writer, &index, &size) == 3
                        ? want.find({writer, index})
                        : want.end();
    if (it == want.end() || it->second != size || got.compare(at, size, AppendRecord(writer, index, size)) != 0) {
      return ::testing::AssertionFailure() << got.size() << " bytes, want " << total << "; a torn record at "
                                           << at << " after " << seen.size() << " whole ones, of "
                                           << want.size();
    }
    if (!seen.insert({writer, index}).second) ++doubled;
    at += size;
  }
  if (got.size() == total && doubled == 0 && seen.size() == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.size() << " bytes, want " << total << "; " << seen.size() << " of "
                                       << want.size() << " records, " << doubled << " twice";
}

enum class AppendShare { kFilteringOff, kUnregistered, kActive };

struct AppendCase {
  const char* name;
  AppendShare share;
  int writers_per_drive;
  std::size_t record;        // 1000 bytes, say
  int records;               // per writer
  std::size_t large_record;  // the size every third writer uses instead, or 0
  int large_records;
  bool aligned_buffer;  // the records come from page-aligned memory
};

class AppendDrive : public DriveFixture, public ::testing::WithParamInterface<AppendCase> {};

// Writers on two drives of one daemon, several processes each, append
// records with O_APPEND to one file at once: every record lands whole, once,
// as it would on the backing directory.
TEST_P(AppendDrive, ConcurrentAppendsStayWhole) {
  const AppendCase c = GetParam();
  Workstation* w = Start('X', c.share != AppendShare::kFilteringOff);
  ASSERT_NE(w, nullptr);
  if (c.share == AppendShare::kActive) {
    ASSERT_TRUE(Activate(*w, alg_));
  }
  const std::string other = StartAnotherDrive(*w, 'Y');
  ASSERT_FALSE(other.empty());
  const std::vector<std::string> paths = {w->D("shared.log"), other + "/shared.log"};
  {
    const int fd = ::open(paths[0].c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  const int writers = 2 * c.writers_per_drive;
  std::map<std::pair<int, int>, std::size_t> want;
  auto size_of = [&](int writer) { return c.large_record && writer % 3 == 2 ? c.large_record : c.record; };
  auto count_of = [&](int writer) { return c.large_record && writer % 3 == 2 ? c.large_records : c.records; };
  for (int i = 0; i < writers; ++i)
    for (int r = 0; r < count_of(i); ++r) want[{i, r}] = size_of(i);
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < writers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      // Some writers may read too, as `fopen(..., "a+")` opens.
      const int fd = ::open(paths[i % 2].c_str(), (i % 4 < 2 ? O_WRONLY : O_RDWR) | O_APPEND | O_CLOEXEC);
      if (fd < 0) _exit(1);
      char go;
      if (::read(start[0], &go, 1) != 0) _exit(2);  // everyone starts when the pipe closes
      const std::size_t room = (size_of(i) + 2 * 4096 + 4095) / 4096 * 4096;
      char* buffer = static_cast<char*>(std::aligned_alloc(4096, room));
      if (!buffer) _exit(3);
      char* at = c.aligned_buffer ? buffer : buffer + 100;
      for (int r = 0; r < count_of(i); ++r) {
        const std::string rec = AppendRecord(i, r, size_of(i));
        std::memcpy(at, rec.data(), rec.size());
        const ssize_t n = ::write(fd, at, rec.size());
        if (n != static_cast<ssize_t>(rec.size())) {
          std::fprintf(stderr, "writer %d: record %d: %zd: %s\n", i, r, n, std::strerror(errno));
          _exit(4);
        }
      }
      std::free(buffer);
      ::close(fd);
      _exit(0);
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer ended with " << st;
  }
  const std::string got = Slurp(paths[1]);
  EXPECT_TRUE(AllRecordsOnce(got, want));
  EXPECT_TRUE(SameBytes(Slurp(paths[0]), got));
  // Read through an appending handle too (it bypasses the page cache).
  const int rfd = ::open(paths[0].c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  ASSERT_GE(rfd, 0) << std::strerror(errno);
  std::string through;
  ASSERT_TRUE(PreadAll(rfd, through, got.size() + 10, 0));
  ::close(rfd);
  EXPECT_TRUE(SameBytes(through, got));
  if (c.share == AppendShare::kActive) {
    EXPECT_EQ(SizeOf(B("shared.log")), static_cast<off_t>(kHeader + got.size()));
    EXPECT_TRUE(ServerHolds("shared.log", got));
  } else {
    EXPECT_TRUE(SameBytes(Slurp(B("shared.log")), got));
  }
}

// The large cases mix records of 1000 bytes with the largest appends that
// reach the drive as one request: a whole request (max_write, 1 MiB) from
// page-aligned memory, and a request less one page from anywhere.
INSTANTIATE_TEST_SUITE_P(
    Shares, AppendDrive,
    ::testing::Values(AppendCase{"FilteringOff", AppendShare::kFilteringOff, 3, 1000, 150, 0, 0, false},
                      AppendCase{"Unregistered", AppendShare::kUnregistered, 3, 1000, 150, 0, 0, false},
                      AppendCase{"Encrypted", AppendShare::kActive, 3, 1000, 150, 0, 0, false},
                      AppendCase{"FilteringOffLarge", AppendShare::kFilteringOff, 3, 1000, 60, 1 << 20, 4, true},
                      AppendCase{"EncryptedLarge", AppendShare::kActive, 3, 1000, 60, 1 << 20, 4, true},
                      AppendCase{"EncryptedLargeUnaligned", AppendShare::kActive, 3, 1000, 60, (1 << 20) - 4096, 4,
                                 false}),
    [](const ::testing::TestParamInfo<AppendCase>& c) { return std::string(c.param.name); });

// A reader holding the file open through the same drive, its pages cached,
// sees what is appended through another descriptor: appends bypass the page
// cache, and the kernel drops the pages they cover.
class AppendReaders : public DriveFixture {
 protected:
  void ReadersSeeAppends(char letter, AppendShare share) {
    Workstation* w = Start(letter, share != AppendShare::kFilteringOff);
    ASSERT_NE(w, nullptr);
    if (share == AppendShare::kActive) {
      ASSERT_TRUE(Activate(*w, alg_));
    }
    const std::string path = w->D(std::string("seen-") + letter + ".log");
    std::string want = Random(5000, 21);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(PwriteAll(fd, want, 0));
    const int afd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(afd, 0) << std::strerror(errno);
    std::string got;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(PreadAll(fd, got, 1 << 20, 0));  // the pages are cached now
      ASSERT_TRUE(SameBytes(got, want));
      const std::string more = Random(700 + 1000 * i, 22 + i);
      ASSERT_TRUE(WriteAll(afd, more));
      want += more;
      ASSERT_TRUE(PreadAll(fd, got, 1 << 20, 0));
      EXPECT_TRUE(SameBytes(got, want)) << "after append " << i;
    }
    ::close(afd);
    ::close(fd);
    EXPECT_TRUE(SameBytes(Slurp(path), want));

    // What bypassing the page cache costs a descriptor opened for reading
    // and appending: private mappings work, shared ones are refused (the
    // kernel cannot keep them coherent with direct writes).
    const int rfd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(rfd, 0) << std::strerror(errno);
    void* p = ::mmap(nullptr, want.size(), PROT_READ, MAP_PRIVATE, rfd, 0);
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    EXPECT_EQ(std::memcmp(p, want.data(), want.size()), 0);
    ::munmap(p, want.size());
    errno = 0;
    EXPECT_EQ(::mmap(nullptr, want.size(), PROT_READ, MAP_SHARED, rfd, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV) << std::strerror(errno);
    ::close(rfd);
  }
};

TEST_F(AppendReaders, SeeAppendsThroughTheSameDrive) {
  for (const auto& [letter, share] : {std::pair{'X', AppendShare::kFilteringOff},
                                      std::pair{'Y', AppendShare::kUnregistered},
                                      std::pair{'Z', AppendShare::kActive}}) {
    SCOPED_TRACE(letter);
    ASSERT_NO_FATAL_FAILURE(ReadersSeeAppends(letter, share));
  }
}

// ---- A header being written by another creator ----

// Another workstation has just created the file and is still writing its
// header: the open waits for it instead of calling the file damaged.
TEST_F(AesDrive, OpenWaitsForAHeaderBeingWritten) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::vector<std::uint8_t> header = io::NewHeader(kHeader);
  Nonce nonce{};
  std::memcpy(nonce.data(), header.data(), nonce.size());
  ASSERT_NO_FATAL_FAILURE(PutFile(B("new.txt"), ""));
  std::atomic<int> opened{-2};
  std::atomic<int> open_errno{0};
  std::thread opener([&] {
    const int fd = ::open(D("new.txt").c_str(), O_RDWR | O_CLOEXEC);
    open_errno = errno;
    opened = fd;
  });
  // The other creator writes the header in two pieces, within 50 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int bfd = ::open(B("new.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(bfd, 0);
  ASSERT_TRUE(PwriteAll(bfd, std::string_view(reinterpret_cast<const char*>(header.data()), 100), 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(PwriteAll(bfd, std::string_view(reinterpret_cast<const char*>(header.data()) + 100, kHeader - 100), 100));
  ::close(bfd);
  opener.join();
  const int fd = opened.load();
  ASSERT_GE(fd, 0) << std::strerror(open_errno.load());
  ASSERT_TRUE(PwriteAll(fd, "hello", 0));
  ::close(fd);
  Nonce kept{};
  EXPECT_TRUE(ServerHolds("new.txt", "hello", &kept));
  EXPECT_EQ(kept, nonce);
}

// Two workstations open the same new file with O_CREAT at the same moment:
// the one that did not create it finds it before its header is complete, and
// waits for it rather than refusing the file.
TEST_F(AesDrive, SimultaneousCreatesOnTwoWorkstations) {
  Workstation* a = Start('X');
  Workstation* b = Start('Y');
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(Activate(*a, alg_));
  ASSERT_TRUE(Activate(*b, alg_));
  // The window is short (the creator writes its header right after the
  // create): many rounds, each counted.
  constexpr int kRounds = 300;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "both" + std::to_string(round);
    std::atomic<int> ready{0};
    int fds[2] = {-1, -1}, errs[2] = {0, 0};
    auto opener = [&](int i, const std::string& path) {
      ++ready;
      while (ready.load() < 2) {
      }
      fds[i] = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
      errs[i] = errno;
    };
    std::thread ta(opener, 0, a->D(name)), tb(opener, 1, b->D(name));
    ta.join();
    tb.join();
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) {
        ++refused;
        EXPECT_EQ(errs[i], EIO) << "round " << round << ": " << std::strerror(errs[i]);
      }
    }
    const bool both = fds[0] >= 0 && fds[1] >= 0;
    if (both) {
      EXPECT_TRUE(PwriteAll(fds[0], "first", 0));
      EXPECT_TRUE(PwriteAll(fds[1], "second", 5));
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (both) {
      EXPECT_TRUE(ServerHolds(name, "firstsecond")) << "round " << round;
    }
  }
  EXPECT_EQ(refused, 0) << "opens refused in " << kRounds << " rounds";
}

// A file that stays shorter than a header is refused after the wait, and
// left as it was.
TEST_F(AesDrive, FileThatStaysShortIsRefusedAfterTheWait) {
  Workstation* w = Start('X');
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(Activate(*w, alg_));
  const std::string data = "0123456789";
  ASSERT_NO_FATAL_FAILURE(PutFile(B("short"), data));
  for (int flags : {O_RDONLY, O_RDWR | O_APPEND, O_RDWR | O_CREAT}) {
    const auto began = std::chrono::steady_clock::now();
    errno = 0;
    const int fd = ::open(D("short").c_str(), flags | O_CLOEXEC, 0644);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    EXPECT_GE(took, std::chrono::milliseconds(150)) << "flags " << flags;
    EXPECT_LT(took, std::chrono::seconds(2)) << "flags " << flags;
  }
  EXPECT_EQ(Slurp(B("short")), data);
}

// ---- POSIX behaviour, on a plain and on an active drive, against the raw directory ----

struct PosixCase {
  const char* name;
  bool active;
};

// Each test does the same work through the drive and in a raw directory of
// the backing file system, and expects the same outcome.
class PosixDrive : public DriveFixture, public ::testing::WithParamInterface<PosixCase> {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    if (IsSkipped()) return;
    Workstation* w = Start('X');
    ASSERT_NE(w, nullptr);
    if (GetParam().active) {
      ASSERT_TRUE(Activate(*w, cipher::ALG_AES));
    }
    drive_ = W().point;
    raw_ = base_ + "/plain";
  }
  std::string drive_, raw_;
};

// A call's result for a log line: its value, or -errno.
long R(long result) { return result < 0 ? -errno : result; }

// Work through a descriptor whose file has lost its name: unlinked, or
// replaced by a rename. The descriptor is the file, as on any file system.
std::string HandleWork(const std::string& dir, bool replace) {
  std::ostringstream log;
  const std::string held = dir + "/held", other = dir + "/other";
  const int fd = ::open(held.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + std::string(std::strerror(errno));
  log << "write=" << PwriteAll(fd, "hello world", 0) << "\n";
  if (replace) {
    const int o = ::open(other.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    log << "replacement=" << (o >= 0 && WriteAll(o, "replacement")) << "\n";
    if (o >= 0) ::close(o);
    log << "rename=" << R(::rename(other.c_str(), held.c_str())) << "\n";
  } else {
    log << "unlink=" << R(::unlink(held.c_str())) << "\n";
  }
  struct stat st {};
  // The modification time as set below, or whether it has moved on from
  // there; a time of the clock is not shown: the drive's run and the raw
  // directory's may fall into different seconds.
  enum class Time { kNone, kExact, kMoved };
  auto stat_line = [&](const char* what, Time time = Time::kNone) {
    st = {};
    log << what << ": fstat=" << R(::fstat(fd, &st)) << " nlink=" << st.st_nlink << " size=" << st.st_size
        << " mode=" << std::oct << (st.st_mode & 07777) << std::dec << " uid=" << st.st_uid;
    if (time == Time::kExact) log << " mtime=" << st.st_mtim.tv_sec;
    if (time == Time::kMoved) log << " mtime moved=" << (st.st_mtim.tv_sec != 2000);
    log << "\n";
  };
  stat_line("gone");
  log << "fchmod=" << R(::fchmod(fd, 0600)) << "\n";
  stat_line("fchmod");
  log << "fchown=" << R(::fchown(fd, kUser, kUser)) << "\n";
  const struct timespec times[2] = {{1000, 0}, {2000, 0}};
  log << "futimens=" << R(::futimens(fd, times)) << "\n";
  stat_line("fchown, futimens", Time::kExact);
  // By the descriptor's name in /proc: a request by name for a file without one.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  log << "chmod by /proc=" << R(::chmod(self.c_str(), 0640)) << "\n";
  stat_line("chmod", Time::kExact);
  log << "seek data=" << R(::lseek(fd, 0, SEEK_DATA)) << " hole=" << R(::lseek(fd, 0, SEEK_HOLE))
      << " end=" << R(::lseek(fd, 0, SEEK_END)) << "\n";
  log << "ftruncate=" << R(::ftruncate(fd, 5)) << "\n";
  stat_line("ftruncate", Time::kMoved);
  std::string got;
  log << "read=" << PreadAll(fd, got, 100, 0) << " " << got << "\n";
  log << "fsync=" << R(::fsync(fd)) << "\n";
  ::close(fd);
  if (replace) log << "name holds " << Slurp(held) << "\n";
  return log.str();
}

TEST_P(PosixDrive, OpenFilesOutliveTheirNames) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced by a rename" : "unlinked");
    const std::string raw = HandleWork(raw_, replace);
    EXPECT_EQ(raw.find("=-"), std::string::npos) << raw;
    EXPECT_EQ(HandleWork(drive_, replace), raw);
    if (replace && GetParam().active) {
      EXPECT_TRUE(ServerHolds("held", "replacement"));
    }
    ::unlink((raw_ + "/held").c_str());
    ::unlink(D("held").c_str());
  }
}

// Processes opening, using and closing one file at once: a handle given to
// one's attribute request is never released under it.
TEST_P(PosixDrive, AttributeRequestsRaceCloses) {
  const std::string path = D("busy");
  const int keep = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(keep, 0) << std::strerror(errno);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || ::fchmod(fd, (i + t) % 2 ? 0640 : 0644) != 0) ++failures;
        if (fd >= 0) ::close(fd);
        if (::fstat(keep, &st) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ::close(keep);
}

// New files, directories and nodes get the mode the caller asked for less
// the caller's umask, and nothing else; on an active share a new file gets
// its header all the same.
TEST_P(PosixDrive, CreatesTakeTheCallersUmask) {
  struct Case {
    const char* what;
    mode_t umask;
    enum Kind { kOpen, kMknod, kMkdir, kFifo } kind;
    mode_t mode;
  };
  const Case cases[] = {
      {"open 0666 with umask 002", 002, Case::kOpen, 0666},
      {"open 0620 with umask 0", 0, Case::kOpen, 0620},
      {"open 0777 with umask 077", 077, Case::kOpen, 0777},
      {"mknod 0666 with umask 002", 002, Case::kMknod, 0666},
      {"mkdir 0777 with umask 002", 002, Case::kMkdir, 0777},
      {"mkdir 0751 with umask 0", 0, Case::kMkdir, 0751},
      {"mkfifo 0666 with umask 002", 002, Case::kFifo, 0666},
  };
  // The daemon's own umask, which must not be applied on top.
  const mode_t saved = ::umask(022);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "u" + std::to_string(n++);
    const int rc = InChild(0, [&] {
      ::umask(c.umask);
      for (const std::string& dir : {drive_, raw_}) {
        const std::string p = dir + "/" + name;
        int r = -1;
        switch (c.kind) {
          case Case::kOpen:
            r = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, c.mode);
            if (r >= 0) r = ::close(r);
            break;
          case Case::kMknod: r = ::mknod(p.c_str(), S_IFREG | c.mode, 0); break;
          case Case::kMkdir: r = ::mkdir(p.c_str(), c.mode); break;
          case Case::kFifo: r = ::mkfifo(p.c_str(), c.mode); break;
        }
        if (r != 0) return 1;
      }
      return 0;
    });
    ASSERT_EQ(rc, 0);
    struct stat through {}, raw {};
    ASSERT_EQ(::lstat(D(name).c_str(), &through), 0);
    ASSERT_EQ(::lstat((raw_ + "/" + name).c_str(), &raw), 0);
    EXPECT_EQ(raw.st_mode & 07777, c.mode & ~c.umask);
    EXPECT_EQ(through.st_mode, raw.st_mode) << std::oct << (through.st_mode & 07777) << " against "
                                            << (raw.st_mode & 07777);
    if (GetParam().active && (c.kind == Case::kOpen || c.kind == Case::kMknod)) {
      EXPECT_TRUE(ServerHolds(name, ""));
    }
  }
  ::umask(saved);
}

// A directory chain whose path from the drive's root is longer than
// PATH_MAX, worked in from descriptors of its directories (as a program
// that changed its working directory into it would): every path it uses
// is short, and everything works as on the raw directory.
std::string DeepWork(const std::string& top) {
  std::ostringstream log;
  int cur = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return "open top " + std::string(std::strerror(errno));
  constexpr int kDepth = 24;  // 24 names of 200 bytes: about 4.8 KB from the top
  for (int i = 0; i < kDepth; ++i) {
    const std::string name = std::to_string(i) + std::string(200 - std::to_string(i).size(), 'd');
    const long made = R(::mkdirat(cur, name.c_str(), 0755));
    const int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (made != 0 || next < 0) {
      log << "level " << i << ": mkdir=" << made << " open=" << R(next) << "\n";
      if (next >= 0) ::close(next);
      ::close(cur);
      return log.str();
    }
    ::close(cur);
    cur = next;
  }
  struct stat st {};
  // The modification time only once it was set: the drive's run and the
  // raw directory's may fall into different seconds.
  auto stat_line = [&](const char* name, bool times_set = false) {
    st = {};
    log << name << ": stat=" << R(::fstatat(cur, name, &st, AT_SYMLINK_NOFOLLOW)) << " size=" << st.st_size
        << " mode=" << std::oct << (st.st_mode & 07777) << std::dec << " nlink=" << st.st_nlink
        << " uid=" << st.st_uid;
    if (times_set) log << " mtime=" << st.st_mtim.tv_sec;
    log << "\n";
  };
  int fd = ::openat(cur, "f", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  log << "create=" << (fd >= 0) << " write=" << (fd >= 0 && PwriteAll(fd, "deep data", 0)) << "\n";
  if (fd >= 0) ::close(fd);
  stat_line("f");
  log << "chmod=" << R(::fchmodat(cur, "f", 0600, 0)) << "\n";
  log << "chown=" << R(::fchownat(cur, "f", kUser, kUser, 0)) << "\n";
  const struct timespec times[2] = {{1000, 0}, {3000, 0}};
  log << "utimens=" << R(::utimensat(cur, "f", times, 0)) << "\n";
  stat_line("f", true);
  log << "symlink=" << R(::symlinkat("f", cur, "l")) << "\n";
  char target[64] = {};
  log << "readlink=" << R(::readlinkat(cur, "l", target, sizeof target - 1)) << " " << target << "\n";
  log << "mknod=" << R(::mknodat(cur, "p", S_IFIFO | 0644, 0)) << "\n";
  stat_line("p");
  log << "mkdir=" << R(::mkdirat(cur, "sub", 0750)) << "\n";
  const int sub = ::openat(cur, "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* d = sub >= 0 ? ::fdopendir(sub) : nullptr) {
    int entries = 0;
    while (::readdir(d) != nullptr) ++entries;
    log << "listed=" << entries << "\n";
    ::closedir(d);
  } else {
    log << "opendir=" << R(-1) << "\n";
    if (sub >= 0) ::close(sub);
  }
  log << "link=" << R(::linkat(cur, "f", cur, "hard", 0)) << "\n";
  stat_line("f", true);
  log << "rename=" << R(::renameat(cur, "hard", cur, "moved")) << "\n";
  // A truncation by name, through the directory's descriptor in /proc.
  const std::string by_name = "/proc/self/fd/" + std::to_string(cur) + "/f";
  log << "truncate=" << R(::truncate(by_name.c_str(), 4)) << "\n";
  fd = ::openat(cur, "moved", O_RDONLY | O_CLOEXEC);
  std::string got;
  log << "read=" << (fd >= 0 && PreadAll(fd, got, 100, 0)) << " " << got << "\n";
  if (fd >= 0) ::close(fd);
  log << "unlink=" << R(::unlinkat(cur, "moved", 0)) << R(::unlinkat(cur, "l", 0)) << R(::unlinkat(cur, "p", 0))
      << R(::unlinkat(cur, "f", 0)) << " rmdir=" << R(::unlinkat(cur, "sub", AT_REMOVEDIR)) << "\n";
  log << "gone=" << (::openat(cur, "f", O_RDONLY | O_CLOEXEC) < 0 && errno == ENOENT) << "\n";
  ::close(cur);
  return log.str();
}

TEST_P(PosixDrive, PathsLongerThanPathMaxFromTheDriveRoot) {
  ASSERT_EQ(::mkdir(D("deep").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((raw_ + "/deep").c_str(), 0755), 0);
  const std::string raw = DeepWork(raw_ + "/deep");
  EXPECT_EQ(raw.find("=-"), std::string::npos) << raw;
  EXPECT_EQ(DeepWork(D("deep")), raw);
  // Deeper than std::filesystem reaches.
  EXPECT_EQ(std::system(("rm -rf '" + B("deep") + "' '" + raw_ + "/deep'").c_str()), 0);
}

// Extended attributes are refused on every drive (docs/drives.md says
// why), and so are unnamed files (O_TMPFILE), with the error that sends
// callers to their fallback.
TEST_P(PosixDrive, ExtendedAttributesAndUnnamedFilesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(PutFile(D("x"), "data"));
  char buf[256];
  const struct {
    const char* what;
    std::function<long()> call;
  } calls[] = {
      {"setxattr", [&] { return static_cast<long>(::setxattr(D("x").c_str(), "user.note", "v", 1, 0)); }},
      {"getxattr", [&] { return static_cast<long>(::getxattr(D("x").c_str(), "user.note", buf, sizeof buf)); }},
      {"listxattr", [&] { return static_cast<long>(::listxattr(D("x").c_str(), buf, sizeof buf)); }},
      {"removexattr", [&] { return static_cast<long>(::removexattr(D("x").c_str(), "user.note")); }},
      {"O_TMPFILE", [&] {
         const int fd = ::open(drive_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
         if (fd >= 0) ::close(fd);
         return static_cast<long>(fd);
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
  }
  EXPECT_EQ(::getxattr(B("x").c_str(), "user.note", buf, sizeof buf), -1) << "an attribute reached the server";
  // What tmpfile(3) and mkostemp fall back to.
  std::string tmpl = D("tmpXXXXXX");
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::unlink(tmpl.c_str()), 0);
  EXPECT_TRUE(WriteAll(fd, "scratch"));
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 7);
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Drives, PosixDrive,
                         ::testing::Values(PosixCase{"Plain", false}, PosixCase{"Active", true}),
                         [](const ::testing::TestParamInfo<PosixCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace murk::frame
