// murkvale xray as support staff run it: a real process over files built
// byte by byte in a temporary directory, some as a workstation writes them
// (header with nonce and "DHCD", cipher text after it), some written around
// the filter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/cipher/cipher.h"
#include "tools/murkvale/cli_runner.h"

namespace murk::tool {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::RunTool;

struct Row {
  std::string state, nonce, physical, logical;
};

// The lines of an xray run by file name, in order of appearance.
std::vector<std::pair<std::string, Row>> Rows(const std::string& out) {
  std::vector<std::pair<std::string, Row>> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream ss(line);
    Row r;
    std::string rest;
    ss >> r.state >> r.nonce >> r.physical >> r.logical;
    std::getline(ss, rest);
    rows.emplace_back(rest.empty() ? rest : rest.substr(1), r);
  }
  return rows;
}

std::string Random(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class XrayCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murk-xray-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A file as a workstation writes it on an active AES share.
  std::string Encrypted(const std::string& plain, const std::uint8_t nonce[8], std::size_t header_length = 512) {
    std::string header(header_length, '\0');
    std::memcpy(header.data(), nonce, 8);
    std::memcpy(header.data() + 8, "DHCD", 4);
    std::uint8_t area[cipher::kKeyAreaSize] = {32};
    for (int i = 0; i < 32; ++i) area[4 + i] = static_cast<std::uint8_t>(i * 7);
    cipher::KeyContext ctx;
    EXPECT_EQ(cipher::BuildKeyContext(ctx, cipher::ALG_AES, area), STATUS_SUCCESS);
    std::string body = plain;
    EXPECT_EQ(cipher::encrypt(reinterpret_cast<std::uint8_t*>(body.data()), body.size(), 0, ctx, cipher::ALG_AES,
                              nonce),
              STATUS_SUCCESS);
    return header + body;
  }

  std::string dir_;
};

