// The registry store: the export-format codec, hive files on disk, and two
// writers in two processes.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "platform/ntstatus.h"

// Heap accounting for the whole test binary: every block carries its size in
// a header, so the bytes in use can be counted while `g_counting` is set and
// their peak read afterwards. It measures what parsing a hive costs.
namespace {
// Set by a test only around the call it measures; while it is clear, allocations still get their
// header but leave the counters alone.
std::atomic<bool> g_counting{false};
// Bytes handed out and not yet freed since the test last reset the counter, and the largest that
// figure reached.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};
// CountedFree finds the size by stepping back exactly this far, so every pointer freed here must
// have come from CountedAlloc.
constexpr std::size_t kHeader = 16;  // keeps the alignment malloc gives

// Takes kHeader bytes more than asked, writes the requested size at the start of the block, counts
// it if counting is on, and returns the address just past the header.
void* CountedAlloc(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  // A null result goes back to the caller: the throwing operator new turns it into bad_alloc, the
  // nothrow forms pass it on.
  if (!block) return nullptr;
  *static_cast<std::size_t*>(block) = n;
  if (g_counting.load(std::memory_order_relaxed)) {
    // fetch_add returns the total before the addition, so adding n gives the total including this
    // block.
    const std::size_t now = g_in_use.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    // On failure compare_exchange_weak reloads `peak`, so the loop ends once this total is stored
    // or another thread has already stored one at least as large. Example: peak 100 and now 150
    // stores 150; peak 200 and now 150 stores nothing.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return static_cast<char*>(block) + kHeader;
}

// Reverses CountedAlloc: steps back to the header, uncounts the size stored there and frees the
// whole block.
void CountedFree(void* p) {
  // Deleting a null pointer must do nothing, and null has no header to read.
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  const std::size_t n = *static_cast<std::size_t*>(block);
  if (g_counting.load(std::memory_order_relaxed)) {
    // Blocks from before counting began may be freed during it.
    std::size_t now = g_in_use.load();
    // Clamps at zero instead of wrapping the unsigned total. Example: 40 bytes counted since the
    // reset, then a 64-byte block from before it is freed: the total becomes 0, not a huge number.
    while (!g_in_use.compare_exchange_weak(now, now > n ? now - n : 0)) {
    }
  }
  // The block malloc returned begins at the header, not at `p`.
  std::free(block);
}
}  // namespace

// Replacing the global operator new sends every allocation in the binary through the counter,
// including the strings and map nodes the registry code makes while parsing.
void* operator new(std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
// The array forms must be replaced too, or an array allocation would reach CountedFree without a
// header.
void* operator new[](std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms return null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
// Every delete form, the sized ones included, ignores any size it is passed and reads the size
// from the header, so no block from CountedAlloc ever reaches a plain free.
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace murk::reg {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The string's bytes with no terminator added; tests that want the NUL a text type carries append
// it themselves.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Value V(const std::string& name, std::uint32_t type, Bytes data) { return Value{name, type, std::move(data)}; }

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces any existing content of the file with `text`.
void WriteFile(const std::string& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// A chain of `levels` keys, each named by `length` copies of `c`.
std::string Chain(std::size_t levels, std::size_t length, char c = 'k') {
  // Example: Chain(3, 2) gives "kk\kk\kk"; in general the result has levels * (length + 1) - 1
  // characters.
  std::string path;
  for (std::size_t i = 0; i < levels; ++i) {
    if (i) path += '\\';
    path.append(length, c);
  }
  return path;
}

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// What a call returned, made in a child process so that a call that hangs
// fails the test instead of hanging it: the child is killed after `limit`.
struct Outcome {
  // True only when the child ended by itself, exited with 0 and sent at least the four bytes of
  // its result.
  bool returned = false;
  std::uint32_t result = 0;
  std::string last_error;
  // Measured from just before the fork until reading stopped, so it includes any time the call
  // spent waiting.
  double seconds = 0;
};

// `call` gets a string to fill with its LastError() and returns a registry result. The child sends
// the result's raw bytes and then that text through a pipe; the parent reads until end of file or
// until `limit` has passed since the fork.
template <typename F>
Outcome RunInChild(F call, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  Outcome out;
  int fds[2];
  // Without a pipe nothing is run and `returned` stays false, which fails the caller's assertion.
  if (pipe(fds) != 0) return out;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return out;
  }
  if (pid == 0) {
    close(fds[0]);
    std::string last_error;
    const std::uint32_t result = call(last_error);
    // The result's bytes in the host's byte order; the parent is the same program and reads them
    // back with memcpy in the same order.
    std::string report(reinterpret_cast<const char*>(&result), sizeof result);
    report += last_error;
    // _exit skips destructors and exit handlers, so the child never runs the test framework's
    // teardown. A short write exits with 1, which the parent does not count as returning.
    _exit(write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  // The parent must close its copy of the write end, or read would never see end of file after the
  // child exits.
  close(fds[1]);
  std::string got;
  bool ended = false;
  for (;;) {
    // The time left is measured from the fixed start on every pass, so however many reads the
    // report takes, the total wait never exceeds `limit`.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // A signal that interrupts poll is no timeout; the wait resumes with the time that is left.
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out, a negative value is an error; both leave `ended` false so the
    // child is killed.
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    // Zero bytes is end of file: the child has exited and closed its end of the pipe. A failed
    // read leaves `ended` false.
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The child is killed only when it never closed its end, that is, when the call hung or is still
  // running.
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child in either case; after SIGKILL WIFEXITED is false, so the outcome is not marked
  // as returned.
  waitpid(pid, &status, 0);
  close(fds[0]);
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got.size() >= sizeof out.result) {
    out.returned = true;
    std::memcpy(&out.result, got.data(), sizeof out.result);
    out.last_error = got.substr(sizeof out.result);
  }
  return out;
}

// A new directory for each test, removed with everything in it when the test's scope ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/murk-reg-test.XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer to make a unique name, creates the directory and
    // returns the buffer, which is copied here.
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
  // Creating the deepest key creates its two parents too, and each is written as a section of its
  // own.
  h.CreateKey("Software\\Murkvale\\Servers");
  // The lookup uses a different case from the creation and still finds the key.
  auto* k = h.Find("software\\murkvale\\servers");
  ASSERT_NE(k, nullptr);
  // In the text every backslash of the name and data is doubled and every double quote gets a
  // backslash.
  k->values.push_back(V("\\\\FILES\\PROJECTS", REG_SZ, B(std::string("/srv/say \"hi\"") + '\0')));
  k->values.push_back(V("MaxShares", REG_DWORD, {0x64, 0, 0, 0}));
  // REG_EXPAND_SZ is stored here as UTF-8 but written as hex(2) in UTF-16LE: six characters and
  // the NUL make the fourteen bytes in the expected line, each character followed by a zero byte.
  k->values.push_back(V("", REG_EXPAND_SZ, B(std::string("%HOME%") + '\0')));
  k->values.push_back(V("Big", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}));
  // 0x64,0,0,0 is a little-endian REG_DWORD and comes out as dword:00000064; REG_DWORD_BIG_ENDIAN
  // is not written as dword: but as its raw bytes under hex(5), and the default value is written
  // @.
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
  // Counts 0 to 255 and then wraps to 0 to 43, long enough that its hex text must be wrapped over
  // several lines.
  for (int i = 0; i < 300; ++i) long_binary.push_back(static_cast<std::uint8_t>(i));
  // Several of these are not what NormaliseValue would let through (an embedded NUL, no
  // terminator, an empty REG_SZ, a two-byte REG_DWORD, a type number with no name): the codec must
  // bring back whatever a HiveData holds, exactly.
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
  // Assigning the list directly to the key bypasses NormaliseValue, so the odd values reach
  // Serialize as written above.
  h.Find("A\\B")->values = values;
  // A key with no values must still come back as a section of its own.
  h.CreateKey("Empty\\Key");
  const std::string text = Serialize(h, "HKEY_CURRENT_USER");
  HiveData back;
  ParseError err;
  // The serialized text is printed with the error so a failing run shows the line the error refers
  // to.
  ASSERT_TRUE(Parse(text, "HKEY_CURRENT_USER", back, err)) << err.line << ": " << err.message << "\n" << text;
  ASSERT_NE(back.Find("a\\b"), nullptr);
  const auto& got = back.Find("a\\b")->values;
  // The comparison is by position: values must come back in the order they were stored.
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(got[i].name, values[i].name);
    EXPECT_EQ(got[i].type, values[i].type) << values[i].name;
    EXPECT_EQ(got[i].data, values[i].data) << values[i].name;
  }
  EXPECT_TRUE(back.HasKey("EMPTY\\KEY"));
  // Writing what was read gives the same text again.
  EXPECT_EQ(Serialize(back, "HKEY_CURRENT_USER"), text);
  // Long hex data is wrapped the way exports wrap it.
  for (std::istringstream lines(text); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    // 80 characters bounds every line, the wrapped hex continuation lines included.
    EXPECT_LE(line.size(), 80u) << line;
  }
}

TEST(RegistryCodec, ReadsWindowsExports) {
  // UTF-16LE with a byte-order mark and CRLF line ends, as regedit writes.
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n"
      "\"Name\"=\"W\xC3\xA4rme\"\r\n\"Hex\"=hex:01,02,\\\r\n  03,04\r\n";
  // FF FE is the byte-order mark of UTF-16LE.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character followed by a zero byte is its UTF-16LE encoding.
  for (unsigned char c : std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n\"Name\"=\"W"))
    utf16 += static_cast<char>(c), utf16 += '\0';
  // The same character as the two UTF-8 bytes C3 A4 in `utf8`, here as one UTF-16 unit.
  utf16 += "\xE4";
  utf16 += '\0';
  for (unsigned char c : std::string("rme\"\r\n\"Hex\"=hex:01,02,\\\r\n  03,04\r\n")) utf16 += static_cast<char>(c), utf16 += '\0';
  // Three encodings of one export: plain UTF-8, UTF-16LE with its byte-order mark, and UTF-8 with
  // its byte-order mark; all three must give the same key and values.
  for (const std::string& text : {utf8, utf16, "\xEF\xBB\xBF" + utf8}) {
    HiveData h;
    ParseError err;
    ASSERT_TRUE(Parse(text, "HKEY_LOCAL_MACHINE", h, err)) << err.line << ": " << err.message;
    const auto* k = h.Find("Software\\X");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->values.size(), 2u);
    // Whatever the file's encoding, text data comes back as UTF-8 with its terminating NUL.
    EXPECT_EQ(k->values[0].data, B(std::string("W\xC3\xA4rme") + '\0'));
    // The hex line ending in a backslash is continued on the next line, so the two halves join
    // into four bytes.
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
    // Each damaged text must be refused outright.
    ASSERT_FALSE(Parse(c.text, "HKEY_LOCAL_MACHINE", h, err));
    EXPECT_EQ(err.line, c.line) << err.message;
    // Only a fragment of the message is required, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(err.message.find(c.says), std::string::npos) << err.message;
  }
}

TEST(RegistryCodec, ExpandEnvironment) {
  // The test sets and clears its own variables so results do not depend on the environment it runs
  // in.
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
  // The etc directory does not exist yet; the first change creates it along with the file.
  Hive hive(dir.path() + "/etc/machine.reg", Root::LocalMachine);
  // With no file yet, every key is absent.
  EXPECT_EQ(hive.OpenKey("Software\\Murkvale"), ERROR_FILE_NOT_FOUND);  // no file yet
  ASSERT_EQ(hive.SetValue("Software\\Murkvale\\Servers", V("\\\\SRV\\SHARE", REG_SZ, B("/srv/share"))),
            ERROR_SUCCESS);
  // Key paths match whatever their case.
  EXPECT_EQ(hive.OpenKey("SOFTWARE\\murkvale"), ERROR_SUCCESS);
  Value v;
  // Value names match without case too, and come back spelled as first stored.
  ASSERT_EQ(hive.QueryValue("software\\murkvale\\servers", "\\\\srv\\share", v), ERROR_SUCCESS);
  EXPECT_EQ(v.type, REG_SZ);
  EXPECT_EQ(v.data, B(std::string("/srv/share") + '\0'));  // the terminator is added
  EXPECT_EQ(v.name, "\\\\SRV\\SHARE");

  // Replacing a value keeps its place and the name's first spelling.
  ASSERT_EQ(hive.SetValue("Software\\Murkvale\\Servers", V("\\\\srv\\share", REG_SZ, B("/mnt/x"))), ERROR_SUCCESS);
  // A new name is appended after the existing values.
  ASSERT_EQ(hive.SetValue("Software\\Murkvale\\Servers", V("Other", REG_DWORD, {5, 0, 0, 0})), ERROR_SUCCESS);
  // EnumValue counts in stored order: index 0 is still the replaced value, now holding the new
  // data.
  ASSERT_EQ(hive.EnumValue("Software\\Murkvale\\Servers", 0, v), ERROR_SUCCESS);
  EXPECT_EQ(v.name, "\\\\SRV\\SHARE");
  EXPECT_EQ(v.data, B(std::string("/mnt/x") + '\0'));
  ASSERT_EQ(hive.EnumValue("Software\\Murkvale\\Servers", 1, v), ERROR_SUCCESS);
  EXPECT_EQ(v.name, "Other");
  // An index past the last value ends the enumeration.
  EXPECT_EQ(hive.EnumValue("Software\\Murkvale\\Servers", 2, v), ERROR_NO_MORE_ITEMS);

  ASSERT_EQ(hive.CreateKey("Software\\Murkvale\\Drives\\X"), ERROR_SUCCESS);
  std::string name;
  // Subkeys are listed in order of their folded names: "drives" comes before "servers".
  ASSERT_EQ(hive.EnumKey("Software\\Murkvale", 0, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Drives");
  ASSERT_EQ(hive.EnumKey("Software\\Murkvale", 1, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Servers");
  EXPECT_EQ(hive.EnumKey("Software\\Murkvale", 2, name), ERROR_NO_MORE_ITEMS);
  // A key that does not exist gives ERROR_FILE_NOT_FOUND, not the end of an enumeration.
  EXPECT_EQ(hive.EnumKey("Software\\Nothing", 0, name), ERROR_FILE_NOT_FOUND);

  // The first call removes the value despite the different case; the second finds nothing left.
  EXPECT_EQ(hive.DeleteValue("Software\\Murkvale\\Servers", "other"), ERROR_SUCCESS);
  EXPECT_EQ(hive.DeleteValue("Software\\Murkvale\\Servers", "other"), ERROR_FILE_NOT_FOUND);
  // Murkvale still has Drives and Servers below it.
  EXPECT_EQ(hive.DeleteKey("Software\\Murkvale"), ERROR_KEY_HAS_CHILDREN);
  EXPECT_EQ(hive.DeleteKey("Software\\Murkvale\\Drives\\X"), ERROR_SUCCESS);
  // Removes Murkvale with Drives and Servers below it; Software, its parent, stays.
  EXPECT_EQ(hive.DeleteTree("Software\\Murkvale"), ERROR_SUCCESS);
  EXPECT_EQ(hive.OpenKey("Software\\Murkvale\\Servers"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hive.OpenKey("Software"), ERROR_SUCCESS);
  // Unlike HiveData::DeleteTree, which empties the root for "", a hive refuses to drop its root.
  EXPECT_EQ(hive.DeleteTree(""), ERROR_ACCESS_DENIED);

  // Bad input is refused without touching the file.
  const std::string before = ReadFile(hive.Path());
  // Each of these fails validation: an empty part in the key path, a REG_DWORD of three bytes, and
  // REG_SZ data that is not UTF-8.
  EXPECT_EQ(hive.SetValue("A\\\\B", V("x", REG_SZ, B("y"))), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hive.SetValue("A", V("x", REG_DWORD, {1, 2, 3})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hive.SetValue("A", V("x", REG_SZ, {0xC3, 0x28})), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile(hive.Path()), before);
  // The machine hive is left readable by all and writable only by its owner (0644).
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
  // rfind at position 0 tests that the message starts with "path:4: ".
  EXPECT_EQ(hive.LastError().rfind(path + ":4: ", 0), 0u) << hive.LastError();
  // A change reads the file first, so it fails the same way, and the damaged file stays byte for
  // byte as it was.
  EXPECT_EQ(hive.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\A\\B"))), ERROR_BADDB);
  EXPECT_EQ(hive.DeleteTree("Network"), ERROR_BADDB);
  EXPECT_EQ(ReadFile(path), damaged);
}

TEST(RegistryHive, LocatedFromTheEnvironment) {
  TempDir dir;
  // Both variables are set for the whole process; the test clears them again at its end.
  setenv("MURK_ETCDIR", (dir.path() + "/etc").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir.path() + "/cfg").c_str(), 1);
  EXPECT_EQ(Hive::Machine().Path(), dir.path() + "/etc/machine.reg");
  Hive user = Hive::User();
  EXPECT_EQ(user.Path(), dir.path() + "/cfg/murkvale/user.reg");
  // The first change creates cfg/murkvale as well as the file.
  ASSERT_EQ(user.SetValue("Network\\X", V("RemotePath", REG_SZ, B("\\\\SRV\\SHARE"))), ERROR_SUCCESS);
  // The user hive and its directory are private to the user.
  EXPECT_EQ(fs::status(dir.path() + "/cfg/murkvale").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(user.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The name is stored as \\SRV\SHARE and written with each backslash doubled.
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
  // Each writer stores 60 distinct names, so 120 values at the end means no change of either
  // writer was lost.
  constexpr int kPerWriter = 60;
  pid_t kids[2];
  for (int w = 0; w < 2; ++w) {
    kids[w] = fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) {
      // Each child has its own Hive on the same path; the only thing the two share is the file and
      // its lock.
      Hive hive(path, Root::LocalMachine);
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Any failed change makes the child exit with 1, which the parent reports.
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
  // A change that completes must leave no temporary file behind next to the hive.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << "left behind: " << e.path();
}


// ---- Limits -------------------------------------------------------------------------

// A hive costs memory in proportion to its text, however deep its keys go.
TEST(RegistryCodec, DeepKeysCostMemoryInProportionToTheText) {
  // 512 levels of one character and 512 levels of 255: the longer path is 512 * 256 - 1 = 131071
  // characters.
  const std::string short_names = Chain(kMaxKeyDepth, 1, 'a');
  const std::string long_names = Chain(kMaxKeyDepth, kMaxKeyNameLength, 'b');
  const std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + short_names +
                           "]\n\"v\"=dword:00000001\n\n[HKEY_CURRENT_USER\\" + long_names + "]\n@=\"deep\"\n";
  HiveData h;
  ParseError err;
  // The counters are reset just before the parse, so only what Parse allocates, the tree it builds
  // included, is measured.
  g_in_use = 0;
  g_peak = 0;
  g_counting = true;
  const bool parsed = Parse(text, "HKEY_CURRENT_USER", h, err);
  // Counting stops before the assertion so the test framework's own allocations are not included.
  g_counting = false;
  ASSERT_TRUE(parsed) << err.line << ": " << err.message;
  // A level of the long chain is 256 bytes of text and costs its name twice
  // (as given and folded) and some 180 bytes of bookkeeping, a little under
  // three times its text; the short chain costs about 90 KB. Measured: 0.57 MB
  // for these 132 KB. Keys that each held their full path took 68 MB here.
  EXPECT_LE(g_peak.load(), 8 * text.size() + (256u << 10)) << "peak " << g_peak.load() << " bytes for "
                                                           << text.size() << " bytes of text";
  ASSERT_NE(h.Find(short_names), nullptr);
  EXPECT_EQ(h.Find(short_names)->values.size(), 1u);
  ASSERT_NE(h.Find(long_names), nullptr);
  EXPECT_EQ(h.Find(long_names)->values.size(), 1u);
  // The 511-level prefix of the long chain exists as a parent and is found with its name in the
  // other case.
  EXPECT_TRUE(h.HasKey(Chain(kMaxKeyDepth - 1, kMaxKeyNameLength, 'B')));
  // The single subkey comes back spelled as given, "a", though the path asked with "A".
  EXPECT_EQ(h.SubKeys(Chain(kMaxKeyDepth - 1, 1, 'A')), std::vector<std::string>{"a"});
}

TEST(RegistryCodec, KeysAreHeldToTheWindowsLimits) {
  // The key line under test is line 5.
  const std::string head = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Fine]\n; depth and names\n";
  struct Case {
    std::string path;
    const char* refused_for;  // nullptr: accepted
  } cases[] = {
      {Chain(kMaxKeyDepth, 1), nullptr},
      {Chain(kMaxKeyDepth + 1, 1), "more than 512 levels deep"},
      {std::string(kMaxKeyNameLength, 'n'), nullptr},
      {"A\\" + std::string(kMaxKeyNameLength + 1, 'n') + "\\B", "longer than 255 characters"},
      // Characters, not bytes: "\xC3\xA4" is two bytes and one character.
      {Repeat("\xC3\xA4", 255), nullptr},
      {Repeat("\xC3\xA4", 256), "longer than 255 characters"},
      // As Windows counts them: a character beyond U+FFFF takes two units.
      {Repeat("\xF0\x9F\x94\x91", 127) + "x", nullptr},
      {Repeat("\xF0\x9F\x94\x91", 128), "longer than 255 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 60 ? c.path.substr(0, 60) + "..." : c.path);
    const std::string text = head + "[HKEY_LOCAL_MACHINE\\" + c.path + "]\n\"v\"=\"x\"\n";
    HiveData h;
    ParseError err;
    std::string normalised;
    // An accepted path must also pass NormaliseKeyPath, so the codec and the Hive calls keep the
    // same limits.
    if (!c.refused_for) {
      ASSERT_TRUE(Parse(text, "HKEY_LOCAL_MACHINE", h, err)) << err.line << ": " << err.message;
      EXPECT_NE(h.Find(c.path), nullptr);
      EXPECT_TRUE(NormaliseKeyPath(c.path, normalised));
    } else {
      ASSERT_FALSE(Parse(text, "HKEY_LOCAL_MACHINE", h, err));
      // A refused section is reported on its own line.
      EXPECT_EQ(err.line, 5) << err.message;
      EXPECT_NE(err.message.find(c.refused_for), std::string::npos) << err.message;
      EXPECT_FALSE(NormaliseKeyPath(c.path, normalised));
    }
  }
}

TEST(RegistryHive, KeysBeyondTheLimitsAreRefused) {
  TempDir dir;
  Hive hive(dir.path() + "/machine.reg", Root::LocalMachine);
  const std::string too_deep = Chain(kMaxKeyDepth + 1, 1);
  const std::string too_long = "A\\" + std::string(kMaxKeyNameLength + 1, 'n');
  // Every refusal happens before the file is touched: no file exists afterwards.
  EXPECT_EQ(hive.SetValue(too_deep, V("v", REG_SZ, B("x"))), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hive.CreateKey(too_deep), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hive.SetValue(too_long, V("v", REG_SZ, B("x"))), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(hive.CreateKey(too_long), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(fs::exists(hive.Path()));

  const std::string deepest = Chain(kMaxKeyDepth, 1);
  // Exactly kMaxKeyDepth levels and a name of exactly kMaxKeyNameLength are accepted.
  ASSERT_EQ(hive.SetValue(deepest, V("v", REG_SZ, B("x"))), ERROR_SUCCESS);
  ASSERT_EQ(hive.CreateKey("A\\" + std::string(kMaxKeyNameLength, 'n')), ERROR_SUCCESS);
  Value v;
  EXPECT_EQ(hive.QueryValue(deepest, "v", v), ERROR_SUCCESS);
  // The long name is found under a different case.
  EXPECT_EQ(hive.OpenKey("a\\" + std::string(kMaxKeyNameLength, 'N')), ERROR_SUCCESS);
  // A path beyond the limits is invalid input, not merely a missing key.
  EXPECT_EQ(hive.OpenKey(too_deep), ERROR_INVALID_PARAMETER);
}

TEST(RegistryHive, OversizedFileIsRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/user.reg";
  std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Network\\X]\n\"RemotePath\"=\"\\\\\\\\SRV\\\\S\"\n";
  // A comment line fills the text to exactly kMaxHiveBytes; the 2 covers its ';' and '\n'.
  text += ";" + std::string(kMaxHiveBytes - text.size() - 2, '-') + "\n";
  ASSERT_EQ(text.size(), kMaxHiveBytes);
  WriteFile(path, text);
  Hive hive(path, Root::CurrentUser);
  Value v;
  // A file of exactly the bound is read.
  EXPECT_EQ(hive.QueryValue("Network\\X", "RemotePath", v), ERROR_SUCCESS) << hive.LastError();

  WriteFile(path, text + "\n");
  EXPECT_EQ(hive.QueryValue("Network\\X", "RemotePath", v), ERROR_BADDB);
  EXPECT_EQ(hive.LastError().rfind(path + ":1: ", 0), 0u) << hive.LastError();
  EXPECT_NE(hive.LastError().find("larger than 1 MiB"), std::string::npos) << hive.LastError();
  EXPECT_EQ(hive.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\A\\B"))), ERROR_BADDB);
  // The oversized file is still its original size: the refused change wrote nothing.
  EXPECT_EQ(fs::file_size(path), kMaxHiveBytes + 1);
}

TEST(RegistryHive, ChangeThatWouldOutgrowTheBoundIsNotWritten) {
  TempDir dir;
  Hive hive(dir.path() + "/machine.reg", Root::LocalMachine);
  ASSERT_EQ(hive.SetValue("Software\\Big", V("small", REG_DWORD, {1, 0, 0, 0})), ERROR_SUCCESS);
  const std::string before = ReadFile(hive.Path());
  // As hex text a byte takes three characters and more, so this value would
  // make a file that could not be read again.
  EXPECT_EQ(hive.SetValue("Software\\Big", V("huge", REG_BINARY, Bytes(kMaxHiveBytes / 3 + 1, 0xAB))),
            ERROR_CANTWRITE);
  EXPECT_NE(hive.LastError().find("larger than 1 MiB"), std::string::npos) << hive.LastError();
  EXPECT_EQ(ReadFile(hive.Path()), before);
}

// A user may put anything where a hive file belongs. A FIFO would stall the
// reader until someone writes to it.
TEST(RegistryHive, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
  TempDir dir;
  const std::string path = dir.path() + "/user.reg";
  // Opening a FIFO for reading blocks until something opens it for writing, so each call below
  // runs in a child that is killed if it hangs.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const Outcome read = RunInChild([&](std::string& why) {
    Hive hive(path, Root::CurrentUser);
    Value v;
    const std::uint32_t rc = hive.QueryValue("Network\\X", "RemotePath", v);
    why = hive.LastError();
    return rc;
  });
  ASSERT_TRUE(read.returned) << "reading a FIFO hive did not return within 5 s";
  EXPECT_EQ(read.result, ERROR_BADDB);
  // A FIFO where the hive belongs is reported as ERROR_BADDB, with its kind named.
  EXPECT_EQ(read.last_error, path + ": is a FIFO, not a regular file");
  const Outcome write = RunInChild([&](std::string& why) {
    Hive hive(path, Root::CurrentUser);
    const std::uint32_t rc = hive.SetValue("Network\\X", V("RemotePath", REG_SZ, B("\\\\A\\B")));
    why = hive.LastError();
    return rc;
  });
  ASSERT_TRUE(write.returned) << "changing a FIFO hive did not return within 5 s";
  EXPECT_EQ(write.result, ERROR_BADDB);
  // A change reports the FIFO too, and does not wait on it either.
  EXPECT_NE(write.last_error.find("FIFO"), std::string::npos) << write.last_error;

  ASSERT_TRUE(fs::remove(path));
  ASSERT_TRUE(fs::create_directory(path));
  Hive hive(path, Root::CurrentUser);
  Value v;
  // A directory needs no child: opening it does not block.
  EXPECT_EQ(hive.QueryValue("Network\\X", "RemotePath", v), ERROR_BADDB);
  EXPECT_EQ(hive.LastError(), path + ": is a directory, not a regular file");

  // Nor is the writers' lock anything but a regular file.
  ASSERT_TRUE(fs::remove(path));
  fs::remove(path + ".lock");  // left by the change above
  // The writers' lock file lives next to the hive, named with ".lock" appended.
  ASSERT_EQ(mkfifo((path + ".lock").c_str(), 0600), 0);
  const Outcome locked = RunInChild([&](std::string& why) {
    Hive user(path, Root::CurrentUser);
    const std::uint32_t rc = user.SetValue("Network\\X", V("RemotePath", REG_SZ, B("\\\\A\\B")));
    why = user.LastError();
    return rc;
  });
  ASSERT_TRUE(locked.returned) << "a FIFO for a lock stalled the writer for 5 s";
  // A lock file that is not regular fails the change with ERROR_CANTWRITE, while a hive file that
  // is not regular gives ERROR_BADDB.
  EXPECT_EQ(locked.result, ERROR_CANTWRITE);
  EXPECT_EQ(locked.last_error, path + ".lock: is a FIFO, not a regular file");
  // The refused change creates no hive file.
  EXPECT_FALSE(fs::exists(path));
}

// A symbolic link would lead a service acting for a user to a file of the
// link's choosing.
TEST(RegistryHive, SymbolicLinksAreNotFollowed) {
  TempDir dir;
  const std::string elsewhere = dir.path() + "/elsewhere.reg";
  const std::string content =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Network\\X]\n\"RemotePath\"=\"\\\\\\\\SRV\\\\S\"\n";
  WriteFile(elsewhere, content);
  const std::string path = dir.path() + "/user.reg";
  // The link points at a file that would parse; it is refused for being a link, not for its
  // content.
  fs::create_symlink(elsewhere, path);
  Hive hive(path, Root::CurrentUser);
  Value v;
  EXPECT_EQ(hive.QueryValue("Network\\X", "RemotePath", v), ERROR_ACCESS_DENIED);
  EXPECT_EQ(hive.LastError(), path + ": is a symbolic link, not a regular file");
  EXPECT_EQ(hive.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\A\\B"))), ERROR_ACCESS_DENIED);
  // Neither the link's target nor the link itself is changed by the refused change.
  EXPECT_EQ(ReadFile(elsewhere), content);
  EXPECT_TRUE(fs::is_symlink(path));

  // Nor is a link for the lock followed to create its target.
  ASSERT_TRUE(fs::remove(path));
  fs::remove(path + ".lock");  // left by the change above
  // A dangling link: creating the lock by following it would create "planted".
  fs::create_symlink(dir.path() + "/planted", path + ".lock");
  EXPECT_EQ(hive.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\A\\B"))), ERROR_ACCESS_DENIED);
  EXPECT_EQ(hive.LastError(), path + ".lock: is a symbolic link, not a regular file");
  // The link was not followed, and the refused change created no hive either.
  EXPECT_FALSE(fs::exists(dir.path() + "/planted"));
  EXPECT_FALSE(fs::exists(path));
}

// A file under the temporary name is left from a writer that died, or was
// put there: it is replaced, never written through.
TEST(RegistryHive, LeftoverTemporaryFileIsNeverWrittenThrough) {
  TempDir dir;
  const std::string path = dir.path() + "/user.reg";
  const std::string victim = dir.path() + "/victim";
  WriteFile(victim, "precious");
  // The temporary name is the hive path with ".tmp." and the writer's process id, so this
  // process's next change will use it.
  const std::string tmp = path + ".tmp." + std::to_string(getpid());
  // A link at that name points at an unrelated file that must not be written.
  fs::create_symlink(victim, tmp);
  Hive hive(path, Root::CurrentUser);
  ASSERT_EQ(hive.SetValue("Network\\X", V("RemotePath", REG_SZ, B("\\\\A\\B"))), ERROR_SUCCESS) << hive.LastError();
  // The victim is untouched, the hive is a regular file and the leftover link is gone;
  // symlink_status looks at the link itself, not its target.
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));

  const Outcome fifo = RunInChild([&](std::string& why) {
    // The child has its own process id, so it builds its temporary name itself.
    const std::string mine = path + ".tmp." + std::to_string(getpid());
    // A failed mkfifo returns a code other than success, which fails the expectation below.
    if (mkfifo(mine.c_str(), 0600) != 0) return ERROR_GEN_FAILURE;
    Hive user(path, Root::CurrentUser);
    const std::uint32_t rc = user.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\C\\D")));
    why = user.LastError();
    return rc;
  });
  ASSERT_TRUE(fifo.returned) << "a FIFO under the temporary name stalled the writer for 5 s";
  EXPECT_EQ(fifo.result, ERROR_SUCCESS) << fifo.last_error;
  Value v;
  // The parent's Hive sees the child's change because every call reads the file again.
  EXPECT_EQ(hive.QueryValue("Network\\Y", "RemotePath", v), ERROR_SUCCESS);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << "left behind: " << e.path();
}

// Another writer that keeps the lock, as `flock user.reg.lock sleep 1000`
// does, makes changes fail after a bounded wait; reads never take the lock.
TEST(RegistryHive, HeldLockFailsChangesPromptlyButNotReads) {
  TempDir dir;
  const std::string path = dir.path() + "/user.reg";
  Hive hive(path, Root::CurrentUser);
  // This first change creates the .lock file, so the open below needs no O_CREAT.
  ASSERT_EQ(hive.SetValue("Network\\X", V("RemotePath", REG_SZ, B("\\\\SRV\\S"))), ERROR_SUCCESS);
  const std::string before = ReadFile(path);
  const int held = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The child inherits this descriptor, but its Hive opens the lock file anew, and flock locks
  // held through different opens conflict, so the child's change must wait.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const Outcome write = RunInChild([&](std::string& why) {
    Hive user(path, Root::CurrentUser);
    const std::uint32_t rc = user.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\A\\B")));
    why = user.LastError();
    return rc;
  });
  ASSERT_TRUE(write.returned) << "SetValue waited for a held lock for more than 5 s";
  EXPECT_EQ(write.result, ERROR_LOCK_VIOLATION);
  EXPECT_EQ(write.last_error, path + ".lock: held by another writer for more than 1.5 s");
  // It gave up only after the full 1.5 s wait, and well within 3 s.
  EXPECT_GE(write.seconds, kLockWaitMilliseconds / 1000.0);
  EXPECT_LT(write.seconds, 3.0);
  // The failed change left the file as it was.
  EXPECT_EQ(ReadFile(path), before);
  Value v;
  // Reads succeed while the lock is still held because they never take it.
  EXPECT_EQ(hive.QueryValue("Network\\X", "RemotePath", v), ERROR_SUCCESS);
  std::string name;
  EXPECT_EQ(hive.EnumKey("Network", 0, name), ERROR_SUCCESS);
  // Closing the last descriptor this process holds releases its lock, so the next change goes
  // through.
  close(held);
  EXPECT_EQ(hive.SetValue("Network\\Y", V("RemotePath", REG_SZ, B("\\\\A\\B"))), ERROR_SUCCESS);
}

// A writer that lets go within the bound is waited for.
TEST(RegistryHive, BriefLockIsWaitedFor) {
  TempDir dir;
  const std::string path = dir.path() + "/machine.reg";
  int ready[2];
  // The holder writes one byte to this pipe once it holds the lock, so the change below starts
  // only after that.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The holder creates the lock file, since no hive exists yet.
    const int fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    // Holds the lock 300 ms, well within kLockWaitMilliseconds.
    usleep(300 * 1000);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  Hive hive(path, Root::LocalMachine);
  EXPECT_EQ(hive.SetValue("Software\\X", V("v", REG_DWORD, {1, 0, 0, 0})), ERROR_SUCCESS) << hive.LastError();
  // At least 200 ms shows the change waited for the lock and then succeeded, rather than failing
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- The tree of keys ------------------------------------------------------------------

TEST(RegistryTree, KeysAreWalkedParentsFirstInOrder) {
  HiveData h;
  h.CreateKey("Software\\Murkvale\\Servers");
  // "software" finds the existing key, which keeps the spelling "Software".
  h.CreateKey("software\\Murkvale2");
  h.CreateKey("SOFTWARE\\murkvale\\Drives\\X");
  h.CreateKey("Network");
  std::vector<std::string> paths;
  h.ForEachKey([&](const std::string& path, const HiveData::Key& key) {
    // Each key handed to visit is the same object Find returns for its path.
    EXPECT_EQ(&key, h.Find(path));
    paths.push_back(path);
    return true;
  });
  // Siblings follow folded-name order: "network" before "software", "murkvale" before "murkvale2",
  // "drives" before "servers"; each parent comes before its subkeys.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "Network", "Software", "Software\\Murkvale",
                                             "Software\\Murkvale\\Drives", "Software\\Murkvale\\Drives\\X",
                                             "Software\\Murkvale\\Servers", "Software\\Murkvale2"}));
  paths.clear();
  h.ForEachKey([&](const std::string& path, const HiveData::Key&) {
    paths.push_back(path);
    // Returns false on the third call, so the walk stops after three keys.
    return paths.size() < 3;
  });
  EXPECT_EQ(paths.size(), 3u);

  // The path is matched without case; the names come back as first given.
  EXPECT_EQ(h.SubKeys("software"), (std::vector<std::string>{"Murkvale", "Murkvale2"}));
  // Removes Murkvale with Drives and X below it; a second removal finds nothing and returns false.
  EXPECT_TRUE(h.DeleteTree("SOFTWARE\\MURKVALE"));
  EXPECT_FALSE(h.HasKey("Software\\Murkvale\\Drives\\X"));
  EXPECT_FALSE(h.DeleteTree("Software\\Murkvale"));
  EXPECT_EQ(h.SubKeys("Software"), std::vector<std::string>{"Murkvale2"});
}

// HiveData itself takes any depth it is given; walking and freeing a tree
// must not recurse once per level.
TEST(RegistryTree, DeepTreeIsWalkedAndFreedWithoutRecursion) {
  // 200000 levels of one character: a path of 399999 characters.
  const std::string deep = Chain(200000, 1);
  {
    HiveData h;
    // CreateKey returns the deepest key it made.
    h.CreateKey(deep).values.push_back(V("v", REG_DWORD, {1, 0, 0, 0}));
    std::size_t keys = 0, longest = 0;
    h.ForEachKey([&](const std::string& path, const HiveData::Key&) {
      ++keys;
      longest = std::max(longest, path.size());
      return true;
    });
    // 200000 keys plus the root.
    EXPECT_EQ(keys, 200001u);
    // The longest path built during the walk is the full chain itself.
    EXPECT_EQ(longest, deep.size());
    // Removes every key from the second level down, 199999 of them, while the first stays.
    EXPECT_TRUE(h.DeleteTree("k\\k"));
    EXPECT_TRUE(h.HasKey("k"));
    // The chain is built again so the whole depth is freed when `h` goes out of scope.
    h.CreateKey(deep);
  }
  // Reaching this line shows that walking, deleting and destroying the deep tree all returned.
  SUCCEED();
}

}  // namespace
}  // namespace murk::reg
