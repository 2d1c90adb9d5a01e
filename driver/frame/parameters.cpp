#include "driver/frame/parameters.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace murk::frame {
namespace {

std::uint32_t Doubled(std::uint32_t value) {
  const std::uint64_t d = 2ull * value;
  return d > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(d);
}

struct Parameter {
  const char* name;      // the registry value's name
  const char* variable;  // its environment variable
  void (*apply)(DriverParameters& p, std::uint32_t configured);
};

const Parameter kParameters[] = {
    {"MaxShares", "MURKDRV_MAXSHARES",
     [](DriverParameters& p, std::uint32_t v) { p.MaxShares = Doubled(v); }},
    {"DebugFlags", "MURKDRV_DEBUGFLAGS",
     [](DriverParameters& p, std::uint32_t v) {
       p.DebugFlags = DriverParameters{}.DebugFlags | v;
     }},
};

}  // namespace

const char kDriverUsage[] =
    "usage: murkdrv [--MaxShares=N] [--DebugFlags=N] [--debug]\n"
    "  Serves the control device $MURK_RUNDIR/TavQrv (default /run/murkvale/TavQrv)\n"
    "  until SIGTERM or SIGINT.\n"
    "  --MaxShares=N   most shares in the table: 2*N (default 250); also MURKDRV_MAXSHARES\n"
    "  --DebugFlags=N  debug output bits, OR-ed into 2; also MURKDRV_DEBUGFLAGS\n"
    "  --debug         debug output to standard error as well as the system log\n";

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
                                   DriverParameters& parameters, std::string& notes,
                                   std::string& error) {
  parameters = DriverParameters{};
  std::uint32_t configured[std::size(kParameters)];
  bool have[std::size(kParameters)] = {};

  for (std::size_t i = 0; i < std::size(kParameters); ++i) {
    const char* text = getenv != nullptr ? getenv(kParameters[i].variable) : nullptr;
    if (text == nullptr) continue;
    if (ParseU32(text, configured[i])) {
      have[i] = true;
    } else {
      notes += std::string(kParameters[i].variable) + "=\"" + text +
               "\" is not a 32-bit number; the default stays\n";
    }
  }

  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    if (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")) return ParseOutcome::kHelp;
    if (!std::strcmp(arg, "--debug")) {
      parameters.DebugToStderr = true;
      continue;
    }
    bool known = false;
    for (std::size_t i = 0; i < std::size(kParameters); ++i) {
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

  for (std::size_t i = 0; i < std::size(kParameters); ++i) {
    if (have[i]) kParameters[i].apply(parameters, configured[i]);
  }
  return ParseOutcome::kRun;
}

}  // namespace murk::frame
