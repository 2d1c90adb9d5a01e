// TokenBase: a driver, i.e. one configured token library and the tokens of
// its reader slots. The base chooses the catalogue entry for the library
// (Open), answers for the tokens (forwarding by slot position), and turns
// their state into events (CheckForEvent). A driver class adds loading its
// library and making its tokens.
//
// Drivers live in the worker and are called from its one thread only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tavtoken/codes/result_codes.h"
#include "tavtoken/drivers/catalogue.h"
#include "tavtoken/drivers/records.h"
#include "tavtoken/drivers/token.h"

namespace murk::tavtoken {

class TokenBase {
 public:
  TokenBase(const char* type_name, std::span<const CatalogueEntry> catalogue,
            const DriverEnvironment& environment);
  virtual ~TokenBase();
  TokenBase(const TokenBase&) = delete;
  TokenBase& operator=(const TokenBase&) = delete;

  // Chooses the first catalogue entry that fits the list entry (see
  // CatalogueEntryMatches): TT_NOT_MY_DRIVER when none does. `deadline` is a
  // tick count by which the library must be usable.
  virtual Result Open(int base_token_id, const char* type, const char* flags,
                      const char* library_path, const char* versions, const char* install_dir,
                      std::uint32_t deadline);
  // Logs out and destroys every token.
  virtual Result Close();
  // Before an entry is chosen, entry_index runs over the catalogue; after,
  // only 0 is valid and means the chosen entry.
  virtual Result GetDriverInfo(int entry_index, DriverInfo* out);
  // Positions of present tokens, at most *count of them; *count = number
  // stored (a negative capacity stores nothing).
  virtual Result GetTokenList(int* count, int* indexes);
  virtual Result GetTokenInfo(int index, TokenInfo* out);
  // The first event of a token (with *index set to its position), else 9
  // when being open, the number of tokens or of present tokens changed since
  // the last poll, else 0.
  virtual int CheckForEvent(int* index);
  virtual Result Login(int index, const char* pin, bool is_so);
  // index -1: every token that is logged in; the last failure is returned.
  virtual Result Logout(int index);
  virtual Result InitToken(int index, const char* so_pin, const char* new_pin, const char* label);
  virtual Result Defrag(int index);
  virtual Result ChangePIN(int index, const char* old_pin, const char* new_pin);
  virtual Result ReadData(int index, const char* application, const char* label,
                          int token_data_index, void* value, int* length);
  virtual Result WriteData(int index, int mode, const char* application, const char* label,
                           const void* value, int length, bool replace);
  virtual Result DeleteData(int index, const char* application, const char* label);

  const char* type_name() const { return type_name_; }
  int chosen_entry() const { return chosen_; }
  bool is_open() const { return open_; }
  bool error_bit() const { return error_bit_; }
  int token_count() const { return static_cast<int>(tokens_.size()); }
  // Device name of the chosen entry ("-----" before one is chosen).
  const char* device_name() const;

 protected:
  virtual const char* ClassName() const { return "ToknBase"; }
  void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  // For driver classes (the token drivers still to come; only tests call them yet).
  void AddToken(std::unique_ptr<Token> token);
  void ReplaceToken(int index, std::unique_ptr<Token> token);
  Token* TokenAt(int index) const;
  void set_open(bool open) { open_ = open; }
  void set_error_bit() { error_bit_ = true; }
  void set_event_mode(int mode) { event_mode_ = mode; }
  int event_mode() const { return event_mode_; }
  const CatalogueEntry* chosen() const;
  const std::string& library_name() const { return library_name_; }
  const std::string& install_dir() const { return install_dir_; }
  int base_token_id() const { return base_token_id_; }

  const DriverEnvironment environment_;

 private:
  // The token for a forwarded call: null (the call answers TT_ERROR) when
  // the driver is not open or there is no token at `index`.
  Token* Target(int index) const;
  int CountPresent() const;

  const char* const type_name_;
  const std::span<const CatalogueEntry> catalogue_;
  int chosen_ = -1;
  std::string library_name_;
  int base_token_id_ = -1;
  bool open_ = false;
  bool error_bit_ = false;
  int event_mode_ = 0;
  std::vector<std::unique_ptr<Token>> tokens_;
  std::string install_dir_;
  bool last_open_ = false;
  int last_token_count_ = 0;
  int last_present_count_ = 0;
};

}  // namespace murk::tavtoken
