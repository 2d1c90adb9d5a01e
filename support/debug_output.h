// Text for a debugger. On this platform a debugger's view is the system log:
// every text goes to syslog at debug priority.
#pragma once

namespace murk::support {

void OutputDebugText(const char* text);

// Replaces where the texts go, for tests; nullptr restores the system log.
// Returns the previous sink.
using DebugSink = void (*)(const char* text);
DebugSink SetDebugSink(DebugSink sink);

}  // namespace murk::support
