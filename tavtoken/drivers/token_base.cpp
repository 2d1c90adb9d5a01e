/*
 * Lets one configured token library act as a driver for the tokens of its slots. Open walks the
 * class's catalogue and keeps the first matching entry, along with the token id base, the install
 * directory and a library name. Driver classes fill `tokens_` through AddToken and ReplaceToken,
 * and a slot's position in that vector is its index. Every per-slot request goes through Target,
 * which finds a token only after a driver class has marked the driver open with set_open.
 * CheckForEvent asks the tokens in order, and when all are quiet it compares open state and counts
 * with the values kept from the last poll.
 */
#include "tavtoken/drivers/token_base.h"

#include <cstdio>
#include <cstring>

#include "tavtoken/log/class_log.h"

namespace murk::tavtoken {
namespace {

// Gives `%s` a printable text for a null argument, because passing null to `%s` is undefined.
const char* Text(const char* text) { return text != nullptr ? text : "<NULL>"; }

// Bounded copy into a fixed char array. snprintf cuts the text to size-1 characters and terminates
// it, and a null source gives an empty string.
void Copy(char* to, std::size_t size, const char* from) {
  std::snprintf(to, size, "%s", from != nullptr ? from : "");
}

// Returns the part after the last '/', so "/usr/lib/libsofthsm2.so" gives "libsofthsm2.so". A path
// without a slash comes back whole, and only '/' counts as a separator. The caller must pass a
// non-null path.
const char* FileNamePart(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

// The span and the type name pointer are stored, not copied, so the catalogue array and the string
// must outlive the driver.
TokenBase::TokenBase(const char* type_name, std::span<const CatalogueEntry> catalogue,
                     const DriverEnvironment& environment)
    : environment_(environment), type_name_(type_name), catalogue_(catalogue) {}

TokenBase::~TokenBase() = default;

// `chosen_` is the position of the picked entry in `catalogue_`, and it stays -1 until Open has
// matched one.
const CatalogueEntry* TokenBase::chosen() const {
  return chosen_ >= 0 ? &catalogue_[static_cast<std::size_t>(chosen_)] : nullptr;
}

const char* TokenBase::device_name() const {
  return chosen_ >= 0 ? DeviceName(*chosen()) : "-----";
}

// Once an entry is chosen, the prefix carries the class name, the token id base and the device
// name; the tests expect "ToknBase[2000](defa:" for the driver at position 2. Before that, the id
// -1 and a null name go to ClassPrefix.
void TokenBase::Log(int level, const char* format, ...) const {
  va_list arguments;
  va_start(arguments, format);
  LogWithPrefix(environment_.log, level,
                ClassPrefix(ClassName(), chosen_ >= 0 ? base_token_id_ : -1,
                            chosen_ >= 0 ? DeviceName(*chosen()) : nullptr),
                format, arguments);
  va_end(arguments);
}

// Catalogue order decides the winner, and the loop returns at the first match. The flags and
// versions arguments play no part here, so a driver class that needs them must override Open.
Result TokenBase::Open(int base_token_id, const char* type, const char* /*flags*/,
                       const char* library_path, const char* /*versions*/, const char* install_dir,
                       std::uint32_t deadline) {
  Log(5, "Open(): Test %s", Text(library_path));
  for (std::size_t i = 0; i < catalogue_.size(); ++i) {
    if (!CatalogueEntryMatches(type_name_, catalogue_[i], type, library_path)) continue;
    chosen_ = static_cast<int>(i);
    base_token_id_ = base_token_id;
    // A null install directory is stored as an empty string.
    install_dir_ = install_dir != nullptr ? install_dir : "";
    const CatalogueEntry& entry = catalogue_[i];
    // The library name starts as the entry's own. A non-empty path that differs from it replaces
    // it with the path's file-name part, so "/usr/lib/libsofthsm2.so" is reported as
    // "libsofthsm2.so".
    library_name_ = entry.library != nullptr ? entry.library : "";
    if (library_path != nullptr && *library_path != '\0' && library_name_ != library_path) {
      library_name_ = FileNamePart(library_path);
    }
    // While `event_mode_` is nonzero, CheckForEvent passes it to the tokens instead of 1. The
    // first poll in which no token reports anything sets it back to 0.
    event_mode_ = 2;
    // The difference is read as a signed 32-bit value, so a deadline that has already passed logs
    // as a negative number of milliseconds.
    const auto left = static_cast<std::int32_t>(deadline - environment_.Now());
    Log(3, "Open(): Treiber %lX: %s [%s] (noch %ld ms)...",
        static_cast<unsigned long>(base_token_id), DeviceName(entry), library_name_.c_str(),
        static_cast<long>(left));
    return TT_OK;
  }
  return TT_NOT_MY_DRIVER;
}

// Before Open has chosen an entry this refuses with TT_ERROR. Tokens are logged out with true,
// where the per-request Logout passes false, and then destroyed. Clearing `open_` makes Target
// refuse every later forwarded call, while `chosen_` and the library name stay set.
Result TokenBase::Close() {
  if (chosen_ < 0) {
    Log(1, "!Close: not open");
    return TT_ERROR;
  }
  Log(3, "Close %s[%s]", DeviceName(*chosen()), library_name_.c_str());
  for (auto& token : tokens_) {
    if (token->IsLoggedIn()) token->Logout(true);
    token.reset();
  }
  tokens_.clear();
  open_ = false;
  Log(3, "Close OK");
  return TT_OK;
}

// A null `out` still reports whether `entry_index` is valid. Once an entry is chosen, the library
// name is the one Open derived, which may come from the path.
Result TokenBase::GetDriverInfo(int entry_index, DriverInfo* out) {
  const CatalogueEntry* entry = nullptr;
  if (chosen_ >= 0) {
    if (entry_index != 0) return TT_ERROR;
    entry = chosen();
  } else {
    if (entry_index < 0 || static_cast<std::size_t>(entry_index) >= catalogue_.size()) {
      return TT_ERROR;
    }
    entry = &catalogue_[static_cast<std::size_t>(entry_index)];
  }
  if (out == nullptr) return TT_OK;
  // Zeroing first leaves `status` empty for a driver that is not open, which the tests check.
  std::memset(out, 0, sizeof *out);
  Copy(out->typeName, sizeof out->typeName, type_name_);
  Copy(out->deviceName, sizeof out->deviceName, DeviceName(*entry));
  Copy(out->libraryName, sizeof out->libraryName,
       chosen_ >= 0 ? library_name_.c_str() : entry->library);
  out->entryChosen = chosen_ >= 0 ? 1 : 0;
  out->open = open_ ? 1 : 0;
  if (open_) {
    // For example, two tokens with none present give "[0/2]".
    std::snprintf(out->status, sizeof out->status, "[%d/%d]", CountPresent(), token_count());
  }
  return TT_OK;
}

// The capacity is `*count` only when `indexes` is given, so a null array stores nothing and sets
// `*count` to 0. `*count` then holds the number stored, not the number present: capacity 1 with
// two present tokens gives 1.
Result TokenBase::GetTokenList(int* count, int* indexes) {
  if (count == nullptr) return TT_ERROR;
  const int capacity = indexes != nullptr ? *count : 0;
  int stored = 0;
  for (int i = 0; i < token_count() && stored < capacity; ++i) {
    if (tokens_[static_cast<std::size_t>(i)]->IsPresent()) indexes[stored++] = i;
  }
  *count = stored;
  return TT_OK;
}

// Every index lookup is bounds-checked here, so an out-of-range or negative slot yields null
// instead of touching the vector.
Token* TokenBase::TokenAt(int index) const {
  return index >= 0 && index < token_count() ? tokens_[static_cast<std::size_t>(index)].get()
                                             : nullptr;
}

Token* TokenBase::Target(int index) const { return open_ ? TokenAt(index) : nullptr; }

void TokenBase::AddToken(std::unique_ptr<Token> token) { tokens_.push_back(std::move(token)); }

// An index out of range is ignored, and the passed token is destroyed when the parameter goes out
// of scope.
void TokenBase::ReplaceToken(int index, std::unique_ptr<Token> token) {
  if (index >= 0 && index < token_count())
    tokens_[static_cast<std::size_t>(index)] = std::move(token);
}

int TokenBase::CountPresent() const {
  int present = 0;
  for (const auto& token : tokens_) present += token->IsPresent() ? 1 : 0;
  return present;
}

// This and each forwarding call below hand the slot index to the token unchanged, and the result
// is the token's own.
Result TokenBase::GetTokenInfo(int index, TokenInfo* out) {
  Token* token = Target(index);
  return token != nullptr ? token->GetTokenInfo(out) : TT_ERROR;
}

// Tokens are asked in position order, and the first event returns at once, so later tokens wait
// for the next call; the multiplexer keeps calling until nothing is reported. For example, right
// after a fake driver opens, no token reports, `open_` differs from `last_open_`, and 9 comes back
// once.
int TokenBase::CheckForEvent(int* index) {
  for (int i = 0; i < token_count(); ++i) {
    const int event =
        tokens_[static_cast<std::size_t>(i)]->CheckForEvent(event_mode_ != 0 ? event_mode_ : 1);
    if (event != kEventNone) {
      if (index != nullptr) *index = i;
      return event;
    }
  }
  // This point is reached only when every token was quiet, which ends the mode set by Open.
  event_mode_ = 0;
  const int present = CountPresent();
  // The values are kept with every poll: compared but never kept, a change
  // would be reported at every poll from then on, and the worker's poll
  // would never run dry.
  const bool changed =
      open_ != last_open_ || token_count() != last_token_count_ || present != last_present_count_;
  last_open_ = open_;
  last_token_count_ = token_count();
  last_present_count_ = present;
  return changed ? kEventDriverListChanged : kEventNone;
}

Result TokenBase::Login(int index, const char* pin, bool is_so) {
  Token* token = Target(index);
  return token != nullptr ? token->Login(pin, is_so) : TT_ERROR;
}

// Only -1 means every logged-in token, and the loop goes on past failures. Other negative indexes
// reach Target and fail.
Result TokenBase::Logout(int index) {
  if (index != -1) {
    Token* token = Target(index);
    return token != nullptr ? token->Logout(false) : TT_ERROR;
  }
  Result last = TT_OK;
  for (auto& token : tokens_) {
    if (!token->IsLoggedIn()) continue;
    const Result rc = token->Logout(false);
    if (rc != TT_OK) {
      Log(1, "Logout(): Token::Logout() liefert Fehler %X", rc);
      last = rc;
    }
  }
  return last;
}

Result TokenBase::InitToken(int index, const char* so_pin, const char* new_pin, const char* label) {
  Token* token = Target(index);
  return token != nullptr ? token->InitToken(so_pin, new_pin, label) : TT_ERROR;
}

Result TokenBase::Defrag(int index) {
  Token* token = Target(index);
  return token != nullptr ? token->Defrag() : TT_ERROR;
}

Result TokenBase::ChangePIN(int index, const char* old_pin, const char* new_pin) {
  Token* token = Target(index);
  return token != nullptr ? token->ChangePIN(old_pin, new_pin) : TT_ERROR;
}

Result TokenBase::ReadData(int index, const char* application, const char* label,
                           int token_data_index, void* value, int* length) {
  Token* token = Target(index);
  return token != nullptr ? token->ReadData(application, label, token_data_index, value, length)
                          : TT_ERROR;
}

Result TokenBase::WriteData(int index, int mode, const char* application, const char* label,
                            const void* value, int length, bool replace) {
  Token* token = Target(index);
  return token != nullptr ? token->WriteData(mode, application, label, value, length, replace)
                          : TT_ERROR;
}

Result TokenBase::DeleteData(int index, const char* application, const char* label) {
  Token* token = Target(index);
  return token != nullptr ? token->DeleteData(application, label) : TT_ERROR;
}

}  // namespace murk::tavtoken
