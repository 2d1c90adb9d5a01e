// The registry-export text codec and the in-memory hive.
#include "platform/registry/registry.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "platform/ntstatus.h"
#include "platform/utf.h"

namespace murk::reg {
namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// ---- Text as exports store it: UTF-16LE bytes ---------------------------------

bool ValidUtf8(std::string_view s) { return platform::IsUtf8(s); }

// Callers hold well-formed UTF-8 (NormaliseValue and Parse see to it).
std::vector<std::uint8_t> Utf8ToUtf16le(const std::string& s) {
  // Converts with the platform's lossy UTF-8 to UTF-16 routine, then writes each unit as two
  // bytes, low byte first. For example 'A' (0x0041) gives 41 00, and a trailing NUL in `s` gives
  // 00 00.
  const std::u16string wide = platform::Utf8ToUtf16Lossy(s);
  std::vector<std::uint8_t> out;
  out.reserve(wide.size() * 2);
  for (char16_t u : wide) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

bool Utf16leToUtf8(const std::uint8_t* p, std::size_t n, std::string& out) {
  // An odd byte count cannot hold whole UTF-16 units, so it is rejected before any conversion.
  if (n % 2 != 0) return false;
  std::u16string wide(n / 2, u'\0');
  // Each unit is rebuilt little-endian from a byte pair. Whether the units form valid text,
  // surrogates included, is left to platform::Utf16ToUtf8, whose result is returned.
  for (std::size_t i = 0; i < n / 2; ++i) wide[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return platform::Utf16ToUtf8(wide, out);
}

// Values of these three types hold UTF-8 in memory but are written to and read from exports as
// UTF-16LE hex.
bool IsTextType(std::uint32_t t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// ---- Key paths ------------------------------------------------------------------

// Characters as Windows counts them in a key name: UTF-16 units. `s` is
// well-formed UTF-8, so every byte that is not a continuation starts a
// character, and a four-byte one needs a surrogate pair.
std::size_t Utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: "é" is C3 A9, and only C3 counts, giving 1. A four-byte character F0 9F 98 80
    // counts 1 for F0, plus 1 more because F0 >= 0xF0, giving 2 units.
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

enum class PathFault { kNone, kEmptyPart, kNul, kNotUtf8, kNameTooLong, kTooDeep };

// Leading and trailing backslashes are dropped first, so "\A\B\" becomes "A\B" with depth 2. A
// doubled backslash inside, as in "A\\B", is kEmptyPart. A path that is empty after trimming
// passes with an empty result, which means the hive root. `out` is only written on success.
PathFault CheckKeyPath(std::string_view in, std::string& out) {
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] == '\\') ++b;
  while (e > b && in[e - 1] == '\\') --e;
  const std::string_view path = in.substr(b, e - b);
  if (path.find('\0') != std::string_view::npos) return PathFault::kNul;
  if (!ValidUtf8(path)) return PathFault::kNotUtf8;
  std::size_t depth = 0;
  for (std::size_t pos = 0; pos < path.size();) {
    std::size_t next = path.find('\\', pos);
    if (next == std::string_view::npos) next = path.size();
    if (next == pos) return PathFault::kEmptyPart;
    if (Utf16Units(path.substr(pos, next - pos)) > kMaxKeyNameLength) return PathFault::kNameTooLong;
    if (++depth > kMaxKeyDepth) return PathFault::kTooDeep;
    pos = next + 1;
  }
  out.assign(path);
  return PathFault::kNone;
}

// Lowercases byte by byte with std::tolower. The result is the map key under which keys and value
// names are looked up, so every lookup and insert must fold the same way.
void FoldInto(std::string_view s, std::string& out) {
  out.assign(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Calls part(name) for each name of a "\"-separated path, skipping empty
// ones, until it returns false; false if it did.
template <typename F>
bool ForEachPart(std::string_view path, F&& part) {
  for (std::size_t pos = 0; pos < path.size();) {
    std::size_t next = path.find('\\', pos);
    if (next == std::string_view::npos) next = path.size();
    // Empty parts are skipped, so "A\\B" visits A then B. An empty path never calls `part` and
    // returns true, which callers treat as the root.
    if (next > pos && !part(path.substr(pos, next - pos))) return false;
    pos = next + 1;
  }
  return true;
}

// ---- Parsing helpers ----------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  // Only spaces and tabs are trimmed; LineReader has already removed a trailing '\r'.
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Reads a quoted string starting at s[i] == '"'; the escapes are \\ and \".
bool ReadQuoted(std::string_view s, std::size_t& i, std::string& out, std::string& why) {
  out.clear();
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return true;
    if (c == '\\') {
      if (i >= s.size() || (s[i] != '\\' && s[i] != '"')) {
        why = "a backslash in a quoted text must be written \\\\";
        return false;
      }
      out += s[i++];
    } else {
      out += c;
    }
  }
  why = "quoted text is not closed";
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blank input is a valid empty byte list. Each byte must be exactly two hex digits, with optional
// blanks around commas. For example "01, ff" gives {0x01, 0xff}, while "1,2" and "01," fail.
bool ParseHexBytes(std::string_view s, std::vector<std::uint8_t>& out, std::string& why) {
  out.clear();
  const std::string_view t = Trim(s);
  if (t.empty()) return true;
  std::size_t i = 0;
  for (;;) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i >= t.size()) {
      why = "hex data ends with a comma";
      return false;
    }
    // Checks that two characters remain before reading t[i + 1].
    if (i + 2 > t.size() || HexDigit(t[i]) < 0 || HexDigit(t[i + 1]) < 0) {
      why = "hex data must be two-digit hex bytes separated by commas";
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(HexDigit(t[i]) * 16 + HexDigit(t[i + 1])));
    i += 2;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i == t.size()) return true;
    if (t[i] != ',') {
      why = "hex data must be two-digit hex bytes separated by commas";
      return false;
    }
    ++i;
  }
}

bool ParseData(const std::string& d, Value& v, std::string& why) {
  if (d.empty()) {
    why = "value has no data";
    return false;
  }
  if (d == "-") {
    why = "value deletions (=-) belong in an import, not in a hive file";
    return false;
  }
  // Quoted data becomes REG_SZ holding the UTF-8 bytes plus one NUL: "ab" gives 61 62 00.
  if (d[0] == '"') {
    std::size_t i = 0;
    std::string text;
    if (!ReadQuoted(d, i, text, why)) return false;
    if (!Trim(std::string_view(d).substr(i)).empty()) {
      why = "unexpected text after the closing quote";
      return false;
    }
    if (!ValidUtf8(text)) {
      why = "text is not valid UTF-8";
      return false;
    }
    v.type = REG_SZ;
    v.data.assign(text.begin(), text.end());
    v.data.push_back(0);
    return true;
  }
  // Matches a lowercase prefix `p` against `d` ignoring case, so "DWORD:" and "Hex:" are accepted.
  auto lower_starts = [&](const char* p) {
    std::size_t n = std::char_traits<char>::length(p);
    if (d.size() < n) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (std::tolower(static_cast<unsigned char>(d[k])) != p[k]) return false;
    return true;
  };
  if (lower_starts("dword:")) {
    const std::string_view h = Trim(std::string_view(d).substr(6));
    // At most 8 hex digits keeps the value within 32 bits, so the accumulation below cannot
    // overflow.
    if (h.empty() || h.size() > 8) {
      why = "dword needs 1 to 8 hex digits";
      return false;
    }
    std::uint32_t x = 0;
    for (char c : h) {
      if (HexDigit(c) < 0) {
        why = "dword needs 1 to 8 hex digits";
        return false;
      }
      x = x * 16 + static_cast<std::uint32_t>(HexDigit(c));
    }
    v.type = REG_DWORD;
    // Stored little-endian: dword:00000102 gives 02 01 00 00.
    v.data = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
              static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 24)};
    return true;
  }
  if (lower_starts("hex")) {
    std::size_t i = 3;
    std::uint32_t type = REG_BINARY;
    // An optional "(N)" gives the type as 1 to 8 hex digits; without it the type is REG_BINARY.
    // Example: "hex(7):00" gives type 7 with the bytes still to be parsed.
    if (i < d.size() && d[i] == '(') {
      const auto close = d.find(')', i);
      if (close == std::string::npos || close == i + 1 || close - i - 1 > 8) {
        why = "hex(N): needs a hex type number";
        return false;
      }
      type = 0;
      for (std::size_t k = i + 1; k < close; ++k) {
        if (HexDigit(d[k]) < 0) {
          why = "hex(N): needs a hex type number";
          return false;
        }
        type = type * 16 + static_cast<std::uint32_t>(HexDigit(d[k]));
      }
      i = close + 1;
    }
    if (i >= d.size() || d[i] != ':') {
      why = "expected ':' after hex";
      return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!ParseHexBytes(std::string_view(d).substr(i + 1), bytes, why)) return false;
    v.type = type;
    if (IsTextType(type)) {
      // Text types are UTF-16LE in exports; this interface holds UTF-8.
      std::string text;
      // The terminating UTF-16 NULs survive as NUL bytes: 61 00 00 00 becomes "a" followed by one
      // 0 byte.
      if (!Utf16leToUtf8(bytes.data(), bytes.size(), text)) {
        why = "hex(" + std::to_string(type) + ") data must be UTF-16LE text";
        return false;
      }
      v.data.assign(text.begin(), text.end());
    } else {
      v.data = std::move(bytes);
    }
    return true;
  }
  why = "value data must be \"text\", dword:, hex: or hex(N):";
  return false;
}

