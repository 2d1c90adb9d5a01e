// murkvale xray: looks at files in a share's backing directory, offline, and
// tells for each whether it carries a valid file header (so that an active
// share opens it), its nonce, and its physical and logical size. Support
// staff use it to find files that were written around the filter: those
// cannot be opened through the share and read as cipher-text garbage if
// given a header by hand.
//
// One line per file, the name last so that names with blanks stay intact:
//   STATE NONCE PHYSICAL LOGICAL FILE
// STATE is "valid", "short" (shorter than a header), "unmarked" (no "DHCD"
// at byte 8), "not-file" (not a regular file) or "unreadable" (with the
// reason on standard error); "-" stands for what the state does not have.
// Exit status 0 when every file is valid, 1 otherwise, 2 for bad arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/io/file_header.h"
#include "platform/fd_io.h"
#include "tools/murkvale/commands.h"
#include "tools/murkvale/share_cli.h"

namespace murk::tool {
namespace {

constexpr char kCommand[] = "xray";
// Every network drive reports 512-byte sectors, so that is the header length
// other workstations write; a copy from a drive with other sectors can say so.
constexpr std::uint64_t kDefaultHeaderLength = 512;

bool ParseLength(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 6) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return io::InspectableHeaderLength(v);
}

void Line(const char* state, const std::string& nonce, const std::string& physical, const std::string& logical,
          const std::string& file) {
  std::printf("%-10s %-16s %12s %12s %s\n", state, nonce.c_str(), physical.c_str(), logical.c_str(), file.c_str());
}

// Prints the file's line; true when it has a valid header.
bool Examine(const std::string& file, std::uint64_t header_length) {
  // Non-blocking, so that a FIFO given by mistake does not hang the tool.
  platform::UniqueFd fd = platform::OpenFd(file.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    Line("unreadable", "-", "-", "-", file);
    Failed(kCommand, file + ": " + std::strerror(err));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Line("not-file", "-", "-", "-", file);
    return false;
  }
  const auto physical = static_cast<std::uint64_t>(st.st_size);
  const std::string physical_text = std::to_string(physical);
  std::uint8_t header[io::kNonceSize];
  errno = 0;
  const io::HeaderCheck check = io::ReadHeader(fd.get(), physical, static_cast<std::uint32_t>(header_length), header);
  const int err = errno;
  fd.reset();
  switch (check) {
    case io::HeaderCheck::kValid:
      break;
    case io::HeaderCheck::kTooShort:
      Line("short", "-", physical_text, "-", file);
      return false;
    case io::HeaderCheck::kNoMagic:
      Line("unmarked", "-", physical_text, "-", file);
      return false;
    case io::HeaderCheck::kReadError:
      Line("unreadable", "-", physical_text, "-", file);
      Failed(kCommand, file + ": cannot read its first " + std::to_string(header_length) + " bytes: " +
                           std::strerror(err));
      return false;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string nonce;
  for (std::size_t i = 0; i < io::kNonceSize; ++i) {
    nonce += kHex[header[i] >> 4];
    nonce += kHex[header[i] & 0xf];
  }
  Line("valid", nonce, physical_text, std::to_string(physical - header_length), file);
  return true;
}

}  // namespace

int CmdXray(int argc, char** argv) {
  ParsedArgs args;
  if (!ParseArgs(kCommand, argc, argv, 1, {"--header-length"}, {}, args)) return 2;
  if (args.positional.empty()) return Usage(kCommand, "name at least one file");
  std::uint64_t header_length = kDefaultHeaderLength;
  if (const std::string* h = args.Value("--header-length")) {
    if (!ParseLength(*h, header_length))
      return Usage(kCommand, "--header-length takes a number of bytes from 12 to 65536");
  }
  bool all_valid = true;
  for (const std::string& file : args.positional) all_valid = Examine(file, header_length) && all_valid;
  std::fflush(stdout);
  return all_valid ? 0 : 1;
}

}  // namespace murk::tool
