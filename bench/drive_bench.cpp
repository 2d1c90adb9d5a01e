// Workloads of the drive benchmark, run against directories that
// bench/drive-bench.sh prepares (the raw backing directory and drives of one
// murkdrv over it), interleaved over several rounds; prints the medians, the
// ratios to a chosen base path and to reference figures, and the peak memory
// of the drive daemon during each workload. Needs root (it drops the page
// cache between writing and reading).
//
//   murk_bench_drive [--rounds N] [--large-mib M] [--small-mib M] [--files N]
//                    [--workloads 1m,4k,files] [--daemon PID] [--base LABEL] [--reference LABEL=v,v,v,v,v,v,v]
//                    LABEL=DIR...
//
// Workloads, in this order: sequential write (fsync at the end) and read of
// --large-mib with 1 MiB requests, the same for --small-mib with 4 KiB
// requests, then create, `ls -l` and delete of --files files of 4 KiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMeasures = 7;
const char* const kMeasureNames[kMeasures] = {"1M write", "1M read", "4K write", "4K read",
                                              "create s", "ls -l s", "delete s"};
// Throughput is better higher, seconds lower.
bool Seconds(int m) { return m >= 4; }

struct Path {
  std::string label, dir;
  std::array<std::vector<double>, kMeasures> runs;
  std::array<long, kMeasures> peak_kib{};  // the daemon's, during the workload
};

struct Options {
  int rounds = 5;
  std::size_t large = std::size_t{1024} << 20;
  std::size_t small = std::size_t{256} << 20;
  int files = 5000;
  long daemon = 0;
  std::string base;
  bool large_on = true, small_on = true, files_on = true;  // --workloads
  std::map<std::string, std::array<double, kMeasures>> references;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "murk_bench_drive: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

void DropCaches() {
  ::sync();
  std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (!f) Die("/proc/sys/vm/drop_caches");
  std::fputs("3\n", f);
  std::fclose(f);
}

// The daemon's peak resident memory is reset before a workload and read
// after it.
void ResetPeak(long pid) {
  if (pid <= 0) return;
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
}
long PeakKib(long pid) {
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// This machine hands memory that is freed back to its host after a while,
// and getting it back costs far more than using it. Before each workload,
// as much memory as it will take (server file and page cache) is touched and
// freed again, so no path pays for it inside its measurement.
void TouchMemory(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) Die("mmap");
  auto* bytes_p = static_cast<volatile char*>(p);
  for (std::size_t i = 0; i < bytes; i += 4096) bytes_p[i] = 1;
  ::munmap(p, bytes);
}

// MB/s of one sequential pass over `file`.
double Sequential(const std::string& file, std::size_t total, std::size_t request, bool write) {
  static std::vector<char> buf;
  if (buf.size() < request) {
    buf.assign(request, 0);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  }
  const int fd = ::open(file.c_str(), write ? (O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC),
                        0644);
  if (fd < 0) Die(file);
  const double start = Now();
  for (std::size_t done = 0; done < total; done += request) {
    const ssize_t n = write ? ::write(fd, buf.data(), request) : ::read(fd, buf.data(), request);
    if (n != static_cast<ssize_t>(request)) Die(std::string(write ? "write " : "read ") + file);
  }
  if (write && ::fsync(fd) != 0) Die("fsync " + file);
  if (::close(fd) != 0) Die("close " + file);
  return static_cast<double>(total) / (Now() - start) / 1e6;
}

double ListLong(const std::string& dir) {
  const double start = Now();
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char arg0[] = "ls", arg1[] = "-l";
  std::string d = dir;
  char* argv[] = {arg0, arg1, d.data(), nullptr};
  if (posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ) != 0) Die("ls");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = EIO;
    Die("ls -l " + dir);
  }
  return Now() - start;
}

void RunPath(Path& p, const Options& o) {
  auto measure = [&](int m, auto&& work) {
    const std::size_t need = m < 2 ? o.large : m < 4 ? o.small : static_cast<std::size_t>(o.files) * 8192;
    TouchMemory(2 * need + (64 << 20));
    ResetPeak(o.daemon);
    const double v = work();
    p.runs[m].push_back(v);
    p.peak_kib[m] = std::max(p.peak_kib[m], PeakKib(o.daemon));
  };
  const std::string big = p.dir + "/bench-1m.bin", small = p.dir + "/bench-4k.bin";
  if (o.large_on) {
    measure(0, [&] { return Sequential(big, o.large, 1 << 20, true); });
    DropCaches();
    measure(1, [&] { return Sequential(big, o.large, 1 << 20, false); });
    if (::unlink(big.c_str()) != 0) Die("unlink " + big);
  }
  if (o.small_on) {
    measure(2, [&] { return Sequential(small, o.small, 4 << 10, true); });
    DropCaches();
    measure(3, [&] { return Sequential(small, o.small, 4 << 10, false); });
    if (::unlink(small.c_str()) != 0) Die("unlink " + small);
  }
  if (!o.files_on) return;

  const std::string tree = p.dir + "/bench-files";
  if (::mkdir(tree.c_str(), 0755) != 0) Die("mkdir " + tree);
  std::vector<char> page(4096, 'f');
  measure(4, [&] {
    const double start = Now();
    for (int i = 0; i < o.files; ++i) {
      const std::string f = tree + "/f" + std::to_string(i);
      const int fd = ::open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) Die(f);
      if (::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) Die("write " + f);
      if (::close(fd) != 0) Die("close " + f);
    }
    return Now() - start;
  });
  DropCaches();
  measure(5, [&] { return ListLong(tree); });
  measure(6, [&] {
    const double start = Now();
    for (int i = 0; i < o.files; ++i) {
      const std::string f = tree + "/f" + std::to_string(i);
      if (::unlink(f.c_str()) != 0) Die("unlink " + f);
    }
    return Now() - start;
  });
  if (::rmdir(tree.c_str()) != 0) Die("rmdir " + tree);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// How much better `ours` is than `ref`: > 1 is better, whatever the unit.
