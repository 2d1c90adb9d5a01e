/*
 * Builds the "Class[id]name:" prefix and puts it before each formatted message. The whole text is
 * passed to the log function as the argument of "%s", so the message is never read as a format
 * again.
 */
#include "tavtoken/log/class_log.h"

#include <cstdio>
#include <cstring>

namespace murk::tavtoken {

std::string ClassPrefix(const char* class_name, int id, const char* name) {
  char text[96];
  char id_text[16] = "-";
  // The id is printed in hex, so 0x1003 gives "1003". A negative id keeps the "-".
  if (id >= 0) std::snprintf(id_text, sizeof id_text, "%X", static_cast<unsigned>(id));
  // %5.5s pads or cuts the name to exactly five characters, so "Aladdin" becomes "Aladd". snprintf
  // cuts the whole prefix at 96 bytes.
  std::snprintf(text, sizeof text, "%s[%s]%5.5s:", class_name, id_text,
                name != nullptr ? name : "-----");
  return text;
}

void LogWithPrefix(LogFunction log, int level, const std::string& prefix, const char* format,
                   va_list arguments) {
  if (log == nullptr || format == nullptr) return;
  char message[kLogMessageLimit];
  std::vsnprintf(message, sizeof message, format, arguments);
  // Messages shorter than two characters skip the prefix.
  if (std::strlen(message) < 2) {
    log(level, "%s", message);
    return;
  }
  const std::string text = prefix + message;
  log(level, "%s", text.c_str());
}

}  // namespace murk::tavtoken
