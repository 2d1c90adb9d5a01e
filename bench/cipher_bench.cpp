// Encrypt throughput of the share transforms per algorithm and processor path,
// at 4 KiB, 64 KiB and 1 MiB requests, beside libgcrypt's counter mode for the
// same cipher and OpenSSL's AES-256-CTR on the same work, measured in the same
// run. After the runs a table of ratios is printed.
//
//   murk_bench_cipher            run the benchmarks and print the ratio table
//   murk_bench_cipher --verify   cross-check our block functions against
//                                libgcrypt's (exit status 0 when they agree)
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"

namespace {

using namespace murk::cipher;

// The three request sizes in bytes (4096, 65536 and 1048576). Every benchmark takes each one as
// its argument, and PrintRatios builds its lookup names from the same values, so a change here
// reaches both.
constexpr std::int64_t kSizes[] = {4 << 10, 64 << 10, 1 << 20};

// The output depends only on the seed. Keys use seed 1 and buffers use seed 2 in every benchmark,
// so for a given length all contenders encrypt the same key and the same data. Only the low byte
// of each 32-bit draw is kept.
std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// One contender: the algorithm id, the processor feature mask to force, and the key length in
// bytes, which is written into the key area.
struct Ours {
  std::int32_t alg;
  unsigned cpu;
  std::uint32_t key_length;
};

// The forced mask is restored on both exits. If the features in use lack any requested bit, the
// path is skipped, and the reporter then drops the run. A mask of 0 always passes this check, so
// the portable rows always run.
void BM_Ours(benchmark::State& state, Ours o) {
  const unsigned saved = SetCpuFeatures(o.cpu);
  if ((CpuFeaturesInUse() & o.cpu) != o.cpu) {
    SetCpuFeatures(saved);
    state.SkipWithError("processor path not offered here");
    return;
  }
  KeyContext ctx;
  // The key area holds the key length as four bytes in host order at offset 0, then the key bytes
  // from offset 4. With a 32-byte key the area therefore needs at least 36 bytes.
  std::uint8_t area[kKeyAreaSize] = {};
  std::memcpy(area, &o.key_length, 4);
  const auto key = RandomBytes(o.key_length, 1);
  std::memcpy(area + 4, key.data(), key.size());
  BuildKeyContext(ctx, o.alg, area);
  auto buf = RandomBytes(static_cast<std::size_t>(state.range(0)), 2);
  // The first nonce byte is 0x5A and the other seven are zero.
  const std::uint8_t nonce[8] = {0x5A};
  // Advancing the offset by one request per iteration makes each call encrypt the next stretch of
  // the stream, as successive requests would. The buffer is encrypted in place, so later
  // iterations work on earlier ciphertext, which does not change the cost.
  std::uint64_t offset = 0;
  for (auto _ : state) {
    encrypt(buf.data(), buf.size(), offset, ctx, o.alg, nonce);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    offset += buf.size();
  }
  // This sets the bytes_per_second counter that RatioReporter collects.
  state.SetBytesProcessed(state.iterations() * state.range(0));
  SetCpuFeatures(saved);
}

// Counter mode starts from an all-zero counter of the cipher's block length. The handle stays open
// across iterations, so the counter keeps advancing. If the open fails, the row is skipped.
void BM_Gcrypt(benchmark::State& state, int algo, std::size_t key_length) {
  gcry_cipher_hd_t h;
  if (gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_CTR, 0)) {
    state.SkipWithError("libgcrypt lacks this cipher");
    return;
  }
  const auto key = RandomBytes(key_length, 1);
  gcry_cipher_setkey(h, key.data(), key.size());
  const std::size_t blk = gcry_cipher_get_algo_blklen(algo);
  std::vector<std::uint8_t> ctr(blk, 0);
  gcry_cipher_setctr(h, ctr.data(), blk);
  auto buf = RandomBytes(static_cast<std::size_t>(state.range(0)), 2);
  for (auto _ : state) {
    gcry_cipher_encrypt(h, buf.data(), buf.size(), nullptr, 0);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  gcry_cipher_close(h);
}

// This uses the same 32-byte key seed and data seed as the other contenders, with a zero IV.
// EVP_EncryptUpdate works in place, and the context's counter carries over between iterations.
void BM_OpenSslAes256Ctr(benchmark::State& state) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const auto key = RandomBytes(32, 1);
  const std::uint8_t iv[16] = {};
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv);
  auto buf = RandomBytes(static_cast<std::size_t>(state.range(0)), 2);
  int outl = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(c, buf.data(), &outl, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  EVP_CIPHER_CTX_free(c);
}

