/*
 * Loops read, write, pread, pwrite and send until a whole buffer has moved. They share one
 * template that retries interruptions and reports either a count or -errno. An open wrapper
 * likewise retries interrupted opens.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace murk::platform {

namespace {

// `step(p, n, at)` moves up to n bytes at p, the transfer's byte `at`.
template <typename Byte, typename Step>
ssize_t Whole(Byte* p, std::size_t size, int* error, Step step) {
  std::size_t done = 0;
  if (error != nullptr) *error = 0;
  while (done < size) {
    // done is passed so that positioned calls can start at their offset plus what has already
    // moved.
    const ssize_t n = step(p + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (error != nullptr) *error = err;
      // Bytes already moved take precedence over the error: the count is returned, and the error
      // is met again by the next call or reported through *error.
      return done != 0 ? static_cast<ssize_t>(done) : -err;
    }
    // A zero return ends the loop, meaning end of file for reads or nothing moved for writes; the
    // short count is then the result.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

off_t At(off_t offset, std::size_t done) { return offset + static_cast<off_t>(done); }

}  // namespace

ssize_t ReadAll(int fd, void* buf, std::size_t size, int* error) {
  return Whole(static_cast<char*>(buf), size, error,
               [fd](char* p, std::size_t n, std::size_t) { return ::read(fd, p, n); });
}

ssize_t WriteAll(int fd, const void* data, std::size_t size, int* error) {
  return Whole(static_cast<const char*>(data), size, error,
               [fd](const char* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

ssize_t PreadAll(int fd, void* buf, std::size_t size, off_t offset, int* error) {
  return Whole(static_cast<char*>(buf), size, error,
               [fd, offset](char* p, std::size_t n, std::size_t done) { return ::pread(fd, p, n, At(offset, done)); });
}

ssize_t PwriteAll(int fd, const void* data, std::size_t size, off_t offset, int* error) {
  return Whole(static_cast<const char*>(data), size, error,
               [fd, offset](const char* p, std::size_t n, std::size_t done) {
                 return ::pwrite(fd, p, n, At(offset, done));
               });
}

ssize_t SendAll(int fd, const void* data, std::size_t size, int* error) {
  return Whole(static_cast<const char*>(data), size, error,
               [fd](const char* p, std::size_t n, std::size_t) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

UniqueFd OpenFd(const char* path, int flags, mode_t mode) { return OpenFdAt(AT_FDCWD, path, flags, mode); }

UniqueFd OpenFdAt(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

}  // namespace murk::platform
