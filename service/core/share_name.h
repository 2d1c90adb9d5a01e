// How the driver knows a share: the redirector's per-session path of a
// drive, "\;X:<logon id>\SERVER\SHARE", sent in UTF-16 with its length and
// the index where the server-and-share part begins; and how the records the
// driver lists are told apart by logon session and drive letter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/core/drive_queries.h"

namespace murk::core {

inline constexpr char kRedirectorDevice[] = "\\Device\\LanmanRedirector";
// Share names are converted into a buffer of this many UTF-16 units.
inline constexpr std::size_t kMaxShareNameChars = 1970;

// The 64-bit logon identifier of a session (its AuthenticationId).
struct LogonId {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  bool operator==(const LogonId&) const = default;
};

// The identifier of the session of user `uid` (high part 0), logged as
// "AuthenticationId %08x%08x".
LogonId LogonIdForUser(std::uint32_t uid);

// The share name for a drive from its QueryDosDevice target: "\;" + letter
// + the target from its first colon on, upper case, when the target names
// the redirector; the drive text itself otherwise (also when there is no
// target).
std::string ShareNameFromTarget(std::string_view drive, const std::string* target);

// Asks for the drive's target and builds the share name, logged as
// "Getting ShareName for %s" and "Returning %s".
std::string GetShareName(DriveQueries& drives, std::string_view drive);

// A share name as the driver requests carry it.
struct WideShareName {
  std::u16string name;         // without terminator
  std::uint32_t chars = 0;     // units with the terminator
  std::uint32_t tail_index = 0;  // first "\" after the first ":", or the name's length
};

// UTF-8 to UTF-16. False for text that is not UTF-8 or longer than
// kMaxShareNameChars units with its terminator.
bool ToWideShareName(std::string_view name, WideShareName& out);

// Whether a listed share record belongs to the session: the character before
// its first colon is the drive letter (returned upper case), and the up to 16
// hexadecimal digits after the colon, high part first, are the identifier.
// Digits that are missing count as zero, as a record named by its drive text
// alone belongs to the session whose identifier is 0.
bool RecordOfSession(std::u16string_view name, LogonId session, char& letter);

// "A:".."Z:" for bits 0..25 of a drive mask; empty for any other bit.
// Only tests call it yet; its caller is the service, with masks from GetLogicalDrives.
std::string DriveTextFromBit(int bit);
// The mask bit of a drive letter (either case), or -1.
int DriveBit(char letter);

}  // namespace murk::core
