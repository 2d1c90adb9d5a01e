/*
 * Converts bytes to and from two-character hexadecimal. Encoding is upper-case with the high half
 * first, while decoding accepts either case through DigitValue.
 */
#include "support/hex.h"

namespace murk::support {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void HexEncodeTo(const std::uint8_t* data, std::size_t length, char* out) {
  for (std::size_t i = 0; i < length; ++i) {
    // The high half comes first: 0xA5 gives "A5".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
}

std::string HexEncode(const std::uint8_t* data, std::size_t length) {
  std::string text(2 * length, '\0');
  HexEncodeTo(data, length, text.data());
  return text;
}

bool HexDecode(std::string_view text, std::uint8_t* out, std::size_t capacity,
               std::size_t& decoded) {
  decoded = 0;
  // Length and capacity are checked before anything is written. An empty text passes and decodes
  // to zero bytes.
  if (text.size() % 2 != 0 || text.size() / 2 > capacity) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = DigitValue(text[i]);
    const int low = DigitValue(text[i + 1]);
    // A bad digit stops decoding with `decoded` still 0, even though earlier bytes are already in
    // `out`.
    if (high < 0 || low < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
  }
  decoded = text.size() / 2;
  return true;
}

}  // namespace murk::support
