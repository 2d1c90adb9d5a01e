/*
 * Encodes control records at the byte level. It reads and writes little-endian u32 values, writes
 * share and deactivate records at fixed offsets into zero-filled vectors, and reads a share list
 * reply back into records.
 */
#include "platform/control_protocol.h"

#include <algorithm>
#include <new>

namespace murk::control {
namespace {
bool DecodeListRecords(std::span<const std::uint8_t> reply, std::vector<ShareListRecord>& out);
}  // namespace

std::uint32_t ReadU32(const std::uint8_t* p) {
  // Bytes are read least significant first, so 2C 40 08 00 reads as 0x8402C.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t ShareTailIndex(std::u16string_view name) {
  const std::size_t colon = name.find(u':');
  // The backslash search starts at the colon. With no colon, npos passes through and the name's
  // length is returned; for X:\srv\a the colon is at 1 and the result is 2.
  const std::size_t slash = colon == std::u16string_view::npos ? colon : name.find(u'\\', colon);
  return static_cast<std::uint32_t>(slash == std::u16string_view::npos ? name.size() : slash);
}

std::vector<std::uint8_t> EncodeShareRecord(const ShareRecord& record) {
  using namespace share_record;
  // name_chars counts the terminating NUL, which stays zero from the vector's fill: a 3-unit name
  // gives 4 chars and 164 bytes.
  const auto name_chars = static_cast<std::uint32_t>(record.Name.size() + 1);
  std::vector<std::uint8_t> out(ShareRecordSize(name_chars), 0);
  std::uint8_t* p = out.data();
  WriteU32(p + kBytesPerSector, record.BytesPerSector);
  WriteU32(p + kBytesPerCluster, record.BytesPerCluster);
  WriteU32(p + kKeyLength, record.KeyLength);
  // All 128 key bytes are copied, whatever KeyLength says.
  std::copy(record.Key.begin(), record.Key.end(), p + kKey);
  WriteU32(p + kAlgorithm, static_cast<std::uint32_t>(record.Algorithm));
  WriteU32(p + kNameChars, name_chars);
  WriteU32(p + kTailIndex, record.TailIndex);
  for (std::size_t i = 0; i < record.Name.size(); ++i) {
    p[kName + 2 * i] = static_cast<std::uint8_t>(record.Name[i]);
    p[kName + 2 * i + 1] = static_cast<std::uint8_t>(record.Name[i] >> 8);
  }
  return out;
}

std::vector<std::uint8_t> EncodeDeactivateRecord(bool force, const ShareRecord& record) {
  const std::vector<std::uint8_t> inner = EncodeShareRecord(record);
  std::vector<std::uint8_t> out(deactivate_record::kShareRecord + inner.size(), 0);
  // Only the first byte of the 4-byte Force field is set, and the other three stay zero.
  out[deactivate_record::kForce] = force ? 1 : 0;
  std::copy(inner.begin(), inner.end(), out.begin() + deactivate_record::kShareRecord);
  return out;
}

bool DecodeShareList(std::span<const std::uint8_t> reply, std::vector<ShareListRecord>& out) {
  // A short or odd reply returns false and keeps the records read so far; only a bad_alloc empties
  // out again.
  out.clear();
  try {
    return DecodeListRecords(reply, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
}

namespace {

bool DecodeListRecords(std::span<const std::uint8_t> reply, std::vector<ShareListRecord>& out) {
  std::size_t o = 0;
  for (;;) {
    // o only advances over records already checked to fit, so reply.size() - o cannot wrap. Each
    // record needs 12 bytes besides its name, the end record included.
    if (reply.size() - o < kShareListRecordOverhead) return false;
    const std::uint32_t length = ReadU32(reply.data() + o + 4);
    if (length == 0) return true;
    if (length % 2 != 0 || reply.size() - o - kShareListRecordOverhead < length) return false;
    ShareListRecord record;
    record.Algorithm = static_cast<std::int32_t>(ReadU32(reply.data() + o));
    for (std::uint32_t i = 0; i < length; i += 2) {
      record.Name.push_back(static_cast<char16_t>(reply[o + 8 + i] | reply[o + 8 + i + 1] << 8));
    }
    out.push_back(std::move(record));
    // A 6-byte name moves o on by 18, to the next record's Algorithm.
    o += length + kShareListRecordOverhead;
  }
}

}  // namespace

}  // namespace murk::control
