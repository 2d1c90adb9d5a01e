// The client side of the driver's control device ("\\.\TavQrv"): a Unix stream
// socket in the run directory, one connection per open handle. Calls report
// success as a flag and leave a Win32-style error for GetLastError, as the
// service's design expects of CreateFile and DeviceIoControl.
//
// Frames: request = u32 control code, u32 input length, u32 output capacity,
// input bytes; reply = u32 NTSTATUS, u32 information, that many output bytes.
// All little-endian.
#pragma once

#include <cstdint>
#include <string>

namespace murk::platform {

// The calling thread's last error.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);

// One open handle of the control device. The device admits one handle at a
// time: while another is open, the first request on this one fails with
// ERROR_DEVICE_ALREADY_ATTACHED (the daemon refuses the connection itself,
// which a socket client only learns when it reads).
class ControlDeviceHandle {
 public:
  ControlDeviceHandle() = default;
  ~ControlDeviceHandle() { Close(); }
  ControlDeviceHandle(const ControlDeviceHandle&) = delete;
  ControlDeviceHandle& operator=(const ControlDeviceHandle&) = delete;
  ControlDeviceHandle(ControlDeviceHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ControlDeviceHandle& operator=(ControlDeviceHandle&& other) noexcept;

  // Opens ControlDevicePath(), or `path`. A missing device (no socket, or
  // nobody serving it) is ERROR_FILE_NOT_FOUND. Run as root, a device that
  // is not root's alone (see CheckRootControlDevice) is ERROR_INVALID_OWNER.
  bool Open();
  bool Open(const std::string& path);

  // One request. `input` may be null (sent as no input), `output` may be null
  // (capacity 0). On a failure status the result is false with the status's
  // Win32 error; `bytes_returned` (optional) receives the reply's information.
  // A broken connection is ERROR_GEN_FAILURE and closes the handle.
  bool IoControl(std::uint32_t code, const void* input, std::uint32_t input_length, void* output,
                 std::uint32_t output_capacity, std::uint32_t* bytes_returned);

  // Returns once the daemon has let go of the handle, so that an open right
  // after this finds the device free.
  void Close();

 private:
  int fd_ = -1;
};

// DeviceIoControl as the service uses it: open the device, one request, close.
bool DeviceIoControl(std::uint32_t code, const void* input, std::uint32_t input_length,
                     void* output, std::uint32_t output_capacity, std::uint32_t* bytes_returned);

}  // namespace murk::platform
