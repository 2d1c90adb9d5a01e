// The exact log line, with a fixed clock: a table of calls and the lines
// they make.
#include "tavtoken/log/log_line.h"

#include <gtest/gtest.h>

#include "tavtoken/log/class_log.h"

namespace murk::tavtoken {
namespace {

// One row of the table: the stamp fields set for that row, the message with the length of its
// format, and the exact line expected.
struct Case {
  const char* what;
  int level;
  std::string message;
  std::size_t format_length;
  std::int32_t instance_id;
  const char* program;
  std::int32_t locked_by;
  std::string line;
};

TEST(LogLine, Format) {
  // The fields are in order year, month, day, hour, minute, second, millisecond, so the stamp
  // reads day first with a two-digit year, as 07.03.24 08:05:09,042.
  const LocalTime t{2024, 3, 7, 8, 5, 9, 42};
  const std::string stamp = "07.03.24 08:05:09,042 ";
  // Ids and the lock holder print in hex (16 as 10, 11 as B). Programs longer than six characters
  // are cut, and shorter ones are right-aligned. In the escape row only the ESC and DEL bytes
  // become blanks, so "[0m" stays.
  const Case cases[] = {
      {"plain line", 3, "TokenMux::Open ...", 14, 2, "MurkSrvToken", 0,
       stamp + "[2:MurkSr] C0 ...TokenMux::Open ..."},
      {"worker, level 0, lock held by 11", 0, "!Fehler", 7, 0, "worker", 11,
       stamp + "[0:worker] CB !Fehler"},
      {"short program padded", 1, "ab", 2, 16, "tv", 0, stamp + "[10:    tv] C0 .ab"},
      {"dots stop at 12", 15, "xy", 2, 1, "prog", 0, stamp + "[1:  prog] C0 ............xy"},
      {"negative level: no dots", -4, "xy", 2, 1, "prog", 0, stamp + "[1:  prog] C0 xy"},
      {"format of one character: no dots", 9, "%d", 1, 1, "prog", 0, stamp + "[1:  prog] C0 %d"},
      {"one character: a rule line", 1, "-", 1, 1, "prog", 0, std::string(79, '-')},
      {"one character from a longer format", 5, "=", 2, 1, "prog", 0, std::string(79, '=')},
      {"empty message: empty line", 1, "", 2, 1, "prog", 0, ""},
      {"tab, line break, escape become blanks", 1, "a\tb\r\nc\x1b[0m\x7f", 2, 1, "prog", 0,
       stamp + "[1:  prog] C0 .a b  c [0m "},
      {"UTF-8 text stays", 1, "unterstützt", 2, 1, "prog", 0, stamp + "[1:  prog] C0 .unterstützt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineStamp s;
    s.time = t;
    s.instance_id = c.instance_id;
    s.program = c.program;
    s.locked_by = c.locked_by;
    EXPECT_EQ(FormatLogLine(c.level, c.message, c.format_length, s), c.line);
  }
}

TEST(LogLine, CutAt2046Characters) {
  LineStamp s;
  s.program = "prog";
  // The stamp uses all-zero fields. Because the cut only drops the tail of the 3000-character
  // message, the last kept byte is still an x.
  const std::string line = FormatLogLine(1, std::string(3000, 'x'), 2, s);
  EXPECT_EQ(line.size(), kLogLineLimit);
  EXPECT_EQ(line.back(), 'x');
}

// Level and text of each call Capture received, in call order; cleared before the calls it checks.
std::vector<std::pair<int, std::string>> g_calls;

// Records each call made through LogWithPrefix and requires the formatted text to arrive as the
// single argument of a "%s" format.
void Capture(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ASSERT_STREQ(format, "%s");
  g_calls.emplace_back(level, va_arg(arguments, const char*));
  va_end(arguments);
}

// The printf attribute lets the compiler check the format against the arguments, as for printlog.
void Prefixed(int level, const std::string& prefix, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Prefixed(int level, const std::string& prefix, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogWithPrefix(Capture, level, prefix, format, arguments);
  va_end(arguments);
}

TEST(ClassLog, PrefixesAndRuleLines) {
  // -1 and nullptr give a dash for the id and dashes for the name. Names are cut to five
  // characters, and shorter ones are right-aligned.
  EXPECT_EQ(ClassPrefix("ToknBase", 0x1000, "Aladdin"), "ToknBase[1000]Aladd:");
  EXPECT_EQ(ClassPrefix("ToknBase", -1, nullptr), "ToknBase[-]-----:");
  EXPECT_EQ(ClassPrefix("Token", 0x2003, "IKey"), "Token[2003] IKey:");
  g_calls.clear();
  Prefixed(3, "TokenMux:", "Open %d", 7);
  // The one-character message must reach Capture without the prefix, so that it still makes a rule
  // line.
  Prefixed(1, "TokenMux:", "-");
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0], std::make_pair(3, std::string("TokenMux:Open 7")));
  EXPECT_EQ(g_calls[1], std::make_pair(1, std::string("-")));
}

}  // namespace
}  // namespace murk::tavtoken
