// What the configuration tests put around the code: a share root in a
// private temporary directory mapped to drive X:, a clock that records waits
// instead of sleeping, a driver stand-in that records the share-state
// bracket, and the diagnostic log captured in a file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service/config/share_access.h"
#include "service/config/test/fixture.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/test/temp_dir.h"

namespace murk::config::testenv {

class FakeClock final : public support::Clock {
 public:
  std::uint32_t TickCount() override { return tick_; }
  std::uint64_t SystemTimeAsFileTime() override { return 0x01DA000000000000ULL; }
  void Sleep(std::uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    tick_ += milliseconds;
    if (on_sleep) on_sleep(sleeps.size());
  }
  std::vector<std::uint32_t> sleeps;
  std::function<void(std::size_t)> on_sleep;

 private:
  std::uint32_t tick_ = 1000;
};

class RecordingShareState final : public ShareStateControl {
 public:
  std::int32_t ChangeShareState(std::string_view drive, std::int32_t state) override {
    calls.emplace_back(std::string(drive), state);
    const std::int32_t previous = current;
    current = state;
    return previous;
  }
  std::vector<std::pair<std::string, std::int32_t>> calls;
  std::int32_t current = -1;  // a locked share
};

class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() : context_{locator_, share_state_, clock_} {}

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.File("share");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    locator_.MapDrive('X', root_);
    log_path_ = dir_.File("test.log");
    support::LogConfigure(1, 64, log_path_.c_str(), "MurkSrv");
  }
  void TearDown() override {
    support::LogConfigure(0, support::kLogDefaultMaxSizeMb, support::kLogDefaultPath,
                          support::kLogDefaultSource);
  }

  std::string Path(const char* name) const { return root_ + "/" + name; }
  void Put(const char* name, const fixture::Bytes& data) const {
    fixture::WriteFile(Path(name), data);
  }

  // The messages logged so far (the part after "time - source - "), and
  // forgets them.
  std::vector<std::string> TakeLog() {
    const fixture::Bytes raw = fixture::ReadFile(log_path_);
    std::vector<std::string> messages;
    std::string text(raw.begin(), raw.end());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      const std::size_t body = line.find(" - MurkSrv - ");
      messages.push_back(body == std::string::npos ? line : line.substr(body + 13));
      start = end + 2;
    }
    unlink(log_path_.c_str());
    return messages;
  }
  static bool Has(const std::vector<std::string>& log, const std::string& message) {
    for (const auto& m : log) {
      if (m == message) return true;
    }
    return false;
  }

  murk::testing::TempDir dir_;
  std::string root_;
  std::string log_path_;
  DirectoryShareLocator locator_;
  RecordingShareState share_state_;
  FakeClock clock_;
  ConfigContext context_;
};

}  // namespace murk::config::testenv
