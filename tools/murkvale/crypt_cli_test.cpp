// murkvale crypt as support staff run it: a real process with pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"

// Passed to posix_spawn so that the tool runs with the test's own environment, MURK_BIN_DIR
// included.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

// What one run leaves: status is the exit code, or 128 plus the signal number when the tool was
// ended by a signal (137 after the SIGKILL below); out holds standard output as bytes and err
// holds standard error as text.
struct Result {
  int status = -1;
  Bytes out;
  std::string err;
};

// Runs build/bin/murkvale with `args`, feeding `input`, collecting both
// outputs; killed if it takes longer than 60 seconds.
Result RunTool(const std::vector<std::string>& args, const Bytes& input) {
  // The tool may exit before it has read all its input; that must not kill us.
  signal(SIGPIPE, SIG_IGN);
  const char* bin_dir = std::getenv("MURK_BIN_DIR");
  // With MURK_BIN_DIR unset the path is relative, so the tests must then run from the directory
  // that holds build/bin.
  const std::string exe = std::string(bin_dir ? bin_dir : "build/bin") + "/murkvale";
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2], err[2];
  // All three pipes are close-on-exec; the dup2 actions give the child new descriptors 0, 1 and 2
  // without that flag, so 0, 1 and 2 are the only pipe ends the child keeps.
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  Result r;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends; otherwise out and err would never reach end
  // of file and the loop would run until the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A non-blocking stdin lets the loop keep draining both outputs while the tool is not reading; a
  // blocking write of megabytes could stall with the tool waiting on a full output pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  // Empty input closes stdin at once, so the tool sees end of file on its first read.
  if (input.empty()) close(in[1]), in[1] = -1;
  const auto deadline = time(nullptr) + 60;
  int open_outputs = 2;
  while (open_outputs > 0 && time(nullptr) < deadline) {
    // Rebuilt each round from the current descriptors; a closed output is -1 here, which poll
    // ignores.
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // in[1] is last in the array, so a count of 2 leaves it out once it has been closed.
    poll(p, in[1] >= 0 ? 3 : 2, 1000);
    std::uint8_t buf[65536];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is taken as well, so that the final read returns 0 and the stream is counted as
      // closed.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(p[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      } else if (i == 0) {
        r.out.insert(r.out.end(), buf, buf + n);
      } else {
        r.err.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
      }
    }
    // POLLERR means the tool has closed its stdin; the write then fails (SIGPIPE is ignored) and
    // the pipe is closed below.
    if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR))) {
      const ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Closing after the last byte gives the tool its end of file; a failed write ends the input
      // as well.
      if (n < 0 || sent == input.size()) close(in[1]), in[1] = -1;
    }
  }
  // Outputs still open here means the 60-second deadline passed; the tool is killed and then
  // reaped by waitpid.
  if (open_outputs > 0) kill(pid, SIGKILL);
  for (int fd : {in[1], out[0], err[0]})
    if (fd >= 0) close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Bytes Random(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Hex for the 32 bytes 0 to 31, the same key bytes the test puts into area by hand.
const char* kKey = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

// The tool must give exactly the library's transform, across its internal
// read chunks, and decrypt back; a slice at its own offset matches the slice
// of the whole output.
TEST(CryptCli, MatchesLibraryAndRoundTrips) {
  // 3 MiB plus 777 bytes from a fixed seed, so every run feeds the same data.
  const Bytes plain = Random((3 << 20) + 777, 1);
  for (const char* alg : {"none", "standard", "blowfish", "idea", "aes"}) {
    SCOPED_TRACE(alg);
    const std::vector<std::string> base{"crypt", "--alg", alg, "--key", kKey, "--nonce", "8001020304050607",
                                        "--offset", "1000"};
    const Result enc = RunTool(base, plain);
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_EQ(enc.out.size(), plain.size());

    murk::cipher::KeyContext ctx;
    // The key area: its length in the first four bytes, low byte first (only the first is set, to
    // 32), then the key bytes from offset 4.
    std::uint8_t area[132] = {32};
    for (int i = 0; i < 32; ++i) area[4 + i] = static_cast<std::uint8_t>(i);
    // The algorithm numbers that BuildKeyContext and encrypt take: none 0, standard 1, blowfish 2,
    // idea 3, aes 4.
    const std::int32_t value = std::string(alg) == "none" ? 0 : std::string(alg) == "standard" ? 1
                               : std::string(alg) == "blowfish" ? 2 : std::string(alg) == "idea" ? 3 : 4;
    ASSERT_EQ(murk::cipher::BuildKeyContext(ctx, value, area), murk::STATUS_SUCCESS);
    Bytes want = plain;
    const std::uint8_t nonce[8] = {0x80, 1, 2, 3, 4, 5, 6, 7};
    // Logical offset 1000 and the same nonce as the --nonce argument in base.
    murk::cipher::encrypt(want.data(), want.size(), 1000, ctx, value, nonce);
    EXPECT_TRUE(enc.out == want);

    std::vector<std::string> dec = base;
    dec.push_back("--decrypt");
    const Result back = RunTool(dec, enc.out);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == plain);

    // Bytes 5000..5999 of the input sit at logical offset 6000.
    std::vector<std::string> slice = base;
    // Index 8 of base is the value after --offset; 1000 plus 5000 gives the 6000 of the slice.
    slice[8] = "6000";
    const Result part = RunTool(slice, Bytes(plain.begin() + 5000, plain.begin() + 6000));
    ASSERT_EQ(part.status, 0);
    // Compares only as many bytes as the tool wrote for the slice, against the whole encryption
    // from byte 5000 on.
    EXPECT_TRUE(std::equal(part.out.begin(), part.out.end(), enc.out.begin() + 5000));
  }
}

TEST(CryptCli, EmptyInputGivesEmptyOutput) {
  const Result r = RunTool({"crypt", "--alg", "aes", "--key", kKey}, {});
  // An empty stdin still succeeds, and nothing is written to standard output.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.empty());
}

TEST(CryptCli, BadArgumentsExitTwoWithOneLineAndNoOutput) {
  // Each case must be refused with status 2 before any input is transformed.
  const std::vector<std::vector<std::string>> cases = {
      {"crypt", "--alg", "aes", "--key", "0011223"},                         // odd key
      {"crypt", "--alg", "aes", "--key", "00112233445566778899AABBCCDDEEGG"},  // non-hex
      {"crypt", "--alg", "rot13", "--key", "00"},                            // unknown algorithm
      {"crypt", "--alg", "aes", "--key", "00112233445566778899AABBCCDDEE"},  // 15-byte AES key
      {"crypt", "--alg", "aes", "--key", kKey, "--offset", "-1"},            // negative offset
      {"crypt", "--alg", "aes", "--key", kKey, "--offset", "12x"},
      {"crypt", "--alg", "aes", "--key", kKey, "--offset", "99999999999999999999"},
      {"crypt", "--alg", "aes", "--key", kKey, "--nonce", "0102"},           // short nonce
      {"crypt", "--alg", "blowfish", "--key", ""},                           // empty key
      {"crypt", "--alg", "aes", "--key", std::string(258, 'A')},             // 129-byte key
      {"crypt", "--alg", "aes"},                                             // no key
      {"crypt", "--key", kKey},                                              // no algorithm
      {"crypt", "--alg", "aes", "--key", kKey, "--bogus"},
      {"crypt", "--alg", "aes", "--key"},                                    // missing value
  };
  const Bytes input = Random(100, 2);
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = RunTool(args, input);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    ASSERT_FALSE(r.err.empty());
    // The only newline in standard error is its last byte, so the refusal is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
