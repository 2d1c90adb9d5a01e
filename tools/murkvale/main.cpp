// murkvale: the command-line tool for users and support staff.
#include <cstdio>
#include <cstring>

#include "tools/murkvale/commands.h"

namespace {

// One command word, the function that runs it, and its help text.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);  // argv[0] is the command word
  const char* usage;
};

// Searched in order by main; the help lists the commands in this same order.
const Command kCommands[] = {
    {"crypt", murk::tool::CmdCrypt,
     "crypt --alg none|standard|blowfish|idea|aes --key HEX [--nonce HEX] [--offset N] "
     "[--decrypt]\n      transform standard input to standard output as the filter would"},
    {"share", murk::tool::CmdShare,
     "share init X:|DIR [--alg aes|blowfish] [--backup|--no-backup] [--force] [--yes]\n"
     "  share passwd list X:|DIR | passwd add X:|DIR [--description TEXT] [--master]\n"
     "      [--new-password-file FILE] | passwd del X:|DIR --description TEXT [--yes]\n"
     "  share backup|restore|reset|info X:|DIR,  share unlock X:|DIR [--show-key]\n"
     "      initialise a share and manage its passwords, backup and configuration;\n"
     "      X: is a connected drive (as root; --session USER for a user's drive), DIR\n"
     "      the share's root directory, worked on without the driver. Passwords come\n"
     "      from --password-file FILE (its first line; - for standard input) or are\n"
     "      asked for without echo"},
    {"activate", murk::tool::CmdActivate,
     "activate X: [--session USER] [--password-file FILE]\n"
     "      switch filtering on and activate the drive's share with a password"},
    {"deactivate", murk::tool::CmdDeactivate,
     "deactivate X: [--session USER] [--force]\n"
     "      lock the drive's share again (--force: even with files open on it)"},
    {"status", murk::tool::CmdStatus,
     "status [--session USER]\n"
     "      the session's drives, each with its state: active, locked or not registered"},
    {"decrypt-file", murk::tool::CmdDecryptFile,
     "decrypt-file --share DIR FILE... [-o OUT] [--header-length N] [--password-file FILE]\n"
     "      decrypt files copied from the share in DIR (header length 512 by default)"},
    {"drv", murk::tool::CmdDrv,
     "drv version|list\n      the driver's protocol version, or each registered share and state"},
    {"net", murk::tool::CmdNet,
     "net map [\\\\SERVER\\SHARE DIR | \\\\SERVER\\SHARE /delete]\n"
     "      list or change the server map: where each share is reachable on this host\n"
     "  net use [--session=USER] [X: \\\\SERVER\\SHARE [/persistent:yes] | X: /delete]\n"
     "      list, connect or delete the drives of a logon session"},
    {"xray", murk::tool::CmdXray,
     "xray [--header-length N] FILE...\n"
     "      offline, on files of a share's backing directory: whether each has a valid\n"
     "      header, its nonce, physical and logical size; exit 1 if any has none"},
};

// Prints the help to out, one entry per command in the table.
void Usage(FILE* out) {
  std::fprintf(out, "usage: murkvale COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : kCommands) std::fprintf(out, "  %s\n", c.usage);
}

}  // namespace

int main(int argc, char** argv) {
  // No command word at all: help on standard error and status 2.
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") ||
      !std::strcmp(argv[1], "help")) {
    // Asking for help is not an error, so the help goes to standard output with status 0.
    Usage(stdout);
    return 0;
  }
  for (const auto& c : kCommands) {
    // The first entry whose name equals the word runs; it receives the arguments from the command
    // word on, and its result is the exit status.
    if (!std::strcmp(argv[1], c.name)) return c.run(argc - 1, argv + 1);
  }
  // Anything else is an argument error, status 2, with one line on standard error.
  std::fprintf(stderr, "murkvale: unknown command '%s' (try 'murkvale help')\n", argv[1]);
  return 2;
}
