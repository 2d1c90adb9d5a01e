// Share names as the driver knows them: from the redirector's target of a
// drive, in UTF-16 with length and tail index, and the session and drive of
// a listed record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/utf.h"
#include "service/core/share_name.h"

#include "platform/utf.h"
#include "support/log.h"
#include "support/test/temp_dir.h"

namespace murk::core {
namespace {

// Stands in for the system's drive queries. QueryDosDevice answers only for drive texts that were
// put into `targets`, matched exactly, so "x:" does not find an entry stored as "X:".
// GetDiskFreeSpace always fails.
class TargetTable final : public DriveQueries {
 public:
  bool QueryDosDevice(std::string_view drive, std::string& target) override {
    const auto it = targets.find(std::string(drive));
    // A drive missing from the map reports failure and leaves `target` untouched, which is how the
    // undefined-drive case is modelled.
    if (it == targets.end()) return false;
    target = it->second;
    return true;
  }
  bool GetDiskFreeSpace(std::string_view, std::uint32_t&, std::uint32_t&) override {
    return false;
  }
  std::map<std::string, std::string> targets;
};

// The expected values show the result is "\;" plus the drive's own letter, upper-cased, plus the
// target from its colon onward. The drive text comes back whenever the target lacks the
// case-sensitive redirector prefix followed by a colon; the 25- and 26-character cases probe that
// boundary.
TEST(ShareName, FromTheRedirectorsTarget) {
  struct Case {
    const char* name;
    const char* drive;
    const char* target;  // nullptr: the drive is not defined
    const char* expected;
  };
  const Case cases[] = {
      {"redirector drive", "X:", "\\Device\\LanmanRedirector\\;X:00000000000003E8\\SERVER\\SHARE",
       "\\;X:00000000000003E8\\SERVER\\SHARE"},
      {"lower case is raised", "m:", "\\Device\\LanmanRedirector\\;m:00000000000003e8\\srv\\Data",
       "\\;M:00000000000003E8\\SRV\\DATA"},
      {"the letter comes from the drive text", "Y:",
       "\\Device\\LanmanRedirector\\;X:0000000000000000\\S\\T", "\\;Y:0000000000000000\\S\\T"},
      {"a local drive's target", "C:", "\\Device\\HarddiskVolume2", "C:"},
      {"exactly the device name and one more", "X:", "\\Device\\LanmanRedirector\\", "X:"},
      {"26 characters, no colon", "X:", "\\Device\\LanmanRedirector\\A", "X:"},
      {"26 characters with a colon", "X:", "\\Device\\LanmanRedirector:A", "\\;X:A"},
      {"prefix in another case", "X:", "\\device\\lanmanredirector\\;X:0\\S\\T", "X:"},
      {"undefined drive", "Z:", nullptr, "Z:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.target ? c.target : "";
    // Each case runs through both entry points: the pure conversion, and GetShareName reading the
    // target through the table.
    EXPECT_EQ(ShareNameFromTarget(c.drive, c.target ? &target : nullptr), c.expected);
    TargetTable table;
    // For the undefined drive the map stays empty, so the lookup fails.
    if (c.target) table.targets[c.drive] = c.target;
    EXPECT_EQ(GetShareName(table, c.drive), c.expected);
  }
}

TEST(ShareName, LogsWhatItReturns) {
  murk::testing::TempDir dir;
  const std::string log = dir.File("log");
  // Level 1 switches logging on, writing to a file in the temporary directory under the source
  // name "MurkSrv".
  support::LogConfigure(1, 1, log.c_str(), "MurkSrv");
  TargetTable table;
  table.targets["X:"] = "\\Device\\LanmanRedirector\\;X:00000000000003E8\\SERVER\\SHARE";
  GetShareName(table, "X:");
  const LogonId id = LogonIdForUser(1000);
  // Switches logging off and puts back the default path and source before any assertion runs. A
  // failing check therefore cannot leave later tests writing into this file.
  support::LogConfigure(0, 1, ".", "TvSrv");
  // 1000 is 0x3E8. The log is expected to show the identifier in lower-case hex, while the share
  // name keeps its upper-case digits.
  EXPECT_EQ(id, (LogonId{0, 1000}));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // LogWrite ends every line with "\r\n", so the searches include it.
  EXPECT_NE(text.str().find("MurkSrv - Getting ShareName for X:\r\n"), std::string::npos);
  EXPECT_NE(text.str().find("MurkSrv - Returning \\;X:00000000000003E8\\SERVER\\SHARE\r\n"),
            std::string::npos);
  EXPECT_NE(text.str().find("MurkSrv - AuthenticationId 00000000000003e8\r\n"), std::string::npos);
}

// Going by these cases, `chars` counts the terminating zero, and `tail_index` is the index of the
// first backslash after the colon (20 for the per-session name), or the length when there is none.
// The last check round-trips the result back to the UTF-8 input.
TEST(ShareName, Utf16WithLengthAndTail) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::u16string wide;
    std::uint32_t tail;
  };
  const Case cases[] = {
      {"per-session name", "\\;X:00000000000003E8\\SERVER\\SHARE", true,
       u"\\;X:00000000000003E8\\SERVER\\SHARE", 20},
      {"drive text", "X:", true, u"X:", 2},
      {"no colon", "\\SERVER\\SHARE", true, u"\\SERVER\\SHARE", 13},
      {"non-ASCII", "\\;X:0\\SÜD\\Ärzte", true, u"\\;X:0\\SÜD\\Ärzte", 5},
      {"outside the basic plane", "\\;X:0\\S\\\xF0\x9F\x98\x80", true, u"\\;X:0\\S\\\U0001F600", 5},
      {"cut sequence", "\\;X:0\\S\\\xC3", false, u"", 0},
      {"stray continuation byte", "\\;X:0\\\x80", false, u"", 0},
      {"overlong form", "\\;X:0\\\xC0\xAF", false, u"", 0},
      {"encoded surrogate", "\\;X:0\\\xED\xA0\x80", false, u"", 0},
      {"longest", std::string(1969, 'A'), true, std::u16string(1969, u'A'), 1969},
      {"one too long", std::string(1970, 'A'), false, u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WideShareName out;
    ASSERT_EQ(ToWideShareName(c.text, out), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.name, c.wide);
    EXPECT_EQ(out.chars, c.wide.size() + 1);
    EXPECT_EQ(out.tail_index, c.tail);
    EXPECT_EQ(platform::Utf16ToUtf8Lossy(out.name), c.text);
  }
}

TEST(ShareName, RecordsOfASession) {
  struct Case {
    const char* name;
    std::u16string record;
    LogonId session;
    bool mine;
    char letter;
  };
  const LogonId uid1000{0, 0x3E8};
  const Case cases[] = {
      {"this session", u"\\;X:00000000000003E8\\SERVER\\SHARE", uid1000, true, 'X'},
      {"another session", u"\\;X:00000000000003E9\\SERVER\\SHARE", uid1000, false, 0},
      {"high part differs", u"\\;X:00000001000003E8\\SERVER\\SHARE", uid1000, false, 0},
      {"lower-case digits", u"\\;q:00000000000003e8\\S\\T", uid1000, true, 'Q'},
      {"a drive text belongs to session 0", u"X:", LogonId{0, 0}, true, 'X'},
      {"but not to another", u"X:", uid1000, false, 0},
      {"no colon", u"\\SERVER\\SHARE", LogonId{0, 0}, false, 0},
      {"colon first", u":00000000000003E8", uid1000, false, 0},
      {"no letter before the colon", u"\\;1:00000000000003E8\\S", uid1000, false, 0},
      {"short identifier", u"\\;X:3E8\\S\\T", LogonId{0x3E8, 0}, true, 'X'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char letter = '?';
    EXPECT_EQ(RecordOfSession(c.record, c.session, letter), c.mine);
    EXPECT_EQ(letter, c.letter);
  }
}

// Bits 0 to 25 map to "A:" to "Z:", and anything else maps to an empty text. DriveBit accepts
// either case and gives -1 for any character that is not a letter, such as '[', which follows 'Z'.
TEST(ShareName, DriveTextsAndBits) {
  EXPECT_EQ(DriveTextFromBit(0), "A:");
  EXPECT_EQ(DriveTextFromBit(25), "Z:");
  EXPECT_EQ(DriveTextFromBit(26), "");
  EXPECT_EQ(DriveTextFromBit(31), "");
  EXPECT_EQ(DriveTextFromBit(-1), "");
  EXPECT_EQ(DriveBit('A'), 0);
  EXPECT_EQ(DriveBit('x'), 23);
  EXPECT_EQ(DriveBit('['), -1);
  EXPECT_EQ(DriveBit('1'), -1);
}

}  // namespace
}  // namespace murk::core
