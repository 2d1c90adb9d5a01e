// The driver list: which token libraries the worker loads, one entry per
// text of a double-NUL list (from the registry). An entry is
//   [ "<" type [flags] ">" ] library [ "!" ] [ "[" versions "]" ]
// where the flags begin at the first '-' or '+' inside the angle brackets.
// Flags and versions are only shown in messages; a trailing '!' asks for an
// extern module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murk::tavtoken {

// The longest list the layer reads (registry value and request block).
inline constexpr std::size_t kDriverListSize = 4177;

struct DriverListEntry {
  std::optional<std::string> type;      // absent without angle brackets, or "<>"
  std::optional<std::string> flags;     // with their sign
  std::string library;                  // without a trailing '!'; may be empty
  bool extern_mark = false;             // the library ended in '!'
  std::optional<std::string> versions;  // between the brackets
};

// False for an entry that cannot be read: empty, or "<" without ">".
bool ParseDriverEntry(std::string_view text, DriverListEntry& entry);

// The texts of a double-NUL list of `size` bytes; a list that lacks its end
// stops at `size`. Texts are cut at 4176 characters.
std::vector<std::string_view> SplitDriverList(const char* list, std::size_t size);

}  // namespace murk::tavtoken
