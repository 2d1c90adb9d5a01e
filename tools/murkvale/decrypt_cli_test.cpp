// murkvale decrypt-file on files built byte by byte in the test: a share
// initialised in a temporary directory, its key taken with the password, and
// files made of a header (nonce, "DHCD", zeros) and cipher text produced by
// the cipher library piece by piece at the pieces' logical offsets, as the
// driver writes them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "service/config/loaded_config.h"
#include "service/config/share_access.h"
#include "service/config/share_admin.h"
#include "service/config/test/fixture.h"
#include "support/test/temp_dir.h"
#include "tools/murkvale/cli_runner.h"

namespace murk::tool {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Outcome;
using test::RunTool;

// Deterministic for a seed: each byte is the low 8 bits of one draw of mt19937.
Bytes Random(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The tool's standard output arrives as a string, so plain text is turned into one to compare.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class DecryptCli : public ::testing::Test {
 protected:
  // Every run of the tool reads the password "share-pw" from the first line of this file.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    password_file_ = dir_.File("pw");
    std::ofstream(password_file_) << "share-pw\n";
  }

  // A share root with a configuration for `s_type`, and the key the
  // password opens in the driver's key-area form.
  std::string MakeShare(const std::string& name, std::uint8_t s_type) {
    // Creates the share's root directory and initialises its configuration with the password
    // "share-pw" and algorithm s_type; only the root path is returned.
    const std::string root = dir_.File(name);
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    config::DirectoryShareLocator locator;
    config::NoDriverShareState state;
    const config::ConfigContext context{locator, state, support::SystemClock()};
    config::ShareAdmin admin(context);
    EXPECT_EQ(admin.InitializeDrive(root, "share-pw", s_type, false, false), config::CFG_OK);
    return root;
  }
  // Loads the share's configuration, finds the key that "share-pw" opens, and builds the cipher
  // context the driver would use for it.
  void KeyContext(const std::string& root, cipher::KeyContext& ctx, std::int32_t& algorithm) {
    config::DirectoryShareLocator locator;
    config::NoDriverShareState state;
    const config::ConfigContext context{locator, state, support::SystemClock()};
    config::LoadedConfig loaded(context);
    config::ShareKeyRecord key;
    std::uint8_t s_type = 0;
    ASSERT_EQ(loaded.FindPW(root, "share-pw", key, s_type), config::CFG_OK);
    ASSERT_LE(key.key_length, 128u);
    std::uint8_t area[132] = {};
    // Length in the first four bytes, low byte first: a 32-byte key gives 32, 0, 0, 0, and the key
    // follows at offset 4; the check above keeps it within the 132 bytes.
    for (int i = 0; i < 4; ++i) area[i] = static_cast<std::uint8_t>(key.key_length >> (8 * i));
    std::memcpy(area + 4, key.key, key.key_length);
    ASSERT_EQ(cipher::BuildKeyContext(ctx, s_type, area), STATUS_SUCCESS);
    algorithm = s_type;
  }

  // Header of `header_length` bytes, then `plain` encrypted in pieces of
  // varying length, each at its own logical offset.
  Bytes EncryptedFile(const cipher::KeyContext& ctx, std::int32_t algorithm, const Bytes& plain,
                      const std::uint8_t nonce[8], std::size_t header_length = 512) {
    // The header: nonce in bytes 0 to 7, "DHCD" in bytes 8 to 11, zeros up to header_length.
    Bytes file(header_length, 0);
    std::memcpy(file.data(), nonce, 8);
    std::memcpy(file.data() + 8, "DHCD", 4);
    std::size_t offset = 0;
    std::size_t piece = 1;
    while (offset < plain.size()) {
      const std::size_t n = std::min(piece, plain.size() - offset);
      Bytes part(plain.begin() + offset, plain.begin() + offset + n);
      // The offset is logical, counted from the end of the header, as the driver encrypts each
      // write.
      EXPECT_EQ(cipher::encrypt(part.data(), n, offset, ctx, algorithm, nonce), STATUS_SUCCESS);
      file.insert(file.end(), part.begin(), part.end());
      // After the first three pieces (1, 10 and 37 bytes) offset is 48; the last piece is cut to
      // what is left.
      offset += n;
      piece = piece * 3 + 7;  // 1, 10, 37, 118, ... crossing every block boundary kind
    }
    return file;
  }

