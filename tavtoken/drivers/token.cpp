/*
 * Implements the base token: each poll it compares the device state that a class has refreshed
 * with the values remembered from earlier polls, and turns the difference into an event. It also
 * builds reading, writing, deleting and defragmenting on the class's FindData, WriteList and
 * DeleteList. Texts are encoded before they reach those three and decoded after, when the flag
 * letters given to Setup ask for it. Setup must therefore run before any data call. Secret value
 * bytes are wiped when a DataObject or a WipedBytes buffer goes.
 */
#include "tavtoken/drivers/token.h"

#include <algorithm>
#include <cstring>

#include "platform/wipe.h"
#include "tavtoken/drivers/text_encoding.h"
#include "tavtoken/log/class_log.h"

namespace murk::tavtoken {
namespace {

// Gives "NULL" for an absent text, so that log lines can print any argument with %s.
const char* Text(const char* text) { return text != nullptr ? text : "NULL"; }
const char* Text(const std::optional<std::string>& text) { return text ? text->c_str() : "NULL"; }

// Pointer value as a number, for the %lX and %08lX log formats.
unsigned long Address(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p));
}

// Compares all four fields. Defrag uses it to match objects still on the token with those read
// before the delete.
bool SameObject(const DataObject& a, const DataObject& b) {
  return a.application == b.application && a.label == b.label && a.value == b.value &&
         a.private_flag == b.private_flag;
}

// Bytes that may hold a secret value on their way to the caller.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() { platform::Wipe(bytes.data(), bytes.size()); }
};

}  // namespace

// Copies made by the defaulted copy operations wipe their own value when they go.
DataObject::~DataObject() { platform::Wipe(value.data(), value.size()); }

Token::Token(const DriverEnvironment& environment) : environment_(environment) {}

Token::~Token() = default;

// Every line is prefixed with the class name, token id and driver name.
void Token::Log(int level, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  LogWithPrefix(environment_.log, level, ClassPrefix(ClassName(), token_id_, driver_name_.c_str()),
                format, arguments);
  va_end(arguments);
}

// Null texts become empty strings. The flag letters are read once here; later calls only look at
// percent_encoding_ and delayed_removal_.
Result Token::Setup(int token_id, const char* driver_name, const char* flag_letters,
                    const char* install_dir) {
  token_id_ = token_id;
  driver_name_ = driver_name != nullptr ? driver_name : "";
  flag_letters_ = flag_letters != nullptr ? flag_letters : "";
  install_dir_ = install_dir != nullptr ? install_dir : "";
  percent_encoding_ = flag_letters_.find('%') != std::string::npos;
  delayed_removal_ = flag_letters_.find('D') != std::string::npos;
  return TT_OK;
}

// Logs out quietly first, then clears the remembered state and any countdown, so that a token that
// comes back is reported afresh (kEventPresent when initialised).
int Token::Remove(const char* message) {
  if (logged_in_) Logout(true);
  previous_present_ = false;
  previous_initialised_ = 0;
  initialised_ = 0;
  removal_countdown_ = 0;
  Log(3, "%s", message);
  return kEventRemoved;
}

