/*
 * Puts up to kMaxDrivers drivers behind a single token id space. Open parses the driver list and
 * resolves each library against the install directory. It then offers the entry to each driver
 * class in order and keeps the first driver that does not answer TT_NOT_MY_DRIVER, whose vector
 * position becomes the high part of its ids. Token requests decode the id with DecodeTokenId and
 * forward to that driver's slot; only Logout(-1) fans out to every driver. CheckForEvent and Poll
 * drain driver events in driver order and turn slot indexes back into ids.
 */
#include "tavtoken/drivers/token_mux.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tavtoken/drivers/driver_list.h"
#include "tavtoken/log/class_log.h"

namespace murk::tavtoken {
namespace {

// An absent field logs as "<NULL>", which the tests match in the expected log lines.
const char* Text(const std::optional<std::string>& text) { return text ? text->c_str() : "<NULL>"; }

// A failed stat, a directory or any other non-regular file counts as missing.
bool RegularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Absent list fields reach the drivers as null. The pointer is only valid while the parsed entry
// lives, which covers the Open call.
const char* OrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

// An empty `file_exists` function falls back to checking the real file system with stat.
TokenMux::TokenMux(std::vector<DriverClass> classes, const DriverEnvironment& environment,
                   std::function<bool(const std::string&)> file_exists)
    : classes_(std::move(classes)),
      environment_(environment),
      file_exists_(file_exists ? std::move(file_exists) : RegularFileExists) {}

// Closing here lets every driver log out its tokens before the drivers are destroyed.
TokenMux::~TokenMux() { Close(); }

void TokenMux::Log(int level, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  LogWithPrefix(environment_.log, level, "TokenMux:", format, arguments);
  va_end(arguments);
}

TokenBase* TokenMux::driver(int index) const {
  return index >= 0 && index < driver_count() ? drivers_[static_cast<std::size_t>(index)].get()
                                              : nullptr;
}

Result TokenMux::Open(const char* driver_list, std::size_t list_size, const char* install_dir,
                      std::uint32_t deadline) {
  Log(3, "TokenMux::Open ...");
  // Reopening first drops every existing driver, so positions and token ids start again at 0.
  Close();
  const std::string dir = install_dir != nullptr ? install_dir : "";
  for (std::string_view text : SplitDriverList(driver_list, list_size)) {
    DriverListEntry entry;
    // A malformed entry is logged and skipped, and it takes no position.
    if (!ParseDriverEntry(text, entry)) {
      Log(1, "!Fehlerhafter Eintrag in der Treiberliste: '%.*s'", static_cast<int>(text.size()),
          text.data());
      continue;
    }
    std::string path;
    // The path inside the install directory is used when `file_exists_` accepts it, otherwise the
    // name as written. With "/opt/tav" and only "/opt/tav/etpkcs11.so" installed, "libsofthsm2.so"
    // is passed on unchanged. An entry without a library passes a null path.
    if (!entry.library.empty()) {
      const std::string in_dir = dir.empty() ? entry.library : dir + "/" + entry.library;
      // The mark stays on the path: it is what tells the extern-module class
      // that the library is meant for it.
      path = (file_exists_(in_dir) ? in_dir : entry.library) + (entry.extern_mark ? "!" : "");
    }
    // The limit is checked per entry and the loop goes on, so each surplus entry is logged. The
    // 33rd is reported as "33 von max. 32".
    if (driver_count() >= kMaxDrivers) {
      Log(1, "!Zu viele Treiber (%d von max. %d)", driver_count() + 1, kMaxDrivers);
      continue;
    }
    // The position is taken before the push, so the driver's token ids start at
    // MakeTokenId(position, 0), e.g. 8192 for position 2.
    const int position = driver_count();
    bool placed = false;
    for (const DriverClass& driver_class : classes_) {
      // A fresh candidate is made for each class. A null factory result is skipped, and a
      // candidate that declines is destroyed when `continue` ends its scope.
      std::unique_ptr<TokenBase> candidate = driver_class.create(environment_);
      if (candidate == nullptr) continue;
      const Result rc = candidate->Open(MakeTokenId(position, 0), OrNull(entry.type),
                                        OrNull(entry.flags), path.empty() ? nullptr : path.c_str(),
                                        OrNull(entry.versions), dir.c_str(), deadline);
      // Any answer other than TT_NOT_MY_DRIVER keeps the candidate, even a failed one, so the
      // drivers after it keep their ids.
      if (rc == TT_NOT_MY_DRIVER) continue;
      if (rc != TT_OK) {
        Log(1, "!Treiber-Initilisierung fehlgeschlagen fuer Typ=%s,  Flags=%s, DLL=%s, Versions=%s",
            Text(entry.type), Text(entry.flags), path.empty() ? "<NULL>" : path.c_str(),
            Text(entry.versions));
      }
      drivers_.push_back(std::move(candidate));
      placed = true;
      break;
    }
    // An entry no class takes uses no position, so later drivers move up by one.
    if (!placed) {
      Log(1, "!Finde keinen Treiber fuer  Typ=%s,  Flags=%s, DLL=%s, Versions=%s", Text(entry.type),
          Text(entry.flags), path.empty() ? "<NULL>" : path.c_str(), Text(entry.versions));
    }
  }
  // Drivers whose Open failed still count, so TT_ERROR comes only when no entry produced a driver
  // at all.
  if (drivers_.empty()) {
    Log(1, "!TokenMux::Open: no driver found, no DLL load");
    return TT_ERROR;
  }
  Log(3, "TokenMux::Open [OK]");
  return TT_OK;
}

void TokenMux::Close() {
  for (auto& d : drivers_) {
    d->Close();
    d.reset();
  }
  drivers_.clear();
}

// Positions past the drivers count only the catalogue entries no driver has. A catalogue entry
// counts as taken when its device name matches any driver's device name, ignoring case, and taken
// entries use no position. With two drivers, n = 2 is the first untaken entry of the first class.
Result TokenMux::GetDriverInfo(int n, DriverInfo* out) {
  if (n < 0) return TT_ERROR;
  // Index 0 asks a driver for its chosen entry.
  if (n < driver_count()) return drivers_[static_cast<std::size_t>(n)]->GetDriverInfo(0, out);
  int position = driver_count();
  for (const DriverClass& driver_class : classes_) {
    for (const CatalogueEntry& entry : driver_class.catalogue) {
      bool taken = false;
      for (const auto& d : drivers_) {
        taken = taken || ::strcasecmp(d->device_name(), DeviceName(entry)) == 0;
      }
      if (taken) continue;
      // The post-increment counts untaken entries, and the entry whose count equals `n` is
      // returned.
      if (position++ != n) continue;
      if (out != nullptr) {
        std::memset(out, 0, sizeof *out);
        std::snprintf(out->typeName, sizeof out->typeName, "%s", driver_class.type_name);
        std::snprintf(out->deviceName, sizeof out->deviceName, "%s", DeviceName(entry));
        std::snprintf(out->libraryName, sizeof out->libraryName, "%s",
                      entry.library != nullptr ? entry.library : "");
      }
      return TT_OK;
    }
  }
  return TT_ERROR;
}

// The capacity is -1 when either pointer is null; the room is then not positive and the loop stops
// at once, giving `*count` 0. Each driver gets at most min(remaining, 4096) slots. With capacity
// 2, driver 0 presenting slot 2 and driver 1 presenting slots 0 and 1, this stores 2 and then
// 4096, after which the room is 0.
Result TokenMux::GetTokenList(int* count, int* ids) {
  const int capacity = count != nullptr && ids != nullptr ? *count : -1;
  int found = 0;
  std::vector<int> indexes;
  for (int d = 0; d < driver_count(); ++d) {
    int room = capacity < 0 ? -1 : capacity - found;
    if (room > kTokensPerDriver) room = kTokensPerDriver;
    if (room <= 0) break;
    indexes.assign(static_cast<std::size_t>(room), 0);
    int stored = room;
    if (drivers_[static_cast<std::size_t>(d)]->GetTokenList(&stored, indexes.data()) != TT_OK) {
      continue;
    }
    // The `i < room` check bounds the copy even if a driver reports more than it was given room
    // for.
    for (int i = 0; i < stored && i < room; ++i) {
      ids[found++] = MakeTokenId(d, indexes[static_cast<std::size_t>(i)]);
    }
  }
  if (count != nullptr) *count = found;
  return TT_OK;
}

// Negative ids and ids past the last driver are refused. Otherwise the index is id mod 4096, so
// 4097 gives driver 1, slot 1; the driver's Target still checks the slot against its token count.
TokenBase* TokenMux::Decode(int token_id, int& index) const {
  int d = 0;
  if (!DecodeTokenId(token_id, driver_count(), d, index)) return nullptr;
  return drivers_[static_cast<std::size_t>(d)].get();
}

Result TokenMux::GetTokenInfo(int token_id, TokenInfo* out) {
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  if (d == nullptr) return TT_ERROR;
  const Result rc = d->GetTokenInfo(index, out);
  // The field is set only on success, from the same id that Decode accepted.
  if (rc == TT_OK && out != nullptr) out->driverIndex = token_id / kTokensPerDriver;
  return rc;
}

// Logs in as the ordinary user; `is_so` is always false on this path.
Result TokenMux::Login(int token_id, const char* pin) {
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  return d != nullptr ? d->Login(index, pin, false) : TT_ERROR;
}

Result TokenMux::Logout(int token_id) {
  // Only -1 fans out, keeping the last failure from any driver. Other negative ids fail in Decode,
  // so no id can reach a driver as slot -1.
  if (token_id == kNoToken) {
    Result last = TT_OK;
    for (auto& d : drivers_) {
      const Result rc = d->Logout(-1);
      if (rc != TT_OK) last = rc;
    }
    return last;
  }
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  return d != nullptr ? d->Logout(index) : TT_ERROR;
}

Result TokenMux::Defrag(int token_id) {
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  return d != nullptr ? d->Defrag(index) : TT_ERROR;
}

Result TokenMux::InitToken(int token_id, const char* so_pin, const char* new_pin,
                           const char* label) {
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  return d != nullptr ? d->InitToken(index, so_pin, new_pin, label) : TT_ERROR;
}

Result TokenMux::ChangePIN(int token_id, const char* old_pin, const char* new_pin) {
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  return d != nullptr ? d->ChangePIN(index, old_pin, new_pin) : TT_ERROR;
}

Result TokenMux::ReadData(int token_id, const char* application, const char* label, int index,
                          void* value, int* length) {
  int token_index = 0;
  TokenBase* d = Decode(token_id, token_index);
  return d != nullptr ? d->ReadData(token_index, application, label, index, value, length)
                      : TT_ERROR;
}

Result TokenMux::WriteData(int token_id, int mode, const char* application, const char* label,
                           const void* value, int length, bool replace) {
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  return d != nullptr ? d->WriteData(index, mode, application, label, value, length, replace)
                      : TT_ERROR;
}

Result TokenMux::DeleteData(int token_id, const char* application, const char* label) {
  int index = 0;
  TokenBase* d = Decode(token_id, index);
  return d != nullptr ? d->DeleteData(index, application, label) : TT_ERROR;
}

// The first driver that reports wins, so events from later drivers wait for the next call. A slot
// outside 0..4095, including the -1 that stays when a driver reports a driver-level event, gives
// id -1.
int TokenMux::CheckForEvent(int* token_id) {
  for (int d = 0; d < driver_count(); ++d) {
    int index = -1;
    const int event = drivers_[static_cast<std::size_t>(d)]->CheckForEvent(&index);
    if (event != kEventNone) {
      if (token_id != nullptr) {
        *token_id = index >= 0 && index < kTokensPerDriver ? MakeTokenId(d, index) : kNoToken;
      }
      return event;
    }
  }
  if (token_id != nullptr) *token_id = kNoToken;
  return kEventNone;
}

// An empty `sink` still uses up the events. Right after two drivers open, a poll passes two events
// and returns 2.
int TokenMux::Poll(const std::function<void(int event, int token_id)>& sink) {
  for (int events = 0; events < kMaxEventsPerPoll; ++events) {
    int token_id = kNoToken;
    const int event = CheckForEvent(&token_id);
    if (event == kEventNone || event == -1) return events;
    if (sink) sink(event, token_id);
  }
  Log(2, "?Poll(): %d Ereignisse in einer Abfrage, weitere bei der naechsten Abfrage",
      kMaxEventsPerPoll);
  return kMaxEventsPerPoll;
}

}  // namespace murk::tavtoken