  Outcome Decrypt(std::vector<std::string> args) {
    // Puts the command word first and the password file last, so callers give only the share and
    // files.
    args.insert(args.begin(), "decrypt-file");
    args.insert(args.end(), {"--password-file", password_file_});
    return RunTool(args);
  }

  murk::testing::TempDir dir_;
  std::string password_file_;
};

TEST_F(DecryptCli, EveryAlgorithmAndSize) {
  struct Alg {
    const char* name;
    std::uint8_t s_type;
  };
  const Alg algorithms[] = {{"none", 0}, {"standard", 1}, {"blowfish", 2}, {"idea", 3}, {"aes", 4}};
  // 0 gives a file that is only a header; the others end inside blocks and cross several
  // megabytes.
  const std::size_t sizes[] = {0, 1, 100, 4096 + 3, (1 << 20) + 777, (3 << 20) + 5};
  const std::uint8_t nonce[8] = {0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  for (const Alg& a : algorithms) {
    SCOPED_TRACE(a.name);
    const std::string root = MakeShare(a.name, a.s_type);
    auto ctx = std::make_unique<cipher::KeyContext>();
    std::int32_t algorithm = 0;
    // The key comes out of the share's own configuration, so the tool must derive the same context
    // from the password.
    KeyContext(root, *ctx, algorithm);
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(size);
      const Bytes plain = Random(size, static_cast<unsigned>(size + a.s_type));
      const Bytes file = EncryptedFile(*ctx, algorithm, plain, nonce);
      // Only for algorithms other than s_type 0 and more than 16 bytes does the test require the
      // cipher text to differ from the plain text.
      if (a.s_type != 0 && size > 16) {
        EXPECT_NE(Bytes(file.begin() + 512, file.end()), plain) << "really encrypted";
      }
      // One copy per algorithm, rewritten for each size.
      const std::string copy = dir_.File(std::string("copy-") + a.name);
      config::fixture::WriteFile(copy, file);
      const Outcome r = Decrypt({"--share", root, copy});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == Text(plain)) << "output of " << r.out.size() << " bytes";
    }
  }
}

// Whole blocks of 64 server zeros are holes a drive left in a file grown
// past its end: they read as zeros, as through the drive. The standard
// transform has none (its zeros are a plain text of their own).
TEST_F(DecryptCli, HolesReadAsZeros) {
  const std::uint8_t nonce[8] = {0x21, 1, 2, 3, 4, 5, 6, 7};
  for (const std::uint8_t s_type : {std::uint8_t{cipher::ALG_AES}, std::uint8_t{cipher::ALG_BLOWFISH},
                                    std::uint8_t{cipher::ALG_STANDARD}}) {
    SCOPED_TRACE(static_cast<int>(s_type));
    const std::string root = MakeShare("holes" + std::to_string(s_type), s_type);
    auto ctx = std::make_unique<cipher::KeyContext>();
    std::int32_t algorithm = 0;
    KeyContext(root, *ctx, algorithm);
    Bytes plain = Random((2 << 20) + 100, 77);
    Bytes file = EncryptedFile(*ctx, algorithm, plain, nonce);
    // A hole across the first chunk's end, and a part block of zeros that is none.
    const std::size_t hole = (1 << 20) - 4096, hole_end = (1 << 20) + 8192 + 64;
    std::fill(file.begin() + 512 + static_cast<std::ptrdiff_t>(hole), file.begin() + 512 + static_cast<std::ptrdiff_t>(hole_end), 0);
    // Bytes 10 to 39 lie inside the first 64-byte block without filling it, so they are not a hole
    // and decrypt as cipher text.
    std::fill(file.begin() + 512 + 10, file.begin() + 512 + 40, 0);
    Bytes want = plain;
    if (s_type == cipher::ALG_STANDARD) {
      // The standard transform turns zero bytes into the negated low byte of their offset: offset
      // 1044480 gives 0, the next 0xFF, the next 0xFE.
      for (std::size_t i = hole; i < hole_end; ++i) want[i] = static_cast<std::uint8_t>(-static_cast<int>(i & 0xFF));
    } else {
      std::fill(want.begin() + static_cast<std::ptrdiff_t>(hole), want.begin() + static_cast<std::ptrdiff_t>(hole_end), 0);
    }
    Bytes part(file.begin() + 512 + 10, file.begin() + 512 + 40);
    // The expected plain text for those 30 zero bytes is their decryption at logical offset 10.
    ASSERT_EQ(cipher::decrypt(part.data(), part.size(), 10, *ctx, algorithm, nonce), STATUS_SUCCESS);
    std::copy(part.begin(), part.end(), want.begin() + 10);
    const std::string copy = dir_.File("holes-copy");
    config::fixture::WriteFile(copy, file);
    const Outcome r = Decrypt({"--share", root, copy});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == Text(want)) << "output of " << r.out.size() << " bytes";
  }
}

