// A share's ExtensionKey: 24 upper-case hexadecimal characters made from 12
// random bytes when the share is initialised. It protects the description
// extensions of V2.1+ files, so that descriptions can be listed without a
// password, and is stored only scrambled, in the header's EK field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/config/format.h"
#include "support/random_bytes.h"
#include "support/secret.h"

namespace murk::config {

inline constexpr std::size_t kExtensionKeyRandomBytes = 12;
inline constexpr std::size_t kExtensionKeyLength = 2 * kExtensionKeyRandomBytes;

// False when the random source fails.
bool MakeExtensionKey(support::SecretText& key, std::string_view seed_text,
                      support::SeedSource& source = support::SystemSeedSource());

// The EK bytes: the key scrambled (64 hexadecimal characters) and decoded.
// False unless the key has exactly 24 characters.
bool ScrambleExtensionKey(std::string_view key, std::uint8_t ek[ConfigHeader::kEkSize]);
// The same with a given tick count for the scrambling prefix.
bool ScrambleExtensionKeyWithTick(std::uint32_t tick, std::string_view key,
                                  std::uint8_t ek[ConfigHeader::kEkSize]);

// Hex-encodes the 32 EK bytes and unscrambles them. Any 32 bytes give some
// text; a damaged field simply gives a key that opens nothing.
void RecoverExtensionKey(const std::uint8_t ek[ConfigHeader::kEkSize], support::SecretText& key);

// The key that protects the description extensions of a file with
// `version_word`: the password at hand in V2.0 files, which had no
// ExtensionKey yet, else the ExtensionKey recovered from the header's EK
// field. `read_ek(std::uint8_t* ek)` fetches those kEkSize bytes from
// wherever the caller holds the header and is asked only for V2.1+ files.
// False, with `key` empty, when it could not fetch them.
template <typename ReadEk>
bool ChooseProtectionKey(std::uint16_t version_word, std::string_view password, ReadEk&& read_ek,
                         support::SecretText& key) {
  key.Clear();
  if (IsV20(version_word)) {
    key.Assign(password);
    return true;
  }
  std::uint8_t ek[ConfigHeader::kEkSize];
  const bool read = read_ek(ek);
  if (read) RecoverExtensionKey(ek, key);
  platform::Wipe(ek, sizeof ek);
  return read;
}

}  // namespace murk::config
