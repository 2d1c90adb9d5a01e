// The token base with a fake token class: events from scripted presence,
// reading lists and values, the encoding of texts, defragmenting with
// failures injected.
#include "tavtoken/drivers/token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tavtoken/drivers/testing/fake_drivers.h"

namespace murk::tavtoken {
namespace {

using testing::FakeToken;
using testing::Logged;
using testing::LoggedLines;
using testing::TestEnvironment;

// Each test starts with an empty captured log, so Logged() only sees lines written during that
// test. Make sets up every token with id 0x1003 and the device name "Aladdin". That is why its log
// lines begin with "Token[1003]Aladd:": the id is printed in hex and the name is cut to five
// characters.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override { LoggedLines().clear(); }
  // The flags string goes unchanged to Setup. The tests below use "D", where removal is reported
  // late, and "E%", where names are percent-encoded.
  std::unique_ptr<FakeToken> Make(const char* flags = "") {
    auto token = std::make_unique<FakeToken>(TestEnvironment());
    token->Setup(0x1003, "Aladdin", flags, "/opt/tav");
    return token;
  }
  // A present, initialised token that is logged in, its first events taken.
  std::unique_ptr<FakeToken> Ready(const char* flags = "") {
    auto token = Make(flags);
    token->Show(true, true);
    token->SetLoggedIn(true);
    // Drains the events of the first insertion (4 then 7 in the scripts below), so each test
    // starts from a token with nothing pending.
    while (token->CheckForEvent(1) != 0) {
    }
    return token;
  }
  // Polls until CheckForEvent returns 0. The loop breaks once 11 events are collected, so a token
  // that never goes quiet fails the comparison instead of hanging the test.
  static std::vector<int> Poll(Token& token) {
    std::vector<int> events;
    for (int event; (event = token.CheckForEvent(1)) != 0;) {
      events.push_back(event);
      if (events.size() > 10) break;
    }
    return events;
  }
};

// Each step: what the device shows at a poll, and the events that poll
// brings (the token is asked until it has nothing more).
struct Step {
  bool present;
  bool initialised;
  const char* label;
  std::vector<int> events;
};

// The scripts expect these events: 4 then 7 for a present, initialised token; 8 then 7 for one
// that is present but not initialised; 2 for removal; 2 then 7 when the token stays but loses
// initialisation; 7 alone when the label changes. An unchanged state brings nothing, so each
// change is reported once. With "D", removal shows on the third poll in a row without the token,
// and a return before that resets the count.
TEST_F(TokenTest, EventsFollowPresenceAndInitialisation) {
  struct Script {
    const char* what;
    const char* flags;
    std::vector<Step> steps;
  };
  const Script scripts[] = {
      {"inserted, removed, inserted uninitialised, initialised",
       "",
       {{false, false, "T", {}},
        {true, true, "T", {4, 7}},
        {true, true, "T", {}},
        {false, false, "T", {2}},
        {false, false, "T", {}},
        {true, false, "T", {8, 7}},
        {true, true, "T", {4, 7}}}},
      {"label changes while present", "", {{true, true, "A", {4, 7}}, {true, true, "B", {7}}}},
      {"no longer initialised", "", {{true, true, "T", {4, 7}}, {true, false, "T", {2, 7}}}},
      {"'D': removal reported after two further polls without it",
       "D",
       {{true, true, "T", {4, 7}},
        {false, false, "T", {}},
        {false, false, "T", {}},
        {false, false, "T", {2}},
        {false, false, "T", {}}}},
      {"'D': back within the delay, nothing reported",
       "D",
       {{true, true, "T", {4, 7}},
        {false, false, "T", {}},
        {true, true, "T", {}},
        {true, true, "T", {}},
        {false, false, "T", {}},
        {false, false, "T", {}},
        {false, false, "T", {2}}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.what);
    // A fresh token for each script keeps presence and label state from leaking between scripts.
    auto token = Make(script.flags);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = script.steps[i];
      // Show sets what the device reports at the next poll. The label is part of that state, so
      // "A" followed by "B" brings a 7.
      token->Show(step.present, step.initialised, step.label);
      EXPECT_EQ(Poll(*token), step.events);
    }
  }
}

// Losing initialisation and removal each end the login. The SetLoggedIn(true) between them re-arms
// it, so removal is tested on its own.
TEST_F(TokenTest, RemovalAndLossOfInitialisationLogOut) {
  auto token = Ready();
  token->Show(true, false);
  // Only the first event is checked, because a token that is still present also brings a 7 after
  // the 2.
  EXPECT_EQ(Poll(*token).front(), 2);
  EXPECT_FALSE(token->IsLoggedIn());
  token->SetLoggedIn(true);
  token->Show(false, false);
  EXPECT_EQ(Poll(*token), std::vector<int>{2});
  EXPECT_FALSE(token->IsLoggedIn());
  EXPECT_TRUE(Logged("Token[1003]Aladd:CheckForEvent(): Token wurde entfernt"));
}

// The result of one ReadData call. On failure, length holds the size that was named rather than a
// count of copied bytes.
struct Read {
  Result rc;
  std::string bytes;  // what was copied (or the size asked for, as bytes of 'S')
  int length;
};

// The buffer has 8 '#' guard bytes past the capacity. Length goes in as the capacity and comes
// back as the needed or copied size.
Read ReadInto(Token& token, const char* application, const char* label, int capacity) {
  std::string buffer(static_cast<std::size_t>(capacity) + 8, '#');  // '#': guard bytes
  int length = capacity;
  const Result rc = token.ReadData(application, label, -1, buffer.data(), &length);
  // Nothing past what was granted may be touched.
  EXPECT_EQ(buffer.substr(static_cast<std::size_t>(capacity)), std::string(8, '#'));
  // Bytes are kept only on TT_OK, since a failing call's length is a requested size.
  const std::size_t copied = rc == TT_OK ? static_cast<std::size_t>(length) : 0;
  return {rc, buffer.substr(0, copied), length};
}

// A list holds each non-empty name once, each followed by a NUL, with one more NUL at the end. For
// example, App's labels are A, B, A and "", which gives "A\0B\0\0", 5 bytes. Capacity 0 and
// capacity 4 both return TT_BUFFER_TOO_SMALL with the length set to 5; capacity 5 succeeds.
TEST_F(TokenTest, ReadingListsCountsAndCopiesAlike) {
  auto token = Ready();
  token->store = {FakeToken::Object("App", "A", "1"),   FakeToken::Object("App", "B", "2"),
                  FakeToken::Object("App", "A", "3"),   FakeToken::Object("App", "", "4"),
                  FakeToken::Object("Other", "C", "5"), FakeToken::Object("", "D", "6")};
  struct Case {
    const char* what;
    const char* application;
    const char* label;
    std::string list;
  };
  // An empty list is still two NULs, so it needs 2 bytes. The object with no application and label
  // D never appears among the applications.
  const Case cases[] = {
      {"labels of App: duplicate and empty label left out", "App", nullptr,
       std::string("A\0B\0\0", 5)},
      {"every application, the empty one left out", nullptr, nullptr,
       std::string("App\0Other\0Solo\0\0", 16)},
      {"applications with label C", nullptr, "C", std::string("Other\0\0", 7)},
      {"labels of an unknown application: empty list", "None", nullptr, std::string("\0\0", 2)},
      {"only an empty label: empty list", "Solo", nullptr, std::string("\0\0", 2)},
  };
  // Solo is added after the table is built but before the loop. It therefore appears in the list
  // of every application, and it supplies the case of an application with only an empty label.
  token->store.push_back(FakeToken::Object("Solo", "", "7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int size = static_cast<int>(c.list.size());
    // Asked with room for nothing, then with exactly the size it named.
    Read probe = ReadInto(*token, c.application, c.label, 0);
    EXPECT_EQ(probe.rc, TT_BUFFER_TOO_SMALL);
    EXPECT_EQ(probe.length, size);
    probe = ReadInto(*token, c.application, c.label, size - 1);
    EXPECT_EQ(probe.rc, TT_BUFFER_TOO_SMALL);
    const Read read = ReadInto(*token, c.application, c.label, size);
    EXPECT_EQ(read.rc, TT_OK);
    EXPECT_EQ(read.bytes, c.list);
    EXPECT_EQ(read.length, size);
  }
  int length = 0;
  // A null buffer with a length of 0 works as a pure size query: the call reports too small and
  // sets the needed 5.
  EXPECT_EQ(token->ReadData("App", nullptr, -1, nullptr, &length), TT_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 5);
}

TEST_F(TokenTest, ReadingValues) {
  auto token = Ready();
  token->store = {FakeToken::Object("App", "A", "first"), FakeToken::Object("App", "A", "second"),
                  FakeToken::Object("App", "E", "")};
  // For two objects with label A, the value of the first is returned, and the narrowing to one
  // object is logged.
  Read read = ReadInto(*token, "App", "A", 16);
  EXPECT_EQ(read.rc, TT_OK);
  EXPECT_EQ(read.bytes, "first");
  EXPECT_TRUE(
      Logged("?ReadData(): es wurden 2 Objekte gefunden, begrenze wegen alter "
             "Schnittstelle auf 1 Objekt"));
  // An empty value is found: TT_OK with length 0, unlike a missing label, which gives
  // TT_OBJECT_NOT_FOUND.
  read = ReadInto(*token, "App", "E", 4);
  EXPECT_EQ(read.rc, TT_OK);
  EXPECT_EQ(read.length, 0);
  read = ReadInto(*token, "App", "missing", 4);
  EXPECT_EQ(read.rc, TT_OBJECT_NOT_FOUND);
  EXPECT_EQ(read.length, 0);
  // An error from the object search comes back to the caller unchanged.
  token->find_error = TT_DEVICE_REMOVED;
  EXPECT_EQ(ReadInto(*token, "App", "A", 16).rc, TT_DEVICE_REMOVED);
}

// A token that is not present is reported as such even when logged in. A missing login counts only
// when login is required. An index other than -1 is refused only by ReadData, with TT_ERROR, while
// write and delete still succeed.
TEST_F(TokenTest, ReadWriteDeleteRefuseWhatTheyCannotDo) {
  struct Case {
    const char* what;
    bool present, initialised, logged_in, login_required;
    int index;
    Result read, write, remove;
    const char* message;
  };
  const Case cases[] = {
      {"not present", false, true, true, true, -1, TT_TOKEN_NOT_PRESENT, TT_TOKEN_NOT_PRESENT,
       TT_TOKEN_NOT_PRESENT, nullptr},
      {"not logged in", true, true, false, true, -1, TT_NO_LOGON, TT_NO_LOGON, TT_NO_LOGON,
       "!ReadData(): noch kein Logon ausgefuehrt"},
      {"no login needed", true, true, false, false, -1, TT_OK, TT_OK, TT_OK, nullptr},
      {"not initialised", true, false, true, true, -1, TT_USER_PIN_NOT_INITIALIZED,
       TT_USER_PIN_NOT_INITIALIZED, TT_USER_PIN_NOT_INITIALIZED,
       "!DeleteData(): Token ist nicht initialisiert"},
      {"index other than -1", true, true, true, true, 0, TT_ERROR, TT_OK, TT_OK,
       "!ReadData(): Parameter falsch! (erforderlich ist derzeit noch: index==-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is cleared for each case, so each expected message is matched against that case's
    // lines only.
    LoggedLines().clear();
    auto token = Make();
    token->Show(c.present, c.initialised);
    token->SetLoggedIn(c.logged_in);
    token->SetLoginRequired(c.login_required);
    token->store = {FakeToken::Object("App", "A", "v")};
    char buffer[8];
    int length = sizeof buffer;
    EXPECT_EQ(token->ReadData("App", "A", c.index, buffer, &length), c.read);
    EXPECT_EQ(token->WriteData(1, "App", "B", "w", 1, true), c.write);
    EXPECT_EQ(token->DeleteData("App", "A"), c.remove);
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(c.message)) << c.message;
    }
  }
  auto token = Ready();
  char buffer[4];
  // A buffer without a length pointer is a parameter error, unlike the null buffer with a length,
  // which is a size query.
  EXPECT_EQ(token->ReadData("App", "A", -1, buffer, nullptr), TT_ERROR);
  EXPECT_TRUE(Logged("!ReadData(): Parameter falsch! (!pcLen && pbyResult)"));
}

// With the '%' flag, names are stored percent-encoded: "%" becomes %25, a tab %09 and a newline
// %0A. Without it they are stored as given. Reading back yields the original label in both cases.
TEST_F(TokenTest, WriteReplacesOrAddsAndTextsAreEncodedWithPercent) {
  for (const char* flags : {"", "E%"}) {
    SCOPED_TRACE(flags);
    const bool percent = std::strchr(flags, '%') != nullptr;
    auto token = Ready(flags);
    const char* application = "50% app";
    const char* label = "line\tbreak\n";
    // Writing "two" with true replaced the existing object, so the store holds one. Writing
    // "three" with false adds a second object with the same label.
    ASSERT_EQ(token->WriteData(1, application, label, "one", 3, true), TT_OK);
    ASSERT_EQ(token->WriteData(1, application, label, "two", 3, true), TT_OK);
    ASSERT_EQ(token->store.size(), 1u);
    EXPECT_EQ(*token->store[0].label, percent ? "line%09break%0A" : label);
    EXPECT_EQ(*token->store[0].application, percent ? "50%25 app" : application);
    ASSERT_EQ(token->WriteData(1, application, label, "three", 5, false), TT_OK);
    EXPECT_EQ(token->store.size(), 2u);
    const Read labels = ReadInto(*token, application, nullptr, 64);
    // The label is listed once although two objects carry it. The value read is "two", from the
    // first of them.
    EXPECT_EQ(labels.bytes, std::string(label) + std::string("\0\0", 2));
    const Read value = ReadInto(*token, application, label, 64);
    EXPECT_EQ(value.bytes, "two");
    // Deleting by label removes both objects that carry it.
    EXPECT_EQ(token->DeleteData(application, label), TT_OK);
    EXPECT_TRUE(token->store.empty());
  }
}

// After Defrag, the restored objects are in the store, and any object it could not write back is
// logged by its position, application and label. A limit of -1 means no limit. When a delete
// fails, objects still on the token are not written again, and those already removed are restored
// after them. That gives 3, 4, 5, 1, 2 when the third delete fails.
TEST_F(TokenTest, DefragRestoresEveryObjectItCanAndNamesTheOthers) {
  struct Case {
    const char* what;
    const char* refused_value;  // an object that does not fit any more
    int writes_left;            // writes before the device is full for good
    int deletes_left;           // deletes before the token is pulled
    Result result;
    std::vector<std::string> values_after;  // in store order
    std::vector<const char*> messages;
  };
  const Case cases[] = {
      {"all well", "", -1, -1, TT_OK, {"1", "2", "3", "4", "5"}, {}},
      {"the third object no longer fits: the others come back",
       "3",
       -1,
       -1,
       TT_DEVICE_MEMORY,
       {"1", "2", "4", "5"},
       {"!DefragToken(): Objekt 3 von 5 (App/L3) nicht wiederhergestellt (A0000012)"}},
      {"memory runs out for good after two",
       "",
       2,
       -1,
       TT_DEVICE_MEMORY,
       {"1", "2"},
       {"Objekt 3 von 5 (App/L3) nicht", "Objekt 4 von 5 (App/L4) nicht",
        "Objekt 5 von 5 (App/L5) nicht"}},
      {"delete fails half-way: nothing doubled",
       "",
       -1,
       2,
       TT_DEVICE_REMOVED,
       {"3", "4", "5", "1", "2"},
       {"!DefragToken(): Loeschen der Daten fehlgeschlagen (A0000013)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoggedLines().clear();
    auto token = Ready();
    for (int i = 1; i <= 5; ++i) {
      const std::string label = "L" + std::to_string(i);
      token->store.push_back(FakeToken::Object("App", label.c_str(), std::to_string(i)));
    }
    token->refused_value = c.refused_value;
    token->writes_left = c.writes_left;
    token->deletes_left = c.deletes_left;
    EXPECT_EQ(token->Defrag(), c.result);
    std::vector<std::string> values;
    for (const DataObject& o : token->store) values.emplace_back(o.value.begin(), o.value.end());
    EXPECT_EQ(values, c.values_after);
    for (const char* message : c.messages) EXPECT_TRUE(Logged(message)) << message;
  }

  // On a token with no objects, Defrag succeeds and logs that it is done. A search error is
  // returned as is. Without a login the result is TT_NO_LOGON.
  auto empty = Ready();
  EXPECT_EQ(empty->Defrag(), TT_OK);
  EXPECT_TRUE(Logged("DefragToken(): keine Daten auf Token gefunden - fertig"));
  empty->find_error = TT_DEVICE_ERROR;
  EXPECT_EQ(empty->Defrag(), TT_DEVICE_ERROR);
  EXPECT_TRUE(Logged("DefragToken(): Fehler beim Lesen der Daten vom Token"));
  empty->SetLoggedIn(false);
  EXPECT_EQ(empty->Defrag(), TT_NO_LOGON);
}

}  // namespace
}  // namespace murk::tavtoken
