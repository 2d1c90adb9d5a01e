// TokenMux: up to 32 drivers, one per entry of the driver list, and the token
// ids that span them (driver position × 4096 + token position). The worker
// owns one and calls it from its one thread: for the requests of the
// applications and to poll for events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "tavtoken/codes/result_codes.h"
#include "tavtoken/drivers/catalogue.h"
#include "tavtoken/drivers/records.h"
#include "tavtoken/drivers/token_base.h"
#include "tavtoken/drivers/token_id.h"

namespace murk::tavtoken {

// A driver class as the multiplexer tries it: its type name, its catalogue
// (shown by get-driver-info even when no driver of it is set up) and how to
// make a driver of it.
struct DriverClass {
  const char* type_name;
  std::span<const CatalogueEntry> catalogue;
  std::function<std::unique_ptr<TokenBase>(const DriverEnvironment&)> create;
};

// A poll stops after this many events even if drivers still report some:
// the rest come with the next poll, and a driver that reports for ever
// cannot keep the worker from its requests.
inline constexpr int kMaxEventsPerPoll = 256;

class TokenMux {
 public:
  // `classes` in the order they are tried; `file_exists` (default: the file
  // system) tells whether a library lies in the installation directory.
  TokenMux(std::vector<DriverClass> classes, const DriverEnvironment& environment,
           std::function<bool(const std::string&)> file_exists = {});
  virtual ~TokenMux();
  TokenMux(const TokenMux&) = delete;
  TokenMux& operator=(const TokenMux&) = delete;

  // Sets up a driver for each entry of the double-NUL `driver_list` (at most
  // `list_size` bytes). A driver whose Open failed keeps its position, so
  // that later drivers' token ids do not move, and answers TT_ERROR.
  // TT_ERROR when no driver could be set up.
  Result Open(const char* driver_list, std::size_t list_size, const char* install_dir,
              std::uint32_t deadline);
  // Closes and destroys every driver.
  void Close();

  // Position n: first the drivers in order (their chosen entries), then
  // every catalogue entry of every class whose device no driver has.
  virtual Result GetDriverInfo(int n, DriverInfo* out);
  // Ids of present tokens, at most *count (null count: none); *count = number.
  virtual Result GetTokenList(int* count, int* ids);
  // out null: only whether the token is present.
  virtual Result GetTokenInfo(int token_id, TokenInfo* out);
  virtual Result Login(int token_id, const char* pin);
  // -1: every token of every driver.
  virtual Result Logout(int token_id);
  virtual Result Defrag(int token_id);
  Result InitToken(int token_id, const char* so_pin, const char* new_pin, const char* label);
  Result ChangePIN(int token_id, const char* old_pin, const char* new_pin);
  Result ReadData(int token_id, const char* application, const char* label, int index, void* value,
                  int* length);
  Result WriteData(int token_id, int mode, const char* application, const char* label,
                   const void* value, int length, bool replace);
  Result DeleteData(int token_id, const char* application, const char* label);
  // The first event of any driver, with *token_id the token concerned (-1
  // for a driver-level event); 0 when nothing happened.
  int CheckForEvent(int* token_id);
  // CheckForEvent until it reports nothing (or -1), at most
  // kMaxEventsPerPoll times; each event goes to `sink`. The number of events.
  int Poll(const std::function<void(int event, int token_id)>& sink);

  int driver_count() const { return static_cast<int>(drivers_.size()); }
  TokenBase* driver(int index) const;

 private:
  void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  TokenBase* Decode(int token_id, int& index) const;

  std::vector<DriverClass> classes_;
  const DriverEnvironment environment_;
  std::function<bool(const std::string&)> file_exists_;
  std::vector<std::unique_ptr<TokenBase>> drivers_;
};

}  // namespace murk::tavtoken
