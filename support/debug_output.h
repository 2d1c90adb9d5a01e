// Text for a debugger. On this platform a debugger's view is the system log:
// every text goes to syslog at debug priority, and to standard error as well
// while a program runs in its console debug mode.
#pragma once

namespace murk::support {

void OutputDebugText(const char* text);

// Debug mode (the service's "-debug") also echoes to standard error.
void SetDebugOutputToStderr(bool enabled);

// Replaces where the texts go, for tests; nullptr restores the system log.
// Returns the previous sink.
using DebugSink = void (*)(const char* text);
DebugSink SetDebugSink(DebugSink sink);

}  // namespace murk::support