// The inverse of ReadQuoted: only backslash and double quote are escaped.
void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// `line_start` is the offset in `out` where the current output line began, so the wrap test
// measures the line's length.
void AppendHex(std::string& out, std::size_t line_start, const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    out += digits[bytes[k] >> 4];
    out += digits[bytes[k] & 15];
    if (k + 1 < bytes.size()) {
      out += ',';
      if (out.size() - line_start > 76) {
        // The break follows a comma, so the line ends in ",\". Parse drops the backslash and joins
        // the next line's trimmed text. `line_start` then points at the two-space indent that
        // opens the new line.
        out += "\\\n  ";
        line_start = out.size() - 2;
      }
    }
  }
}

}  // namespace

// ---- HiveData ---------------------------------------------------------------------

HiveData::Key::~Key() {
  // A hive may be as deep as its text allows; taking it apart key by key
  // keeps the stack flat where recursion would be as deep as the tree.
  std::vector<std::unique_ptr<Key>> doomed;
  // Children are moved out before a key is destroyed, so each unique_ptr reset below destroys a
  // key whose map is already empty, and destruction never recurses more than one level.
  const auto take_children = [&doomed](Key& k) {
    for (auto& entry : k.children) doomed.push_back(std::move(entry.second));
    k.children.clear();
  };
  take_children(*this);
  while (!doomed.empty()) {
    const std::unique_ptr<Key> k = std::move(doomed.back());
    doomed.pop_back();
    take_children(*k);
  }
}

