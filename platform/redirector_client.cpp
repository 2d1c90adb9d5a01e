/*
 * Client-side calls shaped like Win32 drive and network functions, served by the redirector
 * daemon. Each call checks its arguments locally, builds a Request with MakeRequest, and hands it
 * to Exchange. Exchange opens a fresh Unix stream connection for that one request, sends the
 * encoded frame, and reads an eight-byte header (error, then payload length) followed by the
 * payload. Callers decode the payload only when the error is ERROR_SUCCESS, and every call returns
 * a Win32 error code.
 */
#include "platform/redirector_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_io.h"
#include "platform/ntstatus.h"
#include "platform/rundir.h"

namespace murk::platform {
namespace {

namespace rd = redirector;

// Holds one connection's descriptor in a UniqueFd and offers only whole-buffer sends and receives.
class Socket {
 public:
  std::uint32_t Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus a terminating NUL; `addr` is zero-initialised, so that NUL
    // is already in place.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return ERROR_BAD_PATHNAME;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failure to create the socket is reported as lack of memory.
    if (!fd_.valid()) return ERROR_NOT_ENOUGH_MEMORY;
    int rc;
    // An interrupted connect is retried rather than reported.
    do {
      rc = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return ERROR_SUCCESS;
    switch (errno) {
      // Permission on the socket file was refused, as opposed to there being no daemon at all.
      case EACCES:
      case EPERM:
        return ERROR_ACCESS_DENIED;
      default:
        // No socket, or one that nobody serves: the redirector is not started.
        return ERROR_NO_NETWORK;
    }
  }
  bool Send(const std::vector<std::uint8_t>& bytes) {
    // True only when every byte was sent.
    return SendAll(fd_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // True only when exactly `n` bytes arrived. A daemon that closes early makes this false.
  bool Receive(std::uint8_t* p, std::size_t n) { return ReadAll(fd_.get(), p, n) == static_cast<ssize_t>(n); }

 private:
  UniqueFd fd_;
};

// Reads little-endian: the bytes 05 00 00 00 give 5.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One request, one reply. The reply's error, or ERROR_GEN_FAILURE when the
// daemon went away in the middle, or ERROR_INVALID_DATA for a reply that
// breaks the protocol.
std::uint32_t Exchange(const rd::Request& request, std::vector<std::uint8_t>& payload) {
  // Cleared first, so every early return leaves an empty payload.
  payload.clear();
  std::vector<std::uint8_t> frame;
  // The encoder can refuse a request, for example one with an unacceptable remote name; this
  // happens before any connection is made.
  if (!rd::EncodeRequest(request, frame)) return ERROR_INVALID_NAME;
  Socket socket;
  if (const std::uint32_t err = socket.Connect(RedirectorPath()); err != ERROR_SUCCESS) return err;
  // A refusal (too many connections of this user) is sent before the daemon
  // closes without reading: the answer is read even when the send failed.
  socket.Send(frame);
  std::uint8_t header[rd::kHeaderSize];
  if (!socket.Receive(header, sizeof header)) return ERROR_GEN_FAILURE;
  const std::uint32_t error = Get32(header);
  // The length is checked against the protocol limit before the resize, so a corrupt header cannot
  // force a huge allocation.
  const std::uint32_t length = Get32(header + 4);
  if (length > rd::kMaxReplyPayload) return ERROR_INVALID_DATA;
  payload.resize(length);
  if (!socket.Receive(payload.data(), length)) return ERROR_GEN_FAILURE;
  // A non-zero error is returned even when a payload came with it; the callers below then ignore
  // that payload.
  return error;
}

// The defaults fit requests that name no drive, flags or remote, as the list request does.
rd::Request MakeRequest(std::uint32_t code, LogonId session, char letter = 0,
                        std::uint8_t flags = 0, std::string_view remote = {}) {
  rd::Request r;
  r.code = code;
  r.session = session;
  r.letter = letter;
  r.flags = flags;
  r.remote.assign(remote);
  return r;
}

// "X:" or "X:\" -> 'X'.
bool ParseRootPath(std::string_view root, char& letter) {
  // Only a three-character "X:\" loses its backslash; anything else reaches ParseDriveText
  // unchanged.
  if (root.size() == 3 && root[2] == '\\') root.remove_suffix(1);
  return rd::ParseDriveText(root, letter);
}

}  // namespace

std::uint32_t QueryDrive(char letter, rd::DriveInfo& info, LogonId session) {
  std::vector<std::uint8_t> payload;
  const std::uint32_t err = Exchange(MakeRequest(rd::kQueryDrive, session, letter), payload);
  if (err != ERROR_SUCCESS) return err;
  // A successful reply whose payload does not decode as drive info becomes ERROR_INVALID_DATA.
  return rd::DecodeDriveInfo(payload, info) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

std::uint32_t NetUseAdd(std::string_view local, std::string_view remote, bool persistent,
                        LogonId session) {
  char letter;
  // A bad local name is refused before any connection is made; the reply payload of a connect is
  // ignored.
  if (!rd::ParseDriveText(local, letter)) return ERROR_BAD_DEVICE;
  std::vector<std::uint8_t> payload;
  return Exchange(MakeRequest(rd::kConnect, session, letter,
                              persistent ? rd::kConnectPersistent : 0, remote),
                  payload);
}

std::uint32_t NetUseDel(std::string_view local, bool forget, LogonId session) {
  char letter;
  if (!rd::ParseDriveText(local, letter)) return ERROR_BAD_DEVICE;
  std::vector<std::uint8_t> payload;
  // `forget` selects the flag that has the daemon update the profile as well.
  return Exchange(
      MakeRequest(rd::kDisconnect, session, letter, forget ? rd::kDisconnectUpdateProfile : 0),
      payload);
}

std::uint32_t NetUseEnum(rd::DriveList& list, LogonId session) {
  std::vector<std::uint8_t> payload;
  const std::uint32_t err = Exchange(MakeRequest(rd::kList, session), payload);
  if (err != ERROR_SUCCESS) return err;
  return rd::DecodeDriveList(payload, list) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

std::uint32_t QueryDosDevice(std::string_view device_name, std::string& target,
                             LogonId session) {
  target.clear();
  char letter;
  if (!rd::ParseDriveText(device_name, letter)) return ERROR_FILE_NOT_FOUND;
  rd::DriveInfo info;
  if (const std::uint32_t err = QueryDrive(letter, info, session); err != ERROR_SUCCESS) {
    return err;
  }
  // A remote shorter than two characters cannot lose a leading backslash, so it is treated as not
  // found.
  if (info.state != rd::DriveState::kConnected || info.remote.size() < 2) {
    return ERROR_FILE_NOT_FOUND;
  }
  // The remote name keeps one of its two leading backslashes.
  target = std::string("\\Device\\LanmanRedirector\\;") + letter + ":" +
           rd::LogonIdText(info.session) + info.remote.substr(1);
  return ERROR_SUCCESS;
}

std::uint32_t GetLogicalDrives(std::uint32_t& mask, LogonId session) {
  mask = 0;
  rd::DriveList list;
  if (const std::uint32_t err = NetUseEnum(list, session); err != ERROR_SUCCESS) return err;
  for (const rd::DriveEntry& d : list.drives) {
    // Unavailable drives and letters outside A–Z are left out of the mask.
    if (d.status == rd::DriveStatus::kUnavailable || d.letter < 'A' || d.letter > 'Z') continue;
    // Bit 0 stands for A, so drive M ('M' - 'A' = 12) sets 0x1000.
    mask |= 1u << (d.letter - 'A');
  }
  return ERROR_SUCCESS;
}

std::uint32_t GetDriveType(std::string_view root_path, std::uint32_t& type, LogonId session) {
  // A root that does not parse reports DRIVE_NO_ROOT_DIR with success; only a failed query changes
  // the type to DRIVE_UNKNOWN.
  type = DRIVE_NO_ROOT_DIR;
  char letter;
  if (!ParseRootPath(root_path, letter)) return ERROR_SUCCESS;
  rd::DriveInfo info;
  if (const std::uint32_t err = QueryDrive(letter, info, session); err != ERROR_SUCCESS) {
    type = DRIVE_UNKNOWN;
    return err;
  }
  // Remembered and empty drives keep DRIVE_NO_ROOT_DIR.
  if (info.state == rd::DriveState::kConnected) type = DRIVE_REMOTE;
  return ERROR_SUCCESS;
}

std::uint32_t WNetGetConnection(std::string_view local_name, std::string& remote_name,
                                LogonId session) {
  remote_name.clear();
  char letter;
  if (!rd::ParseDriveText(local_name, letter)) return ERROR_BAD_DEVICE;
  rd::DriveInfo info;
  if (const std::uint32_t err = QueryDrive(letter, info, session); err != ERROR_SUCCESS) {
    return err;
  }
  switch (info.state) {
    case rd::DriveState::kConnected:
      remote_name = info.remote;
      return ERROR_SUCCESS;
    case rd::DriveState::kRemembered:
      remote_name = info.remote;
      return ERROR_CONNECTION_UNAVAIL;
    case rd::DriveState::kNone:
      break;
  }
  // Reached for kNone, and for any state value the switch does not list.
  return ERROR_NOT_CONNECTED;
}

std::uint32_t WNetRestoreConnectionW(std::u16string_view device, LogonId session) {
  std::string local;
  char letter;
  // Text that is not valid UTF-16 is refused as a bad device, the same as a bad drive name.
  if (!rd::Utf16ToUtf8(device, local) || !rd::ParseDriveText(local, letter)) return ERROR_BAD_DEVICE;
  std::vector<std::uint8_t> payload;
  return Exchange(MakeRequest(rd::kRestore, session, letter), payload);
}

std::uint32_t GetDiskFreeSpace(std::string_view root_path, DiskFreeSpace& space,
                               LogonId session) {
  // Zeroed first, so every failure returns all fields as 0.
  space = {};
  char letter;
  if (!ParseRootPath(root_path, letter)) return ERROR_PATH_NOT_FOUND;
  std::vector<std::uint8_t> payload;
  const std::uint32_t err = Exchange(MakeRequest(rd::kDiskSpace, session, letter), payload);
  if (err != ERROR_SUCCESS) return err;
  rd::DiskSpace bytes;
  if (!rd::DecodeDiskSpace(payload, bytes)) return ERROR_INVALID_DATA;
  // The geometry is fixed at 8 sectors of 512 bytes, so each cluster holds 4096 bytes.
  constexpr std::uint64_t kCluster = 512 * 8;
  const auto clusters = [](std::uint64_t n) {
    // Counts round down, so 10000 bytes make 2 clusters. More than 0xFFFFFFFF clusters (about 16
    // TiB) are clamped to that value.
    const std::uint64_t c = n / kCluster;
    return c > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(c);
  };
  space.sectors_per_cluster = 8;
  space.bytes_per_sector = 512;
  space.free_clusters = clusters(bytes.free_bytes);
  space.total_clusters = clusters(bytes.total_bytes);
  return ERROR_SUCCESS;
}

std::uint32_t DrivePathToMountPath(std::string_view path, std::string& mount_path,
                                   LogonId session) {
  mount_path.clear();
  constexpr std::string_view kPrefix = "\\\\?\\";
  // Only names in the "\\?\" form are taken, and a path shorter than the prefix fails here too.
  if (path.substr(0, kPrefix.size()) != kPrefix) return ERROR_INVALID_NAME;
  path.remove_prefix(kPrefix.size());
  char letter;
  // The path is fully checked before the daemon is asked anything, so a malformed name never opens
  // a connection.
  if (path.size() < 2 || !rd::ParseDriveText(path.substr(0, 2), letter)) {
    return ERROR_INVALID_NAME;
  }
  std::string_view rest = path.substr(2);
  if (!rest.empty() && rest[0] != '\\') return ERROR_INVALID_NAME;  // "X:name" is relative
  if (!rest.empty()) rest.remove_prefix(1);
  // Only one trailing backslash is dropped. "\\?\M:\" and "\\?\M:" both map to the mount point
  // itself.
  if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);  // a directory's own form
  std::string relative;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\\');
    const std::string_view part = rest.substr(0, end);
    // Nothing may lead out of the drive's mount, and "\\?\" names are never
    // normalised, so "." and ".." are refused rather than resolved.
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return ERROR_INVALID_NAME;
    }
    relative += '/';
    relative.append(part);
    // With no backslash left, this component was the last one.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  rd::DriveInfo info;
  if (const std::uint32_t err = QueryDrive(letter, info, session); err != ERROR_SUCCESS) {
    return err;
  }
  // A drive that is only remembered, or whose reply carries no mount point, has no path to map
  // into.
  if (info.state != rd::DriveState::kConnected || info.mount_point.empty()) {
    return ERROR_PATH_NOT_FOUND;
  }
  // With mount point "/media/x/M", the path "\\?\M:\docs\a.txt" becomes "/media/x/M/docs/a.txt".
  mount_path = info.mount_point + relative;
  return ERROR_SUCCESS;
}

}  // namespace murk::platform
