// The control protocol between the service and the driver: control codes and
// the byte layout of their records. Little-endian, packed; names UTF-16LE.
// Shared by the service's client and by murkdrv, which decodes what its
// control device receives; the frames that carry the requests over the
// device's socket are in control_frame.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murk::control {

// Device type 8 (disk file system), METHOD_BUFFERED, FILE_READ_ACCESS.
constexpr std::uint32_t QrvControlCode(std::uint32_t function) {
  return 0x80000u | 0x4000u | (function << 2);
}

inline constexpr std::uint32_t IOCTL_QRV_START_FILTERING = QrvControlCode(1);
inline constexpr std::uint32_t IOCTL_QRV_STOP_FILTERING = QrvControlCode(2);
inline constexpr std::uint32_t IOCTL_QRV_GET_VERSION = QrvControlCode(4);
inline constexpr std::uint32_t IOCTL_QRV_ADD_SHARE = QrvControlCode(6);
inline constexpr std::uint32_t IOCTL_QRV_REMOVE_SHARE = QrvControlCode(7);
inline constexpr std::uint32_t IOCTL_QRV_LIST_SHARES = QrvControlCode(8);
inline constexpr std::uint32_t IOCTL_QRV_RESET_SHARES = QrvControlCode(9);
inline constexpr std::uint32_t IOCTL_QRV_SET_SHARE_STATE = QrvControlCode(10);
inline constexpr std::uint32_t IOCTL_QRV_DEACTIVATE_SHARE = QrvControlCode(11);
static_assert(IOCTL_QRV_START_FILTERING == 0x84004 && IOCTL_QRV_DEACTIVATE_SHARE == 0x8402C);

// DriverVersion: Major then Minor, 16 bits each.
inline constexpr std::uint16_t kDriverVersionMajor = 2;
inline constexpr std::uint16_t kDriverVersionMinor = 1;
inline constexpr std::size_t kDriverVersionSize = 4;

// ShareRecord: 156 + 2 * NameChars bytes.
namespace share_record {
inline constexpr std::size_t kBytesPerSector = 0;
inline constexpr std::size_t kBytesPerCluster = 4;
inline constexpr std::size_t kKeyArea = 8;  // KeyLength (4) + Key (128)
inline constexpr std::size_t kKeyLength = 8;
inline constexpr std::size_t kKey = 12;
inline constexpr std::size_t kAlgorithm = 140;
inline constexpr std::size_t kNameChars = 144;
inline constexpr std::size_t kTailIndex = 148;
inline constexpr std::size_t kName = 152;
inline constexpr std::size_t kFixedSize = 156;  // everything but the name's units
}  // namespace share_record

// DeactivateRecord: Force (4 bytes, first byte tested), then a ShareRecord.
namespace deactivate_record {
inline constexpr std::size_t kForce = 0;
inline constexpr std::size_t kShareRecord = 4;
inline constexpr std::size_t kFixedSize = 160;
}  // namespace deactivate_record

// ShareListRecord: Algorithm, NameLength (bytes), the name, 4 bytes; the list
// ends with a record of NameLength 0.
inline constexpr std::size_t kShareListRecordOverhead = 12;

constexpr std::uint64_t ShareRecordSize(std::uint32_t name_chars) {
  return share_record::kFixedSize + 2ull * name_chars;
}
constexpr std::uint64_t DeactivateRecordSize(std::uint32_t name_chars) {
  return deactivate_record::kFixedSize + 2ull * name_chars;
}

std::uint32_t ReadU32(const std::uint8_t* p);
void WriteU32(std::uint8_t* p, std::uint32_t v);

// ---- The client's side -----------------------------------------------------

struct ShareRecord {
  std::uint32_t BytesPerSector = 0;
  std::uint32_t BytesPerCluster = 0;
  std::uint32_t KeyLength = 0;
  std::array<std::uint8_t, 128> Key{};
  std::int32_t Algorithm = 0;
  std::u16string Name;  // sent with its NUL: NameChars = Name.size() + 1
  std::uint32_t TailIndex = 0;
};

// The index of the first backslash after the first colon, where the
// server-and-share part of a per-session share name begins; the name's
// length when there is none.
std::uint32_t ShareTailIndex(std::u16string_view name);

std::vector<std::uint8_t> EncodeShareRecord(const ShareRecord& record);
std::vector<std::uint8_t> EncodeDeactivateRecord(bool force, const ShareRecord& record);

struct ShareListRecord {
  std::int32_t Algorithm = 0;
  std::u16string Name;
};

// Reads a list reply up to its end record. False when the reply is cut short,
// a name length is odd, or memory is short.
bool DecodeShareList(std::span<const std::uint8_t> reply, std::vector<ShareListRecord>& out);

}  // namespace murk::control
