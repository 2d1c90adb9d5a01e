// Whole files as text, for the end-to-end tests and their servers.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/fd_io.h"

namespace murk::test {

// A whole file, or "" when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's content with `text`; a file made new gets `mode` (less
// the umask). False unless all of it was written and the file closed.
inline bool WriteAll(const std::string& path, const std::string& text, mode_t mode = 0666) {
  platform::UniqueFd fd = platform::OpenFd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!fd.valid()) return false;
  const bool ok = platform::WriteAll(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd.release()) == 0 && ok;
}

}  // namespace murk::test
