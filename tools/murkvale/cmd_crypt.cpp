// murkvale crypt: transforms standard input as the filter transforms that byte
// range of a file, so support staff can check a file's bytes by hand.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "platform/fd_io.h"
#include "platform/wipe.h"
#include "support/hex.h"
#include "tools/murkvale/commands.h"
#include "tools/murkvale/share_cli.h"

namespace murk::tool {
namespace {

using cipher::KeyContext;

// Prints one message line with the command's prefix and returns 2, the usage-error status, so each
// check can return its result directly. The format attribute lets the compiler check the arguments
// against fmt.
__attribute__((format(printf, 1, 2))) int BadArgs(const char* fmt, ...) {
  std::fprintf(stderr, "murkvale crypt: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  return 2;
}

// Decodes into out, which is sized to half the text's length. It succeeds only if HexDecode
// succeeds and fills all of out: "0a1b" gives two bytes, and empty text gives an empty vector.
bool ParseHex(const char* text, std::vector<std::uint8_t>& out) {
  const std::size_t length = std::strlen(text);
  out.assign(length / 2, 0);
  std::size_t decoded = 0;
  return support::HexDecode(text, out.data(), out.size(), decoded) && decoded == out.size();
}

bool ParseOffset(const char* text, std::uint64_t& out) {
  if (*text < '0' || *text > '9') return false;  // no sign, no blanks
  errno = 0;
  char* end = nullptr;
  // Only base-10 digits through to the end are accepted, and errno catches a value too large for
  // strtoull. Values above INT64_MAX are refused, so the offset also fits a signed 64-bit
  // position.
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > static_cast<unsigned long long>(INT64_MAX)) return false;
  out = v;
  return true;
}

struct Algorithm {
  const char* name;
  std::int32_t value;
};
// Names are matched without regard to case; value is what the cipher functions take as the
// algorithm.
constexpr Algorithm kAlgorithms[] = {{"none", cipher::ALG_NONE},
                                     {"standard", cipher::ALG_STANDARD},
                                     {"blowfish", cipher::ALG_BLOWFISH},
                                     {"idea", cipher::ALG_IDEA},
                                     {"aes", cipher::ALG_AES}};

}  // namespace

int CmdCrypt(int argc, char** argv) {
  const char* alg_text = nullptr;
  const char* key_text = nullptr;
  const char* nonce_text = nullptr;
  const char* offset_text = nullptr;
  bool dec = false;
  // Options come in any order, and a repeated option keeps its last value. Any other argument,
  // positional ones included, is refused with status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char*& slot) {
      if (i + 1 >= argc) return false;
      slot = argv[++i];
      return true;
    };
    if (a == "--alg") {
      if (!value(alg_text)) return BadArgs("%s needs a value", "--alg");
    } else if (a == "--key") {
      if (!value(key_text)) return BadArgs("%s needs a value", "--key");
    } else if (a == "--nonce") {
      if (!value(nonce_text)) return BadArgs("%s needs a value", "--nonce");
    } else if (a == "--offset") {
      if (!value(offset_text)) return BadArgs("%s needs a value", "--offset");
    } else if (a == "--decrypt") {
      dec = true;
    } else {
      return BadArgs("unknown argument '%s'", argv[i]);
    }
  }
  if (!alg_text) return BadArgs("%s is required (none|standard|blowfish|idea|aes)", "--alg");
  if (!key_text) return BadArgs("%s is required", "--key HEX");
  const Algorithm* alg = nullptr;
  for (const auto& a : kAlgorithms)
    if (!strcasecmp(a.name, alg_text)) alg = &a;
  if (!alg) return BadArgs("unknown algorithm '%s' (none|standard|blowfish|idea|aes)", alg_text);

  std::vector<std::uint8_t> key;
  if (!ParseHex(key_text, key)) return BadArgs("key '%s' is not an even number of hex digits", key_text);
  // AES needs at least 16 key bytes, and Blowfish and IDEA need a nonempty key. None and standard
  // pass these checks even with an empty key, though BuildKeyContext can still refuse the key
  // below.
  if (key.size() > cipher::kMaxKeyBytes) return BadArgs("key is longer than %s bytes", "128");
  if (alg->value == cipher::ALG_AES && key.size() < 16)
    return BadArgs("%s needs a key of at least 16 bytes", "aes");
  if ((alg->value == cipher::ALG_BLOWFISH || alg->value == cipher::ALG_IDEA) && key.empty())
    return BadArgs("%s needs a key", alg->name);

  // Without --nonce the nonce stays all zero bytes. A given nonce must decode to exactly
  // kFileNonceSize bytes.
  std::uint8_t nonce[cipher::kFileNonceSize] = {};
  if (nonce_text) {
    std::vector<std::uint8_t> n;
    if (!ParseHex(nonce_text, n) || n.size() != cipher::kFileNonceSize)
      return BadArgs("nonce '%s' must be 16 hex digits (8 bytes)", nonce_text);
    std::memcpy(nonce, n.data(), n.size());
  }
  std::uint64_t offset = 0;
  if (offset_text && !ParseOffset(offset_text, offset))
    return BadArgs("offset '%s' must be a whole number from 0 to 9223372036854775807", offset_text);

  auto ctx = std::make_unique<KeyContext>();
  // The key area holds the key length in its first 4 bytes, in the machine's byte order, followed
  // by the key. A 20-byte key fills bytes 0 to 23 and leaves the rest zero.
  std::uint8_t area[cipher::kKeyAreaSize] = {};
  const auto key_length = static_cast<std::uint32_t>(key.size());
  std::memcpy(area, &key_length, 4);
  std::memcpy(area + 4, key.data(), key.size());
  const NTSTATUS st = cipher::BuildKeyContext(*ctx, alg->value, area);
  // Both copies of the raw key are wiped as soon as the context is built, whether or not building
  // succeeded.
  platform::Wipe(area, sizeof area);
  platform::Wipe(key.data(), key.size());
  if (st != STATUS_SUCCESS) return BadArgs("the key does not suit %s", alg->name);

  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::uint8_t> buf(kChunk);
  int rc = 0;
  // Input is transformed in chunks of up to 1 MiB. A short read is handled like any other, since
  // each chunk is given its own starting offset.
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, buf.data(), kChunk);
    if (r == 0) break;
    if (r < 0) {
      // An interrupted read is simply retried.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "murkvale crypt: reading standard input: %s\n", std::strerror(errno));
      rc = 1;
      break;
    }
    const auto n = static_cast<std::size_t>(r);
    const NTSTATUS t = dec ? cipher::decrypt(buf.data(), n, offset, *ctx, alg->value, nonce)
                           : cipher::encrypt(buf.data(), n, offset, *ctx, alg->value, nonce);
    if (t != STATUS_SUCCESS) {
      std::fprintf(stderr, "murkvale crypt: transform failed with status 0x%08" PRIX32 "\n", t);
      rc = 1;
      break;
    }
    if (platform::WriteAll(STDOUT_FILENO, buf.data(), n) != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "murkvale crypt: writing standard output: %s\n", std::strerror(errno));
      rc = 1;
      break;
    }
    // offset advances by the bytes just written. After a first chunk of 1048576 bytes, the next
    // chunk is transformed as starting at 1048576, so the output matches one pass over the whole
    // input.
    offset += n;
  }
  // The context is wiped on every way out of the loop, errors included.
  cipher::WipeKeyContext(*ctx);
  return rc;
}

}  // namespace murk::tool
