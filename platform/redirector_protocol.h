// The redirector's socket protocol ($MURK_RUNDIR/redirector): how users and
// the service connect drives and ask about them. Shared by the client calls
// and by murkdrv, which decodes what any local user may send.
//
// Request: u32 code, u32 payload length, payload.
//   payload: u64 session, u8 drive letter, u8 flags, u16 remote name length,
//            the remote name in UTF-8 (no terminator).
// Reply:   u32 Win32 error, u32 payload length, payload (per request, below).
// All integers little-endian. Every request carries every field; those a
// request does not use are sent as zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf.h"

namespace murk::platform::redirector {

// A logon session's identifier; on this platform the user's uid.
using LogonId = std::uint64_t;
// "The caller's own session", as SO_PEERCRED identifies the caller.
inline constexpr LogonId kCallerSession = ~LogonId{0};

enum RequestCode : std::uint32_t {
  kConnect = 1,     // letter, remote name, kConnectPersistent
  kDisconnect = 2,  // letter, kDisconnectUpdateProfile
  kList = 3,        // -> DriveList
  kQueryDrive = 4,  // letter -> DriveInfo
  kDiskSpace = 5,   // letter -> DiskSpace
  kRestore = 6,     // letter: re-connects the remembered connection
};

// The connection is remembered in the user's hive.
inline constexpr std::uint8_t kConnectPersistent = 0x01;
// The remembered connection is forgotten as well (what "net use X: /delete" does).
inline constexpr std::uint8_t kDisconnectUpdateProfile = 0x01;

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kRequestFixedSize = 12;
// Far beyond any remote name the registry can hold (255 characters).
inline constexpr std::size_t kMaxRemoteBytes = 1024;
inline constexpr std::size_t kMaxRequestSize = kHeaderSize + kRequestFixedSize + kMaxRemoteBytes;
// A reply of the daemon never comes near this; a larger one is not trusted.
inline constexpr std::size_t kMaxReplyPayload = 1u << 20;

struct Request {
  std::uint32_t code = 0;
  LogonId session = kCallerSession;
  char letter = 0;
  std::uint8_t flags = 0;
  std::string remote;
};

enum class Decoded { kNeedMore, kRequest, kMalformed };

// One request from the front of `input`. kMalformed when the stream cannot be
// a request: a payload longer than a request can be, or a length that
// disagrees with the remote name's.
Decoded DecodeRequest(std::span<const std::uint8_t> input, Request& out, std::size_t& consumed);
// False when the remote name is too long to send.
bool EncodeRequest(const Request& request, std::vector<std::uint8_t>& out);

void AppendReply(std::uint32_t error, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t>& out);

enum class DriveStatus : std::uint8_t {
  kOk = 0,            // connected, the share reachable
  kDisconnected = 1,  // connected, but the share's directory cannot be reached now
  kUnavailable = 2,   // remembered only, not connected
};

struct DriveEntry {
  char letter = 0;
  DriveStatus status = DriveStatus::kOk;
  bool remembered = false;
  std::string remote;  // "\\SERVER\SHARE"
};

struct DriveList {
  LogonId session = 0;  // the session the answer is for
  std::vector<DriveEntry> drives;
};

enum class DriveState : std::uint8_t {
  kNone = 0,        // neither connected nor remembered
  kConnected = 1,
  kRemembered = 2,  // remembered only
};

struct DriveInfo {
  LogonId session = 0;
  char letter = 0;
  DriveState state = DriveState::kNone;
  std::string remote;       // connected or remembered remote name
  std::string mount_point;  // while connected: $MURK_DRIVES/<user>/<letter>
};

struct DiskSpace {
  std::uint64_t free_bytes = 0;   // available to the session's user
  std::uint64_t total_bytes = 0;
};

void EncodeDriveList(const DriveList& list, std::vector<std::uint8_t>& out);
bool DecodeDriveList(std::span<const std::uint8_t> in, DriveList& out);
void EncodeDriveInfo(const DriveInfo& info, std::vector<std::uint8_t>& out);
bool DecodeDriveInfo(std::span<const std::uint8_t> in, DriveInfo& out);
void EncodeDiskSpace(const DiskSpace& space, std::vector<std::uint8_t>& out);
bool DecodeDiskSpace(std::span<const std::uint8_t> in, DiskSpace& out);

// Names.

// "00000000000003E8": 16 upper-case hexadecimal digits, high 32 bits first.
std::string LogonIdText(LogonId id);

// "X:" (either case) -> 'X'. Nothing may follow the colon.
bool ParseDriveText(std::string_view text, char& letter);

// "\\SERVER\SHARE": two backslashes, a server name, one backslash, a share
// name; both names non-empty UTF-8 without control characters or any of
// \ / : * ? " < > |, and the whole at most 255 bytes.
bool IsRemoteName(std::string_view remote);

// UTF-16 <-> UTF-8, for the wide calls and the driver's names.
using platform::IsUtf8;
using platform::Utf16ToUtf8;
using platform::Utf16ToUtf8Lossy;
using platform::Utf8ToUtf16;

}  // namespace murk::platform::redirector
