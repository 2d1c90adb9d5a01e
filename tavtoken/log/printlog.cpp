#include "tavtoken/log/printlog.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "platform/fd_io.h"
#include "tavtoken/log/log_file.h"

namespace murk::tavtoken {
namespace {

// One per process. Everything but the entry counter and the owner's pid is
// touched only by the thread that entered.
struct LogState {
  std::atomic<int> entered{0};
  // getpid() of the process that bound the log; 0 while unbound. A child
  // forked from it sees another pid and stays out.
  std::atomic<pid_t> bound_pid{0};
  LogBinding binding;
  std::int32_t instance_id = 0;
  char program[16] = {};
  LocalTime (*time_source)() = nullptr;
  std::atomic<std::uint32_t> file_wait_ms{kLogFileWaitMs};
  char ring[kLogRingSize] = {};
  std::size_t read = 0;   // next byte to write to the file
  std::size_t write = 0;  // next free byte; read == write: empty
  char message[kLogMessageLimit] = {};
};

LogState& State() {
  static LogState state;
  return state;
}

void PauseBriefly() {
  // 1 to 3 ms, at random, so that threads that collide do not collide again.
  thread_local std::minstd_rand random(static_cast<unsigned>(::gettid()));
  timespec t{0, static_cast<long>(1 + random() % 3) * 1000000L};
  nanosleep(&t, nullptr);
}

void Enter(LogState& s) {
  while (s.entered.fetch_add(1, std::memory_order_acquire) != 0) {
    s.entered.fetch_sub(1, std::memory_order_release);
    PauseBriefly();
  }
}

void Leave(LogState& s) { s.entered.fetch_sub(1, std::memory_order_release); }

LocalTime Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  LocalTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(now.tv_nsec / 1000000L);
  return t;
}

std::size_t Used(const LogState& s) { return (s.write + kLogRingSize - s.read) % kLogRingSize; }

// Appends a line and its "\r\n". When the ring is full the oldest whole
// lines make room, so that the file never gets the tail of a line.
void AppendLine(LogState& s, const std::string& line) {
  const std::size_t length = line.size() + 2;
  while (kLogRingSize - 1 - Used(s) < length) {
    while (s.read != s.write) {
      const char c = s.ring[s.read];
      s.read = (s.read + 1) % kLogRingSize;
      if (c == '\n') break;
    }
  }
  for (const char c : line) {
    s.ring[s.write] = c;
    s.write = (s.write + 1) % kLogRingSize;
  }
  s.ring[s.write] = '\r';
  s.write = (s.write + 1) % kLogRingSize;
  s.ring[s.write] = '\n';
  s.write = (s.write + 1) % kLogRingSize;
}

std::string MakeLine(LogState& s, int level, const char* message, std::size_t format_length) {
  LineStamp stamp;
  stamp.time = s.time_source != nullptr ? s.time_source() : Now();
  stamp.instance_id = s.instance_id;
  stamp.program = s.program;
  stamp.locked_by = s.binding.locked_by->load(std::memory_order_relaxed);
  return FormatLogLine(level, message, format_length, stamp);
}

// Counts what reached the file into `file_size`, a write cut short too.
bool WriteAll(int fd, const char* data, std::size_t length, std::int32_t* file_size) {
  const ssize_t n = platform::WriteAll(fd, data, length);
  if (n > 0) *file_size += static_cast<std::int32_t>(n);
  return n == static_cast<ssize_t>(length);
}

// The path as it is in the shared area, cut at its end or at the buffer's.
std::string SharedPath(const LogBinding& b) {
  return std::string(b.path, ::strnlen(b.path, kLogPathSize - 1));
}

// Under the "logfile" mutex: appends the ring to the file, rotating first
// when the file has grown past kLogRotateSize.
void WriteRing(LogState& s) {
  const LogBinding& b = s.binding;
  const std::string path = SharedPath(b);
  if (path.empty() || b.level->load(std::memory_order_relaxed) <= 0) return;
  int fd = OpenLogFile(path);
  if (fd < 0) return;  // the lines wait in the ring
  struct stat st {};
  // The size is read from the file itself: another process, or somebody
  // outside the layer, may have moved or truncated it since.
  if (::fstat(fd, &st) == 0) *b.file_size = static_cast<std::int32_t>(st.st_size);
  if (*b.file_size > kLogRotateSize && RotateLogFile(path)) {
    ::close(fd);
    *b.file_size = 0;
    fd = OpenLogFile(path);
    if (fd < 0) return;
  }
  if (s.read >= kLogRingSize || s.write >= kLogRingSize) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "\n**********FATAL: printlog() internal error: cWrite=%ld, cLoop=%d, rd=%ld, "
                  "wr=%ld, buf=%ld ********\n",
                  0L, 0, static_cast<long>(s.read), static_cast<long>(s.write),
                  static_cast<long>(kLogRingSize));
    WriteAll(fd, text, std::strlen(text), b.file_size);
    s.read = s.write = 0;
  }
  while (s.read != s.write) {
    const std::size_t end = s.write > s.read ? s.write : kLogRingSize;
    const std::size_t length = end - s.read;
    const bool whole = WriteAll(fd, s.ring + s.read, length, b.file_size);
    if (!whole) break;  // disk full: keep the rest for later
    s.read = end % kLogRingSize;
  }
  ::close(fd);
}

