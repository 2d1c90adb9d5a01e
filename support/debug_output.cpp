/*
 * Sends debugger text either to a replaceable function pointer or, when none is set, to syslog at
 * debug priority. The pointer is atomic, so it can be swapped while other threads write.
 */
#include "support/debug_output.h"

#include <syslog.h>

#include <atomic>

namespace murk::support {
namespace {

std::atomic<DebugSink> g_sink{nullptr};

}  // namespace

void OutputDebugText(const char* text) {
  if (text == nullptr) return;
  if (DebugSink sink = g_sink.load(); sink != nullptr) {
    sink(text);
    return;
  }
  // "%s" keeps any '%' in the text from being read as a format.
  syslog(LOG_DEBUG, "%s", text);
}

DebugSink SetDebugSink(DebugSink sink) { return g_sink.exchange(sink); }

}  // namespace murk::support
