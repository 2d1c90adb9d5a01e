// A descriptor that closes itself, so that every early return of the file
// code gives its descriptor back. Kept to the configuration library; errno
// survives the closing, because error paths read it after the holder goes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace murk::config {

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Hands the descriptor over to its next owner.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now, where the order of closing matters.
  void reset() {
    if (fd_ < 0) return;
    const int saved = errno;
    ::close(std::exchange(fd_, -1));
    errno = saved;
  }

 private:
  int fd_;
};

}  // namespace murk::config
