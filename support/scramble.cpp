/*
 * Hides short texts reversibly. The text is prefixed with eight characters derived from the tick
 * count, enciphered in place by three DES CFB-8 passes with a zero register, XORed with 0x11 and
 * written as hex. Unscramble undoes these steps in reverse order. The three DES keys come from
 * fixed positions in the program's key text, built once by ProgramScrambleKey.
 */
#include "support/scramble.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "support/clock.h"
#include "support/des.h"
#include "support/hex.h"
#include "support/version_values.h"

namespace murk::support {
namespace {

constexpr std::uint8_t kZeroRegister[8] = {};
constexpr std::uint8_t kMask = 0x11;

}  // namespace

std::string ScrambleKeyText() {
  std::string text = std::string(kLegalCopyright) + kScrambleKeySuffix;
  if (text.size() > kScrambleMaxBytes) text.resize(kScrambleMaxBytes);
  return text;
}

ScrambleKey ScrambleKeyFromText(std::string_view key_text) {
  ScrambleKey key{};
  for (int k = 0; k < 3; ++k) {
    const std::size_t position = kScrambleKeyPositions[k];
    // Testing position <= size first keeps size - position from wrapping. A key that does not fit
    // eight whole bytes falls back to kScrambleDefaultKey.
    if (position <= key_text.size() && key_text.size() - position >= 8) {
      std::memcpy(key.des_keys[k], key_text.data() + position, 8);
    } else {
      std::memcpy(key.des_keys[k], kScrambleDefaultKey, 8);
    }
  }
  return key;
}

const ScrambleKey& ProgramScrambleKey() {
  static const ScrambleKey key = ScrambleKeyFromText(ScrambleKeyText());
  return key;
}

std::string ScramblePrefix(std::uint32_t tick) {
  char prefix[9];
  // The buffer holds eight hex digits plus snprintf's terminator. Tick 0x12345678 gives
  // "12345678", and after the swaps it becomes "78345612".
  std::snprintf(prefix, sizeof prefix, "%08x", tick);
  std::swap(prefix[0], prefix[6]);
  std::swap(prefix[1], prefix[7]);
  return std::string(prefix, 8);
}

bool ScrambleWithTick(std::uint32_t tick, std::string_view text, std::string& hex_out,
                      const ScrambleKey& key) {
  hex_out.clear();
  // The text is cut at its first zero byte before the length check.
  const std::size_t end = text.find('\0');
  if (end != std::string_view::npos) text = text.substr(0, end);
  if (text.size() > kScrambleMaxText) return false;

  std::uint8_t buffer[kScrambleMaxBytes];
  const std::string prefix = ScramblePrefix(tick);
  std::memcpy(buffer, prefix.data(), kScramblePrefixLength);
  std::memcpy(buffer + kScramblePrefixLength, text.data(), text.size());
  const std::size_t length = kScramblePrefixLength + text.size();

  for (const auto& des_key : key.des_keys) {
    const Des des(des_key);
    DesCfb8Encrypt(des, kZeroRegister, buffer, length);
  }
  for (std::size_t i = 0; i < length; ++i) buffer[i] ^= kMask;
  // The result has two characters per byte: twice the prefix length plus twice the text length.
  hex_out = HexEncode(buffer, length);
  platform::Wipe(buffer, sizeof buffer);
  return true;
}

bool Scramble(std::string_view text, std::string& hex_out, const ScrambleKey& key) {
  return ScrambleWithTick(SystemClock().TickCount(), text, hex_out, key);
}

bool Unscramble(std::string_view hex, SecretText& text_out, const ScrambleKey& key) {
  // Cleared first, so any failure leaves `text_out` empty.
  text_out.Clear();
  std::uint8_t buffer[kScrambleMaxBytes + 1];
  std::size_t length = 0;
  // Input too short to hold the prefix is rejected.
  if (!HexDecode(hex, buffer, kScrambleMaxBytes, length) || length < kScramblePrefixLength) {
    platform::Wipe(buffer, sizeof buffer);
    return false;
  }
  for (std::size_t i = 0; i < length; ++i) buffer[i] ^= kMask;
  // The keys run 2, 1, 0, reversing the encryption order.
  for (int k = 2; k >= 0; --k) {
    const Des des(key.des_keys[k]);
    DesCfb8Decrypt(des, kZeroRegister, buffer, length);
  }
  buffer[length] = 0;
  const char* text = reinterpret_cast<const char*>(buffer + kScramblePrefixLength);
  // strlen stops at the first zero, so only the text after the prefix up to that point is kept.
  text_out.Assign(std::string_view(text, std::strlen(text)));
  platform::Wipe(buffer, sizeof buffer);
  return true;
}

}  // namespace murk::support
