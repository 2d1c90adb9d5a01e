// TokenMux with fake driver classes: which class takes which list entry,
// positions that stay put, the driver enumeration, token lists and ids, and
// polling for events.
#include "tavtoken/drivers/token_mux.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tavtoken/drivers/testing/fake_drivers.h"

namespace murk::tavtoken {
namespace {

using testing::DriverList;
using testing::FakeClasses;
using testing::FakeDriver;
using testing::FakeLibraries;
using testing::Logged;
using testing::LoggedLines;
using testing::TestEnvironment;

// SetUp clears the captured log lines so Logged sees only this test's output.
class TokenMuxTest : public ::testing::Test {
 protected:
  void SetUp() override { LoggedLines().clear(); }
  // Libraries that "exist" in the installation directory /opt/tav.
  std::unique_ptr<TokenMux> Make(std::set<std::string> installed = {}) {
    // Existence is answered only from `installed`, so no test touches the real file system.
    return std::make_unique<TokenMux>(
        FakeClasses(libraries_), TestEnvironment(),
        [installed](const std::string& path) { return installed.count(path) != 0; });
  }
  Result Open(TokenMux& mux, const std::vector<std::string>& entries) {
    const std::string list = DriverList(entries);
    // Every list is opened with install directory "/opt/tav" and deadline 0.
    return mux.Open(list.data(), list.size(), "/opt/tav", 0);
  }
  // The downcast is unchecked and relies on the fake classes having made the driver.
  FakeDriver* Fake(TokenMux& mux, int index) { return static_cast<FakeDriver*>(mux.driver(index)); }
  FakeLibraries libraries_;
};

// Each case starts a new multiplexer with only "/opt/tav/etpkcs11.so" installed. A bare
// "etpkcs11.so" therefore resolves into the directory, while other names reach the driver as
// written.
TEST_F(TokenMuxTest, EachEntryGoesToTheFirstClassThatKnowsIt) {
  struct Case {
    std::string entry;
    const char* type_name;  // nullptr: no driver set up
    const char* device;
    const char* path;  // what the driver was given
  };
  const Case cases[] = {
      {"etpkcs11.so", "PKCS11/n", "Aladdin", "/opt/tav/etpkcs11.so"},
      {"<PKCS11/d>etpkcs11.so", "PKCS11/d", "(default)", "/opt/tav/etpkcs11.so"},
      {"libsofthsm2.so", "PKCS11/d", "(default)", "libsofthsm2.so"},
      {"/usr/lib/libsofthsm2.so", "PKCS11/d", "(default)", "/usr/lib/libsofthsm2.so"},
      {"etpkcs11.so!", "EXTERN", "(externmod)", "/opt/tav/etpkcs11.so"},
      {"<EXTERN>etpkcs11.so", "EXTERN", "(externmod)", "/opt/tav/etpkcs11.so"},
      {"<PKCS11>k1pk112.so", "PKCS11/e", "IKey1000", "k1pk112.so"},
      {"<pkcs11/E -A>KPKCS11HASH.SO[2.1]", "PKCS11/e", "Kobil", "KPKCS11HASH.SO"},
      {"tavdisk.so", "OLDAPI", "TavDisk", "tavdisk.so"},
      {"<OLDAPI>", "OLDAPI", "TavDisk", ""},
      {"<PKCS11/n>libsofthsm2.so", nullptr, nullptr, nullptr},
      {"<FOO>libsofthsm2.so", nullptr, nullptr, nullptr},
      {"<PKCS11/n libsofthsm2.so", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    LoggedLines().clear();
    auto mux = Make({"/opt/tav/etpkcs11.so"});
    const Result rc = Open(*mux, {c.entry});
    // Entries that no class takes leave no driver, and Open fails.
    if (c.type_name == nullptr) {
      EXPECT_EQ(rc, TT_ERROR);
      EXPECT_EQ(mux->driver_count(), 0);
      EXPECT_TRUE(Logged("!TokenMux::Open: no driver found, no DLL load"));
      continue;
    }
    ASSERT_EQ(rc, TT_OK);
    ASSERT_EQ(mux->driver_count(), 1);
    DriverInfo info{};
    ASSERT_EQ(mux->GetDriverInfo(0, &info), TT_OK);
    EXPECT_STREQ(info.typeName, c.type_name);
    EXPECT_STREQ(info.deviceName, c.device);
    EXPECT_EQ(Fake(*mux, 0)->opened_path, c.path);
    EXPECT_EQ(info.entryChosen, 1);
    EXPECT_EQ(info.open, 1);
    // "[0/2]" means the fake driver has two tokens, none of them present yet, and it has marked
    // itself open.
    EXPECT_STREQ(info.status, "[0/2]");
  }
}

// "etpkcs11.so" gets position 0 and the failing "broken.so" keeps position 1. "<FOO>x.so" and
// "<weird" take none, so "libsofthsm2.so" lands at 2. Its base id 2 × 4096 = 8192 prints as
// "[2000]" because Open logs it in hex.
TEST_F(TokenMuxTest, FailedDriverKeepsItsPositionUnknownOnesTakeNone) {
  auto mux = Make();
  ASSERT_EQ(Open(*mux, {"etpkcs11.so", "broken.so", "<FOO>x.so", "<weird", "libsofthsm2.so"}),
            TT_OK);
  ASSERT_EQ(mux->driver_count(), 3);
  EXPECT_TRUE(
      Logged("TokenMux:!Treiber-Initilisierung fehlgeschlagen fuer Typ=<NULL>,  "
             "Flags=<NULL>, DLL=broken.so, Versions=<NULL>"));
  EXPECT_TRUE(
      Logged("TokenMux:!Finde keinen Treiber fuer  Typ=FOO,  Flags=<NULL>, DLL=x.so, "
             "Versions=<NULL>"));
  EXPECT_TRUE(Logged("TokenMux:!Fehlerhafter Eintrag in der Treiberliste: '<weird'"));
  EXPECT_TRUE(Logged("ToknBase[2000](defa:Open(): Treiber 2000: (default) [libsofthsm2.so]"));

  // The failed driver answers every token operation with TT_ERROR; the one
  // after it keeps the ids of position 2.
  Fake(*mux, 2)->fake(1)->Show(true, true);
  // Id 4096 decodes to driver 1, slot 0, and the failed driver refuses it.
  EXPECT_EQ(mux->GetTokenInfo(MakeTokenId(1, 0), nullptr), TT_ERROR);
  EXPECT_EQ(mux->Login(MakeTokenId(1, 0), "1234"), TT_ERROR);
  EXPECT_EQ(mux->GetTokenInfo(MakeTokenId(2, 1), nullptr), TT_OK);
  DriverInfo info{};
  ASSERT_EQ(mux->GetDriverInfo(1, &info), TT_OK);
  // `open` is 0 and `status` stays empty because the record is zeroed and the status is written
  // only for an open driver.
  EXPECT_EQ(info.open, 0);
  EXPECT_STREQ(info.status, "");
}

TEST_F(TokenMuxTest, AtMostThirtyTwoDrivers) {
  // Of the 33 entries only the first 32 become drivers.
  std::vector<std::string> entries(33, "libsofthsm2.so");
  auto mux = Make();
  ASSERT_EQ(Open(*mux, entries), TT_OK);
  EXPECT_EQ(mux->driver_count(), kMaxDrivers);
  EXPECT_TRUE(Logged("TokenMux:!Zu viele Treiber (33 von max. 32)"));
}

// The two drivers come first, marked with "*". Then come the catalogue entries in class order,
// without Aladdin and "(default)", because drivers already have those device names. The loop ends
// at the first position that answers TT_ERROR.
TEST_F(TokenMuxTest, DriverInfoListsDriversThenTheCatalogueEntriesNobodyHas) {
  auto mux = Make();
  ASSERT_EQ(Open(*mux, {"etpkcs11.so", "libsofthsm2.so"}), TT_OK);
  std::vector<std::string> devices;
  DriverInfo info{};
  for (int n = 0; mux->GetDriverInfo(n, &info) == TT_OK; ++n) {
    devices.push_back(std::string(info.typeName) + " " + info.deviceName + " " + info.libraryName +
                      (info.entryChosen ? " *" : ""));
  }
  const std::vector<std::string> expected = {
      "PKCS11/n Aladdin etpkcs11.so *", "PKCS11/d (default) libsofthsm2.so *",
      "PKCS11/n IKey2000 dkck232.so",   "PKCS11/n IKey3000+GD aetpkss1.so",
      "PKCS11/n GCLib gclib.so",        "PKCS11/n Marx pkcs_marx.so",
      "PKCS11/n Siemens siecap11.so",   "PKCS11/e IKey1000 k1pk112.so",
      "PKCS11/e Kobil kpkcs11hash.so",  "OLDAPI TavDisk tavdisk.so",
      "OLDAPI OLDAPI-Interface ",       "EXTERN (externmod) .so",
  };
  EXPECT_EQ(devices, expected);
  EXPECT_EQ(mux->GetDriverInfo(-1, &info), TT_ERROR);
}

// There are three tokens per driver. Driver 0 shows slot 2 (id 2), and driver 1 shows slots 0 and
// 1 (ids 4096 and 4097).
TEST_F(TokenMuxTest, TokenListsAndIds) {
  libraries_.tokens = 3;
  auto mux = Make();
  ASSERT_EQ(Open(*mux, {"etpkcs11.so", "libsofthsm2.so"}), TT_OK);
  Fake(*mux, 0)->fake(2)->Show(true, true);
  Fake(*mux, 1)->fake(0)->Show(true, false);
  Fake(*mux, 1)->fake(1)->Show(true, true, "Zweiter");
  struct Case {
    int capacity;
    std::vector<int> ids;
  };
  // Capacity 2 cuts the list inside driver 1, while capacities 0 and -1 store nothing.
  for (const Case& c : {Case{32, {2, 4096, 4097}}, Case{2, {2, 4096}}, Case{0, {}}, Case{-1, {}}}) {
    SCOPED_TRACE(c.capacity);
    int ids[32] = {};
    int count = c.capacity;
    EXPECT_EQ(mux->GetTokenList(&count, ids), TT_OK);
    EXPECT_EQ(std::vector<int>(ids, ids + count), c.ids);
  }
  // A null count is accepted and answers TT_OK.
  EXPECT_EQ(mux->GetTokenList(nullptr, nullptr), TT_OK);

  TokenInfo info{};
  ASSERT_EQ(mux->GetTokenInfo(4097, &info), TT_OK);
  EXPECT_STREQ(info.name, "Zweiter");
  EXPECT_EQ(info.driverIndex, 1);
  // Id 4098 is driver 1, slot 2, which exists but is not shown, so the token's own answer comes
  // back.
  EXPECT_EQ(mux->GetTokenInfo(4098, nullptr), TT_TOKEN_NOT_PRESENT);
}

// -1 is no token; with a division that truncates toward zero it would be
// driver 0 with index -1, which Logout takes for "every token".
TEST_F(TokenMuxTest, IdsThatNameNoTokenAreRefusedEverywhere) {
  // Negative ids fail in Decode. 4096 names a second driver that does not exist, 2 is past the
  // driver's two tokens, and 32 × 4096 is past kMaxDrivers.
  auto mux = Make();
  ASSERT_EQ(Open(*mux, {"etpkcs11.so"}), TT_OK);
  FakeDriver* d = Fake(*mux, 0);
  for (int i = 0; i < 2; ++i) {
    d->fake(i)->Show(true, true);
    d->fake(i)->SetLoggedIn(true);
  }
  char buffer[16];
  int length = sizeof buffer;
  for (int id : {-2, -4095, -4096, 4096, 2, 32 * 4096}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(mux->Logout(id), TT_ERROR);
    EXPECT_EQ(mux->Login(id, "pin"), TT_ERROR);
    EXPECT_EQ(mux->GetTokenInfo(id, nullptr), TT_ERROR);
    EXPECT_EQ(mux->ReadData(id, "a", "b", -1, buffer, &length), TT_ERROR);
    EXPECT_EQ(mux->WriteData(id, 1, "a", "b", "v", 1, true), TT_ERROR);
    EXPECT_EQ(mux->DeleteData(id, "a", "b"), TT_ERROR);
    EXPECT_EQ(mux->Defrag(id), TT_ERROR);
    EXPECT_EQ(mux->InitToken(id, nullptr, "1234", "L"), TT_ERROR);
    EXPECT_EQ(mux->ChangePIN(id, "1", "2"), TT_ERROR);
  }
  // Both tokens are still logged in, so no refused id fell through to the fan-out.
  EXPECT_TRUE(d->fake(0)->IsLoggedIn());
  EXPECT_TRUE(d->fake(1)->IsLoggedIn());
  EXPECT_EQ(mux->Logout(kNoToken), TT_OK);  // -1 itself: every token of every driver
  EXPECT_FALSE(d->fake(0)->IsLoggedIn());
  EXPECT_FALSE(d->fake(1)->IsLoggedIn());
}

// The defaulted equality lets whole event sequences be compared.
struct Event {
  int code;
  int token_id;
  bool operator==(const Event&) const = default;
};

// Records every event that a single Poll passes to its sink.
std::vector<Event> PollAll(TokenMux& mux) {
  std::vector<Event> events;
  mux.Poll([&](int code, int token_id) { events.push_back({code, token_id}); });
  return events;
}

TEST_F(TokenMuxTest, PollsReportEachChangeOnce) {
  auto mux = Make();
  ASSERT_EQ(Open(*mux, {"etpkcs11.so", "libsofthsm2.so"}), TT_OK);
  FakeDriver* second = Fake(*mux, 1);
  const int id = MakeTokenId(1, 1);
  // After opening, each driver reports once that it is there.
  EXPECT_EQ(PollAll(*mux), (std::vector<Event>{{9, -1}, {9, -1}}));
  // Nothing changed: nothing reported, the poll ends.
  EXPECT_EQ(PollAll(*mux), std::vector<Event>{});
  EXPECT_EQ(PollAll(*mux), std::vector<Event>{});
  // Showing the token gives two token events for id 4097 before the driver's 9. The base asks its
  // tokens first and reports the change in the present count only once they are quiet.
  second->fake(1)->Show(true, true);
  EXPECT_EQ(PollAll(*mux), (std::vector<Event>{{4, id}, {7, id}, {9, -1}}));
  EXPECT_EQ(PollAll(*mux), std::vector<Event>{});
  // A rename changes no count, so only a token event is reported.
  second->fake(1)->Show(true, true, "renamed");
  EXPECT_EQ(PollAll(*mux), (std::vector<Event>{{7, id}}));
  // Hiding the token lowers the present count, so 9 follows the token event.
  second->fake(1)->Show(false, false);
  EXPECT_EQ(PollAll(*mux), (std::vector<Event>{{2, id}, {9, -1}}));
  EXPECT_EQ(PollAll(*mux), std::vector<Event>{});
}

// A driver that reports an event at every call cannot hold the worker's
// poll for ever.
TEST_F(TokenMuxTest, PollStopsAfterItsLimit) {
  // Reports an event for slot 0 at every call, so the driver is never quiet.
  struct Chatty : FakeDriver {
    using FakeDriver::FakeDriver;
    int CheckForEvent(int* index) override {
      *index = 0;
      return kEventListChanged;
    }
  };
  std::vector<DriverClass> classes = {
      {kPkcs11Default, CatalogueOf(kPkcs11Default), [this](const DriverEnvironment& e) {
         return std::unique_ptr<TokenBase>(new Chatty(kPkcs11Default, e, libraries_));
       }}};
  // This uses the default file check and an empty install directory, so the path is "lib.so" as
  // written.
  TokenMux mux(std::move(classes), TestEnvironment());
  const std::string list = DriverList({"lib.so"});
  ASSERT_EQ(mux.Open(list.data(), list.size(), "", 0), TT_OK);
  // Exactly kMaxEventsPerPoll events reach the sink before Poll gives up and logs.
  EXPECT_EQ(PollAll(mux).size(), static_cast<std::size_t>(kMaxEventsPerPoll));
  EXPECT_TRUE(Logged("TokenMux:?Poll(): 256 Ereignisse in einer Abfrage"));
}

TEST_F(TokenMuxTest, CloseLogsOutAndDestroysEveryToken) {
  auto mux = Make();
  ASSERT_EQ(Open(*mux, {"etpkcs11.so"}), TT_OK);
  Fake(*mux, 0)->fake(0)->Show(true, true);
  Fake(*mux, 0)->fake(0)->SetLoggedIn(true);
  mux->Close();
  EXPECT_EQ(mux->driver_count(), 0);
  // The prefix "[0]" is the base id of the driver at position 0.
  EXPECT_TRUE(Logged("ToknBase[0]Aladd:Close Aladdin[etpkcs11.so]"));
  EXPECT_TRUE(Logged("ToknBase[0]Aladd:Close OK"));
}

}  // namespace
}  // namespace murk::tavtoken
