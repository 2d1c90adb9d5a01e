// The diagnostic log: line format, rotation, the debugger echo, and writers in
// several threads and processes.
#include "support/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_output.h"
#include "support/test/log_lines.h"
#include "support/test/temp_dir.h"

namespace murk::support {
namespace {

using murk::testing::Lines;

// Log writes from several test threads reach the sink at once, so the captured echoes are kept
// behind a lock.
std::mutex g_echo_lock;
std::vector<std::string> g_echoes;

void CaptureEcho(const char* text) {
  std::lock_guard<std::mutex> guard(g_echo_lock);
  g_echoes.emplace_back(text);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // SetDebugSink returns the sink it replaces; TearDown puts that sink back.
    previous_sink_ = SetDebugSink(CaptureEcho);
    std::lock_guard<std::mutex> guard(g_echo_lock);
    g_echoes.clear();
  }
  void TearDown() override {
    // Sets the level back to 0 with the default size, path and source, so a test's file and source
    // name do not carry over into the next test.
    LogConfigure(0, kLogDefaultMaxSizeMb, kLogDefaultPath, kLogDefaultSource);
    SetDebugSink(previous_sink_);
  }
  std::size_t EchoCount() {
    std::lock_guard<std::mutex> guard(g_echo_lock);
    return g_echoes.size();
  }
  murk::testing::TempDir dir_;
  DebugSink previous_sink_ = nullptr;
};

// Splits "HH:MM:SS.mmm - <source> - <message>" into source and message.
struct Line {
  std::string source;
  std::string message;
};

// Accepts "12:34:56.789 - MurkSrv - msg" as source "MurkSrv" and message "msg". Each '0' in the
// shape must match a digit and every other character must match exactly. The source ends at the
// first " - " after the timestamp, so the message itself may contain " - ".
bool ParseLine(const std::string& line, Line& out) {
  const char* shape = "00:00:00.000 - ";
  if (line.size() < 15) return false;
  for (int i = 0; i < 15; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  const std::size_t separator = line.find(" - ", 15);
  if (separator == std::string::npos) return false;
  // Lines has already split on "\r\n", so a lone CR or LF left inside a line makes it malformed.
  if (line.find_first_of("\r\n") != std::string::npos) return false;
  out.source = line.substr(15, separator - 15);
  out.message = line.substr(separator + 3);
  return true;
}

TEST_F(LogTest, LineFormatAndEcho) {
  const std::string path = dir_.File("MurkSrv.log");
  LogConfigure(1, 1, path.c_str(), "MurkSrv");
  LogWrite("Start service called.");
  LogWrite("Drive %s, state %i, %03d", "X:", -2, 7);
  const std::string text = ReadFile(path);
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  Line m;
  ASSERT_TRUE(ParseLine(lines[0], m)) << lines[0];
  EXPECT_EQ(m.source, "MurkSrv");
  EXPECT_EQ(m.message, "Start service called.");
  ASSERT_TRUE(ParseLine(lines[1], m)) << lines[1];
  EXPECT_EQ(m.message, "Drive X:, state -2, 007");
  ASSERT_EQ(EchoCount(), 2u);
  // The debugger echo carries the "\r\n" ending, which Lines strips from the file text.
  EXPECT_EQ(g_echoes[0], lines[0] + "\r\n");
  EXPECT_EQ(g_echoes[1], lines[1] + "\r\n");
}

TEST_F(LogTest, OffOrUnopenableWritesNothing) {
  struct Case {
    const char* name;
    std::uint32_t level;
    std::string path;
  };
  const Case cases[] = {
      {"level 0", 0, dir_.File("off.log")},
      {"empty path", 1, ""},
      {"missing directory", 1, dir_.File("missing/dir.log")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogConfigure(c.level, 1, c.path.c_str(), "MurkSrv");
    LogWrite("nothing to see");
    // An empty path names no file to stat, so only the echo count is checked in that case.
    if (!c.path.empty()) {
      EXPECT_FALSE(Exists(c.path));
    }
    // When the log is off or cannot be opened, nothing is echoed either.
    EXPECT_EQ(EchoCount(), 0u);
  }
}

TEST_F(LogTest, SourceNamesShareOneFile) {
  const std::string path = dir_.File("shared.log");
  LogConfigure(1, 5, path.c_str(), "MurkSrv");
  LogWrite("from the service");
  // A null path keeps the file already configured, so the second source appends to the same log.
  LogConfigure(1, 5, nullptr, "MurkSrv (Token-DLL)");
  LogWrite("from the plug-in");
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  Line m;
  ASSERT_TRUE(ParseLine(lines[0], m));
  EXPECT_EQ(m.source, "MurkSrv");
  ASSERT_TRUE(ParseLine(lines[1], m));
  EXPECT_EQ(m.source, "MurkSrv (Token-DLL)");
}

TEST_F(LogTest, RotationAtThreshold) {
  struct Case {
    const char* name;
    std::uint32_t max_mb;
    off_t existing;
    bool rotates;
  };
  const Case cases[] = {
      {"exactly 1 MB rotates", 1, 1048576, true},
      {"one byte less stays", 1, 1048575, false},
      // A 32-bit product would wrap 8196 MB to 4 MB and 4096 MB to 0.
      {"8196 MB is 8196 MB", 8196, 5 * 1048576, false},
      {"4096 MB is not zero", 4096, 10, false},
      {"zero rotates every line", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("rot.log");
    const std::string backup = path + ".bak";
    unlink(path.c_str());
    {
      // An older backup is written first so that each case can show whether rotation replaced it
      // or left it untouched.
      std::ofstream old(backup, std::ios::binary | std::ios::trunc);
      old << "older backup";
    }
    { std::ofstream log(path, std::ios::binary | std::ios::trunc); }
    // Extending an empty file with truncate gives it the exact starting size without writing any
    // data.
    ASSERT_EQ(truncate(path.c_str(), c.existing), 0);
    LogConfigure(1, c.max_mb, path.c_str(), "MurkSrv");
    LogWrite("after");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (c.rotates) {
      // After rotation the current file holds only the line just written, and the backup is the
      // old log at its former size.
      EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
      ASSERT_EQ(stat(backup.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.existing) << "the backup is the old log; the older backup is gone";
    } else {
      EXPECT_GT(st.st_size, c.existing);
      EXPECT_EQ(ReadFile(backup), "older backup");
    }
  }
  EXPECT_EQ(LogRotationThreshold(8196), 8196ULL * 1048576ULL);
  // The threshold is 64 bits wide: the largest 32-bit megabyte count shifted left by 20 bits is
  // about 4.5e15 bytes.
  EXPECT_EQ(LogRotationThreshold(0xFFFFFFFFu), 0xFFFFFFFFULL << 20);
}

TEST_F(LogTest, LongMessageWrittenWholeEchoCut) {
  const std::string path = dir_.File("long.log");
  LogConfigure(1, 1, path.c_str(), "MurkSrv");
  const std::string message(3000, 'm');
  // The message goes through "%s" rather than as the format string, so its 3000 characters pass
  // through unchanged.
  LogWrite("%s", message.c_str());
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  Line m;
  ASSERT_TRUE(ParseLine(lines[0], m));
  EXPECT_EQ(m.message, message);
  ASSERT_EQ(EchoCount(), 1u);
  EXPECT_EQ(g_echoes[0].size(), kLogEchoLength);
  EXPECT_EQ(g_echoes[0], lines[0].substr(0, kLogEchoLength));
}

TEST_F(LogTest, PathAndSourceCutTo254) {
  // The full path is exactly 300 characters long: the directory, a slash, and a run of 'p' filler.
  const std::string path = dir_.path() + "/" + std::string(300 - dir_.path().size() - 1, 'p');
  const std::string source(300, 's');
  LogConfigure(1, 1, path.c_str(), source.c_str());
  LogWrite("cut");
  EXPECT_FALSE(Exists(path));
  // The log is expected at the path cut to its first kLogMaxTextLength characters, so a file with
  // the full 300-character name must not exist.
  const auto lines = Lines(ReadFile(path.substr(0, kLogMaxTextLength)));
  ASSERT_EQ(lines.size(), 1u);
  Line m;
  ASSERT_TRUE(ParseLine(lines[0], m));
  EXPECT_EQ(m.source, source.substr(0, kLogMaxTextLength));
}

// Checks that every line was written whole and that none was lost.
void ExpectWholeLines(const std::vector<std::string>& lines, int writers, int per_writer) {
  std::vector<int> next(writers, 0);
  const std::string tail(40, 'x');
  for (const auto& line : lines) {
    Line m;
    ASSERT_TRUE(ParseLine(line, m)) << line;
    int writer = -1, number = -1, consumed = 0;
    // %n stores how many characters the format consumed, so what remains must be exactly the
    // 40-character tail. A line torn or interleaved with another writer's text fails here.
    ASSERT_EQ(std::sscanf(m.message.c_str(), "writer %d line %d %n", &writer, &number, &consumed),
              2)
        << m.message;
    ASSERT_EQ(m.message.substr(static_cast<std::size_t>(consumed)), tail) << m.message;
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, writers);
    // Each writer numbers its lines from 0, so they must appear in the file in that order.
    EXPECT_EQ(number, next[writer]) << "lines of one writer stay in order";
    ++next[writer];
  }
  // A final count below per_writer means lines were dropped.
  for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], per_writer) << "writer " << w;
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
  const std::string path = dir_.File("threads.log");
  LogConfigure(1, 1, path.c_str(), "MurkSrv");
  constexpr int kThreads = 4, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, so each thread keeps its own writer number after the loop moves on.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogWrite("writer %d line %d %s", t, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    });
  }
  for (auto& t : threads) t.join();
  ExpectWholeLines(Lines(ReadFile(path)), kThreads, kLines);
}

