#include "support/debug_output.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>

namespace murk::support {
namespace {

std::atomic<DebugSink> g_sink{nullptr};
std::atomic<bool> g_to_stderr{false};

}  // namespace

void OutputDebugText(const char* text) {
  if (text == nullptr) return;
  if (DebugSink sink = g_sink.load(); sink != nullptr) {
    sink(text);
    return;
  }
  syslog(LOG_DEBUG, "%s", text);
  if (g_to_stderr.load()) std::fputs(text, stderr);
}

void SetDebugOutputToStderr(bool enabled) { g_to_stderr.store(enabled); }

DebugSink SetDebugSink(DebugSink sink) { return g_sink.exchange(sink); }

}  // namespace murk::support
