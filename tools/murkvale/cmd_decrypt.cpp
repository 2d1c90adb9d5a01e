// murkvale decrypt-file: decrypts files copied from an encrypted share with
// the share's password, without the driver: the file header gives the nonce,
// the data after it is decrypted at its logical offsets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "service/config/loaded_config.h"
#include "driver/io/file_header.h"
#include "driver/io/stored_data.h"
#include "platform/fd_io.h"
#include "service/config/share_admin.h"
#include "support/secret.h"
#include "tools/murkvale/commands.h"
#include "tools/murkvale/password_input.h"
#include "tools/murkvale/share_cli.h"

namespace murk::tool {
namespace {

constexpr char kCommand[] = "decrypt-file";
// Every network drive reports 512-byte sectors, so that is what other
// workstations write; a copy made with another sector size can say so.
constexpr std::uint64_t kDefaultHeaderLength = 512;
// Data is read, decrypted and written 1 MiB at a time.
constexpr std::size_t kChunk = 1 << 20;

// Holds the key context on the heap together with its algorithm. The destructor wipes the context,
// so every return from CmdDecryptFile after construction clears the key material.
struct ShareCipher {
  std::unique_ptr<cipher::KeyContext> context = std::make_unique<cipher::KeyContext>();
  std::int32_t algorithm = 0;
  ~ShareCipher() { cipher::WipeKeyContext(*context); }
};

// Compares device and inode, so an output path that reaches the input under another name or
// through a link is still caught. A path that does not exist yet never matches.
bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Decrypts `input` into `output` ("-" for standard output). False after a
// message; a partly written output file is removed.
bool DecryptOne(const ShareCipher& share, std::uint64_t header_length, const std::string& input,
                const std::string& output) {
  const platform::UniqueFd in = platform::OpenFd(input.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) {
    Failed(kCommand, input + ": " + std::strerror(errno));
    return false;
  }
  auto fail = [&](const std::string& text) {
    Failed(kCommand, input + ": " + text);
    return false;
  };
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // A file shorter than the header cannot be encrypted. A file exactly as long as the header
  // decrypts to empty output.
  if (static_cast<std::uint64_t>(st.st_size) < header_length)
    return fail("not an encrypted file: shorter than its header of " +
                std::to_string(header_length) + " bytes");
  std::vector<std::uint8_t> header(header_length);
  if (platform::PreadAll(in.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
    return fail(std::string("cannot read its header: ") + std::strerror(errno));
  std::uint8_t nonce[io::kNonceSize];
  // ParseHeader checks the mark and also yields the file's nonce, which is used for every chunk
  // below.
  if (!io::ParseHeader(header.data(), header.size(), nonce))
    return fail("not an encrypted file: its header has no \"DHCD\" mark");

  const bool to_stdout = output == "-";
  // Checked before the output is opened, since opening with O_TRUNC would empty the input first.
  if (!to_stdout && SameFile(st, output)) return fail("the output would overwrite the input");
  // Plain text of a share's file: readable by its owner only.
  const int out = to_stdout ? STDOUT_FILENO
                            : ::open(output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0600);
  if (out < 0) return fail(output + ": " + std::strerror(errno));

  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t logical = 0;
  std::string error;
  for (;;) {
    // Whole chunks (short only at the end), so that every hole lies whole in one of them.
    int read_error = 0;
    const ssize_t n = platform::PreadAll(in.get(), buffer.data(), buffer.size(),
                                         static_cast<off_t>(header_length + logical), &read_error);
    // A read error reported through read_error ends the loop with a message; n of 0 means end of
    // file.
    if (read_error != 0) {
      error = std::string("reading: ") + std::strerror(read_error);
      break;
    }
    if (n <= 0) break;
    const auto length = static_cast<std::size_t>(n);
    // logical is the offset in the plain file, and the stored offset is header_length plus
    // logical. With a 512-byte header, the second chunk is read at 1049088 and decrypted as offset
    // 1048576.
    if (io::DecryptStored(buffer.data(), length, logical, *share.context, share.algorithm, nonce) !=
        STATUS_SUCCESS) {
      error = "the share's algorithm cannot decrypt";
      break;
    }
    if (platform::WriteAll(out, buffer.data(), length) != static_cast<ssize_t>(length)) {
      error = output + ": " + std::strerror(errno);
      break;
    }
    logical += length;
  }
  // The buffer is wiped whatever happened, as it may hold plain text.
  platform::Wipe(buffer.data(), buffer.size());
  // A failing close is recorded only when no earlier error was, so the first cause is the one
  // reported.
  if (!to_stdout && ::close(out) != 0 && error.empty())
    error = output + ": " + std::strerror(errno);
  if (!error.empty()) {
    // On any error a named output file is removed so that no partial plain text remains; what
    // already went to standard output stays.
    if (!to_stdout) ::unlink(output.c_str());
    return fail(error);
  }
  return true;
}

// At most six digits are accepted, so v stays below 1000000 and cannot overflow. The accepted
// range is left to InspectableHeaderLength, which the usage message gives as 12 to 65536. out is
// set even when the length is refused.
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

// Trailing slashes are dropped before the last component is taken: "dir/a.txt/" gives "a.txt", and
// "/" stays "/".
std::string Basename(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int CmdDecryptFile(int argc, char** argv) {
  ParsedArgs args;
  if (!ParseArgs(kCommand, argc, argv, 1,
                 {"--share", "-o", "--output", "--header-length", "--password-file", "--session"},
                 {}, args))
    return 2;
  const std::string* share_location = args.Value("--share");
  if (share_location == nullptr) return Usage(kCommand, "name the share with --share DIR");
  if (args.positional.empty()) return Usage(kCommand, "name at least one file to decrypt");
  // When both -o and --output are given, -o wins.
  const std::string* output = args.Value("-o");
  if (output == nullptr) output = args.Value("--output");
  std::uint64_t header_length = kDefaultHeaderLength;
  if (const std::string* h = args.Value("--header-length")) {
    if (!ParseLength(*h, header_length))
      return Usage(kCommand, "--header-length takes a number of bytes from 12 to 65536");
  }
  const bool several = args.positional.size() > 1;
  // Each output goes into the directory under its input's basename. Two inputs with one basename,
  // such as x/a and y/a, are refused before anything is written.
  if (several) {
    struct stat st {};
    if (output == nullptr || ::stat(output->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Usage(kCommand, "several files need -o DIR, an existing directory");
    std::set<std::string> names;
    for (const std::string& file : args.positional) {
      if (!names.insert(Basename(file)).second)
        return Usage(kCommand, "two files named " + Basename(file) + " would meet in " + *output);
    }
  }

  const std::string* session = args.Value("--session");
  const std::unique_ptr<ShareTarget> share =
      ResolveShare(kCommand, *share_location, session ? *session : "");
  if (!share) return 1;
  if (!config::ShareAdmin(share->context()).ConfigExists(share->drive()))
    return Failed(kCommand, Text(config::kTextNotInitialized));
  support::SecretText password;
  if (!ReadPassword(kCommand, args.Value("--password-file"), "Password: ",
                    config::kTextEnterPassword, password))
    return 1;

  ShareCipher cipher_state;
  {
    config::LoadedConfig loaded(share->context());
    config::ShareKeyRecord key;
    std::uint8_t s_type = 0;
    // FindPW checks the password against the share's configuration and yields the key record and
    // the algorithm type. The password is cleared whatever the result.
    const config::CfgResult found = loaded.FindPW(share->drive(), password.view(), key, s_type);
    password.Clear();
    if (found != config::CFG_OK) return FailedWith(kCommand, found);
    // The driver is handed at most 128 key bytes and never a cut key; a
    // share whose key is longer is not one any workstation encrypts with.
    if (key.key_length > cipher::kMaxKeyBytes)
      return Failed(kCommand, "the share's key of " + std::to_string(key.key_length) +
                                  " bytes is longer than the 128 bytes files are encrypted with");
    std::uint8_t area[cipher::kKeyAreaSize] = {};
    // The key length is stored little-endian in the first 4 bytes, followed by the key. A 32-byte
    // key gives the bytes 32, 0, 0, 0 and then the key's bytes.
    for (int i = 0; i < 4; ++i) area[i] = static_cast<std::uint8_t>(key.key_length >> (8 * i));
    std::memcpy(area + 4, key.key, key.key_length);
    const NTSTATUS built = cipher::BuildKeyContext(*cipher_state.context, s_type, area);
    platform::Wipe(area, sizeof area);
    if (built != STATUS_SUCCESS)
      return Failed(kCommand, "the share's algorithm " + std::to_string(s_type) +
                                  " cannot be used with its key");
    cipher_state.algorithm = s_type;
  }

  int status = 0;
  for (const std::string& file : args.positional) {
    // A single file goes to -o when it is given, and otherwise to standard output as "-".
    const std::string target =
        several ? *output + "/" + Basename(file) : (output != nullptr ? *output : "-");
    // A failed file sets status to 1, but the remaining files are still decrypted.
    if (!DecryptOne(cipher_state, header_length, file, target)) status = 1;
  }
  return status;
}

}  // namespace murk::tool
