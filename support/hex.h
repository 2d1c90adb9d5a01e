// Hexadecimal text as the service writes it: two characters per byte, high
// half first, digits "0"-"9" and upper-case "A"-"F".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murk::support {

// Writes 2 * length characters to `out` (no terminator).
void HexEncodeTo(const std::uint8_t* data, std::size_t length, char* out);
std::string HexEncode(const std::uint8_t* data, std::size_t length);

// Decodes `text` into at most `capacity` bytes. Lower-case digits are read as
// well, since texts saved by hand may carry them. False for an odd length, a
// character that is no hexadecimal digit, or a result larger than `capacity`;
// `out` may then be partly written.
bool HexDecode(std::string_view text, std::uint8_t* out, std::size_t capacity,
               std::size_t& decoded);

}  // namespace murk::support
