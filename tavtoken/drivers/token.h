// Token: the state of the token in one reader slot of a driver, and the
// generic parts of its operations. A token class (PKCS#11, disk token)
// refreshes present/initialised from its device and provides FindData,
// WriteList and DeleteList; this base derives the events from those values
// and builds reading, writing, deleting and defragmenting on the three list
// operations.
//
// Tokens live in the worker and are called from its one thread only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.h"
#include "tavtoken/codes/result_codes.h"
#include "tavtoken/drivers/records.h"
#include "tavtoken/log/printlog.h"

namespace murk::tavtoken {

// What drivers and tokens get from their surroundings, so that tests run
// them with a recording log and a hand-set clock.
struct DriverEnvironment {
  LogFunction log = printlog;
  support::Clock* clock = nullptr;  // nullptr: the system clock
  std::uint32_t Now() const {
    return (clock != nullptr ? *clock : support::SystemClock()).TickCount();
  }
};

// Events a poll reports (the worker passes them on to the applications).
enum TokenEvent : int {
  kEventNone = 0,
  kEventRemoved = 2,  // removed, or no longer initialised
  kEventPresent = 4,  // present and initialised
  kEventInfoChanged = 7,
  kEventListChanged = 8,
  kEventDriverListChanged = 9,
};

// Fields of a data object to fill in FindData (a bit set).
enum DataField : int {
  kFieldApplication = 1,
  kFieldLabel = 2,
  kFieldValue = 4,
  kFieldPrivate = 8,
  kAllFields = 15,
};

// Which objects the list operations touch: 1 the layer's data objects, 3
// every data object (defragmenting).
inline constexpr int kDataMode = 1;
inline constexpr int kAllDataMode = 3;

// One stored object. Values may be secrets (saved passwords): they are
// wiped when the object goes.
struct DataObject {
  std::optional<std::string> application;
  std::optional<std::string> label;
  std::vector<std::uint8_t> value;
  bool private_flag = true;

  DataObject() = default;
  DataObject(const DataObject&) = default;
  DataObject& operator=(const DataObject&) = default;
  ~DataObject();
};

using DataList = std::vector<DataObject>;

class Token {
 public:
  // The removal of a token with 'D' is reported after this many polls
  // without it.
  static constexpr int kRemovalDelay = 2;

  explicit Token(const DriverEnvironment& environment);
  virtual ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Keeps id and names; '%' in the flag letters switches percent-encoding
  // on, 'D' delayed removal.
  virtual Result Setup(int token_id, const char* driver_name, const char* flag_letters,
                       const char* install_dir);
  // After the class has refreshed present and initialised: the event this
  // poll brings, or 0. `mode` tells a class how thoroughly to look (0..2).
  virtual int CheckForEvent(int mode);
  virtual bool IsPresent() const { return present_; }
  virtual bool IsLoggedIn() const { return logged_in_; }
  // TT_TOKEN_NOT_PRESENT when not present; `out` may be null.
  virtual Result GetTokenInfo(TokenInfo* out) const;
  virtual Result Login(const char* pin, bool is_so);
  virtual Result Logout(bool quiet);
  virtual Result InitToken(const char* so_pin, const char* new_pin, const char* label);
  virtual Result Defrag();
  virtual Result ChangePIN(const char* old_pin, const char* new_pin);
  // index must be -1. Both texts: the value of the first matching object.
  // Application only: its labels; no application: the applications (with
  // that label, when one is given); lists are texts with their NUL each and
  // one more NUL, "\0\0" when empty. *length: capacity in, size out; a
  // capacity below the size gives TT_BUFFER_TOO_SMALL and copies nothing.
  virtual Result ReadData(const char* application, const char* label, int index, void* value,
                          int* length);
  virtual Result WriteData(int mode, const char* application, const char* label, const void* value,
                           int length, bool replace);
  virtual Result DeleteData(const char* application, const char* label);
  // The class's store. Texts arrive encoded; null texts match any.
  virtual Result FindData(const char* application, const char* label, int mode, DataList& list,
                          int fields);
  virtual Result WriteList(const DataList& list, bool replace);
  virtual Result DeleteList(const char* application, const char* label, int mode);
  // Each: TT_TOKEN_NOT_PRESENT when not present; classes check PIN lengths.
  // Their callers are the API's login, initialisation and PIN change, still to come.
  virtual Result CheckLoginArguments(const char*& pin);
  virtual Result CheckInitArguments(const char*& so_pin, const char*& new_pin);
  virtual Result CheckChangeArguments(const char*& old_pin, const char*& new_pin);

  int token_id() const { return token_id_; }
  const std::string& driver_name() const { return driver_name_; }

 protected:
  virtual const char* ClassName() const { return "Token"; }
  void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  const DriverEnvironment environment_;
  int token_id_ = -1;
  std::string driver_name_;
  std::string flag_letters_;
  std::string install_dir_;
  // Refreshed by the class before CheckForEvent.
  bool present_ = false;
  int initialised_ = 0;
  bool logged_in_ = false;
  bool error_ = false;
  TokenInfo info_{};
  bool percent_encoding_ = false;
  bool delayed_removal_ = false;
  bool login_required_ = true;
  bool reread_status_ = false;

 private:
  int Remove(const char* message);

  TokenInfo previous_info_{};
  bool previous_present_ = false;
  int previous_initialised_ = 0;
  int removal_countdown_ = 0;  // 0: not running
};

}  // namespace murk::tavtoken