void Flush(LogState& s) {
  platform::ProcessMutex* mutex = s.binding.mutex;
  const platform::LockResult locked = mutex->Lock(s.file_wait_ms.load(std::memory_order_relaxed));
  if (locked == platform::LockResult::kTimeout || locked == platform::LockResult::kFailed) return;
  if (locked == platform::LockResult::kAbandoned) {
    // Its owner died while writing the file: the file may end in a partial
    // line and the shared size may be stale; the size is read afresh below.
    AppendLine(s, MakeLine(s, 0,
                           "!printlog(): Mutex 'logfile' von beendetem Prozess verlassen, "
                           "pruefe Dateigroesse",
                           2));
  }
  WriteRing(s);
  mutex->Unlock();
}

}  // namespace

void BindLog(const LogBinding& binding) {
  LogState& s = State();
  if (binding.level == nullptr || binding.path == nullptr || binding.file_size == nullptr ||
      binding.locked_by == nullptr || binding.mutex == nullptr) {
    return;
  }
  Enter(s);
  s.binding = binding;
  s.read = s.write = 0;
  s.bound_pid.store(::getpid(), std::memory_order_release);
  Leave(s);
}

void UnbindLog(const std::atomic<std::int32_t>* only_level) {
  LogState& s = State();
  if (s.bound_pid.load(std::memory_order_acquire) != ::getpid()) return;
  Enter(s);
  if (only_level == nullptr || s.binding.level == only_level) {
    s.bound_pid.store(0, std::memory_order_release);
    s.binding = LogBinding{};
    s.read = s.write = 0;
  }
  Leave(s);
}

void SetLogIdentity(std::int32_t instance_id, const char* program_name) {
  LogState& s = State();
  Enter(s);
  s.instance_id = instance_id;
  std::snprintf(s.program, sizeof s.program, "%s", program_name != nullptr ? program_name : "");
  Leave(s);
}

void vprintlog(int level, const char* format, va_list arguments) {
  LogState& s = State();
  const pid_t me = ::getpid();
  if (format == nullptr || s.bound_pid.load(std::memory_order_acquire) != me) return;
  Enter(s);
  if (s.bound_pid.load(std::memory_order_relaxed) == me) {
    if (level < 0) level = 0;
    // A configured level of 0 is logging switched off: nothing is kept for
    // later either.
    const std::int32_t configured = s.binding.level->load(std::memory_order_relaxed);
    if (configured > 0 && configured >= level) {
      std::vsnprintf(s.message, sizeof s.message, format, arguments);
      AppendLine(s, MakeLine(s, level, s.message, std::strlen(format)));
      Flush(s);
    }
  }
  Leave(s);
}

void printlog(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintlog(level, format, arguments);
  va_end(arguments);
}

void PrintLogSystemError(int level, const char* text, int error_number) {
  const char* description = ::strerrordesc_np(error_number);
  if (description == nullptr) description = "Unknown error";
  printlog(level, "%s : %s", text != nullptr ? text : "", description);
}

void SetUpLogFile(std::int32_t level, const std::string& log_dir, uid_t session) {
  LogState& s = State();
  const pid_t me = ::getpid();
  if (s.bound_pid.load(std::memory_order_acquire) != me) return;
  const std::string path = level >= 1 ? ChooseLogFilePath(log_dir, session) : std::string();
  bool existed = false;
  Enter(s);
  if (s.bound_pid.load(std::memory_order_relaxed) == me) {
    const LogBinding& b = s.binding;
    b.level->store(level, std::memory_order_relaxed);
    const platform::LockResult locked = b.mutex->Lock(s.file_wait_ms.load());
    if (locked == platform::LockResult::kLocked || locked == platform::LockResult::kAbandoned) {
      std::snprintf(b.path, kLogPathSize, "%s", path.c_str());
      struct stat st {};
      existed = !path.empty() && ::lstat(path.c_str(), &st) == 0;
      *b.file_size = existed ? static_cast<std::int32_t>(st.st_size) : 0;
      b.mutex->Unlock();
    }
  }
  Leave(s);
  if (existed) {
    printlog(0, "%s", "");
    printlog(0, "%s", "");
  }
}

void SetLogTimeSource(LocalTime (*source)()) {
  LogState& s = State();
  Enter(s);
  s.time_source = source;
  Leave(s);
}

void SetLogFileWait(std::uint32_t milliseconds) { State().file_wait_ms.store(milliseconds); }

std::size_t PendingLogBytes() {
  LogState& s = State();
  Enter(s);
  const std::size_t used = Used(s);
  Leave(s);
  return used;
}

}  // namespace murk::tavtoken
