// The scrambling transform: turns a short text (a saved password, a share's
// extension key) into hexadecimal cipher text under one key that every build
// of the program carries, and back. It keeps these texts from being read at a
// glance; it is no protection against anyone who has the program.
//
// The key material is fixed for all time (docs/scrambling.md): every saved
// password and every share's EK field were made with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/secret.h"

namespace murk::support {

// The scrambled bytes are an 8-character prefix plus the text, in a buffer of
// 255 characters.
inline constexpr std::size_t kScramblePrefixLength = 8;
inline constexpr std::size_t kScrambleMaxBytes = 255;
inline constexpr std::size_t kScrambleMaxText = kScrambleMaxBytes - kScramblePrefixLength;

// Key text = LegalCopyright + this suffix; the three DES keys are the 8
// characters at each position; a position with fewer than 8 characters left
// takes the default key.
inline constexpr char kScrambleKeySuffix[] = "Qv";
inline constexpr std::size_t kScrambleKeyPositions[3] = {5, 19, 33};
inline constexpr std::uint8_t kScrambleDefaultKey[8] = {0x4D, 0x9A, 0x2C, 0x71,
                                                        0xE5, 0x38, 0xB6, 0x0F};

struct ScrambleKey {
  std::uint8_t des_keys[3][8];
};

// LegalCopyright followed by the suffix, at most 255 characters.
std::string ScrambleKeyText();
ScrambleKey ScrambleKeyFromText(std::string_view key_text);
// The key of this program, built once from ScrambleKeyText().
const ScrambleKey& ProgramScrambleKey();

// The prefix for a tick count: "%08x", then characters 0 and 6 and characters
// 1 and 7 exchanged.
std::string ScramblePrefix(std::uint32_t tick);

// Scrambles `text` (up to its first zero byte) into 2 * (8 + length)
// upper-case hexadecimal characters, the prefix made from the current tick
// count. False for a text longer than kScrambleMaxText: cutting a password
// short would save one that no longer opens its share.
bool Scramble(std::string_view text, std::string& hex_out,
              const ScrambleKey& key = ProgramScrambleKey());
// The same with a given tick count, so that results can be pinned.
bool ScrambleWithTick(std::uint32_t tick, std::string_view text, std::string& hex_out,
                      const ScrambleKey& key = ProgramScrambleKey());

// Inverts Scramble. False for text that is not hexadecimal, has an odd length,
// holds fewer bytes than the prefix or more than kScrambleMaxBytes.
bool Unscramble(std::string_view hex, SecretText& text_out,
                const ScrambleKey& key = ProgramScrambleKey());

}  // namespace murk::support
