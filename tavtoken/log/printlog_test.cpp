// printlog with real files, threads and processes: level rules, whole lines
// from many writers at once, rotation, a "logfile" mutex held by a stopped
// or killed process, the ring when the file cannot be had, and printlog
// where no shared area is bound.
#include "tavtoken/log/printlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/shm/testing/child_process.h"
#include "support/test/log_lines.h"
#include "support/test/temp_dir.h"

namespace murk::tavtoken {
namespace {

using murk::testing::ChildProcess;
using murk::testing::Lines;
using murk::testing::StepPipe;

// What the shared area holds for the log, in memory shared with children.
struct LogShared {
  std::atomic<std::int32_t> level;
  char path[kLogPathSize];
  std::int32_t file_size;
  std::atomic<std::int32_t> locked_by;
  platform::ProcessMutex mutex;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

LocalTime FixedTime() { return LocalTime{2024, 12, 31, 23, 59, 58, 999}; }

class PrintlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    void* p = ::mmap(nullptr, sizeof(LogShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    shared_ = static_cast<LogShared*>(p);
    ASSERT_EQ(shared_->mutex.Initialise(), 0);
    path_ = dir_.File("tavtoken_0.log");
    Bind();
    SetLogIdentity(3, "tester");
    SetLogTimeSource(FixedTime);
  }
  void TearDown() override {
    UnbindLog();
    SetLogTimeSource(nullptr);
    SetLogFileWait(kLogFileWaitMs);
    ::munmap(shared_, sizeof(LogShared));
  }
  void Bind() {
    LogBinding b;
    b.level = &shared_->level;
    b.path = shared_->path;
    b.file_size = &shared_->file_size;
    b.locked_by = &shared_->locked_by;
    b.mutex = &shared_->mutex;
    BindLog(b);
  }
  void Configure(std::int32_t level) { SetUpLogFile(level, dir_.path(), 0); }
  std::string Log() const { return ReadFile(path_); }

  murk::testing::TempDir dir_;
  LogShared* shared_ = nullptr;
  std::string path_;
};

TEST_F(PrintlogTest, LevelRules) {
  Configure(0);
  printlog(0, "level 0 with logging off");
  EXPECT_FALSE(Exists(path_));  // no file at level 0

  Configure(3);
  EXPECT_STREQ(shared_->path, path_.c_str());
  printlog(3, "drei %d", 3);
  printlog(4, "vier");
  printlog(-2, "negativ");
  shared_->locked_by = 5;
  printlog(1, "!gesperrt");
  const std::string stamp = "31.12.24 23:59:58,999 [3:tester] ";
  EXPECT_EQ(Log(),
            stamp + "C0 ...drei 3\r\n" + stamp + "C0 negativ\r\n" + stamp + "C5 .!gesperrt\r\n");
  EXPECT_EQ(shared_->file_size, static_cast<std::int32_t>(Log().size()));

  // A file that exists already gets two empty lines where this run begins.
  Configure(3);
  EXPECT_EQ(Log().substr(Log().size() - 4), "\r\n\r\n");
}

TEST_F(PrintlogTest, NothingHappensWhereNoAreaIsBound) {
  Configure(5);
  printlog(1, "bound");
  const std::string before = Log();
  UnbindLog();
  printlog(1, "after unbinding");
  SetUpLogFile(5, dir_.path(), 0);
  PrintLogSystemError(1, "text", ENOENT);
  EXPECT_EQ(Log(), before);

  // A child forked from a bound process is not bound.
  Bind();
  ChildProcess child([] {
    printlog(0, "from the child");
    return 0;
  });
  EXPECT_EQ(child.Wait(10000), 0);
  EXPECT_EQ(Log(), before);
  PrintLogSystemError(1, "open", ENOENT);
  EXPECT_NE(Log().find("open : No such file or directory\r\n"), std::string::npos);
}

// Four processes of four threads each write at once: every line arrives
// whole and exactly once, and the shared size is the file's.
TEST_F(PrintlogTest, ManyWritersWriteWholeLines) {
  Configure(9);
  constexpr int kProcesses = 4;
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<ChildProcess>([&, p] {
      Bind();
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t] {
          for (int i = 0; i < kLines; ++i) {
            printlog(5, "p%d t%d n%d %s", p, t, i, std::string(10 + (i * 37) % 300, 'x').c_str());
          }
        });
      }
      for (auto& thread : threads) thread.join();
      return 0;
    }));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(60000), 0);
  const std::string text = Log();
  const std::regex pattern(
      "31\\.12\\.24 23:59:58,999 \\[3:tester\\] C0 \\.{5}p(\\d) t(\\d) n(\\d+) x+");
  std::vector<int> seen(kProcesses * kThreads * kLines, 0);
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    const int index = (std::stoi(m[1]) * kThreads + std::stoi(m[2])) * kLines + std::stoi(m[3]);
    ++seen[index];
  }
  for (int count : seen) EXPECT_EQ(count, 1);
  EXPECT_EQ(shared_->file_size, static_cast<std::int32_t>(text.size()));
}

