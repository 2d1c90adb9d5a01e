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
// Hive files may belong to the user a root service acts for, so nothing in
// them is trusted to be small or well-behaved: a hive file larger than
// kMaxHiveBytes is refused, as is one that is not a regular file (a FIFO
// would stall the reader, a symbolic link would lead it elsewhere), and key
// names and depths are held to the Windows registry's own limits.
//
// Results are Win32 error codes, as the callers expect from the registry:
//   ERROR_INVALID_PARAMETER  a key path or value that may not be stored
//   ERROR_BADDB              the hive file does not parse, is too large or is
//                            not a regular file
//   ERROR_ACCESS_DENIED      not permitted, or the hive file is a symbolic link
//   ERROR_CANTWRITE          the hive file cannot be written
//   ERROR_LOCK_VIOLATION     another writer held the hive's lock for longer
//                            than kLockWaitMilliseconds; nothing was changed
// LastError() says which file and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

inline constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;  // another writer holds the hive's lock
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t ERROR_BADDB = 1009;         // hive file does not parse
inline constexpr std::uint32_t ERROR_CANTWRITE = 1013;     // hive file cannot be written
inline constexpr std::uint32_t ERROR_KEY_HAS_CHILDREN = 1020;

// The largest hive file read or written. Real hives hold a few kilobytes;
// the bound is what keeps a hostile one from costing a service more than a
// fixed amount of memory and time.
inline constexpr std::size_t kMaxHiveBytes = 1u << 20;
// The Windows registry's limits: a key name of at most 255 characters,
// counted as Windows counts them (UTF-16 units, so a character beyond U+FFFF
// counts twice), and keys at most 512 levels below the hive's root.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxKeyDepth = 512;
// How long a change waits for another writer to release the hive's lock
// before it gives up with ERROR_LOCK_VIOLATION. Writers hold it for
// milliseconds; one that holds it longer is stuck or hostile.
inline constexpr int kLockWaitMilliseconds = 1500;

// A value as the 8-bit interface sees it: text types hold UTF-8 with their
// terminating NUL (REG_MULTI_SZ: each string NUL-terminated, then one more).
struct Value {
  std::string name;  // "" is the key's default value, written @
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// One hive in memory: a tree of keys below the root key. Key paths are
// relative to the hive's root, separated by "\", compared without regard to
// case and stored with the case first given. Each key holds only its own
// name, so the memory a hive takes grows with its text, not with the square
// of its depth.
class HiveData {
 public:
  struct Key {
    Key() = default;
    Key(Key&&) noexcept = default;
    Key& operator=(Key&&) noexcept = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    std::string name;           // this key's own name, as first given ("" for the root)
    std::vector<Value> values;  // in file order
    // By folded name, which orders them as SubKeys lists them.
    std::map<std::string, std::unique_ptr<Key>> children;
  };

  bool HasKey(const std::string& path) const;
  // Creates the key and its missing parents; returns the key.
  Key& CreateKey(const std::string& path);
  // Removes the key with everything below it; false if absent. The root
  // cannot go: for "" it is emptied instead.
  bool DeleteTree(const std::string& path);
  std::vector<std::string> SubKeys(const std::string& path) const;  // names, in order
  const Key* Find(const std::string& path) const;
  Key* Find(const std::string& path);
  const Key& Root() const { return root_; }

  // Calls visit(path, key) for every key, the root ("") first, each key
  // before its subkeys and subkeys in SubKeys order, with the path spelled as
  // first given. The path is built as the walk goes, so a walk costs what the
  // hive's text costs, however deep it is. visit returns false to stop.
  void ForEachKey(const std::function<bool(const std::string& path, const Key& key)>& visit) const;

  static std::string Fold(const std::string& path);  // case folding for comparison

 private:
  Key root_;
};

struct ParseError {
  int line = 0;
  std::string message;
};

// The text codec. `root` is the hive's root name ("HKEY_LOCAL_MACHINE" or
// "HKEY_CURRENT_USER"); every section must lie below it.
// A section whose key breaks the limits above is refused with its line.
bool Parse(const std::string& text, const std::string& root, HiveData& out, ParseError& err);
std::string Serialize(const HiveData& hive, const std::string& root);
// The same text, but gives up (false) as soon as it would exceed max_bytes,
// so a writer never holds more than that much of a hive it may not write.
bool Serialize(const HiveData& hive, const std::string& root, std::size_t max_bytes, std::string& out);

// Strips leading and trailing "\"; false for an empty part ("A\\B"), a NUL,
// text that is not UTF-8, a name longer than kMaxKeyNameLength or more than
// kMaxKeyDepth parts.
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

  // "path:line: message" of the last ERROR_BADDB, or "path: message" of the
  // last other failure that concerns the file.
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
