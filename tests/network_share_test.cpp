// Murkvale over a real network share: a Samba server on loopback and two
// smbnetfs clients of it, each the server directory of one workstation (a
// murkdrv of its own). Files and trees go both ways through the bare
// clients and through active drives, the server holding only cipher text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/samba_share.h"
#include "tests/workstation.h"

namespace murk::test {
namespace {

namespace fs = std::filesystem;
using tool::test::Outcome;

constexpr char kPassword[] = "over-the-wire";

// A small tree: nested directories, an empty file, one of several blocks
// with an unaligned length.
std::vector<std::pair<std::string, std::string>> Tree() {
  std::string big;
  for (int i = 0; big.size() < 70'001; ++i) big += "line " + std::to_string(i) + "\n";
  big.resize(70'001);
  return {{"top.txt", "top\n"}, {"d1/empty", ""}, {"d1/d2/big.bin", big}, {"d1/d2/d3/deep.txt", "deep\n"}};
}

void WriteTree(const std::string& root) {
  for (const auto& [name, text] : Tree()) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    ASSERT_TRUE(WriteAll(root + "/" + name, text)) << root << "/" << name;
  }
}

void ExpectTree(const std::string& root) {
  for (const auto& [name, text] : Tree()) EXPECT_EQ(ReadAll(root + "/" + name), text) << root << "/" << name;
}

class NetworkShare : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!SambaShare::Available(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(share_.Start(2)) << share_.log();
  }
  void TearDown() override {
    for (auto& w : stations_)
      if (w->daemon.Running()) w->Down();
    stations_.clear();
    if (HasFailure()) std::fprintf(stderr, "%s\n", share_.log().c_str());
    share_.Stop();
  }
  // Workstation `i` over client `i`, the share activated there (created
  // first on the first one).
  Workstation& Station(int i) {
    auto w = std::make_unique<Workstation>();
    EXPECT_TRUE(w->Up(share_.client(i))) << w->daemon.log();
    if (stations_.empty()) {
      const Outcome o = w->Run({"share", "init", "M:", "--alg", "aes", "--password-file", "-"},
                               std::string(kPassword) + "\n");
      EXPECT_EQ(o.status, 0) << o.err;
    }
    const Outcome o = w->Run({"activate", "M:", "--password-file", "-"}, std::string(kPassword) + "\n");
    EXPECT_EQ(o.status, 0) << o.err;
    stations_.push_back(std::move(w));
    return *stations_.back();
  }

  SambaShare share_;
  std::vector<std::unique_ptr<Workstation>> stations_;
};

TEST_F(NetworkShare, TheBareClientsSeeOneShare) {
  WriteTree(share_.client(0));
  ExpectTree(share_.client(1));
  ExpectTree(share_.server_directory());
  ASSERT_TRUE(WriteAll(share_.client(1) + "/back.txt", "from the second\n"));
  EXPECT_EQ(ReadAll(share_.client(0) + "/back.txt"), "from the second\n");
  // The configuration file's name ends in a blank and must keep it.
  ASSERT_TRUE(WriteAll(share_.client(0) + "/.murk.ini ", "x"));
  EXPECT_TRUE(fs::exists(share_.server_directory() + "/.murk.ini "));
}

TEST_F(NetworkShare, FilesAndTreesGoBothWaysThroughActiveDrives) {
  Workstation& a = Station(0);
  Workstation& b = Station(1);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(a.Run({"status"}).out.find("active (AES)"), std::string::npos);
  EXPECT_NE(b.Run({"status"}).out.find("active (AES)"), std::string::npos);

  WriteTree(a.Drive() + "/from-a");
  ExpectTree(b.Drive() + "/from-a");
  WriteTree(b.Drive() + "/from-b");
  ExpectTree(a.Drive() + "/from-b");
  // The server holds cipher text behind a header.
  const std::string stored = ReadAll(share_.server_directory() + "/from-a/top.txt");
  ASSERT_GT(stored.size(), 4u);
  EXPECT_EQ(stored.find("top\n"), std::string::npos);
  EXPECT_EQ(stored.substr(8, 4), "DHCD");

  // Renames and deletes on one side are seen on the other.
  fs::rename(a.Drive() + "/from-a/d1", a.Drive() + "/from-a/moved");
  EXPECT_EQ(ReadAll(b.Drive() + "/from-a/moved/d2/d3/deep.txt"), "deep\n");
  fs::remove_all(b.Drive() + "/from-a");
  EXPECT_FALSE(fs::exists(a.Drive() + "/from-a"));
}

// The client refuses opens in append mode; an application's appends through
// a drive still work, since the drive places them itself.
TEST_F(NetworkShare, AppendsThroughAnActiveDriveReachTheShare) {
  Workstation& a = Station(0);
  ASSERT_FALSE(HasFailure());
  const std::string path = a.Drive() + "/log.txt";
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "open " << i << ": " << std::strerror(errno);
    const std::string line = "record " + std::to_string(i) + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size())) << std::strerror(errno);
    ::close(fd);
    expected += line;
  }
  EXPECT_EQ(ReadAll(path), expected);
}