// Public form of the fold. Parse uses it for the root prefix and for value names, so they match
// keys the same way.
std::string HiveData::Fold(const std::string& path) {
  std::string f;
  FoldInto(path, f);
  return f;
}

bool HiveData::HasKey(const std::string& path) const { return Find(path) != nullptr; }

// Missing parts are created, and existing ones are reused whatever their case. A key keeps the
// spelling it was first created with: CreateKey("A\b") then CreateKey("a\B\c") reuses "A" and "b"
// and adds "c". An empty path returns the root.
HiveData::Key& HiveData::CreateKey(const std::string& path) {
  Key* k = &root_;
  std::string folded;
  ForEachPart(path, [&](std::string_view name) {
    FoldInto(name, folded);
    // `folded` is moved from here but refilled by FoldInto on the next part.
    auto [it, created] = k->children.try_emplace(std::move(folded));
    if (created) {
      it->second = std::make_unique<Key>();
      it->second->name.assign(name);
    }
    k = it->second.get();
    return true;
  });
  return *k;
}

bool HiveData::DeleteTree(const std::string& path) {
  Key* parent = nullptr;
  Key* k = &root_;
  std::string folded;
  const bool found = ForEachPart(path, [&](std::string_view name) {
    FoldInto(name, folded);
    const auto it = k->children.find(folded);
    if (it == k->children.end()) return false;
    // After the walk, `parent` holds the last found part and `folded` holds that part's folded
    // name, which the erase below relies on.
    parent = k;
    k = it->second.get();
    return true;
  });
  if (!found) return false;
  // A path with no parts names the root, which is emptied rather than removed.
  if (!parent) {
    root_.children.clear();
    root_.values.clear();
    return true;
  }
  // Erasing the map entry destroys the whole subtree through Key's destructor.
  parent->children.erase(folded);
  return true;
}

