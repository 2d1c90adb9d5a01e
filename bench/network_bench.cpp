// The filter's cost over a real network share: a Samba server on loopback
// and an smbnetfs client of it (the fixture of the network tests), with one
// workstation's murkdrv over that client and an AES share active on it.
// The same workloads run on the bare client mount and through the active
// drive, interleaved over several rounds; the best round of each is
// printed with the drive's ratio to the bare mount. Needs root, /dev/fuse,
// smbd and smbnetfs; everything lives below one temporary directory and is
// gone at the end.
//
//   network_bench [--mib N] [--files N] [--rounds N]
//     --mib     size of the sequential file in MiB (default 256)
//     --files   number of 4 KiB files of the small-file work (default 1000)
//     --rounds  interleaved rounds, the best of which counts (default 3)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/samba_share.h"
#include "tests/workstation.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kRequest = 1 << 20;
constexpr std::size_t kSmall = 4096;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "network_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// What the client mount and the drive hold cached goes, so that reads reach
// the server.
void DropCaches() {
  ::sync();
  const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, "3", 1);
    ::close(fd);
  }
}

double SequentialWrite(const std::string& path, std::size_t mib) {
  std::vector<char> buf(kRequest, 'w');
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  for (std::size_t i = 0; i < mib; ++i) {
    buf[0] = static_cast<char>(i);
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) Die("write " + path);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) Die("close " + path);
  return static_cast<double>(mib) * kRequest / 1e6 / Seconds(t0);
}

double SequentialRead(const std::string& path, std::size_t mib) {
  DropCaches();
  std::vector<char> buf(kRequest);
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  if (total != mib * kRequest) Die("short read of " + path);
  return static_cast<double>(total) / 1e6 / Seconds(t0);
}

double SmallCreate(const std::string& dir, std::size_t files) {
  std::vector<char> buf(kSmall, 's');
  fs::create_directories(dir);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + path);
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()) || ::close(fd) != 0)
      Die("write " + path);
  }
  return Seconds(t0);
}

double SmallRead(const std::string& dir, std::size_t files) {
  DropCaches();
  std::vector<char> buf(kSmall + 1);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die("open " + path);
    if (::read(fd, buf.data(), buf.size()) != static_cast<ssize_t>(kSmall)) Die("read " + path);
    ::close(fd);
  }
  return Seconds(t0);
}

double SmallDelete(const std::string& dir, std::size_t files) {
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    if (::unlink(path.c_str()) != 0) Die("unlink " + path);
  }
  return Seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256, files = 1000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) {
      std::fprintf(stderr, "network_bench: %s needs a positive number\n", opt.c_str());
      return 2;
    }
    if (opt == "--mib") mib = static_cast<std::size_t>(v);
    else if (opt == "--files") files = static_cast<std::size_t>(v);
    else if (opt == "--rounds") rounds = static_cast<int>(v);
    else {
      std::fprintf(stderr, "network_bench: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  std::string why;
  if (!murk::test::SambaShare::Available(&why)) {
    std::fprintf(stderr, "network_bench: %s\n", why.c_str());
    return 77;
  }
  murk::test::SambaShare share;
  if (!share.Start(1, std::chrono::seconds(3600))) {
    std::fprintf(stderr, "network_bench: the share did not come up:\n%s\n", share.log().c_str());
    return 1;
  }
  murk::test::Workstation w;
  const char* password = "bench-over-the-wire\n";
  if (!w.Up(share.client(0)) ||
      w.Run({"share", "init", "M:", "--alg", "aes", "--password-file", "-"}, password).status != 0 ||
      w.Run({"activate", "M:", "--password-file", "-"}, password).status != 0) {
    std::fprintf(stderr, "network_bench: the drive did not come up:\n%s\n", w.daemon.log().c_str());
    return 1;
  }
  const std::map<std::string, std::string> roots = {{"bare", share.client(0) + "/bare"},
                                                    {"drive", w.Drive() + "/drive"}};
  for (const auto& [name, root] : roots) fs::create_directories(root);

  struct Work {
    const char* name;
    const char* unit;
    bool higher_is_better;
    std::function<double(const std::string&)> run;
  };
  const std::vector<Work> works = {
      {"1 MiB sequential write", "MB/s", true, [&](const std::string& r) { return SequentialWrite(r + "/seq", mib); }},
      {"1 MiB sequential read", "MB/s", true, [&](const std::string& r) { return SequentialRead(r + "/seq", mib); }},
      {"4 KiB files: create+write", "s", false, [&](const std::string& r) { return SmallCreate(r + "/small", files); }},
      {"4 KiB files: read", "s", false, [&](const std::string& r) { return SmallRead(r + "/small", files); }},
      {"4 KiB files: delete", "s", false, [&](const std::string& r) { return SmallDelete(r + "/small", files); }},
  };
  std::map<std::pair<std::string, std::string>, double> best;
  for (int round = 0; round < rounds; ++round) {
    // Interleaved, and in turn first, so that neither side always meets a
    // warmer server.
    std::vector<std::string> order = {"bare", "drive"};
    if (round % 2) std::reverse(order.begin(), order.end());
    for (const std::string& side : order) {
      for (const Work& work : works) {
        const double v = work.run(roots.at(side));
        auto [it, fresh] = best.try_emplace({work.name, side}, v);
        if (!fresh) it->second = work.higher_is_better ? std::max(it->second, v) : std::min(it->second, v);
        std::fprintf(stderr, "round %d %-6s %-28s %10.3f %s\n", round + 1, side.c_str(), work.name, v, work.unit);
      }
      fs::remove(roots.at(side) + "/seq");
    }
  }
  std::printf("\nBest of %d rounds over smbnetfs (%zu MiB sequential, %zu files of 4 KiB):\n", rounds, mib, files);
  std::printf("%-28s %12s %12s %8s\n", "workload", "bare", "drive", "ratio");
  for (const Work& work : works) {
    const double bare = best.at({work.name, "bare"}), drive = best.at({work.name, "drive"});
    // The ratio is the drive's speed as a share of the bare mount's.
    const double ratio = work.higher_is_better ? drive / bare : bare / drive;
    std::printf("%-28s %9.2f %-2s %9.2f %-2s %7.2fx\n", work.name, bare, work.unit, drive, work.unit, ratio);
  }
  w.Down();
  share.Stop();
  return 0;
}
