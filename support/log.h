// The diagnostic log: a plain-text trace for support staff, shared by the
// service and its key-source plug-in. Each line is appended by opening,
// writing and closing the file, so that no handle stays open and the file can
// be read, moved or deleted at any time.
#pragma once

#include <cstdint>

namespace murk::support {

inline constexpr std::uint32_t kLogDefaultMaxSizeMb = 1;
inline constexpr char kLogDefaultPath[] = ".";
inline constexpr char kLogDefaultSource[] = "TvSrv";
// Path and source name are cut to this many characters.
inline constexpr unsigned kLogMaxTextLength = 254;
// The debugger echo of a line is cut to this many bytes.
inline constexpr unsigned kLogEchoLength = 1023;

// Level 0 switches logging off, any other value on. `path` and `source_name`
// are kept when null. Call before the first LogWrite of this copy.
void LogConfigure(std::uint32_t level, std::uint32_t max_size_mb, const char* path,
                  const char* source_name);

// Appends "HH:MM:SS.mmm - <source> - <message>\r\n" (local time) and echoes the
// line to the debugger output. Never fails towards the caller.
void LogWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The size at which the log moves to its ".bak" file. Computed in 64 bits so
// that the service's default of 8196 MB means 8196 MB rather than wrapping to
// 4 MB.
std::uint64_t LogRotationThreshold(std::uint32_t max_size_mb);

}  // namespace murk::support