std::vector<std::string> HiveData::SubKeys(const std::string& path) const {
  std::vector<std::string> out;
  if (const Key* k = Find(path)) {
    out.reserve(k->children.size());
    // Names come out in folded-name order, as the map sorts them, but with their stored spelling.
    // A missing path gives an empty list.
    for (const auto& entry : k->children) out.push_back(entry.second->name);
  }
  return out;
}

const HiveData::Key* HiveData::Find(const std::string& path) const {
  const Key* k = &root_;
  std::string folded;
  const bool found = ForEachPart(path, [&](std::string_view name) {
    FoldInto(name, folded);
    const auto it = k->children.find(folded);
    if (it == k->children.end()) return false;
    k = it->second.get();
    return true;
  });
  // nullptr as soon as one part is missing; an empty path gives the root.
  return found ? k : nullptr;
}

HiveData::Key* HiveData::Find(const std::string& path) {
  // Shares the const walk; the key it returns belongs to this non-const hive.
  return const_cast<Key*>(static_cast<const HiveData*>(this)->Find(path));
}

// Pre-order walk without recursion. The root is visited first with an empty path, then children in
// folded order. A false return from `visit` ends the whole walk. For a root with child "A" holding
// "b", the paths are "", "A" and "A\b".
void HiveData::ForEachKey(const std::function<bool(const std::string& path, const Key& key)>& visit) const {
  std::string path;
  if (!visit(path, root_)) return;
  struct Level {
    const Key* key;
    std::map<std::string, std::unique_ptr<Key>>::const_iterator next;  // child to visit next
    std::size_t path_size;                                              // path.size() at this key
  };
  std::vector<Level> stack{{&root_, root_.children.begin(), 0}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.key->children.end()) {
      stack.pop_back();
      continue;
    }
    const Key& child = *level.next->second;
    ++level.next;
    // Truncating to the parent's length drops the previous sibling's name before the next one is
    // appended.
    path.resize(level.path_size);
    if (!path.empty()) path += '\\';
    path += child.name;
    if (!visit(path, child)) return;
    stack.push_back({&child, child.children.begin(), path.size()});  // `level` is not used past here
  }
}

// ---- Codec ---------------------------------------------------------------------------