// Share administration from two workstations at the same moment: every
// change either reaches the file or is reported as failed. The clients'
// byte-range locks do not reach each other, so the exclusion has to work
// without them.
TEST_F(NetworkShare, TwoAdministratorsAddingPasswordsAtOnceLoseNothing) {
  const std::string secrets = share_.directory() + "/secrets";
  fs::create_directories(secrets);
  auto secret = [&](const std::string& name, const std::string& text) {
    const std::string path = secrets + "/" + name;
    EXPECT_TRUE(WriteAll(path, text + "\n"));
    return path;
  };
  const std::string master = secret("master", "the-master");
  auto run = [](const std::vector<std::string>& args) {
    tool::test::RunOptions options;
    options.env = {{"LANG", "C"}};
    return tool::test::RunTool(args, options);
  };
  const Outcome init = run({"share", "init", share_.client(0), "--alg", "aes", "--no-backup",
                            "--password-file", master});
  ASSERT_EQ(init.status, 0) << init.err;

  constexpr int kRounds = 6;
  std::vector<std::string> reported_added;
  for (int round = 0; round < kRounds; ++round) {
    Outcome outcomes[2];
    std::string names[2];
    std::vector<std::thread> admins;
    for (int side = 0; side < 2; ++side) {
      names[side] = "r" + std::to_string(round) + "-ws" + std::to_string(side);
      const std::string pw = secret(names[side], "pw-" + names[side]);
      admins.emplace_back([&, side, pw] {
        outcomes[side] = run({"share", "passwd", "add", share_.client(side), "--description", names[side],
                              "--password-file", master, "--new-password-file", pw});
      });
    }
    for (auto& t : admins) t.join();
    for (int side = 0; side < 2; ++side) {
      if (outcomes[side].status == 0) {
        EXPECT_NE(outcomes[side].out.find("Password added."), std::string::npos);
        reported_added.push_back(names[side]);
      } else {
        // A refusal must say so; it must not be a silent loss.
        EXPECT_FALSE(outcomes[side].err.empty()) << names[side];
      }
    }
  }
  ASSERT_FALSE(reported_added.empty());
  const Outcome list = run({"share", "passwd", "list", share_.client(1), "--password-file", master});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const std::string& name : reported_added)
    EXPECT_NE(list.out.find(name), std::string::npos) << name << " was reported added but is gone:\n" << list.out;
}

