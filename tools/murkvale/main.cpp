// murkvale: the command-line tool for users and support staff.
#include <cstdio>
#include <cstring>

#include "tools/murkvale/commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);  // argv[0] is the command word
  const char* usage;
};

const Command kCommands[] = {
    {"crypt", murk::tool::CmdCrypt,
     "crypt --alg none|standard|blowfish|idea|aes --key HEX [--nonce HEX] [--offset N] "
     "[--decrypt]\n      transform standard input to standard output as the filter would"},
    {"drv", murk::tool::CmdDrv,
     "drv version|list\n      the driver's protocol version, or each registered share and state"},
};

void Usage(FILE* out) {
  std::fprintf(out, "usage: murkvale COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : kCommands) std::fprintf(out, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") ||
      !std::strcmp(argv[1], "help")) {
    Usage(stdout);
    return 0;
  }
  for (const auto& c : kCommands) {
    if (!std::strcmp(argv[1], c.name)) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "murkvale: unknown command '%s' (try 'murkvale help')\n", argv[1]);
  return 2;
}