// Separate processes (separate copies of the settings and of the in-process
// lock) appending to one file, across a rotation.
TEST_F(LogTest, ProcessesWriteWholeLinesAcrossRotation) {
  const std::string path = dir_.File("procs.log");
  // Start just below the threshold so that the writers rotate once.
  { std::ofstream log(path, std::ios::binary); }
  // Each line is about 84 bytes: a 15-character timestamp, the 7-character source, " - ", a
  // message of about 57 characters, and "\r\n". The threshold is therefore crossed after roughly
  // 49 lines. All 900 lines come to about 75 KB, so exactly one rotation happens.
  ASSERT_EQ(truncate(path.c_str(), 1048576 - 4096), 0);
  LogConfigure(1, 1, path.c_str(), "MurkSrv");
  constexpr int kProcesses = 3, kLines = 300;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child inherits the log settings configured above and runs its own copy of them.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        LogWrite("writer %d line %d %s", p, i, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
      // _exit ends the child without running atexit handlers or the test framework's teardown
      // inside the child.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The backup holds the sparse start and the first lines; drop the zeros.
  std::string backup = ReadFile(path + ".bak");
  ASSERT_GE(backup.size(), 1048576u - 4096u);
  // The sparse start of the backup reads as zero bytes; they are dropped so that the first real
  // line parses.
  backup.erase(0, backup.find_first_not_of('\0'));
  std::vector<std::string> lines = Lines(backup);
  const auto current = Lines(ReadFile(path));
  // Backup lines come first and current lines after them, the order they were written in, so the
  // per-writer order check still holds.
  lines.insert(lines.end(), current.begin(), current.end());
  ExpectWholeLines(lines, kProcesses, kLines);
}

}  // namespace
}  // namespace murk::support