namespace {

// The lines of a text, without their line ends, numbered from 1. A text
// that ends in a line end has one more, empty, line after it.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // A text ending in '\n' leaves pos_ == size, so one final empty line is returned. An empty text
  // yields exactly one empty line. The '\r' strip makes CRLF files read like LF ones.
  bool Next(std::string_view& line) {
    if (pos_ > text_.size()) return false;
    std::size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) nl = text_.size();
    line = text_.substr(pos_, nl - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl + 1;
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

std::string KeyPathFault(PathFault fault) {
  switch (fault) {
    case PathFault::kEmptyPart: return "key path has an empty part";
    case PathFault::kNul: return "key path holds a NUL character";
    case PathFault::kNotUtf8: return "key path is not valid UTF-8";
    case PathFault::kNameTooLong:
      return "a key name in this path is longer than " + std::to_string(kMaxKeyNameLength) + " characters";
    case PathFault::kTooDeep: return "key is more than " + std::to_string(kMaxKeyDepth) + " levels deep";
    case PathFault::kNone: break;
  }
  return "key path is not valid";
}

void AppendValue(std::string& out, const Value& v) {
  // Remembered so AppendHex can wrap long hex data relative to where this value's line began.
  const std::size_t line_start = out.size();
  // An empty name is written as @, the same form Parse reads back as the empty name.
  if (v.name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, v.name);
  }
  out += '=';
  const std::string text(v.data.begin(), v.data.end());
  // The quoted form is used only when reading it back gives the same bytes: REG_SZ with exactly
  // one NUL, at the end, and no CR or LF, since quoted text cannot span lines. Anything else falls
  // through to hex.
  if (v.type == REG_SZ && !v.data.empty() && v.data.back() == 0 && text.find('\0') == text.size() - 1 &&
      text.find_first_of("\r\n") == std::string::npos) {
    AppendQuoted(out, text.substr(0, text.size() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    // Four little-endian bytes are printed as eight hex digits: 02 01 00 00 gives dword:00000102.
    std::snprintf(buf, sizeof buf, "dword:%08x",
                  v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<unsigned>(v.data[3]) << 24));
    out += buf;
  } else {
    // REG_BINARY is written as "hex:", any other type as "hex(N):" with N in lowercase hex, which
    // is the form ParseData reads.
    out += v.type == REG_BINARY ? std::string("hex:") : "hex(" + [&] {
      char b[16];
      std::snprintf(b, sizeof b, "%x", v.type);
      return std::string(b);
    }() + "):";
    // Text types are re-encoded to UTF-16LE to match the decoding in ParseData. Other types,
    // including a DWORD whose size is not 4, are written as raw bytes.
    AppendHex(out, line_start, IsTextType(v.type) ? Utf8ToUtf16le(text) : v.data);
  }
  out += '\n';
}

}  // namespace

bool Parse(const std::string& raw, const std::string& root, HiveData& out, ParseError& err) {
  // `out` is reset first. On failure it keeps the keys and values read before the bad line.
  out = HiveData();
  // The text is read where it lies: a hive costs its own size plus its keys
  // and values, not a copy per line.
  std::string converted;
  std::string_view text = raw;
  // A leading FF FE marks UTF-16LE, which is converted to UTF-8. A UTF-8 byte-order mark is simply
  // skipped.
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    // Exports written on Windows are UTF-16LE.
    if (!Utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(raw.data()) + 2, raw.size() - 2, converted)) {
      err = {1, "file starts as UTF-16 but is not valid UTF-16"};
      return false;
    }
    text = converted;
  } else if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text.remove_prefix(3);
  }
  LineReader lines(text);
  std::string_view line;
  bool have_line = false;
  // Blank lines before the header are allowed. LineReader always yields at least one line, so
  // `have_line` is false only when every line is blank.
  while ((have_line = lines.Next(line)) && Trim(line).empty()) {
  }
  if (!have_line || Trim(line) != kHeader) {
    err = {have_line ? lines.number() : 1, std::string("the first line must be \"") + kHeader + "\""};
    return false;
  }
  // The whole text is checked once. Only on failure is it read again to report the first bad line.
  if (!ValidUtf8(text)) {
    // Find the line for the report.
    LineReader again(text);
    while (again.Next(line)) {
      if (!ValidUtf8(line)) {
        err = {again.number(), "line is not valid UTF-8"};
        return false;
      }
    }
  }
  const std::string root_fold = HiveData::Fold(root);
  HiveData::Key* current = nullptr;
  // Keyed by key pointer because the same [KEY] section may appear more than once and its values
  // accumulate, so a repeated name across two sections is still caught.
  std::set<std::pair<const HiveData::Key*, std::string>> seen;  // key, folded value name
  std::string folded;
  while (lines.Next(line)) {
    const int line_no = lines.number();
    const std::string_view l = Trim(line);
    if (l.empty() || l[0] == ';') continue;
    if (l[0] == '[') {
      if (l.back() != ']') {
        err = {line_no, "key line must end with ']'"};
        return false;
      }
      if (l.size() > 1 && l[1] == '-') {
        err = {line_no, "key deletions ([-...]) belong in an import, not in a hive file"};
        return false;
      }
      const std::string_view full = l.substr(1, l.size() - 2);
      // The first root.size() bytes are compared ignoring case, and the next character must be a
      // backslash. With root "HKLM\Soft", "[hklm\soft\X]" gives path "X", while "[HKLM\Software]"
      // fails because 't' follows.
      FoldInto(full.substr(0, root.size()), folded);
      if (folded != root_fold || (full.size() > root.size() && full[root.size()] != '\\')) {
        err = {line_no, "key must lie below " + root};
        return false;
      }
      std::string path;
      // The remainder begins with the separating backslash, which CheckKeyPath strips. "[root]"
      // alone gives an empty path, the root key.
      if (const PathFault fault = CheckKeyPath(full.substr(root.size()), path); fault != PathFault::kNone) {
        err = {line_no, KeyPathFault(fault)};
        return false;
      }
      current = &out.CreateKey(path);
      continue;
    }
    if (l[0] != '"' && l[0] != '@') {
      err = {line_no, "expected [KEY], \"name\"=data or @=data"};
      return false;
    }
    if (!current) {
      err = {line_no, "value before the first [KEY]"};
      return false;
    }
    Value v;
    std::size_t p = 0;
    std::string why;
    // @ is the default value, stored with an empty name. A quoted "" name is the same value, so
    // using both in one key is reported as a duplicate.
    if (l[0] == '@') {
      p = 1;
    } else if (!ReadQuoted(l, p, v.name, why)) {
      err = {line_no, why};
      return false;
    }
    while (p < l.size() && (l[p] == ' ' || l[p] == '\t')) ++p;
    if (p >= l.size() || l[p] != '=') {
      err = {line_no, "expected '=' after the value name"};
      return false;
    }
    std::string data(Trim(l.substr(p + 1)));
    // Hex data may continue over lines ending in a backslash.
    if (!data.empty() && (data[0] == 'h' || data[0] == 'H')) {
      while (!data.empty() && data.back() == '\\') {
        data.pop_back();
        std::string_view more;
        if (!lines.Next(more)) {
          err = {line_no, "hex data continues past the end of the file"};
          return false;
        }
        data += Trim(more);
      }
    }
    if (!ParseData(data, v, why)) {
      err = {line_no, why};
      return false;
    }
    if (!seen.emplace(current, HiveData::Fold(v.name)).second) {
      err = {line_no, "value " + (v.name.empty() ? std::string("@") : "\"" + v.name + "\"") +
                          " appears twice in this key"};
      return false;
    }
    current->values.push_back(std::move(v));
  }
  return true;
}

