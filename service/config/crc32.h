// CRC-32 as in IEEE 802.3 (reflected polynomial 0xEDB88320, register preset
// to all ones, result inverted): the checksum of a wrapped share key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace murk::config {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length);

}  // namespace murk::config
