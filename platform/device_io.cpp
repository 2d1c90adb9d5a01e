#include "platform/device_io.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/control_frame.h"
#include "platform/control_protocol.h"
#include "platform/fd_io.h"
#include "platform/ntstatus.h"
#include "platform/rundir.h"

namespace murk::platform {
namespace {

thread_local std::uint32_t t_last_error = ERROR_SUCCESS;

std::uint32_t OpenErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:  // a socket left behind by a daemon that is gone
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_BAD_PATHNAME;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Sends everything, unless the daemon has already closed its end: a refused
// connection carries its answer before the close, and the reader finds it.
bool SendWhole(int fd, const void* p, std::size_t n) { return SendAll(fd, p, n) == static_cast<ssize_t>(n); }

// Reads exactly n bytes; false on end of stream or error.
bool ReceiveWhole(int fd, void* p, std::size_t n) { return ReadAll(fd, p, n) == static_cast<ssize_t>(n); }

}  // namespace

std::uint32_t GetLastError() { return t_last_error; }
void SetLastError(std::uint32_t error) { t_last_error = error; }

ControlDeviceHandle& ControlDeviceHandle::operator=(ControlDeviceHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool ControlDeviceHandle::Open() { return Open(ControlDevicePath()); }

bool ControlDeviceHandle::Open(const std::string& path) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    SetLastError(path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_BAD_PATHNAME);
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    SetLastError(OpenErrorFromErrno(errno));
    return false;
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    SetLastError(OpenErrorFromErrno(errno));
    return false;
  }
  // Root sends keys here: never to a device that someone else could have
  // put in place.
  if (::geteuid() == 0 && CheckRootControlDevice(path, fd.get()) != 0) {
    SetLastError(ERROR_INVALID_OWNER);
    return false;
  }
  fd_ = fd.release();
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ControlDeviceHandle::IoControl(std::uint32_t code, const void* input,
                                    std::uint32_t input_length, void* output,
                                    std::uint32_t output_capacity, std::uint32_t* bytes_returned) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);  // the invalid-handle case
    return false;
  }
  if (input == nullptr) input_length = 0;
  if (output == nullptr) output_capacity = 0;

  std::uint8_t header[control::kRequestHeaderSize];
  control::WriteU32(header, code);
  control::WriteU32(header + 4, input_length);
  control::WriteU32(header + 8, output_capacity);
  if (SendWhole(fd_, header, sizeof header)) {
    SendWhole(fd_, static_cast<const std::uint8_t*>(input), input_length);
  }

  std::uint8_t reply[control::kReplyHeaderSize];
  if (!ReceiveWhole(fd_, reply, sizeof reply)) {
    Close();
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  const NTSTATUS status = control::ReadU32(reply);
  const std::uint32_t information = control::ReadU32(reply + 4);
  if (information > output_capacity) {
    // A reply larger than the caller's buffer breaks the protocol; the rest of
    // the stream cannot be trusted.
    Close();
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (!ReceiveWhole(fd_, static_cast<std::uint8_t*>(output), information)) {
    Close();
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  if (bytes_returned != nullptr) *bytes_returned = information;
  if (!NT_SUCCESS(status)) {
    SetLastError(NtStatusToWin32(status));
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

void ControlDeviceHandle::Close() {
  if (fd_ < 0) return;
  const int saved = errno;
  // Wait for the daemon's end of the connection to go: only then is the
  // device free for the next open, which the service makes right away.
  ::shutdown(fd_, SHUT_WR);
  std::uint8_t sink[256];
  for (;;) {
    const ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
  ::close(fd_);
  fd_ = -1;
  errno = saved;
}

bool DeviceIoControl(std::uint32_t code, const void* input, std::uint32_t input_length,
                     void* output, std::uint32_t output_capacity, std::uint32_t* bytes_returned) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  ControlDeviceHandle device;
  if (!device.Open()) return false;
  const bool ok =
      device.IoControl(code, input, input_length, output, output_capacity, bytes_returned);
  const std::uint32_t error = GetLastError();
  device.Close();
  SetLastError(error);
  return ok;
}

}  // namespace murk::platform
