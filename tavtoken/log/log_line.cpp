/*
 * Builds one log line from a message and its stamp. A one-character message becomes a 79-character
 * rule line with no stamp. A longer one gets the date, time, instance, program and lock holder,
 * then one dot per level, then the text. Either way the result is cut to kLogLineLimit, and every
 * control byte becomes a blank.
 */
#include "tavtoken/log/log_line.h"

#include <cstdio>

namespace murk::tavtoken {

std::string FormatLogLine(int level, std::string_view message, std::size_t format_length,
                          const LineStamp& stamp) {
  std::string line;
  if (message.size() == 1) {
    line.assign(kLogRuleLength, message[0]);
  } else if (!message.empty()) {
    char head[96];
    const LocalTime& t = stamp.time;
    const std::string_view program = stamp.program.substr(0, 6);
    std::snprintf(head, sizeof head, "%02d.%02d.%02d %02d:%02d:%02d,%03d [%X:%6.*s] C%X ", t.day,
                  t.month, t.year % 100, t.hour, t.minute, t.second, t.millisecond,
                  static_cast<unsigned>(stamp.instance_id), static_cast<int>(program.size()),
                  program.data(), static_cast<unsigned>(stamp.locked_by));
    line = head;
    if (format_length >= 2) {
      // Clamps the level to 0..kLogMaxDots, so level 15 gives 12 dots and level -4 gives none.
      const int dots = level < 0 ? 0 : level > kLogMaxDots ? kLogMaxDots : level;
      line.append(static_cast<std::size_t>(dots), '.');
    }
    line.append(message);
  }
  if (line.size() > kLogLineLimit) line.resize(kLogLineLimit);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are text (UTF-8), not control characters.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return line;
}

}  // namespace murk::tavtoken
