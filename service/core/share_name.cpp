/*
 * Derives the names the driver keys shares by. A drive's redirector target becomes a "\;X:<logon
 * id>\SERVER\SHARE" name, which is converted to UTF-16 with the index where its tail starts.
 * Listed records are matched back to this session by the logon id after their colon, and letters
 * map to mask bits 0 to 25.
 */
#include "service/core/share_name.h"

#include <cctype>

#include "platform/utf.h"
#include "support/log.h"

namespace murk::core {

using support::LogWrite;

namespace {

class NoSwitch final : public Impersonation {
 public:
  void RevertToSelf() override {}
  void Impersonate() override {}
};

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Up to eight hexadecimal digits from `at`, as a "%08lX" conversion reads
// them; false when there is none.
bool ReadHexWord(std::u16string_view text, std::size_t& at, std::uint32_t& value) {
  std::size_t digits = 0;
  std::uint32_t v = 0;
  while (digits < 8 && at < text.size() && HexValue(text[at]) >= 0) {
    v = v << 4 | static_cast<std::uint32_t>(HexValue(text[at]));
    ++at;
    ++digits;
  }
  if (digits == 0) return false;
  value = v;
  return true;
}

}  // namespace

Impersonation& NoImpersonation() {
  // One stateless instance, shared by every caller.
  static NoSwitch none;
  return none;
}

LogonId LogonIdForUser(std::uint32_t uid) {
  // The uid is the low word and the high word is zero; uid 1000 is logged as "00000000000003e8".
  const LogonId id{0, uid};
  LogWrite("AuthenticationId %08x%08x", id.high, id.low);
  return id;
}

std::string ShareNameFromTarget(std::string_view drive, const std::string* target) {
  const std::size_t prefix = sizeof kRedirectorDevice - 1;
  if (target != nullptr && target->size() >= prefix + 2 &&
      target->compare(0, prefix, kRedirectorDevice) == 0 && !drive.empty()) {
    const std::size_t colon = target->find(':');
    if (colon != std::string::npos) {
      std::string name = "\\;";
      name += drive[0];
      // Everything from the colon on is kept behind the letter of `drive`; drive "x:" and a target
      // ending ";x:<id>\srv\data" give "\;X:<ID>\SRV\DATA".
      name.append(*target, colon, std::string::npos);
      // The redirector's names compare without regard to case; upper case is
      // how every workstation sends them.
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return name;
    }
  }
  // A missing or short target, one of another device, or one without a colon leaves the drive text
  // as the name.
  return std::string(drive);
}

std::string GetShareName(DriveQueries& drives, std::string_view drive) {
  const std::string shown(drive);
  LogWrite("Getting ShareName for %s", shown.c_str());
  std::string target;
  const bool have = drives.QueryDosDevice(drive, target);
  const std::string name = ShareNameFromTarget(drive, have ? &target : nullptr);
  LogWrite("Returning %s", name.c_str());
  return name;
}

bool ToWideShareName(std::string_view name, WideShareName& out) {
  out = WideShareName{};
  std::u16string wide;
  // A NUL would end the name early in the driver's copy.
  if (name.find('\0') != std::string_view::npos || !platform::Utf8ToUtf16(name, wide)) return false;
  // The limit counts the terminating NUL, as `chars` does.
  if (wide.size() + 1 > kMaxShareNameChars) return false;
  const std::size_t colon = wide.find(u':');
  // The tail starts at the first backslash after the colon, otherwise at the name's end; "\;X:1\S"
  // gives 5.
  const std::size_t slash = colon == std::u16string::npos ? colon : wide.find(u'\\', colon);
  out.tail_index = static_cast<std::uint32_t>(slash == std::u16string::npos ? wide.size() : slash);
  out.chars = static_cast<std::uint32_t>(wide.size() + 1);
  out.name = std::move(wide);
  return true;
}


bool RecordOfSession(std::u16string_view name, LogonId session, char& letter) {
  letter = 0;
  const std::size_t colon = name.find(u':');
  // The letter sits just before the first colon, so a colon at index 0 leaves none.
  if (colon == std::u16string_view::npos || colon == 0) return false;
  const char16_t l = name[colon - 1];
  if (!((l >= u'A' && l <= u'Z') || (l >= u'a' && l <= u'z'))) return false;
  LogonId id;
  std::size_t at = colon + 1;
  // The low word is read only after a high word; "00000000000003E8" gives high 0 and low 0x3E8.
  if (ReadHexWord(name, at, id.high)) ReadHexWord(name, at, id.low);
  if (id != session) return false;
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(l)));
  return true;
}

std::string DriveTextFromBit(int bit) {
  // Out-of-range bits give an empty text, not a character past Z.
  if (bit < 0 || bit >= 26) return {};
  return std::string{static_cast<char>('A' + bit), ':'};
}

int DriveBit(char letter) {
  // Case is ignored, so 'x' and 'X' both give bit 23; anything but a letter gives -1.
  const int upper = std::toupper(static_cast<unsigned char>(letter));
  return upper >= 'A' && upper <= 'Z' ? upper - 'A' : -1;
}

}  // namespace murk::core