// Error and login state are copied into info_ first, so that a change in either alone comes out as
// kEventInfoChanged.
int Token::CheckForEvent(int /*mode*/) {
  info_.error = error_ ? 1 : 0;
  info_.loggedIn = logged_in_ ? 1 : 0;
  // While a delayed removal runs the token keeps its previous value here
  // too, or the missing token would show as a change of its information.
  info_.initialized =
      !present_ && previous_present_ && delayed_removal_ ? previous_initialised_ : initialised_;

  bool present = present_;
  int initialised = initialised_;
  bool still_counting = false;
  // With kRemovalDelay 2: at the first poll without the token the countdown is set to 2, at the
  // second it drops to 1, and at the third it reaches 0 and the removal is reported. If the token
  // is back at the second poll, the countdown is cleared and nothing is reported.
  if (removal_countdown_ > 0) {
    if (present) {
      removal_countdown_ = 0;  // back within the delay: nothing happened
    } else if (--removal_countdown_ == 0) {
      return Remove("CheckForEvent(): Token wurde entfernt (verzoegert)");
    }
  }
  // previous_present_ is not touched while counting, so each later poll without the token comes
  // back here until Remove runs.
  if (!present && previous_present_) {
    if (!delayed_removal_) return Remove("CheckForEvent(): Token wurde entfernt");
    // Some readers lose a token for a poll or two: it counts as present,
    // with what it was, until the delay has run out.
    Log(5, "CheckForEvent(): Token wurde entfernt - pruefe aber spaeter noch mal");
    if (removal_countdown_ == 0) removal_countdown_ = kRemovalDelay;
    present = true;
    initialised = previous_initialised_;
    still_counting = true;
  }
  // The checks run in order: newly present and initialised, initialised while present, no longer
  // initialised, then a bare change of presence. Each stores the new values before returning, so
  // every change is reported once.
  if (!still_counting) {
    if (present && initialised) {
      if (!previous_present_) {
        Log(3, "CheckForEvent(): initialisiertes Token gefunden, Treiber %s", driver_name_.c_str());
        previous_present_ = present;
        previous_initialised_ = initialised;
        return kEventPresent;
      }
      if (!previous_initialised_) {
        Log(3, "CheckForEvent(): vorhandenes Token wurde initialisiert, Treiber %s",
            driver_name_.c_str());
        previous_present_ = present;
        previous_initialised_ = initialised;
        return kEventPresent;
      }
    }
    // A token that loses its initialisation is logged out and reported as removed, even while it
    // stays present.
    if (!initialised && previous_initialised_) {
      Log(3, "CheckForEvent(): Token nicht mehr initialisiert");
      if (logged_in_) Logout(true);
      previous_present_ = present;
      previous_initialised_ = initialised;
      return kEventRemoved;
    }
    // Only a token that appears uninitialised gets here, since an absent token either returned
    // above or is still counting.
    if (present != previous_present_) {
      previous_present_ = present;
      previous_initialised_ = initialised;
      Log(3, "CheckForEvent(): Token gefunden, Treiber %s", driver_name_.c_str());
      return kEventListChanged;
    }
  }
  // Kept up to date even when no event is returned.
  previous_initialised_ = initialised;
  // Compared only while present, or counted as present. previous_info_ keeps the last reported
  // information, so an unchanged poll gives kEventNone.
  if (present && std::memcmp(&info_, &previous_info_, sizeof info_) != 0) {
    previous_info_ = info_;
    return kEventInfoChanged;
  }
  return kEventNone;
}

// Copies the whole record; a null `out` only checks presence.
Result Token::GetTokenInfo(TokenInfo* out) const {
  if (!IsPresent()) return TT_TOKEN_NOT_PRESENT;
  if (out != nullptr) *out = info_;
  return TT_OK;
}

// Defaults that report an error; a class overrides the operations its device supports.
Result Token::Login(const char*, bool) { return TT_ERROR; }
Result Token::Logout(bool) { return TT_ERROR; }
Result Token::InitToken(const char*, const char*, const char*) { return TT_ERROR; }
Result Token::ChangePIN(const char*, const char*) { return TT_ERROR; }
Result Token::FindData(const char*, const char*, int, DataList&, int) { return TT_ERROR; }
Result Token::WriteList(const DataList&, bool) { return TT_ERROR; }
Result Token::DeleteList(const char*, const char*, int) { return TT_ERROR; }

// These defaults check only presence and leave the arguments unchanged.
Result Token::CheckLoginArguments(const char*&) {
  return IsPresent() ? TT_OK : TT_TOKEN_NOT_PRESENT;
}
Result Token::CheckInitArguments(const char*&, const char*&) {
  return IsPresent() ? TT_OK : TT_TOKEN_NOT_PRESENT;
}
Result Token::CheckChangeArguments(const char*&, const char*&) {
  return IsPresent() ? TT_OK : TT_TOKEN_NOT_PRESENT;
}

