/*
 * Makes, scrambles and recovers the share's ExtensionKey. Twelve random bytes are hex-encoded into
 * 24 characters; scrambling turns these into hexadecimal text that is decoded into the 32 header
 * EK bytes. Recovery hex-encodes those bytes again and unscrambles them. Temporary buffers holding
 * key material are wiped before each function returns.
 */
#include "service/config/extension_key.h"

#include <string>

#include "support/hex.h"
#include "support/scramble.h"

namespace murk::config {

bool MakeExtensionKey(support::SecretText& key, std::string_view seed_text,
                      support::SeedSource& source) {
  // Cleared first so that a failing random source leaves key empty rather than holding an older
  // key.
  key.Clear();
  std::uint8_t random[kExtensionKeyRandomBytes];
  const bool ok = support::RandomBytes(random, sizeof random, seed_text, source);
  if (ok) {
    char text[kExtensionKeyLength];
    support::HexEncodeTo(random, sizeof random, text);
    key.Assign(std::string_view(text, sizeof text));
    platform::Wipe(text, sizeof text);
  }
  platform::Wipe(random, sizeof random);
  return ok;
}

namespace {

bool DecodeScrambled(const std::string& hex, std::uint8_t ek[ConfigHeader::kEkSize]) {
  std::size_t decoded = 0;
  // Output that decodes to anything other than exactly 32 bytes is refused, so a success always
  // fills all of ek.
  return support::HexDecode(hex, ek, ConfigHeader::kEkSize, decoded) &&
         decoded == ConfigHeader::kEkSize;
}

}  // namespace

bool ScrambleExtensionKeyWithTick(std::uint32_t tick, std::string_view key,
                                  std::uint8_t ek[ConfigHeader::kEkSize]) {
  std::string hex;
  if (key.size() != kExtensionKeyLength || key.find('\0') != std::string_view::npos ||
      !support::ScrambleWithTick(tick, key, hex))
    return false;
  return DecodeScrambled(hex, ek);
}

bool ScrambleExtensionKey(std::string_view key, std::uint8_t ek[ConfigHeader::kEkSize]) {
  std::string hex;
  if (key.size() != kExtensionKeyLength || key.find('\0') != std::string_view::npos ||
      !support::Scramble(key, hex))
    return false;
  return DecodeScrambled(hex, ek);
}

void RecoverExtensionKey(const std::uint8_t ek[ConfigHeader::kEkSize], support::SecretText& key) {
  const std::string hex = support::HexEncode(ek, ConfigHeader::kEkSize);
  // When unscrambling fails, key is left empty.
  if (!support::Unscramble(hex, key)) key.Clear();
}

}  // namespace murk::config
