// UTF-8 and UTF-16: the service and the tools speak UTF-8, the driver's
// names and requests UTF-16. One place converts between them.
#pragma once

#include <string>
#include <string_view>

namespace murk::platform {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool IsUtf8(std::string_view text);
// Strict conversions: false for input that is not well-formed.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
bool Utf16ToUtf8(std::u16string_view in, std::string& out);
// For names that must be shown or matched whatever they hold: what is not
// well-formed becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(std::string_view in);
std::string Utf16ToUtf8Lossy(std::u16string_view in);

}  // namespace murk::platform