// The checks run in order: presence, login (when required), initialisation, index, length. Each
// returns before the store is searched.
Result Token::ReadData(const char* application, const char* label, int index, void* value,
                       int* length) {
  Log(5, "ReadData(Applikation='%s' Label='%s' Typ=%d Value=%08lX Len=%ld)", Text(application),
      Text(label), index, Address(value), static_cast<long>(length != nullptr ? *length : 0));
  if (!IsPresent()) return TT_TOKEN_NOT_PRESENT;
  if (login_required_ && !IsLoggedIn()) {
    Log(1, "!ReadData(): noch kein Logon ausgefuehrt");
    return TT_NO_LOGON;
  }
  if (!initialised_) {
    Log(1, "!ReadData(): Token ist nicht initialisiert");
    return TT_USER_PIN_NOT_INITIALIZED;
  }
  if (index != -1) {
    Log(1,
        "!ReadData(): Parameter falsch! (erforderlich ist derzeit noch: index==-1 /bzw./ "
        "eTokenDataType==TokenDataType_OldMode)");
    return TT_ERROR;
  }
  if (length == nullptr) {
    Log(1, "!ReadData(): Parameter falsch! (!pcLen && pbyResult)");
    return TT_ERROR;
  }

  // No application lists applications. An application without a label lists its labels. Both texts
  // ask for a value. FindData fills only that field.
  const bool exact = application != nullptr && label != nullptr;
  const int fields = application == nullptr ? kFieldApplication
                     : label == nullptr     ? kFieldLabel
                                            : kFieldValue;
  // The store holds encoded texts, so the search texts are encoded the same way. A null text is
  // passed on as null, which matches any.
  const std::string encoded_application =
      application != nullptr ? EncodeTokenText(application, percent_encoding_) : "";
  const std::string encoded_label =
      label != nullptr ? EncodeTokenText(label, percent_encoding_) : "";
  DataList list;
  const Result found =
      FindData(application != nullptr ? encoded_application.c_str() : nullptr,
               label != nullptr ? encoded_label.c_str() : nullptr, kDataMode, list, fields);
  if (found != TT_OK && found != TT_OBJECT_NOT_FOUND) return found;
  // For a list query, "not found" is an empty list and gives "\0\0" with TT_OK.
  if (found == TT_OBJECT_NOT_FOUND) list.clear();
  // An exact miss sets *length to 0 and returns without touching `value`.
  if (exact && list.empty()) {
    *length = 0;
    return TT_OBJECT_NOT_FOUND;
  }
  // Only the first match's value is returned.
  if (exact && list.size() > 1) {
    Log(2,
        "?ReadData(): es wurden %d Objekte gefunden, begrenze wegen alter Schnittstelle auf 1 "
        "Objekt",
        static_cast<int>(list.size()));
    list.resize(1);
  }
  // Texts are decoded in place, so the reply and the log show the caller's form.
  for (std::size_t i = 0; i < list.size(); ++i) {
    DataObject& object = list[i];
    if (object.application)
      *object.application = DecodeTokenText(*object.application, percent_encoding_);
    if (object.label) *object.label = DecodeTokenText(*object.label, percent_encoding_);
    Log(9, "ReadData(): Objekt %d von %d  => %s/%s  %d Bytes Data", static_cast<int>(i + 1),
        static_cast<int>(list.size()), Text(object.application), Text(object.label),
        static_cast<int>(object.value.size()));
  }

  // The reply is built in a buffer that is wiped on return, since a value may be a secret.
  WipedBytes result;
  if (exact) {
    result.bytes = list.front().value;
  } else {
    // Counted and copied alike: an empty text would end the list early, so
    // it is left out of both (other tools create objects with empty labels).
    std::vector<const std::string*> texts;
    for (const DataObject& object : list) {
      const auto& text = fields == kFieldApplication ? object.application : object.label;
      if (!text || text->empty()) continue;
      // Duplicates are dropped. Labels "a", "", "a", "b" give "a\0b\0\0", 5 bytes.
      if (std::any_of(texts.begin(), texts.end(),
                      [&](const std::string* earlier) { return *earlier == *text; })) {
        continue;
      }
      texts.push_back(&*text);
    }
    for (const std::string* text : texts) {
      result.bytes.insert(result.bytes.end(), text->begin(), text->end());
      result.bytes.push_back(0);
    }
    result.bytes.push_back(0);
    if (texts.empty()) result.bytes.push_back(0);  // the empty list is two NULs
  }
  // A null `value` with a non-empty reply gives TT_BUFFER_TOO_SMALL and the needed size, so a
  // caller can ask for the size first. An empty exact value copies nothing and returns TT_OK.
  const int needed = static_cast<int>(result.bytes.size());
  if (*length < needed || (value == nullptr && needed > 0)) {
    *length = needed;
    return TT_BUFFER_TOO_SMALL;
  }
  if (needed > 0) std::memcpy(value, result.bytes.data(), result.bytes.size());
  *length = needed;
  return TT_OK;
}

// Runs the same presence, login and initialisation checks as ReadData before building a one-object
// list.
Result Token::WriteData(int mode, const char* application, const char* label, const void* value,
                        int length, bool replace) {
  Log(5, "WriteData(Applikation='%s' Label='%s' Value=%lX Len=%ld)", Text(application), Text(label),
      Address(value), static_cast<long>(length));
  if (!IsPresent()) return TT_TOKEN_NOT_PRESENT;
  if (login_required_ && !IsLoggedIn()) {
    Log(1, "!WriteData(): noch kein Logon ausgefuehrt");
    return TT_NO_LOGON;
  }
  if (!initialised_) {
    Log(1, "!ReadData(): Token ist nicht initialisiert");
    return TT_USER_PIN_NOT_INITIALIZED;
  }
  // A null value with length 0 stores an empty value.
  if (length < 0 || (value == nullptr && length > 0)) return TT_ERROR;
  DataList list(1);
  DataObject& object = list.front();
  if (application != nullptr) object.application = EncodeTokenText(application, percent_encoding_);
  if (label != nullptr) object.label = EncodeTokenText(label, percent_encoding_);
  const auto* bytes = static_cast<const std::uint8_t*>(value);
  if (length > 0) object.value.assign(bytes, bytes + length);
  // Any nonzero mode marks the object private.
  object.private_flag = mode != 0;
  // What `replace` does is left to the class's WriteList.
  return WriteList(list, replace);
}

