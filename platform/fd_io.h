// Whole transfers on a descriptor. Each goes on after interruptions and short
// counts until everything has moved, a read meets the end of the file, a
// write moves nothing, or a call fails.
//
// The result is the number of bytes moved. A call that fails before any byte
// has moved makes it -errno instead; one that fails later leaves the count of
// what did move (the next transfer meets the error again, as with read(2)).
// Where `error` is given it is set to the errno of the failing call, or to 0
// when none failed, for callers to whom a transfer cut short by an error is a
// failure whatever moved before it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/unique_fd.h"

namespace murk::platform {

ssize_t ReadAll(int fd, void* buf, std::size_t size, int* error = nullptr);
ssize_t WriteAll(int fd, const void* data, std::size_t size, int* error = nullptr);
ssize_t PreadAll(int fd, void* buf, std::size_t size, off_t offset, int* error = nullptr);
ssize_t PwriteAll(int fd, const void* data, std::size_t size, off_t offset, int* error = nullptr);
// WriteAll on a socket whose peer may have gone: that is EPIPE, never
// SIGPIPE (send with MSG_NOSIGNAL).
ssize_t SendAll(int fd, const void* data, std::size_t size, int* error = nullptr);

// open(2), again after interruptions (opening a FIFO or a file on a network
// file system may be interrupted). Invalid on failure, with errno set.
UniqueFd OpenFd(const char* path, int flags, mode_t mode = 0);
UniqueFd OpenFdAt(int dir_fd, const char* path, int flags, mode_t mode = 0);

}  // namespace murk::platform