TEST_F(DecryptCli, SeveralFilesIntoADirectoryAndOtherHeaderLengths) {
  const std::string root = MakeShare("share", cipher::ALG_AES);
  auto ctx = std::make_unique<cipher::KeyContext>();
  std::int32_t algorithm = 0;
  KeyContext(root, *ctx, algorithm);
  const std::uint8_t nonce_a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t nonce_b[8] = {0xF0, 2, 3, 4, 5, 6, 7, 8};
  const Bytes plain_a = Random(5000, 1);
  const Bytes plain_b = Random(70000, 2);
  const std::string in_dir = dir_.File("in");
  const std::string out_dir = dir_.File("out");
  ASSERT_EQ(mkdir(in_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
  config::fixture::WriteFile(in_dir + "/a.txt", EncryptedFile(*ctx, algorithm, plain_a, nonce_a));
  config::fixture::WriteFile(in_dir + "/b.bin", EncryptedFile(*ctx, algorithm, plain_b, nonce_b));

  // With several files, -o names a directory and each output takes its input's base name.
  const Outcome r = Decrypt({"--share", root, in_dir + "/a.txt", in_dir + "/b.bin", "-o", out_dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config::fixture::ReadFile(out_dir + "/a.txt"), plain_a);
  EXPECT_EQ(config::fixture::ReadFile(out_dir + "/b.bin"), plain_b);
  struct stat st {};
  ASSERT_EQ(stat((out_dir + "/a.txt").c_str(), &st), 0);
  // Decrypted output gets mode 0600 whatever the process's umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "plain text for its owner only";

  // A copy from a volume with 4096-byte sectors.
  config::fixture::WriteFile(in_dir + "/c.dat",
                             EncryptedFile(*ctx, algorithm, plain_b, nonce_b, 4096));
  // The same plain text behind a 4096-byte header, told to the tool by --header-length; -o here
  // names a single file.
  const Outcome wide = Decrypt({"--share", root, in_dir + "/c.dat", "--header-length", "4096", "-o",
                            out_dir + "/c.dat"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(config::fixture::ReadFile(out_dir + "/c.dat"), plain_b);
}

// Every case must fail with the expected status and message, write nothing to standard output, and
// leave the good file's bytes as they were.
TEST_F(DecryptCli, FilesThatAreNotEncryptedAndOtherRefusals) {
  const std::string root = MakeShare("share", cipher::ALG_BLOWFISH);
  auto ctx = std::make_unique<cipher::KeyContext>();
  std::int32_t algorithm = 0;
  KeyContext(root, *ctx, algorithm);
  const std::uint8_t nonce[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  const std::string good = dir_.File("good");
  config::fixture::WriteFile(good, EncryptedFile(*ctx, algorithm, Random(1000, 3), nonce));
  const std::string short_file = dir_.File("short");
  config::fixture::WriteFile(short_file, Random(100, 4));
  const std::string unmarked = dir_.File("unmarked");
  config::fixture::WriteFile(unmarked, Random(600, 5));
  const std::string wrong_pw = dir_.File("wrong");
  std::ofstream(wrong_pw) << "not-it\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 for files or shares the tool cannot work with, 2 for bad arguments.
  const Case cases[] = {
      {"shorter than the header", {"--share", root, short_file}, 1,
       "not an encrypted file: shorter than its header of 512 bytes"},
      {"no mark", {"--share", root, unmarked}, 1, "its header has no \"DHCD\" mark"},
      {"output over the input", {"--share", root, good, "-o", good}, 1,
       "the output would overwrite the input"},
      {"a directory", {"--share", root, root}, 1, "not a regular file"},
      {"missing", {"--share", root, dir_.File("none")}, 1, "No such file or directory"},
      {"no share", {good}, 2, "name the share with --share DIR"},
      {"no file", {"--share", root}, 2, "name at least one file"},
      {"header length too small", {"--share", root, good, "--header-length", "11"}, 2,
       "--header-length takes"},
      {"header length not a number", {"--share", root, good, "--header-length", "4k"}, 2,
       "--header-length takes"},
      {"several files to one file", {"--share", root, good, good, "-o", good}, 2,
       "several files need -o DIR"},
      {"several files of one name", {"--share", root, good, good, "-o", dir_.path()}, 2,
       "two files named good"},
      {"share without configuration", {"--share", dir_.path(), good}, 1,
       "This share is not initialized."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again each time, so a case that wrote over the input, such as -o good, would show up
    // here.
    const Bytes before = config::fixture::ReadFile(good);
    const Outcome r = Decrypt(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(config::fixture::ReadFile(good), before);
  }
  // RunTool directly, because Decrypt would append the correct password file.
  const Outcome wrong = RunTool({"decrypt-file", "--share", root, good, "--password-file", wrong_pw});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("Password not correct. (CFG_ERR_PW_WRONG, 0x400)"), std::string::npos);

  // One bad file among good ones: the good ones are written, the status
  // says something failed.
  const std::string out_dir = dir_.File("mixed");
  ASSERT_EQ(mkdir(out_dir.c_str(), 0755), 0);
  // The good file is still decrypted next to the unmarked one, and the status is 1.
  const Outcome mixed = Decrypt({"--share", root, good, unmarked, "-o", out_dir});
  EXPECT_EQ(mixed.status, 1);
  struct stat st {};
  EXPECT_EQ(stat((out_dir + "/good").c_str(), &st), 0);
  EXPECT_NE(stat((out_dir + "/unmarked").c_str(), &st), 0) << "nothing written for it";
}

TEST_F(DecryptCli, AVersion20ShareWithAnIdeaKey) {
  using namespace config::fixture;
  // A share whose configuration is written byte by byte by the fixture, with one master entry for
  // "share-pw".
  const std::string root = dir_.File("old");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const Bytes key = ShareKey(16, 0x21);
  EntrySpec master{key, "share-pw", true, {}};
  WriteFile(root + "/.murk.ini", File(Header(2, 0, 3), {Entry(master)}));
  auto ctx = std::make_unique<cipher::KeyContext>();
  // The IDEA context is built from the fixture's 16 key bytes directly, so the tool must get the
  // same key out of this configuration.
  std::uint8_t area[132] = {16};
  std::memcpy(area + 4, key.data(), key.size());
  ASSERT_EQ(cipher::BuildKeyContext(*ctx, cipher::ALG_IDEA, area), STATUS_SUCCESS);
  const std::uint8_t nonce[8] = {0x80, 0, 0, 0, 0, 0, 0, 1};
  const Bytes plain = Random(12345, 9);
  const std::string file = dir_.File("old.doc");
  WriteFile(file, EncryptedFile(*ctx, cipher::ALG_IDEA, plain, nonce));
  const Outcome r = Decrypt({"--share", root, file, "-o", dir_.File("old.plain")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_.File("old.plain")), plain);
}

}  // namespace
}  // namespace murk::tool