double Ratio(int m, double ours, double ref) {
  if (ours <= 0 || ref <= 0) return 0;
  return Seconds(m) ? ref / ours : ours / ref;
}

// A table's title and column heads.
void Table(const std::string& title) {
  std::printf("\n%s\n%-14s", title.c_str(), "path");
  for (const char* n : kMeasureNames) std::printf(" %9s", n);
  std::printf("\n");
}

void Usage() {
  std::fprintf(stderr,
               "usage: murk_bench_drive [--rounds N] [--large-mib M] [--small-mib M] [--files N]\n"
               "                        [--workloads 1m,4k,files] [--daemon PID]\n"
               "                        [--base LABEL] [--reference LABEL=v,v,v,v,v,v,v] LABEL=DIR...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<Path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--large-mib") {
      o.large = std::strtoull(next().c_str(), nullptr, 10) << 20;
    } else if (a == "--small-mib") {
      o.small = std::strtoull(next().c_str(), nullptr, 10) << 20;
    } else if (a == "--files") {
      o.files = std::atoi(next().c_str());
    } else if (a == "--workloads") {
      // Appended piecewise: g++ 12 at -O3 warns falsely (-Wrestrict) about
      // the operator+ chain.
      std::string w = ",";
      w += next();
      w += ',';
      o.large_on = w.find(",1m,") != std::string::npos;
      o.small_on = w.find(",4k,") != std::string::npos;
      o.files_on = w.find(",files,") != std::string::npos;
    } else if (a == "--daemon") {
      o.daemon = std::atol(next().c_str());
    } else if (a == "--base") {
      o.base = next();
    } else if (a == "--reference") {
      const std::string r = next();
      const auto eq = r.find('=');
      if (eq == std::string::npos) Usage();
      std::array<double, kMeasures> v{};
      std::size_t pos = eq + 1;
      for (int m = 0; m < kMeasures; ++m) {
        v[m] = std::strtod(r.c_str() + pos, nullptr);
        pos = r.find(',', pos);
        if (pos == std::string::npos && m + 1 < kMeasures) Usage();
        ++pos;
      }
      o.references[r.substr(0, eq)] = v;
    } else if (const auto eq = a.find('='); eq != std::string::npos && a[0] != '-') {
      paths.push_back(Path{a.substr(0, eq), a.substr(eq + 1), {}, {}});
    } else {
      Usage();
    }
  }
  if (paths.empty() || o.large == 0 || o.small == 0 || o.files <= 0) Usage();

  std::printf("%d rounds, paths interleaved; %zu MiB at 1 MiB, %zu MiB at 4 KiB, %d files of 4 KiB\n", o.rounds,
              o.large >> 20, o.small >> 20, o.files);
  for (int r = 0; r < o.rounds; ++r) {
    for (auto& p : paths) {
      RunPath(p, o);
      std::fprintf(stderr, "round %d %-12s", r + 1, p.label.c_str());
      for (int m = 0; m < kMeasures; ++m)
        std::fprintf(stderr, " %8.*f", Seconds(m) ? 3 : 0, p.runs[m].empty() ? 0.0 : p.runs[m].back());
      std::fprintf(stderr, "\n");
    }
  }

  Table("Medians (MB/s for the transfers, seconds for the file workload)");
  std::map<std::string, std::array<double, kMeasures>> medians;
  for (auto& p : paths) {
    std::printf("%-14s", p.label.c_str());
    for (int m = 0; m < kMeasures; ++m) {
      medians[p.label][m] = Median(p.runs[m]);
      std::printf(" %9.*f", Seconds(m) ? 3 : 0, medians[p.label][m]);
    }
    std::printf("\n");
  }
  for (const auto& [label, v] : o.references) {
    std::printf("%-14s", label.c_str());
    for (int m = 0; m < kMeasures; ++m) std::printf(" %9.*f", Seconds(m) ? 3 : 0, v[m]);
    std::printf("   (reference figures, not measured in this run)\n");
  }

  auto ratios = [&](const std::string& against, const std::array<double, kMeasures>& ref) {
    Table("Ratio to " + against + " (above 1 is better)");
    for (auto& p : paths) {
      if (p.label == against) continue;
      std::printf("%-14s", p.label.c_str());
      for (int m = 0; m < kMeasures; ++m) std::printf(" %9.2f", Ratio(m, medians[p.label][m], ref[m]));
      std::printf("\n");
    }
  };
  if (!o.base.empty() && medians.count(o.base)) ratios(o.base, medians[o.base]);
  for (const auto& [label, v] : o.references) ratios(label, v);

  if (o.daemon > 0) {
    Table("Peak resident memory of the drive daemon during each workload (KiB)");
    for (auto& p : paths) {
      if (p.peak_kib[0] == 0) continue;
      std::printf("%-14s", p.label.c_str());
      for (int m = 0; m < kMeasures; ++m) std::printf(" %9ld", p.peak_kib[m]);
      std::printf("\n");
    }
  }
  return 0;
}
