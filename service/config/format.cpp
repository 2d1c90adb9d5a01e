/*
 * Checks and reads the fixed 512-byte header from a byte image of the file. kFields maps each
 * HeaderField number to its offset and size. HeaderFieldFromBytes copies one field out after
 * bounding the field number and the buffer. VersionWordFromBytes builds the Major*256+Minor word
 * from the version field.
 */
#include "service/config/format.h"

#include <cstring>

#include "support/log.h"

namespace murk::config {
namespace {

struct FieldPlace {
  std::size_t offset;
  std::size_t size;
};

constexpr FieldPlace kFields[] = {
    {ConfigHeader::kIdString, 4},
    {ConfigHeader::kMajor, 1},
    {ConfigHeader::kMinor, 1},
    {ConfigHeader::kMajor, 2},  // read specially: Minor first, then Major
    {ConfigHeader::kSType, 1},
    {ConfigHeader::kGuid, ConfigHeader::kGuidSize},
    {ConfigHeader::kRb, 1},
    {ConfigHeader::kEk, ConfigHeader::kEkSize},
    {ConfigHeader::kLaTime, ConfigHeader::kLaSize},
};

}  // namespace

CfgResult CheckHeaderBytes(const std::uint8_t* data, std::size_t available) {
  using support::LogWrite;
  // The checks run in the order size, magic, major, minor, so a short file is reported as short
  // even when its first bytes look right.
  if (available < ConfigHeader::kSize) {
    LogWrite("Error: Header to small");
    return CFG_ERR_HEADER_SHORT;
  }
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    LogWrite("Error: ID-String not found");
    return CFG_ERR_NO_MAGIC;
  }
  if (data[ConfigHeader::kMajor] != kMajorVersion) {
    LogWrite("Error: Wrong major version");
    return CFG_ERR_MAJOR;
  }
  // Minor values 0 and 1 pass; a major-2 file with minor 2 gets CFG_ERR_MINOR.
  if (data[ConfigHeader::kMinor] > kMaxMinorVersion) {
    LogWrite("Error: Wrong minor version");
    return CFG_ERR_MINOR;
  }
  LogWrite("OK: Header check passed");
  return CFG_OK;
}

CfgResult HeaderFieldFromBytes(const std::uint8_t* data, std::size_t available, int field,
                               std::uint8_t* buffer, std::size_t buffer_size) {
  // The field number is checked at both ends before it indexes kFields, so -1 or 9 return an error
  // instead of reading outside the table.
  if (available < ConfigHeader::kSize || field < kFieldIdString || field > kFieldLa ||
      buffer == nullptr)
    return CFG_ERR_GENERAL;
  const FieldPlace place = kFields[field];
  if (buffer_size < place.size) return CFG_ERR_GENERAL;
  // Minor goes first so that VersionWord reads the pair little-endian: minor 1 and major 2 give
  // {1, 2}, word 0x201, a V2.1+ file.
  if (field == kFieldVersion) {
    buffer[0] = data[ConfigHeader::kMinor];
    buffer[1] = data[ConfigHeader::kMajor];
  } else {
    std::memcpy(buffer, data + place.offset, place.size);
  }
  return CFG_OK;
}

std::uint16_t VersionWordFromBytes(const std::uint8_t* data, std::size_t available) {
  std::uint8_t version[2];
  if (HeaderFieldFromBytes(data, available, kFieldVersion, version, sizeof version) != CFG_OK)
    return kVersionV20;
  return VersionWord(version);
}

}  // namespace murk::config
