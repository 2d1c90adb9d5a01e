// The driver's parameters, read once at start from the driver's "Parameters"
// key in the machine hive (kParametersKey below), each a REG_DWORD. The
// environment (MURKDRV_MAXNAMES, ...) and the command line (--MaxNames=N,
// ...) override the registry, the command line winning; whatever the
// source, a configured MaxShares is doubled and a configured DebugFlags is
// OR-ed into the default. A value that is missing leaves the default; one
// that cannot be read (wrong type, a damaged hive, an unreadable environment
// value) does too, and is named in the notes.
#pragma once

#include <cstdint>
#include <string>

namespace murk::reg {
class Hive;
}

namespace murk::frame {

inline constexpr char kParametersKey[] = "System\\CurrentControlSet\\Services\\MurkDrv\\Parameters";

// "AttachMode" 2 attaches the redirector at start; any other value leaves it
// to the start request.
inline constexpr std::uint32_t kAttachAutomatically = 2;

struct DriverParameters {
  std::uint32_t MaxNames = 250;
  std::uint32_t MaxShares = 250;
  std::uint32_t DebugFlags = 2;
  std::uint32_t AttachMode = kAttachAutomatically;
  bool DebugToStderr = false;  // --debug
};

enum class ParseOutcome { kRun, kHelp, kBadArguments };

using GetEnvironment = const char* (*)(const char* name);

// `machine` may be null (no registry). `notes` collects what was ignored,
// one line each; `error` says what is wrong with the command line.
ParseOutcome ParseDriverParameters(int argc, const char* const* argv, GetEnvironment getenv,
                                   const reg::Hive* machine, DriverParameters& parameters,
                                   std::string& notes, std::string& error);

// A 32-bit value as decimal or 0x-prefixed hexadecimal, nothing else.
bool ParseU32(const char* text, std::uint32_t& value);

extern const char kDriverUsage[];

}  // namespace murk::frame