bool Serialize(const HiveData& hive, const std::string& root, std::size_t max_bytes, std::string& out) {
  out = std::string(kHeader) + "\n";
  // With a limit smaller than the header, nothing more is written.
  bool fits = out.size() <= max_bytes;
  if (!fits) return false;
  hive.ForEachKey([&](const std::string& path, const HiveData::Key& key) {
    // The root has no section of its own unless it holds values.
    if (path.empty() && key.values.empty()) return true;
    out += "\n[";
    out += root;
    if (!path.empty()) {
      out += '\\';
      out += path;
    }
    out += "]\n";
    // Checked after the section line and after each value. Once over the limit, the visit returns
    // false and the walk stops, so `out` may end up to one value past `max_bytes`.
    fits = out.size() <= max_bytes;
    for (std::size_t i = 0; fits && i < key.values.size(); ++i) {
      AppendValue(out, key.values[i]);
      fits = out.size() <= max_bytes;
    }
    return fits;
  });
  return fits;
}

std::string Serialize(const HiveData& hive, const std::string& root) {
  std::string out;
  // With no limit every check fits, so the result is ignored.
  Serialize(hive, root, std::numeric_limits<std::size_t>::max(), out);
  return out;
}

bool NormaliseKeyPath(const std::string& in, std::string& out) { return CheckKeyPath(in, out) == PathFault::kNone; }

// Returns a Windows error code. The name must be UTF-8 without NUL. Text data must be UTF-8, and a
// terminating NUL is added if missing. REG_MULTI_SZ needs two NULs: "a\0b" becomes "a\0b\0" and
// then "a\0b\0\0", and empty data becomes {0, 0}.
std::uint32_t NormaliseValue(Value& v) {
  if (!ValidUtf8(v.name) || v.name.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
  if (IsTextType(v.type)) {
    if (!ValidUtf8(std::string(v.data.begin(), v.data.end()))) return ERROR_INVALID_PARAMETER;
    if (v.data.empty() || v.data.back() != 0) v.data.push_back(0);
    if (v.type == REG_MULTI_SZ && (v.data.size() < 2 || v.data[v.data.size() - 2] != 0)) v.data.push_back(0);
  } else if ((v.type == REG_DWORD || v.type == REG_DWORD_BIG_ENDIAN) && v.data.size() != 4) {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string::npos) break;
    const auto close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out += text.substr(i, open - i);
    const std::string name = text.substr(open + 1, close - open - 1);
    // %% has an empty name and is never looked up, so it stays as text.
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value) {
      out += value;
      i = close + 1;
    } else {
      // Not a reference: keep the first % and look again from the second.
      out += '%';
      i = open + 1;
      continue;
    }
  }
  // The text after the last replacement, including any unpaired %, is copied unchanged.
  out += text.substr(i);
  return out;
}

}  // namespace murk::reg
