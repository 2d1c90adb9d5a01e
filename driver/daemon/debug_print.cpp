/*
 * Debug output is filtered by a flag mask and sent to syslog, and optionally also to stderr. The
 * mask and the stderr switch are atomics, so any thread can change or read them without a lock.
 * BreakIntoDebugger reads the tracer pid from /proc before raising SIGTRAP, so without a tracer
 * the signal is never raised.
 */
#include "driver/daemon/debug_print.h"

#include <syslog.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace murk::frame {
namespace {

std::atomic<std::uint32_t> g_flags{kDebugErrors};
std::atomic<bool> g_to_stderr{false};

bool DebuggerAttached() {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      // TracerPid is 0 when no process traces the daemon.
      attached = std::atoi(line + 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return attached;
}

}  // namespace

void SetDebugFlags(std::uint32_t flags) { g_flags.store(flags); }
std::uint32_t DebugFlags() { return g_flags.load(); }
void SetDebugToStderr(bool enabled) { g_to_stderr.store(enabled); }

void DebugPrint(std::uint32_t bits, const char* format, ...) {
  if (bits != 0 && (g_flags.load() & bits) == 0) return;
  char message[1024];
  va_list ap;
  va_start(ap, format);
  // A longer message is truncated by vsnprintf to 1023 characters plus the terminator.
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  syslog(LOG_DEBUG, "%s...%s", "MurkDrv!", message);
  if (g_to_stderr.load()) std::fprintf(stderr, "%s...%s", "MurkDrv!", message);
}

void BreakIntoDebugger() {
  if (DebuggerAttached()) std::raise(SIGTRAP);
}

}  // namespace murk::frame
