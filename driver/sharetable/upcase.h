// Upper-casing of UTF-16 names, one code unit at a time, as share names and
// redirector paths are compared: both sides of every comparison go through the
// same table, so the match is case-insensitive and binary at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murk::sharetable {

// The upper-case form of one UTF-16 unit; units without a one-unit upper-case
// form (and surrogates) are returned unchanged.
char16_t UpcaseUnit(char16_t unit);

// `out` receives text.size() units.
void UpcaseInto(std::u16string_view text, char16_t* out);

std::u16string Upcase(std::u16string_view text);

}  // namespace murk::sharetable
