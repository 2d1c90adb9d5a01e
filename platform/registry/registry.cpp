// The registry-export text codec and the in-memory hive.
#include "platform/registry/registry.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/ntstatus.h"
#include "platform/utf.h"

namespace murk::reg {
namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// ---- Text as exports store it: UTF-16LE bytes ---------------------------------

bool ValidUtf8(const std::string& s) { return platform::IsUtf8(s); }

// Callers hold well-formed UTF-8 (NormaliseValue and Parse see to it).
std::vector<std::uint8_t> Utf8ToUtf16le(const std::string& s) {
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
  if (n % 2 != 0) return false;
  std::u16string wide(n / 2, u'\0');
  for (std::size_t i = 0; i < n / 2; ++i) wide[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return platform::Utf16ToUtf8(wide, out);
}

bool IsTextType(std::uint32_t t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// ---- Key paths ------------------------------------------------------------------

// ---- Parsing helpers ----------------------------------------------------------------

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Reads a quoted string starting at s[i] == '"'; the escapes are \\ and \".
bool ReadQuoted(const std::string& s, std::size_t& i, std::string& out, std::string& why) {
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

bool ParseHexBytes(const std::string& s, std::vector<std::uint8_t>& out, std::string& why) {
  out.clear();
  const std::string t = Trim(s);
  if (t.empty()) return true;
  std::size_t i = 0;
  for (;;) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    if (i >= t.size()) {
      why = "hex data ends with a comma";
      return false;
    }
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
  if (d[0] == '"') {
    std::size_t i = 0;
    std::string text;
    if (!ReadQuoted(d, i, text, why)) return false;
    if (!Trim(d.substr(i)).empty()) {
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
  auto lower_starts = [&](const char* p) {
    std::size_t n = std::char_traits<char>::length(p);
    if (d.size() < n) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (std::tolower(static_cast<unsigned char>(d[k])) != p[k]) return false;
    return true;
  };
  if (lower_starts("dword:")) {
    const std::string h = Trim(d.substr(6));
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
    v.data = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
              static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 24)};
    return true;
  }
  if (lower_starts("hex")) {
    std::size_t i = 3;
    std::uint32_t type = REG_BINARY;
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
    if (!ParseHexBytes(d.substr(i + 1), bytes, why)) return false;
    v.type = type;
    if (IsTextType(type)) {
      // Text types are UTF-16LE in exports; this interface holds UTF-8.
      std::string text;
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

void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendHex(std::string& out, std::size_t line_start, const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    out += digits[bytes[k] >> 4];
    out += digits[bytes[k] & 15];
    if (k + 1 < bytes.size()) {
      out += ',';
      if (out.size() - line_start > 76) {
        out += "\\\n  ";
        line_start = out.size() - 2;
      }
    }
  }
}

}  // namespace

// ---- HiveData ---------------------------------------------------------------------

std::string HiveData::Fold(const std::string& path) {
  std::string f = path;
  for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

bool HiveData::HasKey(const std::string& path) const { return path.empty() || keys_.count(Fold(path)); }

void HiveData::CreateKey(const std::string& path) {
  if (path.empty()) {
    keys_.try_emplace("", Key{"", {}});
    return;
  }
  std::size_t pos = 0;
  for (;;) {
    const auto next = path.find('\\', pos);
    const std::string prefix = path.substr(0, next);
    keys_.try_emplace(Fold(prefix), Key{prefix, {}});
    if (next == std::string::npos) break;
    pos = next + 1;
  }
}

bool HiveData::DeleteTree(const std::string& path) {
  const std::string f = Fold(path);
  auto it = keys_.find(f);
  if (it == keys_.end()) return false;
  const std::string child_prefix = f + "\\";
  it = keys_.erase(it);
  while (it != keys_.end() && it->first.compare(0, child_prefix.size(), child_prefix) == 0) it = keys_.erase(it);
  return true;
}

std::vector<std::string> HiveData::SubKeys(const std::string& path) const {
  std::vector<std::string> out;
  const std::string prefix = path.empty() ? std::string() : Fold(path) + "\\";
  for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (it->first.size() == prefix.size()) continue;  // the root itself
    const std::string rest = it->second.path.substr(prefix.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

const HiveData::Key* HiveData::Find(const std::string& path) const {
  auto it = keys_.find(Fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

HiveData::Key* HiveData::Find(const std::string& path) {
  auto it = keys_.find(Fold(path));
  return it == keys_.end() ? nullptr : &it->second;
}

// ---- Codec ---------------------------------------------------------------------------

bool Parse(const std::string& raw, const std::string& root, HiveData& out, ParseError& err) {
  out = HiveData();
  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    // Exports written on Windows are UTF-16LE.
    if (!Utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(raw.data()) + 2, raw.size() - 2, text)) {
      err = {1, "file starts as UTF-16 but is not valid UTF-16"};
      return false;
    }
  } else if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = raw.substr(3);
  } else {
    text = raw;
  }
  std::vector<std::string> lines;
  for (std::size_t p = 0; p <= text.size();) {
    auto nl = text.find('\n', p);
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(p, nl - p);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
    p = nl + 1;
  }
  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size() || Trim(lines[i]) != kHeader) {
    err = {static_cast<int>(i + 1) > static_cast<int>(lines.size()) ? 1 : static_cast<int>(i + 1),
           std::string("the first line must be \"") + kHeader + "\""};
    return false;
  }
  if (!ValidUtf8(text)) {
    // Find the line for the report.
    for (std::size_t k = 0; k < lines.size(); ++k)
      if (!ValidUtf8(lines[k])) {
        err = {static_cast<int>(k + 1), "line is not valid UTF-8"};
        return false;
      }
  }
  out.CreateKey("");
  const std::string root_fold = HiveData::Fold(root);
  HiveData::Key* current = nullptr;
  std::map<std::string, std::vector<std::string>> seen;  // folded key -> folded value names
  for (++i; i < lines.size(); ++i) {
    const int line_no = static_cast<int>(i + 1);
    std::string l = Trim(lines[i]);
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
      const std::string full = l.substr(1, l.size() - 2);
      const std::string ffold = HiveData::Fold(full);
      if (ffold.compare(0, root_fold.size(), root_fold) != 0 ||
          (full.size() > root.size() && full[root.size()] != '\\')) {
        err = {line_no, "key must lie below " + root};
        return false;
      }
      std::string path;
      if (!NormaliseKeyPath(full.substr(root.size()), path)) {
        err = {line_no, "key path has an empty part"};
        return false;
      }
      out.CreateKey(path);
      current = out.Find(path);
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
    std::string data = Trim(l.substr(p + 1));
    // Hex data may continue over lines ending in a backslash.
    if (!data.empty() && (data[0] == 'h' || data[0] == 'H')) {
      while (!data.empty() && data.back() == '\\') {
        data.pop_back();
        if (++i >= lines.size()) {
          err = {line_no, "hex data continues past the end of the file"};
          return false;
        }
        data += Trim(lines[i]);
      }
    }
    if (!ParseData(data, v, why)) {
      err = {line_no, why};
      return false;
    }
    auto& names = seen[HiveData::Fold(current->path)];
    const std::string nf = HiveData::Fold(v.name);
    for (const auto& n : names) {
      if (n == nf) {
        err = {line_no, "value " + (v.name.empty() ? std::string("@") : "\"" + v.name + "\"") +
                            " appears twice in this key"};
        return false;
      }
    }
    names.push_back(nf);
    current->values.push_back(std::move(v));
  }
  return true;
}

std::string Serialize(const HiveData& hive, const std::string& root) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& [fold, key] : hive.Keys()) {
    if (key.path.empty() && key.values.empty()) continue;
    out += "\n[" + root + (key.path.empty() ? "" : "\\" + key.path) + "]\n";
    for (const auto& v : key.values) {
      const std::size_t line_start = out.size();
      if (v.name.empty()) {
        out += '@';
      } else {
        AppendQuoted(out, v.name);
      }
      out += '=';
      const std::string text(v.data.begin(), v.data.end());
      if (v.type == REG_SZ && !v.data.empty() && v.data.back() == 0 &&
          text.find('\0') == text.size() - 1 && text.find_first_of("\r\n") == std::string::npos) {
        AppendQuoted(out, text.substr(0, text.size() - 1));
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x",
                      v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<unsigned>(v.data[3]) << 24));
        out += buf;
      } else {
        out += v.type == REG_BINARY ? std::string("hex:") : "hex(" + [&] {
          char b[16];
          std::snprintf(b, sizeof b, "%x", v.type);
          return std::string(b);
        }() + "):";
        AppendHex(out, line_start, IsTextType(v.type) ? Utf8ToUtf16le(text) : v.data);
      }
      out += '\n';
    }
  }
  return out;
}

bool NormaliseKeyPath(const std::string& in, std::string& out) {
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] == '\\') ++b;
  while (e > b && in[e - 1] == '\\') --e;
  out = in.substr(b, e - b);
  if (out.find("\\\\") != std::string::npos || out.find('\0') != std::string::npos) return false;
  return ValidUtf8(out);
}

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
  out += text.substr(i);
  return out;
}

}  // namespace murk::reg