const std::uint8_t kNonceA[8] = {0x80, 0x01, 0x02, 0x03, 0xa4, 0xb5, 0xc6, 0xff};
const std::uint8_t kNonceB[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

// Files with and without a valid header, side by side: one line each, in
// the order given, and exit status 1 because some lack a header.
TEST_F(XrayCli, TellsValidFromHeaderlessFiles) {
  std::string unmarked = Random(600, 1);
  unmarked.replace(8, 4, "DHCd");
  const std::string valid = Put("valid.bin", Encrypted(Random(100000, 2), kNonceA));
  const std::string empty_encrypted = Put("empty encrypted", Encrypted("", kNonceB));
  const std::string short100 = Put("short100", Random(100, 3));
  const std::string empty = Put("empty", "");
  const std::string short511 = Put("short511", Encrypted("", kNonceA).substr(0, 511));
  const std::string unmarked600 = Put("unmarked600", unmarked);
  const std::string dir = dir_ + "/sub";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string missing = dir_ + "/missing";

  const Outcome r = RunTool({"xray", valid, empty_encrypted, short100, empty, short511, unmarked600, dir, missing});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 8u) << r.out;
  const std::vector<std::string> order = {valid, empty_encrypted, short100, empty, short511, unmarked600, dir, missing};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(rows[i].first, order[i]);
  std::map<std::string, Row> by;
  for (const auto& [name, row] : rows) by[name] = row;

  EXPECT_EQ(by[valid].state, "valid");
  EXPECT_EQ(by[valid].nonce, "80010203a4b5c6ff");
  EXPECT_EQ(by[valid].physical, "100512");
  EXPECT_EQ(by[valid].logical, "100000");
  EXPECT_EQ(by[empty_encrypted].state, "valid");
  EXPECT_EQ(by[empty_encrypted].nonce, "0000000000000001");
  EXPECT_EQ(by[empty_encrypted].physical, "512");
  EXPECT_EQ(by[empty_encrypted].logical, "0");
  for (const std::string& f : {short100, empty, short511}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(by[f].state, "short");
    EXPECT_EQ(by[f].nonce, "-");
    EXPECT_EQ(by[f].logical, "-");
  }
  EXPECT_EQ(by[short100].physical, "100");
  EXPECT_EQ(by[empty].physical, "0");
  EXPECT_EQ(by[short511].physical, "511");
  EXPECT_EQ(by[unmarked600].state, "unmarked");
  EXPECT_EQ(by[unmarked600].physical, "600");
  EXPECT_EQ(by[unmarked600].nonce, "-");
  EXPECT_EQ(by[dir].state, "not-file");
  EXPECT_EQ(by[missing].state, "unreadable");
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

// Only valid files: exit status 0, so scripts can test a whole tree.
TEST_F(XrayCli, AllValidExitsZero) {
  const std::string a = Put("a", Encrypted("abc", kNonceA));
  const std::string b = Put("b", Encrypted(Random(3 << 20, 4), kNonceB));
  const Outcome r = RunTool({"xray", a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second.logical, "3");
  EXPECT_EQ(rows[0].second.physical, "515");
  EXPECT_EQ(rows[1].second.logical, std::to_string(3 << 20));
}

// Names with blanks, a leading dash, and the configuration file's own name
// (which ends in a blank) come out whole, after "--" as well.
TEST_F(XrayCli, NamesComeOutWhole) {
  const std::string config = Put(".murk.ini ", Random(700, 5));
  const std::string spaced = Put(" two  blanks ", Encrypted("x", kNonceA));
  const std::string dashed = Put("-dash", Encrypted("y", kNonceB));
  const Outcome r = RunTool({"xray", "--", config, spaced, dashed});
  EXPECT_EQ(r.status, 1);
  const auto rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 3u) << r.out;
  EXPECT_EQ(rows[0].first, config);
  EXPECT_EQ(rows[0].second.state, "unmarked");
  EXPECT_EQ(rows[1].first, spaced);
  EXPECT_EQ(rows[1].second.state, "valid");
  EXPECT_EQ(rows[2].first, dashed);
  EXPECT_EQ(rows[2].second.state, "valid");
}

// Another header length: files are judged, and their logical size worked
// out, by it; files below 512 bytes never count as valid.
TEST_F(XrayCli, HeaderLengthOption) {
  const std::string big = Put("big-header", Encrypted("data", kNonceA, 1024));
  const std::string normal = Put("normal", Encrypted(Random(300, 6), kNonceB));  // 812 bytes
  Outcome r = RunTool({"xray", "--header-length", "1024", big, normal});
  EXPECT_EQ(r.status, 1);
  auto rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0].second.state, "valid");
  EXPECT_EQ(rows[0].second.logical, "4");
  EXPECT_EQ(rows[0].second.physical, "1028");
  EXPECT_EQ(rows[1].second.state, "short");

  r = RunTool({"xray", "--header-length=1024", big});
  EXPECT_EQ(r.status, 0) << r.err;

  // With the default length the big header's file reads as 516 bytes of data.
  r = RunTool({"xray", big});
  EXPECT_EQ(r.status, 0) << r.err;
  rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second.logical, "516");

  const std::string small_header = Put("small-header", Encrypted("z", kNonceA, 12));  // 13 bytes
  r = RunTool({"xray", "--header-length", "12", small_header});
  EXPECT_EQ(r.status, 1);
  rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second.state, "short");
}

// A FIFO among the files does not block the tool.
TEST_F(XrayCli, SpecialFilesDoNotBlock) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string a = Put("a", Encrypted("abc", kNonceA));
  const Outcome r = RunTool({"xray", fifo, a});
  EXPECT_EQ(r.status, 1);
  const auto rows = Rows(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0].second.state, "not-file");
  EXPECT_EQ(rows[1].second.state, "valid");
}

// Bad arguments: status 2, a message, nothing examined.
TEST_F(XrayCli, BadArguments) {
  const std::string a = Put("a", Encrypted("abc", kNonceA));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"xray"}, {"xray", "--header-length", "11", a}, {"xray", "--header-length", "65537", a},
        {"xray", "--header-length", "abc", a}, {"xray", "--header-length=", a}, {"xray", "--header-length"},
        {"xray", "--recursive", a}}) {
    std::string shown;
    for (const auto& s : args) shown += s + " ";
    SCOPED_TRACE(shown);
    const Outcome r = RunTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("murkvale xray"), std::string::npos) << r.err;
  }
  const Outcome help = RunTool({"help"});
  EXPECT_NE(help.out.find("xray [--header-length N] FILE..."), std::string::npos);
}

}  // namespace
}  // namespace murk::tool
