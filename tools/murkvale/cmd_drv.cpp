// murkvale drv: what the driver holds, for administrators, through the same
// control device the service uses. Keys never leave the driver, so there is
// none to show.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "platform/control_protocol.h"
#include "platform/device_io.h"
#include "platform/ntstatus.h"
#include "platform/rundir.h"
#include "platform/utf.h"
#include "tools/murkvale/commands.h"

namespace murk::tool {
namespace {

// Implements the two administrator subcommands that query the driver over its control device:
// version exchanges four-byte version records, and list fetches the share table into a growing
// buffer, decodes it and prints each share's state and name. Failures go through Failed, which
// reads the platform's last error, so it must run straight after the failing device call. The list
// buffer starts at this many bytes.
constexpr std::uint32_t kListStart = 4096;
// Far beyond any table; a reply that still does not fit is not a list.
constexpr std::uint32_t kListLimit = 64u << 20;

// Turns the last platform error into a sentence and prints it with the control device path; it
// always returns exit status 1.
int Failed(const char* what) {
  const std::uint32_t error = platform::GetLastError();
  const char* why;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      why = "the driver is not running";
      break;
    case ERROR_DEVICE_ALREADY_ATTACHED:
      why = "the control device is in use, try again";
      break;
    case ERROR_ACCESS_DENIED:
      why = "access denied (administrators only)";
      break;
    case ERROR_INVALID_OWNER:
      why = "the control device or its directory is not root's alone; nothing was sent to it";
      break;
    default:
      why = "request failed";
      break;
  }
  std::fprintf(stderr, "murkvale drv %s: %s (%s, error %" PRIu32 ")\n", what, why,
               platform::ControlDevicePath().c_str(), error);
  return 1;
}


// The algorithm field also carries the locked and suspended markers, so those are tested first; a
// value with no known name prints as its decimal number.
std::string StateName(std::int32_t algorithm) {
  if (algorithm == cipher::SHARE_LOCKED) return "LOCKED";
  if (algorithm == cipher::SHARE_SUSPENDED) return "SUSPENDED";
  if (const char* name = cipher::AlgorithmName(algorithm)) return name;
  return std::to_string(algorithm);
}

int Version() {
  // The service states its own protocol version; only then does the driver
  // tell its own.
  const std::uint8_t ours[4] = {2, 0, 1, 0};
  std::uint8_t reply[4] = {};
  std::uint32_t returned = 0;
  if (!platform::DeviceIoControl(control::IOCTL_QRV_GET_VERSION, ours, sizeof ours, reply,
                                 sizeof reply, &returned)) {
    return Failed("version");
  }
  // Each half of the reply is a little-endian 16-bit number: a reply of {2,0,1,0} gives major 2
  // and minor 1, printed in hex as 20001.
  const std::uint32_t major = reply[0] | reply[1] << 8;
  const std::uint32_t minor = reply[2] | reply[3] << 8;
  std::printf("Driver version %X\n", major * 65536 + minor);
  return 0;
}

int List() {
  std::vector<std::uint8_t> reply(kListStart);
  std::uint32_t returned = 0;
  while (!platform::DeviceIoControl(control::IOCTL_QRV_LIST_SHARES, nullptr, 0, reply.data(),
                                    static_cast<std::uint32_t>(reply.size()), &returned)) {
    // Only a too-small buffer is retried, doubling 4096, 8192 and so on up to 64 MiB; a failure at
    // 64 MiB, or any other error, ends the command.
    if (platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER || reply.size() >= kListLimit) {
      return Failed("list");
    }
    reply.resize(reply.size() * 2);
  }
  std::vector<control::ShareListRecord> records;
  // Only the bytes the driver reported are decoded, not the whole buffer.
  if (!control::DecodeShareList({reply.data(), returned}, records)) {
    std::fprintf(stderr, "murkvale drv list: the driver's reply is not a share list\n");
    return 1;
  }
  for (const auto& r : records) {
    // Names arrive as UTF-16 and are converted lossily, so a malformed name still prints.
    std::printf("%-9s %s\n", StateName(r.Algorithm).c_str(), platform::Utf16ToUtf8Lossy(r.Name).c_str());
  }
  return 0;
}

}  // namespace

int CmdDrv(int argc, char** argv) {
  // Exactly one subcommand word is accepted; anything else prints usage and returns 2.
  if (argc == 2 && !std::strcmp(argv[1], "version")) return Version();
  if (argc == 2 && !std::strcmp(argv[1], "list")) return List();
  std::fprintf(stderr, "usage: murkvale drv version|list\n");
  return 2;
}

}  // namespace murk::tool
