// The registry store: typed values under hierarchical keys, kept per hive in a
// text file of the registry-export format, so administrators can read, edit
// and import it with familiar syntax.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Murkvale\Servers]
//   "\\\\FILES\\PROJECTS"="/srv/projects"
//   "MaxShares"=dword:00000064
//
// The machine hive is $MURK_ETCDIR/machine.reg (default /etc/murkvale), the
// user hive $XDG_CONFIG_HOME/murkvale/user.reg (default ~/.config). Every
// change re-reads the file under an advisory lock, applies itself and
// replaces the file atomically; a file that does not parse is reported with
// its path and line and is never overwritten.
//
// Results are Win32 error codes, as the callers expect from the registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace murk::reg {

enum ValueType : std::uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_BIG_ENDIAN = 5,
  REG_LINK = 6,
  REG_MULTI_SZ = 7,
};

inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t ERROR_BADDB = 1009;         // hive file does not parse
inline constexpr std::uint32_t ERROR_CANTWRITE = 1013;     // hive file cannot be written
inline constexpr std::uint32_t ERROR_KEY_HAS_CHILDREN = 1020;

// A value as the 8-bit interface sees it: text types hold UTF-8 with their
// terminating NUL (REG_MULTI_SZ: each string NUL-terminated, then one more).
struct Value {
  std::string name;  // "" is the key's default value, written @
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// One hive in memory. Key paths are relative to the hive's root, separated by
// "\", compared without regard to case and stored with the case first given.
class HiveData {
 public:
  struct Key {
    std::string path;           // as first given
    std::vector<Value> values;  // in file order
  };

  bool HasKey(const std::string& path) const;
  // Creates the key and its missing parents.
  void CreateKey(const std::string& path);
  // Removes the key with everything below it; false if absent.
  bool DeleteTree(const std::string& path);
  std::vector<std::string> SubKeys(const std::string& path) const;  // names, in order
  const Key* Find(const std::string& path) const;
  Key* Find(const std::string& path);
  const std::map<std::string, Key>& Keys() const { return keys_; }

  static std::string Fold(const std::string& path);  // case folding for comparison

 private:
  std::map<std::string, Key> keys_;  // by folded path; parents sort before children
};

struct ParseError {
  int line = 0;
  std::string message;
};

// The text codec. `root` is the hive's root name ("HKEY_LOCAL_MACHINE" or
// "HKEY_CURRENT_USER"); every section must lie below it.
bool Parse(const std::string& text, const std::string& root, HiveData& out, ParseError& err);
std::string Serialize(const HiveData& hive, const std::string& root);

// Strips leading and trailing "\"; false for an empty part ("A\\B"), a NUL,
// or text that is not UTF-8.
bool NormaliseKeyPath(const std::string& in, std::string& out);

// Checks and normalises a value about to be stored: text types must be UTF-8
// and get their terminating NUL; REG_DWORD and REG_DWORD_BIG_ENDIAN must be 4
// bytes. Returns ERROR_SUCCESS or ERROR_INVALID_PARAMETER.
std::uint32_t NormaliseValue(Value& v);

enum class Root { LocalMachine, CurrentUser };

// One hive file. Every call is one transaction on the file.
class Hive {
 public:
  explicit Hive(std::string path, Root root);
  // The machine hive and the calling user's hive, located from the environment.
  static Hive Machine();
  static Hive User();
  // The user hive of a given home directory (for a service acting for a user
  // whose XDG_CONFIG_HOME it does not know).
  static Hive UserAt(const std::string& config_home);

  const std::string& Path() const { return path_; }
  const char* RootName() const;

  std::uint32_t OpenKey(const std::string& key) const;  // exists?
  std::uint32_t CreateKey(const std::string& key);
  std::uint32_t QueryValue(const std::string& key, const std::string& name, Value& out) const;
  std::uint32_t SetValue(const std::string& key, Value v);  // creates the key if needed
  std::uint32_t DeleteValue(const std::string& key, const std::string& name);
  // Fails with ERROR_KEY_HAS_CHILDREN when the key has subkeys.
  std::uint32_t DeleteKey(const std::string& key);
  std::uint32_t DeleteTree(const std::string& key);
  std::uint32_t EnumKey(const std::string& key, std::uint32_t index, std::string& name) const;
  std::uint32_t EnumValue(const std::string& key, std::uint32_t index, Value& out) const;

  // "path:line: message" of the last ERROR_BADDB or ERROR_CANTWRITE.
  const std::string& LastError() const { return last_error_; }

 private:
  std::uint32_t Load(HiveData& out) const;
  template <typename F>
  std::uint32_t Modify(F&& change);

  std::string path_;
  Root root_;
  mutable std::string last_error_;
};

// Expands %NAME% references of REG_EXPAND_SZ text from the environment;
// unknown names and a lone % stay as written.
std::string ExpandEnvironment(const std::string& text);

}  // namespace murk::reg
