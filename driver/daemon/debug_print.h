// The driver's debug output: each message is prefixed "MurkDrv!" and goes
// where a kernel debugger's output goes on this platform, the system log at
// debug priority, and standard error as well when the daemon runs with
// --debug. Nothing else is logged, and never a key.
#pragma once

#include <cstdint>

namespace murk::frame {

// "DebugFlags" bits.
inline constexpr std::uint32_t kDebugAttach = 0x1;  // attach, detach, mount, registration
inline constexpr std::uint32_t kDebugErrors = 0x2;
inline constexpr std::uint32_t kDebugNameQueries = 0x4;
inline constexpr std::uint32_t kDebugNameCacheDump = 0x1000 | 0x2000;
inline constexpr std::uint32_t kDebugBreakOnLoad = 0x80000000;

void SetDebugFlags(std::uint32_t flags);
std::uint32_t DebugFlags();
void SetDebugToStderr(bool enabled);

// Formats (at most 1024 bytes) and prints the message when one of `bits` is
// set in the flags; with `bits` 0 always.
void DebugPrint(std::uint32_t bits, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Stops in the debugger when one is attached to the daemon; without one the
// load goes on.
void BreakIntoDebugger();

}  // namespace murk::frame
