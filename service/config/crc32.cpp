/*
 * Computes the reflected CRC-32 using a 256-entry lookup table built at compile time. Each input
 * byte then costs one table lookup, an XOR and an 8-bit shift.
 */
#include "service/config/crc32.h"

#include <array>

namespace murk::config {
namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = MakeTable();

}  // namespace

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < length; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  // An empty input gives 0, because the all-ones preset and the final inversion cancel out.
  return crc ^ 0xFFFFFFFFU;
}

}  // namespace murk::config
