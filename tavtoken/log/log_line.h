// The token layer's log line, built from the parts of one printlog call: a
// pure function, so that the exact format is tested with a fixed clock.
//
//   "13.12.24 08:05:09,042 [3:MurkSr] C0 ........message"
//    date     time  ms      instance id, program (6 characters), holder of
//    the computer lock, one dot per level (at most 12), the message.
// An empty message is an empty line; a message of one character is that
// character 79 times (a rule line, no stamp); control characters become
// blanks; the line is cut to 2046 characters (2048 with "\r\n").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murk::tavtoken {

inline constexpr std::size_t kLogMessageLimit = 2048;  // a formatted message, with its NUL
inline constexpr std::size_t kLogLineLimit = 2046;     // a line without "\r\n"
inline constexpr int kLogMaxDots = 12;
inline constexpr std::size_t kLogRuleLength = 79;

struct LocalTime {
  int year = 0;  // four digits; the line shows it modulo 100
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

struct LineStamp {
  LocalTime time;
  std::int32_t instance_id = 0;  // 0 in the worker
  std::string_view program;      // only its first 6 characters appear
  std::int32_t locked_by = 0;    // instance holding the computer lock
};

// `format_length` is the length of the printf format the message came from:
// formats shorter than two characters get no dots.
std::string FormatLogLine(int level, std::string_view message, std::size_t format_length,
                          const LineStamp& stamp);

}  // namespace murk::tavtoken
