/*
 * Reads the driver list: SplitDriverList cuts a double-NUL buffer into entry texts, and
 * ParseDriverEntry splits one text into its parts. Parsing works from the outside in: first the
 * angle-bracket type and flags at the front, then the bracketed versions at the end, then a
 * trailing '!' mark; what remains is the library. The texts are string_views into the caller's
 * buffer, so the buffer must outlive them.
 */
#include "tavtoken/drivers/driver_list.h"

#include <cstring>

namespace murk::tavtoken {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool ParseDriverEntry(std::string_view text, DriverListEntry& entry) {
  // Resetting first means a false return, and every optional the text lacks, leaves the fields at
  // their defaults.
  entry = DriverListEntry{};
  text = Trim(text);
  if (text.empty()) return false;
  if (text.front() == '<') {
    const std::size_t close = text.find('>');
    if (close == std::string_view::npos) return false;
    std::string_view inside = text.substr(1, close - 1);
    // Flags run from the first '-' or '+' to the '>', so "<PKCS11/n -E+R>" gives type "PKCS11/n"
    // and flags "-E+R".
    const std::size_t sign = inside.find_first_of("-+");
    if (sign != std::string_view::npos) {
      entry.flags = std::string(Trim(inside.substr(sign)));
      inside = inside.substr(0, sign);
    }
    inside = Trim(inside);
    if (!inside.empty()) entry.type = std::string(inside);
    text = Trim(text.substr(close + 1));
  }
  // Versions are taken only when the text ends in ']', so "lib[x].so" stays whole. Because
  // versions are cut before the '!' is checked, "mod.so![1]" yields both the mark and "1".
  if (!text.empty() && text.back() == ']') {
    const std::size_t open = text.rfind('[');
    if (open != std::string_view::npos) {
      entry.versions = std::string(text.substr(open + 1, text.size() - open - 2));
      text = Trim(text.substr(0, open));
    }
  }
  if (!text.empty() && text.back() == '!') {
    entry.extern_mark = true;
    text.remove_suffix(1);
  }
  entry.library = std::string(Trim(text));
  return true;
}

std::vector<std::string_view> SplitDriverList(const char* list, std::size_t size) {
  std::vector<std::string_view> texts;
  if (list == nullptr) return texts;
  std::size_t pos = 0;
  // The loop stops at an empty text, which ends the list, or at size when the list has no end.
  while (pos < size && list[pos] != '\0') {
    const void* end = std::memchr(list + pos, '\0', size - pos);
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - (list + pos))
                       : size - pos;
    // Each text is cut to kDriverListSize - 1, which is 4176 characters.
    texts.emplace_back(list + pos, length < kDriverListSize - 1 ? length : kDriverListSize - 1);
    // When memchr finds no NUL, length reaches the end of the buffer, so pos passes size and the
    // loop ends.
    pos += length + 1;
  }
  return texts;
}

}  // namespace murk::tavtoken
