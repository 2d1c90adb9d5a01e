// printlog: the token layer's log, one file written by every process that
// uses the layer (applications and the worker).
//
// Each process keeps its lines in a 64 KiB ring and appends the ring to the
// file under the "logfile" mutex, waiting for it at most 10 s: a file held by
// a stalled process costs a line at most that long and loses nothing until
// 64 KiB are pending (then the oldest whole lines go). Threads of a process
// enter one at a time.
//
// The level, the file's path and size and the holder of the computer lock
// live in the shared area; a process binds the log to them once it has
// mapped the area and unbinds before it unmaps. printlog before binding,
// after unbinding and in a child forked from the bound process does nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/shm/process_sync.h"
#include "tavtoken/log/log_line.h"

namespace murk::tavtoken {

inline constexpr std::size_t kLogRingSize = 65536;
inline constexpr std::uint32_t kLogFileWaitMs = 10000;
inline constexpr std::size_t kLogPathSize = 260;
// Past this size the file becomes "<path>.bak" before the next write.
inline constexpr std::int64_t kLogRotateSize = 0x100000;

// The log callback handed to driver classes and outside modules.
using LogFunction = void (*)(int level, const char* format, ...);

// Where the shared state of the log is; every pointer must stay valid while
// bound.
struct LogBinding {
  std::atomic<std::int32_t>* level = nullptr;      // lines up to this level are written
  char* path = nullptr;                            // kLogPathSize bytes, "" = no file
  std::int32_t* file_size = nullptr;               // under the mutex
  std::atomic<std::int32_t>* locked_by = nullptr;  // shown in every line
  platform::ProcessMutex* mutex = nullptr;         // "logfile"
};

void BindLog(const LogBinding& binding);
// Unbinds; with `only_level`, only when the log is bound to that level (a
// process may map the area more than once, tests do).
void UnbindLog(const std::atomic<std::int32_t>* only_level = nullptr);

// The instance id (0 in the worker) and program name this process's lines
// carry.
void SetLogIdentity(std::int32_t instance_id, const char* program_name);

void printlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprintlog(int level, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// "<text> : <system message for error_number>" (English, whatever the
// locale).
void PrintLogSystemError(int level, const char* text, int error_number);

// Sets the level and the file of the bound log (once, by the first process
// that initialises the layer). The file is "<dir>/tavtoken_<session>.log",
// see ChooseLogFilePath; its size is taken, and when it exists already two
// empty lines mark where this run begins.
void SetUpLogFile(std::int32_t level, const std::string& log_dir, uid_t session);

// For tests: the clock of the stamps (nullptr: local time), the bound on
// waiting for the "logfile" mutex, and the bytes waiting in the ring.
void SetLogTimeSource(LocalTime (*source)());
void SetLogFileWait(std::uint32_t milliseconds);
std::size_t PendingLogBytes();

}  // namespace murk::tavtoken