// Collects bytes per second by benchmark name for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the full run name, such as "ours/aes256/vaes/4096".
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skipped or failed runs never enter the map, so PrintRatios leaves their rows out.
      if (r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      rate[r.run_name.str()] = it->second.value;
    }
    // Passing the runs on keeps the usual console output.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Rebuilds the name that a benchmark registered with a single argument gets, for example
// Name("ours/standard", 4096) gives "ours/standard/4096".
std::string Name(const std::string& base, std::int64_t size) { return base + "/" + std::to_string(size); }

// For every row and size with a measurement, this prints MB/s (bytes per second / 1e6) and ours
// divided by the reference. For example, ours at 2000 MB/s against libgcrypt at 1600 gives 1.25. A
// missing libgcrypt figure prints dashes. "ours/standard" has no libgcrypt column.
void PrintRatios(const std::map<std::string, double>& rate) {
  struct Row {
    const char* ours;
    const char* gcrypt;
  } rows[] = {
      {"ours/aes256/vaes", "libgcrypt/aes256-ctr"},  {"ours/aes256/aes-ni", "libgcrypt/aes256-ctr"},
      {"ours/aes256/portable", "libgcrypt/aes256-ctr"}, {"ours/blowfish/portable", "libgcrypt/blowfish-ctr"},
      {"ours/idea/avx2", "libgcrypt/idea-ctr"},       {"ours/idea/portable", "libgcrypt/idea-ctr"},
      {"ours/standard", nullptr},
  };
  std::printf("\n%-24s %8s %10s %10s %7s %10s %7s\n", "transform", "size", "ours MB/s", "gcrypt", "ratio",
              "openssl", "ratio");
  for (const auto& row : rows) {
    for (auto size : kSizes) {
      auto o = rate.find(Name(row.ours, size));
      if (o == rate.end()) continue;
      const double ours = o->second / 1e6;
      std::printf("%-24s %8lld %10.0f", row.ours, static_cast<long long>(size), ours);
      if (row.gcrypt) {
        auto g = rate.find(Name(row.gcrypt, size));
        if (g != rate.end())
          std::printf(" %10.0f %7.2f", g->second / 1e6, ours / (g->second / 1e6));
        else
          std::printf(" %10s %7s", "-", "-");
      }
      // The eight-character prefix match adds the OpenSSL column only to the AES rows.
      if (std::strncmp(row.ours, "ours/aes", 8) == 0) {
        auto s = rate.find(Name("openssl/aes256-ctr", size));
        if (s != rate.end()) std::printf(" %10.0f %7.2f", s->second / 1e6, ours / (s->second / 1e6));
      }
      std::printf("\n");
    }
  }
}

