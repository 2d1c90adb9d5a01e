// murkvale drv version / drv list, run as a program against a real murkdrv.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/cipher/cipher.h"
#include "driver/sharetable/records.h"
#include "tests/murkdrv_harness.h"

namespace murk::test {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;  // standard output and error together
};

Outcome Murkvale(const std::string& args) {
  const char* bin = std::getenv("MURK_BIN_DIR");
  const std::string command =
      "timeout 20 " + std::string(bin ? bin : "build/bin") + "/murkvale " + args + " 2>&1";
  Outcome run;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return run;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) run.out.append(buf.data(), n);
  const int status = ::pclose(p);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

sharetable::ShareRecord Share(std::u16string name, std::int32_t algorithm) {
  sharetable::ShareRecord r;
  r.BytesPerSector = 512;
  r.BytesPerCluster = 4096;
  r.KeyLength = 32;
  for (int i = 0; i < 32; ++i) r.Key[i] = static_cast<std::uint8_t>(0xC0 + i);
  r.Algorithm = algorithm;
  r.Name = std::move(name);
  r.TailIndex = sharetable::ShareTailIndex(r.Name);
  return r;
}

TEST(MurkvaleDrv, VersionAndList) {
  Murkdrv daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.log();

  Outcome run = Murkvale("drv version");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "Driver version 20001\n");

  run = Murkvale("drv list");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "");

  const struct {
    std::u16string name;
    std::int32_t algorithm;
  } shares[] = {
      {u"\\;X:00000000000003E8\\SRV\\SHARE", cipher::ALG_AES},
      {u"\\;Y:00000000000003E8\\SRV\\STRA\u00dfE", cipher::SHARE_LOCKED},
      {u"\\;Z:00000000000003E8\\SRV\\OLD", cipher::ALG_BLOWFISH},
  };
  for (const auto& s : shares) {
    ASSERT_EQ(Exchange(daemon.socket_path(), sharetable::IOCTL_QRV_ADD_SHARE,
                       sharetable::EncodeShareRecord(Share(s.name, s.algorithm)), 0)
                  .status,
              STATUS_SUCCESS);
  }
  sharetable::ShareRecord suspend =
      Share(u"\\;Z:00000000000003E8\\SRV\\OLD", cipher::SHARE_SUSPENDED);
  ASSERT_EQ(Exchange(daemon.socket_path(), sharetable::IOCTL_QRV_SET_SHARE_STATE,
                     sharetable::EncodeShareRecord(suspend), 0)
                .status,
            STATUS_SUCCESS);

  run = Murkvale("drv list");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out,
            "SUSPENDED \\;Z:00000000000003E8\\SRV\\OLD\n"
            "LOCKED    \\;Y:00000000000003E8\\SRV\\STRA\u00dfE\n"
            "AES       \\;X:00000000000003E8\\SRV\\SHARE\n");
  // The key is not in the output in any form.
  EXPECT_EQ(run.out.find("\xc0\xc1\xc2"), std::string::npos);
  EXPECT_EQ(run.out.find("C0C1C2"), std::string::npos);
  EXPECT_EQ(run.out.find("c0c1c2"), std::string::npos);
}

TEST(MurkvaleDrv, ListLargerThanTheFirstBuffer) {
  Murkdrv daemon;
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  for (int i = 0; i < 60; ++i) {  // about 36 KB of names
    std::u16string name = u"\\;X:00000000000003E8\\SRV\\" + std::u16string(290, u'D');
    name += static_cast<char16_t>(u'A' + i % 26);
    name += static_cast<char16_t>(u'A' + i / 26);
    ASSERT_EQ(Exchange(daemon.socket_path(), sharetable::IOCTL_QRV_ADD_SHARE,
                       sharetable::EncodeShareRecord(Share(name, cipher::ALG_IDEA)), 0)
                  .status,
              STATUS_SUCCESS);
  }
  const Outcome run = Murkvale("drv list");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 60);
}

TEST(MurkvaleDrv, Failures) {
  Murkdrv daemon;  // not started: nothing serves its run directory
  ::setenv("MURK_RUNDIR", daemon.run_directory().c_str(), 1);
  const struct {
    const char* args;
    int exit_code;
    const char* says;
  } cases[] = {
      {"drv version", 1, "the driver is not running"},
      {"drv list", 1, "the driver is not running"},
      {"drv", 2, "usage: murkvale drv version|list"},
      {"drv frobnicate", 2, "usage: murkvale drv version|list"},
  };
  for (const auto& c : cases) {
    const Outcome run = Murkvale(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args << ": " << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.args << ": " << run.out;
  }

  // While another handle is open the device is in use.
  ASSERT_TRUE(daemon.Start()) << daemon.log();
  RawConnection holder(daemon.socket_path());
  ASSERT_TRUE(holder.SendRequest(sharetable::IOCTL_QRV_RESET_SHARES, {}, 0));
  NTSTATUS status;
  std::vector<std::uint8_t> output;
  ASSERT_TRUE(holder.ReadReply(status, output));
  const Outcome busy = Murkvale("drv list");
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_NE(busy.out.find("in use"), std::string::npos) << busy.out;
}

}  // namespace
}  // namespace murk::test