// Writes under an outdated header never reach the file: a descriptor
// opened on one workstation before the other overwrote the file gets
// ESTALE for its write, and both read what the other wrote.
TEST_F(NetworkShare, AWriteUnderAnOverwrittenHeaderFailsCleanly) {
  Workstation& a = Station(0);
  Workstation& b = Station(1);
  ASSERT_FALSE(HasFailure());
  const std::string first(3000, 'a'), second(3000, 'b');
  ASSERT_TRUE(WriteAll(a.Drive() + "/f.bin", first));
  const int fd = ::open((b.Drive() + "/f.bin").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(WriteAll(a.Drive() + "/f.bin", second));  // O_TRUNC: a new header
  errno = 0;
  const ssize_t n = ::pwrite(fd, "twelve bytes", 12, 100);
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(err, ESTALE) << std::strerror(err);
  EXPECT_TRUE(ReadAll(a.Drive() + "/f.bin") == second) << "the file changed on its first workstation";
  EXPECT_TRUE(ReadAll(b.Drive() + "/f.bin") == second) << "the file changed on its second workstation";
}

// Two workstations extending one file at once, one writing the even
// chunks past the end and the other the odd ones: nothing either wrote is
// overwritten by the other's filling of the gap before its chunk.
TEST_F(NetworkShare, ExtensionsFromTwoWorkstationsKeepEachOthersData) {
  Workstation& a = Station(0);
  Workstation& b = Station(1);
  ASSERT_FALSE(HasFailure());
  constexpr int kChunks = 200;
  constexpr std::size_t kChunk = 64 << 10;
  const auto chunk = [](int i) { return std::string(kChunk, static_cast<char>('A' + i % 50)); };
  ASSERT_TRUE(WriteAll(a.Drive() + "/x.bin", ""));
  std::string errors[2];
  const auto writer = [&](const std::string& path, int first) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      errors[first] = std::string("open: ") + std::strerror(errno);
      return;
    }
    for (int i = first; i < kChunks; i += 2) {
      const std::string data = chunk(i);
      if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(i) * static_cast<off_t>(kChunk)) !=
          static_cast<ssize_t>(kChunk)) {
        errors[first] = "chunk " + std::to_string(i) + ": " + std::strerror(errno);
        break;
      }
    }
    ::close(fd);
  };
  std::thread even(writer, a.Drive() + "/x.bin", 0), odd(writer, b.Drive() + "/x.bin", 1);
  even.join();
  odd.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  for (Workstation* w : {&a, &b}) {
    const std::string all = ReadAll(w->Drive() + "/x.bin");
    ASSERT_EQ(all.size(), kChunks * kChunk);
    int damaged = 0;
    for (int i = 0; i < kChunks; ++i)
      if (all.compare(static_cast<std::size_t>(i) * kChunk, kChunk, chunk(i)) != 0) ++damaged;
    EXPECT_EQ(damaged, 0) << "of " << kChunks << " chunks, read through " << w->Drive();
  }
}

// Two workstations creating one new file at the same moment (without
// O_EXCL), each writing its own part (in blocks of its own, see
// docs/drives.md): one header is the file's, and what either reports
// written, close included, reads back on both sides, never as garbage.
TEST_F(NetworkShare, CreatesAtTheSameMomentShareOneHeader) {
  Workstation& a = Station(0);
  Workstation& b = Station(1);
  ASSERT_FALSE(HasFailure());
  constexpr std::size_t kPart = 1024;
  const std::string parts[2] = {std::string(kPart, 'a'), std::string(kPart, 'b')};
  std::vector<std::pair<std::string, std::array<int, 2>>> reported;
  int both = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string name = "/c" + std::to_string(round);
    int errs[2] = {0, 0};
    const auto creator = [&](const std::string& path, int side) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        errs[side] = errno;
        return;
      }
      if (::pwrite(fd, parts[side].data(), kPart, side * static_cast<off_t>(kPart)) != static_cast<ssize_t>(kPart))
        errs[side] = errno ? errno : EIO;
      if (::close(fd) != 0 && errs[side] == 0) errs[side] = errno;
    };
    std::thread ta(creator, a.Drive() + name, 0), tb(creator, b.Drive() + name, 1);
    ta.join();
    tb.join();
    if (errs[0] == 0 && errs[1] == 0) ++both;
    reported.emplace_back(name, std::array<int, 2>{errs[0], errs[1]});
  }
  // Read once the clients' caches have let go of the new files: a client
  // keeps what it wrote cached, and does not learn of the other's writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const auto& [name, errs] : reported) {
    for (int c = 0; c < 2; ++c) {
      const int fd = ::open((share_.client(c) + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
    }
    for (Workstation* w : {&a, &b}) {
      const std::string all = ReadAll(w->Drive() + name);
      for (int side = 0; side < 2; ++side) {
        if (errs[side] != 0) continue;
        const auto at = static_cast<std::size_t>(side) * kPart;
        EXPECT_TRUE(all.size() >= at + kPart && all.compare(at, kPart, parts[side]) == 0)
            << name << ": part " << side << " (reported written) does not read back through " << w->Drive()
            << "; the file has " << all.size() << " bytes"
            << (all.size() >= at + kPart && all.compare(at, kPart, std::string(kPart, '\0')) == 0 ? ", zeros there" : "");
      }
    }
  }
  EXPECT_GT(both, 0);
}

}  // namespace
}  // namespace murk::test