// Our block functions against libgcrypt's ECB for random keys and blocks.
int Verify() {
  // A fixed seed makes every verification run check the same keys and blocks.
  std::mt19937 rng(2024);
  int failures = 0;
  // The block is taken by value, encrypted in place and returned. If the open or the key setup
  // fails, the result is empty.
  auto ecb = [](int algo, const std::vector<std::uint8_t>& key, std::vector<std::uint8_t> block) {
    gcry_cipher_hd_t h;
    if (gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_ECB, 0)) return std::vector<std::uint8_t>();
    if (gcry_cipher_setkey(h, key.data(), key.size())) {
      gcry_cipher_close(h);
      return std::vector<std::uint8_t>();
    }
    gcry_cipher_encrypt(h, block.data(), block.size(), nullptr, 0);
    gcry_cipher_close(h);
    return block;
  };
  // Each pass checks one AES, one Blowfish and one IDEA block, so 2000 passes give the 6000 blocks
  // in the message.
  for (int n = 0; n < 2000; ++n) {
    // AES at all three key sizes, on bytes.
    const unsigned bits = 128 + 64 * (n % 3);
    std::vector<std::uint8_t> key(bits / 8), block(16);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    AesKey ak;
    AesSchedule(ak, key.data(), bits);
    std::uint8_t out[16];
    AesEncryptBlock(ak, block.data(), out);
    const int algo = bits == 128 ? GCRY_CIPHER_AES128 : bits == 192 ? GCRY_CIPHER_AES192 : GCRY_CIPHER_AES256;
    // An empty libgcrypt result counts as a mismatch for AES, whereas the Blowfish and IDEA checks
    // skip it.
    if (ecb(algo, key, block) != std::vector<std::uint8_t>(out, out + 16)) ++failures;

    // Blowfish: libgcrypt reads the block big-endian, L first.
    std::vector<std::uint8_t> bkey(4 + n % 13), bblock(8);
    for (auto& b : bkey) b = static_cast<std::uint8_t>(rng());
    for (auto& b : bblock) b = static_cast<std::uint8_t>(rng());
    BlowfishKey bk;
    BlowfishSchedule(bk, bkey.data(), bkey.size());
    std::uint32_t l = (std::uint32_t{bblock[0]} << 24) | (bblock[1] << 16) | (bblock[2] << 8) | bblock[3];
    std::uint32_t r = (std::uint32_t{bblock[4]} << 24) | (bblock[5] << 16) | (bblock[6] << 8) | bblock[7];
    BlowfishEncrypt(bk, l, r);
    const std::vector<std::uint8_t> want = ecb(GCRY_CIPHER_BLOWFISH, bkey, bblock);
    const std::vector<std::uint8_t> got = {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                                           static_cast<std::uint8_t>(l >> 8),  static_cast<std::uint8_t>(l),
                                           static_cast<std::uint8_t>(r >> 24), static_cast<std::uint8_t>(r >> 16),
                                           static_cast<std::uint8_t>(r >> 8),  static_cast<std::uint8_t>(r)};
    if (!want.empty() && want != got) ++failures;  // libgcrypt refuses its weak keys

    // IDEA on bytes.
    std::vector<std::uint8_t> ikey(16), iblock(8);
    for (auto& b : ikey) b = static_cast<std::uint8_t>(rng());
    for (auto& b : iblock) b = static_cast<std::uint8_t>(rng());
    IdeaKey ik;
    IdeaSchedule(ik, ikey.data());
    std::uint8_t iout[8];
    IdeaEncryptBlock(ik, iblock.data(), iout);
    const auto iwant = ecb(GCRY_CIPHER_IDEA, ikey, iblock);
    // Only blocks that libgcrypt actually encrypted can count as IDEA mismatches.
    if (!iwant.empty() && iwant != std::vector<std::uint8_t>(iout, iout + 8)) ++failures;
  }
  std::printf("cross-check against libgcrypt: %d mismatches in 6000 blocks\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // libgcrypt is initialised (version check, secure memory off, initialisation finished) before
  // any handle opens, including those of --verify.
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  // --verify is recognised only as the first argument and returns before any benchmark is
  // registered.
  if (argc > 1 && std::strcmp(argv[1], "--verify") == 0) return Verify();

  // The "vaes" row forces the whole available mask, not only kCpuVaes.
  const unsigned all = CpuFeaturesAvailable();
  const struct {
    const char* name;
    Ours o;
  } ours[] = {
      {"ours/aes256/vaes", {ALG_AES, all, 32}},
      {"ours/aes256/aes-ni", {ALG_AES, kCpuAesNi, 32}},
      {"ours/aes256/portable", {ALG_AES, 0, 32}},
      {"ours/blowfish/portable", {ALG_BLOWFISH, 0, 16}},
      {"ours/idea/avx2", {ALG_IDEA, kCpuAvx2, 16}},
      {"ours/idea/portable", {ALG_IDEA, 0, 16}},
      {"ours/standard", {ALG_STANDARD, 0, 16}},
  };
  for (const auto& b : ours) {
    // Without VAES the row is never registered, so no skipped run appears for it. The other paths
    // rely on the check in BM_Ours instead.
    if (std::strcmp(b.name, "ours/aes256/vaes") == 0 && !(all & kCpuVaes)) continue;
    benchmark::RegisterBenchmark(b.name, BM_Ours, b.o)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
  }
  benchmark::RegisterBenchmark("libgcrypt/aes256-ctr", BM_Gcrypt, GCRY_CIPHER_AES256, 32)
      ->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
  benchmark::RegisterBenchmark("libgcrypt/blowfish-ctr", BM_Gcrypt, GCRY_CIPHER_BLOWFISH, 16)
      ->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
  benchmark::RegisterBenchmark("libgcrypt/idea-ctr", BM_Gcrypt, GCRY_CIPHER_IDEA, 16)
      ->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
  benchmark::RegisterBenchmark("openssl/aes256-ctr", BM_OpenSslAes256Ctr)
      ->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

  // Initialize runs after registration and removes the benchmark flags from argv, so filters also
  // apply to these benchmarks.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // PrintRatios runs only after every benchmark has reported through the reporter.
  PrintRatios(reporter.rate);
  benchmark::Shutdown();
  return 0;
}
