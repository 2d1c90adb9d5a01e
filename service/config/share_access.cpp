#include "service/config/share_access.h"

#include <cctype>

#include "driver/cipher/cipher.h"

namespace murk::config {

bool IsDriveText(std::string_view drive) {
  return drive.size() == 2 && std::isalpha(static_cast<unsigned char>(drive[0])) && drive[1] == ':';
}

void DirectoryShareLocator::MapDrive(char letter, std::string directory) {
  drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] =
      std::move(directory);
}

bool DirectoryShareLocator::ShareRoot(std::string_view drive, std::string& directory) const {
  directory.clear();
  if (IsDriveText(drive)) {
    const auto it =
        drives_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0]))));
    if (it == drives_.end()) return false;
    directory = it->second;
    return true;
  }
  if (!drive.empty() && drive.front() == '/' && drive.find('\0') == std::string_view::npos) {
    directory = std::string(drive);
    return true;
  }
  return false;
}

std::int32_t NoDriverShareState::ChangeShareState(std::string_view, std::int32_t) {
  return -1;  // no share registered for the drive
}

const ConfigContext& DefaultConfigContext() {
  static const DirectoryShareLocator locator;
  static NoDriverShareState share_state;
  static const ConfigContext context{locator, share_state, support::SystemClock()};
  return context;
}

ShareStateBracket::ShareStateBracket(const ConfigContext& context, std::string_view drive)
    : context_(context), drive_(drive) {
  previous_ = context_.share_state.ChangeShareState(drive_, cipher::SHARE_SUSPENDED);
}

ShareStateBracket::~ShareStateBracket() {
  // A bracket that found the share suspended runs inside another one (a
  // second administrator, the service and the command line at once): it
  // suspended nothing and has nothing to give back. Restoring "suspended"
  // after the outer bracket has locked the share again would leave it
  // suspended for good, and its files would then reach the server as plain
  // text.
  if (previous_ != cipher::SHARE_SUSPENDED) context_.share_state.ChangeShareState(drive_, previous_);
}

}  // namespace murk::config
