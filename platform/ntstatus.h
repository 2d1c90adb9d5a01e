// Status and error codes of the design, with the values other workstations and
// the wire protocol use. NTSTATUS values are what the driver side returns;
// Win32 errors are what the client side's calls report as their last error.
#pragma once

#include <cstdint>

namespace murk {

using NTSTATUS = std::uint32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// The top two bits give the severity (0x8 warning, 0xC error). A warning still counts as a failure
// for NT_SUCCESS.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = 0xC000000E;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
inline constexpr NTSTATUS STATUS_END_OF_FILE = 0xC0000011;
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NTSTATUS STATUS_DEVICE_ALREADY_ATTACHED = 0xC0000038;
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NTSTATUS STATUS_DATA_ERROR = 0xC000003E;
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = 0xC0000184;
inline constexpr NTSTATUS STATUS_FILE_ENCRYPTED = 0xC0000293;

// The cast turns bit 31 into the sign. STATUS_SUCCESS (0) passes, but 0x80000005 and every 0xC...
// value become negative and fail.
constexpr bool NT_SUCCESS(NTSTATUS s) { return static_cast<std::int32_t>(s) >= 0; }

// Win32 errors reported by the client-side calls.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
// GetDriveType in the client reports DRIVE_UNKNOWN together with whatever error a failed drive
// query gave.
inline constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
// QueryDosDevice returns this for a name that is not a drive, or for a drive that is not
// connected.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
// The client returns this when a reply's length exceeds the protocol limit or its payload does not
// decode.
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
// None of the client calls below return this; a bad drive text gives ERROR_BAD_DEVICE or
// ERROR_FILE_NOT_FOUND there.
inline constexpr std::uint32_t ERROR_INVALID_DRIVE = 15;
inline constexpr std::uint32_t ERROR_CRC = 23;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr std::uint32_t ERROR_BAD_NET_NAME = 67;
inline constexpr std::uint32_t ERROR_ALREADY_ASSIGNED = 85;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
// The client returns this when the redirector's socket path is empty or too long for a Unix socket
// address.
inline constexpr std::uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr std::uint32_t ERROR_BUSY = 170;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t ERROR_DEVICE_ALREADY_ATTACHED = 548;
// The client returns this for a local name that does not parse as a drive.
inline constexpr std::uint32_t ERROR_BAD_DEVICE = 1200;
// WNetGetConnection returns this for a remembered drive, together with its remote name.
inline constexpr std::uint32_t ERROR_CONNECTION_UNAVAIL = 1201;
inline constexpr std::uint32_t ERROR_DEVICE_ALREADY_REMEMBERED = 1202;
inline constexpr std::uint32_t ERROR_CANNOT_OPEN_PROFILE = 1205;
// The client returns this when the redirector's socket cannot be reached, for any reason other
// than a denied permission.
inline constexpr std::uint32_t ERROR_NO_NETWORK = 1222;
inline constexpr std::uint32_t ERROR_NO_SUCH_LOGON_SESSION = 1312;
// WNetGetConnection returns this for a drive with neither a connection nor a remembered one.
inline constexpr std::uint32_t ERROR_NOT_CONNECTED = 2250;
// A device or file that is not owned as it must be (a control device that
// is not root's alone).
inline constexpr std::uint32_t ERROR_INVALID_OWNER = 1307;
inline constexpr std::uint32_t ERROR_FILE_ENCRYPTED = 6002;

// Drive types (GetDriveType).
inline constexpr std::uint32_t DRIVE_UNKNOWN = 0;
// GetDriveType reports this for a root that does not parse, and for a drive that is not connected.
inline constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
// GetDriveType reports this only for a drive in the connected state.
inline constexpr std::uint32_t DRIVE_REMOTE = 4;

// The subset of the status-to-error translation that our calls can meet.
constexpr std::uint32_t NtStatusToWin32(NTSTATUS s) {
  // A constexpr switch, so a translation can be checked at compile time.
  switch (s) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    // A warning, not an error: the data arrived but did not all fit.
    case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    // This is mapped explicitly to the same code the default gives.
    case STATUS_NO_SUCH_DEVICE: return ERROR_GEN_FAILURE;
    case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_DEVICE_ALREADY_ATTACHED: return ERROR_DEVICE_ALREADY_ATTACHED;
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case STATUS_DATA_ERROR: return ERROR_CRC;
    case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_INVALID_DEVICE_STATE: return ERROR_BAD_DEVICE;
    case STATUS_FILE_ENCRYPTED: return ERROR_FILE_ENCRYPTED;
    // Every status not listed, STATUS_UNSUCCESSFUL among them, becomes ERROR_GEN_FAILURE.
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace murk
