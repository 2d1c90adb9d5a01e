// The driver's parameters. Until the registry store exists they come from the
// environment (MURKDRV_MAXSHARES, MURKDRV_DEBUGFLAGS) and the command line
// (--MaxShares=N, --DebugFlags=N, which win over the environment), with the
// registry's rules: a configured MaxShares is doubled, a configured
// DebugFlags is OR-ed into the default, and an environment value that cannot
// be read leaves the default.
#pragma once

#include <cstdint>
#include <string>

namespace murk::frame {

struct DriverParameters {
  std::uint32_t MaxShares = 250;
  std::uint32_t DebugFlags = 2;
  bool DebugToStderr = false;  // --debug
};

enum class ParseOutcome { kRun, kHelp, kBadArguments };

using GetEnvironment = const char* (*)(const char* name);

// `notes` collects what was ignored (unreadable environment values), one
// line each; `error` says what is wrong with the command line.
ParseOutcome ParseDriverParameters(int argc, const char* const* argv, GetEnvironment getenv,
                                   DriverParameters& parameters, std::string& notes,
                                   std::string& error);

// A 32-bit value as decimal or 0x-prefixed hexadecimal, nothing else.
bool ParseU32(const char* text, std::uint32_t& value);

extern const char kDriverUsage[];

}  // namespace murk::frame