// Null texts match any, so two nulls delete every object of the layer's mode.
Result Token::DeleteData(const char* application, const char* label) {
  Log(5, "DeleteData(Applikation='%s' Label='%s')", Text(application), Text(label));
  if (!IsPresent()) return TT_TOKEN_NOT_PRESENT;
  if (login_required_ && !IsLoggedIn()) {
    Log(1, "!DeleteData(): noch kein Logon ausgefuehrt");
    return TT_NO_LOGON;
  }
  if (!initialised_) {
    Log(1, "!DeleteData(): Token ist nicht initialisiert");
    return TT_USER_PIN_NOT_INITIALIZED;
  }
  const std::string encoded_application =
      application != nullptr ? EncodeTokenText(application, percent_encoding_) : "";
  const std::string encoded_label =
      label != nullptr ? EncodeTokenText(label, percent_encoding_) : "";
  return DeleteList(application != nullptr ? encoded_application.c_str() : nullptr,
                    label != nullptr ? encoded_label.c_str() : nullptr, kDataMode);
}

// Rewrites the whole store so that the device can compact its memory. Every
// object is written back on its own, so that one that does not fit (or a
// token pulled half-way) costs that object and is named in the log rather
// than costing every later one; after a delete that failed half-way, only
// what is gone is written back, so nothing is doubled.
Result Token::Defrag() {
  // Only presence and login are checked; initialisation is not.
  if (!IsPresent()) return TT_TOKEN_NOT_PRESENT;
  if (login_required_ && !IsLoggedIn()) {
    Log(1, "!DefragToken(): noch kein Logon ausgefuehrt");
    return TT_NO_LOGON;
  }
  DataList all;
  // Every object with all its fields is read before anything is deleted. This copy is the only
  // source for writing the objects back.
  Result rc = FindData(nullptr, nullptr, kAllDataMode, all, kAllFields);
  if (rc == TT_OBJECT_NOT_FOUND) {
    Log(3, "DefragToken(): keine Daten auf Token gefunden - fertig");
    return TT_OK;
  }
  if (rc != TT_OK) {
    Log(1, "DefragToken(): Fehler beim Lesen der Daten vom Token");
    return rc;
  }
  // One flag per object read; a cleared flag means the object is already on the token.
  std::vector<bool> restore(all.size(), true);
  const Result deleted = DeleteList(nullptr, nullptr, kAllDataMode);
  // A failed delete stays the result even if every write-back succeeds.
  Result first_error = deleted;
  if (deleted != TT_OK) {
    Log(1,
        "!DefragToken(): Loeschen der Daten fehlgeschlagen (%X), pruefe was noch auf dem "
        "Token ist",
        deleted);
    DataList left;
    // Each survivor clears one flag only. With A, A, B read and A left, the second A and B are
    // written back.
    const Result reread = FindData(nullptr, nullptr, kAllDataMode, left, kAllFields);
    if (reread == TT_OK) {
      // Whatever is still there (as often as it is there) is not written
      // again.
      for (const DataObject& survivor : left) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          if (restore[i] && SameObject(all[i], survivor)) {
            restore[i] = false;
            break;
          }
        }
      }
    } else if (reread != TT_OBJECT_NOT_FOUND) {
      // Unknown what is left: a doubled object is still readable, a lost
      // one is not.
      Log(1, "!DefragToken(): Token nach dem Loeschen nicht lesbar (%X), schreibe alle Objekte",
          reread);
    }
  }
  // One list of one object is reused, and each object is written separately without replace.
  DataList one(1);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!restore[i]) continue;
    one.front() = all[i];
    const Result written = WriteList(one, false);
    if (written != TT_OK) {
      Log(1, "!DefragToken(): Objekt %d von %d (%s/%s) nicht wiederhergestellt (%X)",
          static_cast<int>(i + 1), static_cast<int>(all.size()), Text(all[i].application),
          Text(all[i].label), written);
      // Only the first error is kept, and only when the delete worked; later failures are logged.
      if (first_error == TT_OK) first_error = written;
    }
  }
  return first_error;
}

}  // namespace murk::tavtoken
