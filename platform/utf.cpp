/*
 * Converts between UTF-8 and UTF-16 one code point at a time. Decode and Decode16 move an index
 * past one well-formed sequence or report failure; the strict functions stop at the first failure,
 * while the lossy ones put U+FFFD in its place and go on.
 */
#include "platform/utf.h"

#include <cstdint>

namespace murk::platform {
namespace {

// Decodes the sequence at text[i]; false (i unchanged) when it is not
// well-formed.
bool Decode(std::string_view text, std::size_t& i, std::uint32_t& cp) {
  // Lead bytes 0x80 to 0xBF and 0xF8 to 0xFF match no branch and are refused.
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return false;
  }
  // The lead byte and its n continuation bytes must all fit: for n = 2, at least three bytes must
  // remain from i.
  if (text.size() - i <= n) return false;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    cp = cp << 6 | (cc & 0x3F);
  }
  // The smallest value each length may carry, which refuses overlong forms: C0 80 decodes to 0,
  // below 0x80, and fails. For C3 A9 the loop gives 0x03 << 6 | 0x29 = 0xE9.
  static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
  i += n + 1;
  return true;
}

void AppendUtf16(std::u16string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    // U+1F600 becomes 0xF600 after the subtraction, so the units are D800 + 0x3D = D83D and DC00 +
    // 0x200 = DE00.
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

void AppendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point of the unit(s) at in[i]; false for an unpaired surrogate.
bool Decode16(std::u16string_view in, std::size_t& i, std::uint32_t& cp) {
  // A lone low surrogate fails the last test. In every case i has already moved past this unit.
  cp = in[i++];
  if (cp >= 0xD800 && cp < 0xDC00) {
    if (i >= in.size() || in[i] < 0xDC00 || in[i] >= 0xE000) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i++] - 0xDC00);
    return true;
  }
  return cp < 0xDC00 || cp >= 0xE000;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  std::uint32_t cp;
  for (std::size_t i = 0; i < text.size();)
    if (!Decode(text, i, cp)) return false;
  return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
  out.clear();
  std::uint32_t cp;
  for (std::size_t i = 0; i < in.size();) {
    if (!Decode(in, i, cp)) return false;
    AppendUtf16(out, cp);
  }
  return true;
}

std::u16string Utf8ToUtf16Lossy(std::string_view in) {
  std::u16string out;
  std::uint32_t cp;
  for (std::size_t i = 0; i < in.size();) {
    if (!Decode(in, i, cp)) {
      cp = 0xFFFD;
      // Only one byte is skipped, so a cut sequence such as E2 82 yields two U+FFFD, one for each
      // byte.
      ++i;
    }
    AppendUtf16(out, cp);
  }
  return out;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out) {
  out.clear();
  std::uint32_t cp;
  for (std::size_t i = 0; i < in.size();) {
    if (!Decode16(in, i, cp)) return false;
    AppendUtf8(out, cp);
  }
  return true;
}

std::string Utf16ToUtf8Lossy(std::u16string_view in) {
  std::string out;
  std::uint32_t cp;
  for (std::size_t i = 0; i < in.size();) {
    // Decode16 has already moved i past the bad unit, so each bad unit gives one U+FFFD.
    if (!Decode16(in, i, cp)) cp = 0xFFFD;
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace murk::platform
