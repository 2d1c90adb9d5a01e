// Shared-memory names for tests: unique per process and test, removed when
// the test ends whether it passed or not, so that runs side by side never
// meet and nothing is left in /dev/shm (what a run that was killed left is
// removed by the next).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <string>
#include <vector>

namespace murk::testing {

// Names of earlier runs that died before they could clean up (an abort, a
// kill): "murktest.<pid>." of a process that no longer exists.
inline void RemoveNamesOfDeadRuns() {
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    static constexpr char kHead[] = "murktest.";
    if (name.compare(0, sizeof kHead - 1, kHead) != 0) continue;
    const long pid = std::strtol(name.c_str() + sizeof kHead - 1, nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::shm_unlink(("/" + name).c_str());
    }
  }
  ::closedir(dir);
}

inline std::string UniqueShmPrefix() {
  static std::atomic<int> counter{0};
  return "murktest." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
         ".";
}

// Sets $MURK_SHM_PREFIX to a fresh prefix for its lifetime and removes the
// names registered with it at the end.
class ScopedShmPrefix {
 public:
  ScopedShmPrefix() : prefix_(UniqueShmPrefix()) {
    RemoveNamesOfDeadRuns();
    const char* old = ::getenv("MURK_SHM_PREFIX");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("MURK_SHM_PREFIX", prefix_.c_str(), 1);
  }
  ~ScopedShmPrefix() {
    for (const auto& base : bases_) ::shm_unlink(("/" + prefix_ + base).c_str());
    if (had_old_) {
      ::setenv("MURK_SHM_PREFIX", old_.c_str(), 1);
    } else {
      ::unsetenv("MURK_SHM_PREFIX");
    }
  }
  ScopedShmPrefix(const ScopedShmPrefix&) = delete;
  ScopedShmPrefix& operator=(const ScopedShmPrefix&) = delete;

  // The full name of `base` under this prefix, removed at the end.
  std::string Name(const std::string& base) {
    bases_.push_back(base);
    return "/" + prefix_ + base;
  }
  const std::string& prefix() const { return prefix_; }
  bool Exists(const std::string& base) const {
    return ::access(("/dev/shm/" + prefix_ + base).c_str(), F_OK) == 0;
  }

 private:
  std::string prefix_;
  std::string old_;
  bool had_old_ = false;
  std::vector<std::string> bases_;
};

}  // namespace murk::testing
