// The registry store: the export-format codec, hive files on disk, and two
// writers in two processes.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ntstatus.h"

namespace murk::reg {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Value V(const std::string& name, std::uint32_t type, Bytes data) { return Value{name, type, std::move(data)}; }

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/murk-reg-test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Codec -----------------------------------------------------------------------

TEST(RegistryCodec, GoldenText) {
  HiveData h;
  h.CreateKey("Software\\Murkvale\\Servers");
  auto* k = h.Find("software\\murkvale\\servers");
  ASSERT_NE(k, nullptr);
  k->values.push_back(V("\\\\FILES\\PROJECTS", REG_SZ, B(std::string("/srv/say \"hi\"") + '\0')));
  k->values.push_back(V("MaxShares", REG_DWORD, {0x64, 0, 0, 0}));
  k->values.push_back(V("", REG_EXPAND_SZ, B(std::string("%HOME%") + '\0')));
  k->values.push_back(V("Big", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}));
  EXPECT_EQ(Serialize(h, "HKEY_LOCAL_MACHINE"),
            "Windows Registry Editor Version 5.00\n"
            "\n[HKEY_LOCAL_MACHINE\\Software]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Murkvale]\n"
            "\n[HKEY_LOCAL_MACHINE\\Software\\Murkvale\\Servers]\n"
            "\"\\\\\\\\FILES\\\\PROJECTS\"=\"/srv/say \\\"hi\\\"\"\n"
            "\"MaxShares\"=dword:00000064\n"
            "@=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,00,00\n"
            "\"Big\"=hex(5):00,00,01,02\n");
}

// Whatever is stored comes back byte for byte after writing and reading.
TEST(RegistryCodec, EveryTypeRoundTrips) {
  Bytes long_binary;
  for (int i = 0; i < 300; ++i) long_binary.push_back(static_cast<std::uint8_t>(i));
  const std::vector<Value> values = {
      V("plain", REG_SZ, B(std::string("hello") + '\0')),
      V("quotes \"and\" \\slashes\\", REG_SZ, B(std::string("C:\\dir\\\"x\"") + '\0')),
      V("unicode", REG_SZ, B(std::string("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x94\x91") + '\0')),
      V("newline", REG_SZ, B(std::string("two\nlines\r\n") + '\0')),
      V("embedded nul", REG_SZ, B(std::string("a\0b\0", 4))),
      V("no terminator", REG_SZ, B("raw")),
      V("empty sz", REG_SZ, {}),
      V("expand", REG_EXPAND_SZ, B(std::string("%XDG_CONFIG_HOME%/x") + '\0')),
      V("multi", REG_MULTI_SZ, B(std::string("one\0two\0\0", 9))),
      V("dword", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}),
      V("short dword", REG_DWORD, {1, 2}),
      V("be", REG_DWORD_BIG_ENDIAN, {1, 2, 3, 4}),
      V("binary", REG_BINARY, long_binary),
      V("empty binary", REG_BINARY, {}),
      V("none", REG_NONE, {1}),
      V("odd type", 0x2A, {9, 8, 7}),
      V("", REG_SZ, B(std::string("default") + '\0')),
  };
  HiveData h;
  h.CreateKey("A\\B");
  h.Find("A\\B")->values = values;
  h.CreateKey("Empty\\Key");
  const std::string text = Serialize(h, "HKEY_CURRENT_USER");
  HiveData back;
  ParseError err;
  ASSERT_TRUE(Parse(text, "HKEY_CURRENT_USER", back, err)) << err.line << ": " << err.message << "\n" << text;
  ASSERT_NE(back.Find("a\\b"), nullptr);
  const auto& got = back.Find("a\\b")->values;
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(got[i].name, values[i].name);
    EXPECT_EQ(got[i].type, values[i].type) << values[i].name;
    EXPECT_EQ(got[i].data, values[i].data) << values[i].name;
  }
  EXPECT_TRUE(back.HasKey("EMPTY\\KEY"));
  EXPECT_EQ(Serialize(back, "HKEY_CURRENT_USER"), text);
  // Long hex data is wrapped the way exports wrap it.
  for (std::istringstream lines(text); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST(RegistryCodec, ReadsWindowsExports) {
  // UTF-16LE with a byte-order mark and CRLF line ends, as regedit writes.
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n"
      "\"Name\"=\"W\xC3\xA4rme\"\r\n\"Hex\"=hex:01,02,\\\r\n  03,04\r\n";
  std::string utf16 = "\xFF\xFE";
  for (unsigned char c : std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n\"Name\"=\"W"))
    utf16 += static_cast<char>(c), utf16 += '\0';
  utf16 += "\xE4";
  utf16 += '\0';
  for (unsigned char c : std::string("rme\"\r\n\"Hex\"=hex:01,02,\\\r\n  03,04\r\n")) utf16 += static_cast<char>(c), utf16 += '\0';
  for (const std::string& text : {utf8, utf16, "\xEF\xBB\xBF" + utf8}) {
    HiveData h;
    ParseError err;
    ASSERT_TRUE(Parse(text, "HKEY_LOCAL_MACHINE", h, err)) << err.line << ": " << err.message;
    const auto* k = h.Find("Software\\X");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->values.size(), 2u);
    EXPECT_EQ(k->values[0].data, B(std::string("W\xC3\xA4rme") + '\0'));
    EXPECT_EQ(k->values[1].data, (Bytes{1, 2, 3, 4}));
  }
}