// Threads of one process (the part ThreadSanitizer sees): each line once and
// whole, the size kept right, while another thread changes the identity.
TEST_F(PrintlogTest, ThreadsOfOneProcessWriteWholeLines) {
  Configure(9);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        printlog(2, "t%d n%d %s", t, i, std::string(i % 50, 'y').c_str());
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) SetLogIdentity(3, "tester");
  });
  for (auto& thread : threads) thread.join();
  const std::string text = Log();
  const std::regex pattern(".* C0 \\.\\.t(\\d) n(\\d+) y*");
  std::vector<int> seen(kThreads * kLines, 0);
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    ++seen[std::stoi(m[1]) * kLines + std::stoi(m[2])];
  }
  for (int count : seen) EXPECT_EQ(count, 1);
  EXPECT_EQ(shared_->file_size, static_cast<std::int32_t>(text.size()));
}

TEST_F(PrintlogTest, RotatesPastOneMebibyteKeepingTheBackup) {
  Configure(9);
  {
    std::ofstream old(path_ + ".bak");
    old << "an older backup\r\n";
  }
  const std::string filler(1000, 'f');
  int written = 0;
  while (shared_->file_size <= kLogRotateSize) {
    printlog(1, "%06d %s", written++, filler.c_str());
  }
  printlog(1, "after the limit");
  const std::string backup = ReadFile(path_ + ".bak");
  EXPECT_EQ(backup.find("an older backup"), std::string::npos);
  EXPECT_GT(backup.size(), static_cast<std::size_t>(kLogRotateSize));
  EXPECT_NE(backup.find("C0 .000000 f"), std::string::npos);
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after the limit"), std::string::npos);
  EXPECT_EQ(shared_->file_size, static_cast<std::int32_t>(Log().size()));
}

// A process stopped while it holds the "logfile" mutex: each line waits 10 s
// for it, then stays in the ring; once the holder goes on, the next line
// takes every kept line with it.
TEST_F(PrintlogTest, LinesWaitWhileAStoppedProcessHoldsTheFile) {
  Configure(9);
  printlog(1, "before");
  StepPipe held;
  ChildProcess holder([&] {
    if (shared_->mutex.Lock(platform::kWaitForever) != platform::LockResult::kLocked) return 1;
    held.Signal();
    ::raise(SIGSTOP);
    shared_->mutex.Unlock();
    return 0;
  });
  ASSERT_EQ(held.Await(10000), '.');
  ASSERT_TRUE(holder.WaitStopped(10000));
  printlog(1, "kept while the holder is stopped");  // the real 10 s bound
  EXPECT_EQ(Log().find("kept"), std::string::npos);
  EXPECT_GT(PendingLogBytes(), 0u);
  holder.Signal(SIGCONT);
  EXPECT_EQ(holder.Wait(10000), 0);
  printlog(1, "after");
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("kept while the holder is stopped"), std::string::npos);
  EXPECT_NE(lines[2].find("after"), std::string::npos);
  EXPECT_EQ(PendingLogBytes(), 0u);
}

// A holder killed with kill -9: the next line notices, says so at level 0
// and goes on with a size read from the file.
TEST_F(PrintlogTest, HolderKilledIsNoticedAndLoggingGoesOn) {
  Configure(9);
  printlog(1, "before");
  StepPipe held;
  ChildProcess holder([&] {
    shared_->mutex.Lock(platform::kWaitForever);
    shared_->file_size = 999999;  // half-done bookkeeping
    held.Signal();
    ::pause();
    return 0;
  });
  ASSERT_EQ(held.Await(10000), '.');
  holder.KillAndWait();
  printlog(1, "after");
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_EQ(lines.size(), 3u) << Log();
  // The line that found the mutex abandoned is already in the ring when the
  // note is added.
  EXPECT_NE(lines[1].find("after"), std::string::npos);
  EXPECT_NE(lines[2].find("C0 !printlog(): Mutex 'logfile' von beendetem Prozess verlassen"),
            std::string::npos);
  EXPECT_EQ(shared_->file_size, static_cast<std::int32_t>(Log().size()));
}

// More than the ring holds while the file cannot be had: the oldest whole
// lines go, the newest arrive, no line is cut.
TEST_F(PrintlogTest, FullRingDropsTheOldestWholeLines) {
  Configure(9);
  SetLogFileWait(1);
  std::atomic<bool> release{false};
  StepPipe held;
  std::thread holder([&] {
    shared_->mutex.Lock(platform::kWaitForever);
    held.Signal();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shared_->mutex.Unlock();
  });
  ASSERT_EQ(held.Await(10000), '.');
  constexpr int kLines = 400;  // about 100 KiB
  for (int i = 0; i < kLines; ++i) printlog(1, "%04d %s", i, std::string(200, 'r').c_str());
  EXPECT_LT(PendingLogBytes(), kLogRingSize);
  release = true;
  holder.join();
  printlog(1, "%04d %s", kLines, std::string(200, 'r').c_str());
  const std::vector<std::string> lines = Lines(Log());
  ASSERT_GT(lines.size(), 100u);
  ASSERT_LT(lines.size(), static_cast<std::size_t>(kLines));
  const std::regex pattern(".* C0 \\.(\\d{4}) r{200}");
  int expected = kLines + 1 - static_cast<int>(lines.size());
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    EXPECT_EQ(std::stoi(m[1]), expected++);
  }
}

}  // namespace
}  // namespace murk::tavtoken
