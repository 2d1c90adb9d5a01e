// How application and label texts are stored on a token. With the
// percent-encoding flag of a catalogue entry ('%'), every byte below 0x20
// and every '%' is written as '%' and two upper-case hex digits, for tokens
// that mangle such bytes; texts read back are decoded. (The design's
// ANSI/OEM code-page conversion is the identity here: texts are UTF-8.)
#pragma once

#include <string>
#include <string_view>

namespace murk::tavtoken {

std::string EncodeTokenText(std::string_view text, bool percent);
// '%' and two hex digits (either case) become that byte; anything else,
// including a '%' without two hex digits after it, stays.
std::string DecodeTokenText(std::string_view text, bool percent);

}  // namespace murk::tavtoken
