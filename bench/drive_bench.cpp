// Sequential throughput through a drive mount, against the backing directory
// itself in the same run: pass-through and an active AES share, at 128 KiB
// and 1 MiB application requests. Prints MB/s and the ratio to the backing
// directory. Needs root and /dev/fuse.
//
//   murk_bench_drive [MiB per run, default 256]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "driver/frame/drive_mount.h"

namespace {

using namespace murk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Run(const std::string& file, std::size_t total, std::size_t request, bool write) {
  std::vector<char> buf(request, 'x');
  if (!write) {
    // Reads come from the server, not from what the write left cached.
    ::sync();
    if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
      std::fputs("3\n", f);
      std::fclose(f);
    }
  }
  const int fd = ::open(file.c_str(), write ? (O_CREAT | O_TRUNC | O_WRONLY) : O_RDONLY, 0644);
  if (fd < 0) {
    std::perror(file.c_str());
    std::exit(1);
  }
  const auto start = Clock::now();
  for (std::size_t done = 0; done < total; done += request) {
    const ssize_t n = write ? ::write(fd, buf.data(), request) : ::read(fd, buf.data(), request);
    if (n != static_cast<ssize_t>(request)) {
      std::perror("transfer");
      std::exit(1);
    }
  }
  if (write) ::fsync(fd);
  ::close(fd);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t total = mib << 20;
  char tmpl[] = "/tmp/murk-drive-bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string backing = root + "/share", point = root + "/X";
  fs::create_directories(backing);
  fs::create_directories(point);

  sharetable::ShareTable table;
  io::NameCache names(1000);
  frame::Redirectors redirectors;
  frame::DriveServices services{table, names, redirectors};
  frame::DriveSpec spec;
  spec.share_name = u"\\;X:0000000000000000\\BENCH\\SHARE";
  spec.unc = "\\\\BENCH\\SHARE";
  spec.backing_dir = backing;
  spec.mount_point = point;
  int err = 0;
  auto drive = frame::DriveMount::Start(spec, services, &err);
  if (!drive) {
    std::fprintf(stderr, "mount failed: %s\n", std::strerror(err));
    return 1;
  }
  std::printf("%-28s %8s %10s %10s %8s\n", "path", "request", "write MB/s", "read MB/s", "ratio");
  for (std::size_t request : {std::size_t{4} << 10, std::size_t{1} << 20}) {
    const double bw = Run(backing + "/direct.bin", total, request, true);
    const double br = Run(backing + "/direct.bin", total, request, false);
    std::printf("%-28s %7zuK %10.0f %10.0f %8s\n", "backing directory", request >> 10, bw, br, "1.00");
    redirectors.StopFiltering(frame::kLanmanRedirector);
    const double pw = Run(point + "/pass.bin", total, request, true);
    const double pr = Run(point + "/pass.bin", total, request, false);
    std::printf("%-28s %7zuK %10.0f %10.0f %4.2f/%4.2f\n", "drive, pass-through", request >> 10, pw, pr, pw / bw,
                pr / br);
    redirectors.StartFiltering(frame::kLanmanRedirector);
    std::uint8_t area[cipher::kKeyAreaSize] = {32};
    for (int i = 0; i < 32; ++i) area[4 + i] = static_cast<std::uint8_t>(i);
    sharetable::ShareParams p;
    p.BytesPerSector = 512;
    p.BytesPerCluster = 4096;
    p.KeyArea = area;
    p.Algorithm = cipher::ALG_AES;
    p.Name = spec.share_name;
    p.TailIndex = static_cast<std::uint32_t>(spec.share_name.find(u"\\BENCH"));
    table.Add(p);
    const double aw = Run(point + "/aes.bin", total, request, true);
    const double ar = Run(point + "/aes.bin", total, request, false);
    std::printf("%-28s %7zuK %10.0f %10.0f %4.2f/%4.2f\n", "drive, active AES share", request >> 10, aw, ar,
                aw / bw, ar / br);
    table.Remove(p.Name);
  }
  drive.reset();
  fs::remove_all(root);
  return 0;
}
