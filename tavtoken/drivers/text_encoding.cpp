/*
 * Converts texts between the form callers use and the form stored on a token. With the percent
 * flag off, both directions return the text unchanged. With it on, encoding escapes bytes and
 * decoding turns each valid escape back into its byte.
 */
#include "tavtoken/drivers/text_encoding.h"

namespace murk::tavtoken {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EncodeTokenText(std::string_view text, bool percent) {
  if (!percent) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A byte 0x1F becomes "%1F" and '%' becomes "%25". Bytes from 0x20 up, including those from
    // 0x80 up, pass through as they are.
    if (byte < 0x20 || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeTokenText(std::string_view text, bool percent) {
  if (!percent) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace murk::tavtoken
