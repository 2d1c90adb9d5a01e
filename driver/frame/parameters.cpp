/*
 * Builds DriverParameters from three sources in turn: the machine hive's Parameters key, the
 * environment, then the command line. Raw values collect in configured/have arrays indexed like
 * kParameters, so a later source overwrites an earlier one's value for the same parameter. Only
 * after all sources does each set entry's apply function write the field, so doubling and OR-ing
 * act once, on the winning value. Unreadable registry or environment values are noted and skipped;
 * a bad command-line value stops parsing with an error.
 */
#include "driver/frame/parameters.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ntstatus.h"
#include "platform/registry/registry.h"

namespace murk::frame {
namespace {

// Doubles in 64 bits so the product cannot wrap, then clamps: 100 gives 200, while 2147483648
// gives 4294967296, which is returned as UINT32_MAX.
std::uint32_t Doubled(std::uint32_t value) {
  const std::uint64_t d = 2ull * value;
  return d > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(d);
}

struct Parameter {
  const char* name;      // the registry value's name
  const char* variable;  // its environment variable
  void (*apply)(DriverParameters& p, std::uint32_t configured);
};

// The row order is the index shared by configured[] and have[]. Each row's name serves as both the
// registry value name and the --Name= switch.
const Parameter kParameters[] = {
    {"MaxNames", "MURKDRV_MAXNAMES",
     [](DriverParameters& p, std::uint32_t v) { p.MaxNames = v; }},
    {"MaxShares", "MURKDRV_MAXSHARES",
     [](DriverParameters& p, std::uint32_t v) { p.MaxShares = Doubled(v); }},
    {"DebugFlags", "MURKDRV_DEBUGFLAGS",
     [](DriverParameters& p, std::uint32_t v) {
       // Starts from the default (2), not the current field, so 0x5 gives 7 and 0 gives 2; bit 1
       // cannot be turned off.
       p.DebugFlags = DriverParameters{}.DebugFlags | v;
     }},
    {"AttachMode", "MURKDRV_ATTACHMODE",
     [](DriverParameters& p, std::uint32_t v) { p.AttachMode = v; }},
};
constexpr std::size_t kCount = std::size(kParameters);

void ReadRegistry(const reg::Hive& machine, std::uint32_t (&configured)[kCount],
                  bool (&have)[kCount], std::string& notes) {
  const std::uint32_t key = machine.OpenKey(kParametersKey);
  // A missing key is not an error: the defaults stay and no note is written.
  if (key == ERROR_FILE_NOT_FOUND) return;
  if (key != ERROR_SUCCESS) {
    // The driver still starts: with the defaults, and saying why.
    notes += (machine.LastError().empty() ? machine.Path() : machine.LastError()) +
             "; the registry's parameters are not used\n";
    return;
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    reg::Value value;
    const std::uint32_t err = machine.QueryValue(kParametersKey, kParameters[i].name, value);
    if (err == ERROR_FILE_NOT_FOUND) continue;
    // Only four-byte data of either dword type passes. A failed query, REG_SZ or a wrong size each
    // get a note instead.
    const bool dword = err == ERROR_SUCCESS && value.data.size() == 4 &&
                       (value.type == reg::REG_DWORD || value.type == reg::REG_DWORD_BIG_ENDIAN);
    if (!dword) {
      notes += std::string("Parameters\\") + kParameters[i].name +
               " is not a 32-bit value; the default stays\n";
      continue;
    }
    const std::uint8_t* b = value.data.data();
    // REG_DWORD is little-endian, so stored bytes 04 03 02 01 give 0x01020304; the big-endian type
    // reads them in reverse. The top byte is widened first because a byte of 0x80 or more,
    // promoted to int and shifted by 24, would overflow int.
    configured[i] = value.type == reg::REG_DWORD
                        ? (b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24)
                        : (b[3] | b[2] << 8 | b[1] << 16 | static_cast<std::uint32_t>(b[0]) << 24);
    have[i] = true;
  }
}

}  // namespace

const char kDriverUsage[] =
    "usage: murkdrv [--MaxNames=N] [--MaxShares=N] [--DebugFlags=N] [--AttachMode=N] [--debug]\n"
    "  Serves the control device $MURK_RUNDIR/TavQrv and the redirector\n"
    "  $MURK_RUNDIR/redirector (default /run/murkvale) and mounts connected drives\n"
    "  below $MURK_DRIVES (default /media/murkvale) until SIGTERM or SIGINT.\n"
    "  Parameters come from the machine hive's key\n"
    "  HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\MurkDrv\\Parameters;\n"
    "  the environment (MURKDRV_<NAME>) and the command line override it.\n"
    "  --MaxNames=N    most open files tracked at once (default 250)\n"
    "  --MaxShares=N   most shares in the table: 2*N (default 250)\n"
    "  --DebugFlags=N  debug output bits, OR-ed into 2\n"
    "  --AttachMode=N  2: attach the redirector at start (default); else at the start request\n"
    "  --debug         debug output to standard error as well as the system log\n";

// Requires a digit first (after an optional 0x), so blanks, '+', '-', "" and a bare "0x" fail
// before strtoull could accept them. Trailing text, ERANGE and values above UINT32_MAX also fail,
// leaving value unchanged. For example "0x10" gives 16, and "4294967296" gives false.
bool ParseU32(const char* text, std::uint32_t& value) {
  if (text == nullptr) return false;
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  const bool digit = base == 16 ? std::isxdigit(static_cast<unsigned char>(*text))
                                : std::isdigit(static_cast<unsigned char>(*text));
  if (!digit) return false;  // no sign, no blanks, not empty
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

ParseOutcome ParseDriverParameters(int argc, const char* const* argv, GetEnvironment getenv,
                                   const reg::Hive* machine, DriverParameters& parameters,
                                   std::string& notes, std::string& error) {
  // Resetting makes every unset parameter its default and drops anything left from an earlier call
  // on the same object.
  parameters = DriverParameters{};
  std::uint32_t configured[kCount] = {};
  bool have[kCount] = {};

  // Later sources override earlier ones: registry, environment, command line.
  if (machine != nullptr) ReadRegistry(*machine, configured, have, notes);

  for (std::size_t i = 0; i < kCount; ++i) {
    const char* text = getenv != nullptr ? getenv(kParameters[i].variable) : nullptr;
    if (text == nullptr) continue;
    std::uint32_t v;
    if (ParseU32(text, v)) {
      configured[i] = v;
      have[i] = true;
    } else {
      notes += std::string(kParameters[i].variable) + "=\"" + text +
               "\" is not a 32-bit number; it is not used\n";
    }
  }

  // The first --help returns at once, before any value is applied.
  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) return ParseOutcome::kHelp;
    if (!std::strcmp(arg, "--debug")) {
      parameters.DebugToStderr = true;
      continue;
    }
    bool known = false;
    for (std::size_t i = 0; i < kCount; ++i) {
      // The '=' is part of the prefix, so "--MaxShares" with no value counts as unknown.
      // "--MaxShares=" reaches ParseU32 with empty text and fails.
      const std::string prefix = std::string("--") + kParameters[i].name + "=";
      if (std::strncmp(arg, prefix.c_str(), prefix.size()) != 0) continue;
      known = true;
      if (!ParseU32(arg + prefix.size(), configured[i])) {
        error = std::string("murkdrv: ") + arg + ": not a 32-bit number";
        return ParseOutcome::kBadArguments;
      }
      have[i] = true;
    }
    if (!known) {
      error = std::string("murkdrv: unknown argument '") + arg + "'";
      return ParseOutcome::kBadArguments;
    }
  }

  // Example: environment MAXSHARES=100 and then --MaxShares=1 leave configured 1, which is applied
  // as 2.
  for (std::size_t i = 0; i < kCount; ++i) {
    if (have[i]) kParameters[i].apply(parameters, configured[i]);
  }
  return ParseOutcome::kRun;
}

}  // namespace murk::frame
