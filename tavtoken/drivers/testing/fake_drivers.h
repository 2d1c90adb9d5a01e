// In-process fakes for the driver framework: a token whose presence and
// store a test sets, with failures to inject, and driver classes that choose
// their catalogue entry like real ones and "load" their library from a
// table instead of the file system. A recording log collects every line.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavtoken/drivers/catalogue.h"
#include "tavtoken/drivers/token.h"
#include "tavtoken/drivers/token_base.h"
#include "tavtoken/drivers/token_mux.h"

namespace murk::tavtoken::testing {

// Lines logged through RecordingLog, with their level.
inline std::vector<std::pair<int, std::string>>& LoggedLines() {
  static std::vector<std::pair<int, std::string>> lines;
  return lines;
}

inline void RecordingLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void RecordingLog(int level, const char* format, ...) {
  char text[4096];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  LoggedLines().emplace_back(level, text);
}

inline bool Logged(const std::string& part) {
  return std::any_of(LoggedLines().begin(), LoggedLines().end(),
                     [&](const auto& line) { return line.second.find(part) != std::string::npos; });
}

inline DriverEnvironment TestEnvironment() {
  DriverEnvironment environment;
  environment.log = RecordingLog;
  return environment;
}

class FakeToken : public Token {
 public:
  using Token::Token;

  // What the device shows now; takes effect at the next poll.
  void Show(bool present, bool initialised, const char* label = "Token") {
    present_ = present;
    initialised_ = initialised ? 1 : 0;
    std::snprintf(info_.name, sizeof info_.name, "%s", label);
  }
  void SetLoggedIn(bool logged_in) { logged_in_ = logged_in; }
  void SetLoginRequired(bool required) { login_required_ = required; }

  Result Login(const char*, bool) override {
    logged_in_ = true;
    return TT_OK;
  }
  Result Logout(bool) override {
    ++logouts;
    logged_in_ = false;
    return TT_OK;
  }

  Result FindData(const char* application, const char* label, int, DataList& list,
                  int fields) override {
    ++finds;
    if (find_error != TT_OK) return find_error;
    list.clear();
    for (const DataObject& object : store) {
      if (!Matches(object, application, label)) continue;
      DataObject copy;
      if (fields & kFieldApplication) copy.application = object.application;
      if (fields & kFieldLabel) copy.label = object.label;
      if (fields & kFieldValue) copy.value = object.value;
      copy.private_flag = object.private_flag;
      list.push_back(copy);
    }
    return list.empty() ? TT_OBJECT_NOT_FOUND : TT_OK;
  }
  Result WriteList(const DataList& list, bool replace) override {
    for (const DataObject& object : list) {
      if (replace) {
        const Result rc = DeleteList(object.application ? object.application->c_str() : nullptr,
                                     object.label ? object.label->c_str() : nullptr, kDataMode);
        if (rc != TT_OK) return rc;
      }
      if (writes_left == 0 ||
          (!refused_value.empty() &&
           std::string(object.value.begin(), object.value.end()) == refused_value)) {
        return write_error;
      }
      if (writes_left > 0) --writes_left;
      store.push_back(object);
    }
    return TT_OK;
  }
  Result DeleteList(const char* application, const char* label, int) override {
    for (auto it = store.begin(); it != store.end();) {
      if (!Matches(*it, application, label)) {
        ++it;
        continue;
      }
      if (deletes_left == 0) return TT_DEVICE_REMOVED;
      if (deletes_left > 0) --deletes_left;
      it = store.erase(it);
    }
    return TT_OK;
  }

  static DataObject Object(const char* application, const char* label, const std::string& value) {
    DataObject object;
    if (application != nullptr) object.application = application;
    if (label != nullptr) object.label = label;
    object.value.assign(value.begin(), value.end());
    return object;
  }

  DataList store;
  Result find_error = TT_OK;
  int writes_left = -1;  // -1: no limit; the first write past the limit fails
  Result write_error = TT_DEVICE_MEMORY;
  std::string refused_value;  // an object with this value never fits
  int deletes_left = -1;      // -1: no limit; the delete past the limit fails
  int logouts = 0;
  int finds = 0;

 private:
  static bool Matches(const DataObject& object, const char* application, const char* label) {
    return (application == nullptr || (object.application && *object.application == application)) &&
           (label == nullptr || (object.label && *object.label == label));
  }
};

// Libraries the fake drivers can "load": a path containing "broken" fails
// to load; any other gets `tokens` fake tokens.
struct FakeLibraries {
  int tokens = 2;
};

class FakeDriver : public TokenBase {
 public:
  FakeDriver(const char* type_name, const DriverEnvironment& environment,
             const FakeLibraries& libraries)
      : TokenBase(type_name, CatalogueOf(type_name), environment), libraries_(libraries) {}

  Result Open(int base_token_id, const char* type, const char* flags, const char* library_path,
              const char* versions, const char* install_dir, std::uint32_t deadline) override {
    const Result rc =
        TokenBase::Open(base_token_id, type, flags, library_path, versions, install_dir, deadline);
    if (rc != TT_OK) return rc;
    opened_path = library_path != nullptr ? library_path : "";
    if (opened_path.find("broken") != std::string::npos) {
      set_error_bit();
      return TT_LOAD_LIBRARY_FAILED;
    }
    for (int i = 0; i < libraries_.tokens; ++i) {
      auto token = std::make_unique<FakeToken>(environment_);
      token->Setup(base_token_id + i, device_name(), FlagLetters(*chosen()), install_dir);
      AddToken(std::move(token));
    }
    set_open(true);
    return TT_OK;
  }

  FakeToken* fake(int index) const { return static_cast<FakeToken*>(TokenAt(index)); }

  std::string opened_path;

 private:
  const FakeLibraries& libraries_;
};

// Takes a library only when the list entry asked for an extern module.
class FakeExternDriver : public FakeDriver {
 public:
  using FakeDriver::FakeDriver;
  Result Open(int base_token_id, const char* type, const char* flags, const char* library_path,
              const char* versions, const char* install_dir, std::uint32_t deadline) override {
    std::string path = library_path != nullptr ? library_path : "";
    const bool marked = !path.empty() && path.back() == '!';
    if (!ExternModuleWanted(type, marked)) return TT_NOT_MY_DRIVER;
    if (marked) path.pop_back();
    return FakeDriver::Open(base_token_id, type, flags, path.c_str(), versions, install_dir,
                            deadline);
  }
};

// The five classes in their order, each making fakes.
inline std::vector<DriverClass> FakeClasses(const FakeLibraries& libraries) {
  std::vector<DriverClass> classes;
  for (const ClassCatalogue& c : StandardCatalogues()) {
    const char* name = c.type_name;
    const bool is_extern = std::strcmp(name, kExtern) == 0;
    classes.push_back({name, c.entries,
                       [name, is_extern, &libraries](
                           const DriverEnvironment& environment) -> std::unique_ptr<TokenBase> {
                         if (is_extern) {
                           return std::make_unique<FakeExternDriver>(name, environment, libraries);
                         }
                         return std::make_unique<FakeDriver>(name, environment, libraries);
                       }});
  }
  return classes;
}

// A driver list in its stored form: texts with their NUL, one more NUL.
inline std::string DriverList(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) {
    list += entry;
    list += '\0';
  }
  list += '\0';
  return list;
}

}  // namespace murk::tavtoken::testing
