// Logging with a class prefix: every driver and token class puts its name,
// the token id it stands for and the first five characters of its device or
// driver name before each message ("ToknBase[1000]Aladd:Open(): ...").
#pragma once

#include <cstdarg>
#include <string>

#include "tavtoken/log/printlog.h"

namespace murk::tavtoken {

// "<class_name>[<id in hex>]<name, %5.5s>:"; "[-]" for id < 0 (before the
// driver is open), "-----" for a null name (no device chosen).
std::string ClassPrefix(const char* class_name, int id, const char* name);

// Formats the message and hands "<prefix><message>" to `log` as the argument
// of "%s"; a message shorter than two characters (a rule line) goes without
// the prefix.
void LogWithPrefix(LogFunction log, int level, const std::string& prefix, const char* format,
                   va_list arguments) __attribute__((format(printf, 4, 0)));

}  // namespace murk::tavtoken