TEST(RegistryCodec, DamagedFilesAreReportedWithTheirLine) {
  const std::string head = "Windows Registry Editor Version 5.00\n\n";
  struct Case {
    std::string text;
    int line;
    const char* says;
  } cases[] = {
      {"", 1, "first line"},
      {"REGEDIT4\n", 1, "first line"},
      {head + "\"A\"=\"b\"\n", 3, "before the first [KEY]"},
      {head + "[HKEY_LOCAL_MACHINE\\X\n", 3, "must end with ']'"},
      {head + "[HKEY_CURRENT_USER\\X]\n", 3, "below HKEY_LOCAL_MACHINE"},
      {head + "[HKEY_LOCAL_MACHINEX\\Y]\n", 3, "below HKEY_LOCAL_MACHINE"},
      {head + "[-HKEY_LOCAL_MACHINE\\X]\n", 3, "deletions"},
      {head + "[HKEY_LOCAL_MACHINE\\X\\\\Y]\n", 3, "empty part"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=-\n", 4, "deletions"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"unclosed\n", 4, "not closed"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"x\" trailing\n", 4, "after the closing quote"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"bad \\n escape\"\n", 4, "backslash"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:123456789\n", 4, "dword"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=dword:xyz\n", 4, "dword"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:1,2\n", 4, "two-digit"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,02,\n", 4, "comma"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex(2):41\n", 4, "UTF-16LE"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex(7):00,d8,41,00\n", 4, "UTF-16LE"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex(zz):00\n", 4, "type number"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,\\", 4, "past the end"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=hex:01,\\\n", 4, "comma"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=what\n", 4, "value data"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"\n", 4, "'='"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\nA=\"b\"\n", 4, "expected [KEY]"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"1\"\n\"a\"=\"2\"\n", 5, "twice"},
      {head + "[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"\xC3\x28\"\n", 4, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HiveData h;
    ParseError err;
    ASSERT_FALSE(Parse(c.text, "HKEY_LOCAL_MACHINE", h, err));
    EXPECT_EQ(err.line, c.line) << err.message;
    EXPECT_NE(err.message.find(c.says), std::string::npos) << err.message;
  }
}

TEST(RegistryCodec, ExpandEnvironment) {
  setenv("MURK_T_A", "alpha", 1);
  unsetenv("MURK_T_NONE");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%MURK_T_A%", "alpha"},           {"x%MURK_T_A%y%MURK_T_A%", "xalphayalpha"},
      {"%MURK_T_NONE%", "%MURK_T_NONE%"}, {"50%", "50%"},
      {"%%MURK_T_A%", "%alpha"},         {"100% %MURK_T_A%", "100% alpha"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnvironment(c.in), c.out) << c.in;
}

// ---- Hive files ------------------------------------------------------------------------

TEST(RegistryHive, KeysAndValues) {
  TempDir dir;
  Hive hive(dir.path() + "/etc/machine.reg", Root::LocalMachine);
  EXPECT_EQ(hive.OpenKey("Software\\Murkvale"), ERROR_FILE_NOT_FOUND);  // no file yet
  ASSERT_EQ(hive.SetValue("Software\\Murkvale\\Servers", V("\\\\SRV\\SHARE", REG_SZ, B("/srv/share"))),
            ERROR_SUCCESS);
  EXPECT_EQ(hive.OpenKey("SOFTWARE\\murkvale"), ERROR_SUCCESS);
  Value v;
  ASSERT_EQ(hive.QueryValue("software\\murkvale\\servers", "\\\\srv\\share", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_SZ);
  EXPECT_EQ(v.data, B(std::string("/srv/share") + '\0'));  // the terminator is added
  EXPECT_EQ(v.name, "\\\\SRV\\SHARE");

  // Replacing a value keeps its place and the name's first spelling.
  ASSERT_EQ(hive.SetValue("Software\\Murkvale\\Servers", V("\\\\srv\\share", REG_SZ, B("/mnt/x"))), ERROR_SUCCESS);
  ASSERT_EQ(hive.SetValue("Software\\Murkvale\\Servers", V("Other", REG_DWORD, {5, 0, 0, 0})), ERROR_SUCCESS);
  ASSERT_EQ(hive.EnumValue("Software\\Murkvale\\Servers", 0, v), ERROR_SUCCESS);
  EXPECT_EQ(v.name, "\\\\SRV\\SHARE");
  EXPECT_EQ(v.data, B(std::string("/mnt/x") + '\0'));
  ASSERT_EQ(hive.EnumValue("Software\\Murkvale\\Servers", 1, v), ERROR_SUCCESS);
  EXPECT_EQ(v.name, "Other");
  EXPECT_EQ(hive.EnumValue("Software\\Murkvale\\Servers", 2, v), ERROR_NO_MORE_ITEMS);

  ASSERT_EQ(hive.CreateKey("Software\\Murkvale\\Drives\\X"), ERROR_SUCCESS);
  std::string name;
  ASSERT_EQ(hive.EnumKey("Software\\Murkvale", 0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Drives");
  ASSERT_EQ(hive.EnumKey("Software\\Murkvale", 1, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Servers");
  EXPECT_EQ(hive.EnumKey("Software\\Murkvale", 2, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(hive.EnumKey("Software\\Nothing", 0, name), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(hive.DeleteValue("Software\\Murkvale\\Servers", "other"), ERROR_SUCCESS);
  EXPECT_EQ(hive.DeleteValue("Software\\Murkvale\\Servers", "other"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hive.DeleteKey("Software\\Murkvale"), ERROR_KEY_HAS_CHILDREN);
  EXPECT_EQ(hive.DeleteKey("Software\\Murkvale\\Drives\\X"), ERROR_SUCCESS);
  EXPECT_EQ(hive.DeleteTree("Software\\Murkvale"), ERROR_SUCCESS);
  EXPECT_EQ(hive.OpenKey("Software\\Murkvale\\Servers"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hive.OpenKey("Software"), ERROR_SUCCESS);
  EXPECT_EQ(hive.DeleteTree(""), ERROR_ACCESS_DENIED);

  // Bad input is refused without touching the file.
  const std::string before = ReadFile(hive.Path());
  EXPECT_EQ(hive.SetValue("A\\\\B", V("x", REG_SZ, B("y"))), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hive.SetValue("A", V("x", REG_DWORD, {1, 2, 3})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hive.SetValue("A", V("x", REG_SZ, {0xC3, 0x28})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(hive.Path()), before);
  EXPECT_EQ(fs::status(hive.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(RegistryHive, DamagedFileIsReportedAndNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.path() + "/user.reg";
  const std::string damaged =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Network\\X]\n\"RemotePath\"=\"\\\\SRV\\S\n";
  WriteFile(path, damaged);
  Hive hive(path, Root::CurrentUser);
  Value v;
  EXPECT_EQ(hive.QueryValue("Network\\X", "RemotePath", v), ERROR_BADDB);
  EXPECT_EQ(hive.LastError().rfind(path + ":4: ", 0), 0u) << hive.LastError();
  EXPECT_EQ(hive.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\A\\B"))), ERROR_BADDB);
  EXPECT_EQ(hive.DeleteTree("Network"), ERROR_BADDB);
  EXPECT_EQ(ReadFile(path), damaged);
}

TEST(RegistryHive, LocatedFromTheEnvironment) {
  TempDir dir;
  setenv("MURK_ETCDIR", (dir.path() + "/etc").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() + "/cfg").c_str(), 1);
  EXPECT_EQ(Hive::Machine().Path(), dir.path() + "/etc/machine.reg");
  Hive user = Hive::User();
  EXPECT_EQ(user.Path(), dir.path() + "/cfg/murkvale/user.reg");
  ASSERT_EQ(user.SetValue("Network\\X", V("RemotePath", REG_SZ, B("\\\\SRV\\SHARE"))), ERROR_SUCCESS);
  // The user hive and its directory are private to the user.
  EXPECT_EQ(fs::status(dir.path() + "/cfg/murkvale").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(user.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(ReadFile(user.Path()).find("[HKEY_CURRENT_USER\\Network\\X]\n\"RemotePath\"=\"\\\\\\\\SRV\\\\SHARE\"\n"),
            std::string::npos);
  unsetenv("MURK_ETCDIR");
  unsetenv("XDG_CONFIG_HOME");
}

// Two processes changing one hive at once lose nothing: every change
// re-reads the file under the lock before replacing it.
TEST(RegistryHive, ConcurrentWritersInTwoProcesses) {
  TempDir dir;
  const std::string path = dir.path() + "/machine.reg";
  constexpr int kPerWriter = 60;
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) {
      Hive hive(path, Root::LocalMachine);
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (hive.SetValue("Software\\Race", V(name, REG_DWORD, {static_cast<std::uint8_t>(i), 0, 0, 0})) !=
            ERROR_SUCCESS)
          _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  Hive hive(path, Root::LocalMachine);
  int count = 0;
  Value v;
  while (hive.EnumValue("Software\\Race", static_cast<std::uint32_t>(count), v) == ERROR_SUCCESS) ++count;
  EXPECT_EQ(count, 2 * kPerWriter);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << "left behind: " << e.path();
}

}  // namespace
}  // namespace murk::reg
