#include "platform/rundir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace murk::platform {

std::string RunDirectory() {
  const char* dir = std::getenv("MURK_RUNDIR");
  if (dir == nullptr || *dir == '\0') return kDefaultRunDirectory;
  return dir;
}

std::string ControlDevicePath() { return RunDirectory() + "/" + kControlDeviceName; }

std::string RedirectorPath() { return RunDirectory() + "/" + kRedirectorName; }

std::string DrivesDirectory() {
  const char* dir = std::getenv("MURK_DRIVES");
  if (dir == nullptr || *dir == '\0') return kDefaultDrivesDirectory;
  return dir;
}

int EnsureDirectory(const std::string& path) {
  if (path.empty()) return ENOENT;
  // Each prefix that ends before a slash, then the whole path.
  std::size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace murk::platform
