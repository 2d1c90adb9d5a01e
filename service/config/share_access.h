// How the configuration operations reach a share: where its root directory
// lies on this host, how the driver's view of the share is suspended while
// its files are touched, and the clock that paces open retries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/clock.h"

namespace murk::config {

// True for the two characters letter and colon ("X:").
bool IsDriveText(std::string_view drive);

// Finds the directory that is the root of the share addressed by `drive`.
class ShareLocator {
 public:
  virtual ~ShareLocator() = default;
  virtual bool ShareRoot(std::string_view drive, std::string& directory) const = 0;
};

// Drive letters mapped to directories by whoever sets it up, and share roots
// given directly as an absolute directory path (the offline tools address a
// share that way).
class DirectoryShareLocator final : public ShareLocator {
 public:
  void MapDrive(char letter, std::string directory);
  bool ShareRoot(std::string_view drive, std::string& directory) const override;

 private:
  std::map<char, std::string> drives_;
};

// The driver's share state as the configuration operations see it.
class ShareStateControl {
 public:
  virtual ~ShareStateControl() = default;
  // Sets the drive's share to `state` where the driver needs it and hands
  // back the state it had; -1 when the drive has no share registered.
  virtual std::int32_t ChangeShareState(std::string_view drive, std::int32_t state) = 0;
};

// No driver: nothing is registered (the offline tools, tests).
class NoDriverShareState final : public ShareStateControl {
 public:
  std::int32_t ChangeShareState(std::string_view drive, std::int32_t state) override;
};

struct ConfigContext {
  const ShareLocator& locator;
  ShareStateControl& share_state;
  support::Clock& clock;
};

// Directory share roots, no driver, the system clock.
const ConfigContext& DefaultConfigContext();

// Suspends the drive's locked share for as long as it lives and locks it
// again at the end, on every path; a share this bracket did not suspend
// (active, or suspended by an overlapping bracket) is left as it is. Files of the share are opened only through a
// bracket (see OpenConfigFile), so that the driver never sees the
// configuration file of a locked share being read.
class ShareStateBracket {
 public:
  ShareStateBracket(const ConfigContext& context, std::string_view drive);
  ~ShareStateBracket();
  ShareStateBracket(const ShareStateBracket&) = delete;
  ShareStateBracket& operator=(const ShareStateBracket&) = delete;

  const ConfigContext& context() const { return context_; }
  std::string_view drive() const { return drive_; }

 private:
  const ConfigContext& context_;
  std::string drive_;
  std::int32_t previous_;
};

}  // namespace murk::config
