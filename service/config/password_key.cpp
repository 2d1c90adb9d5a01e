#include "service/config/password_key.h"

#include <cstring>

#include "platform/wipe.h"

namespace murk::config {

PasswordKey::~PasswordKey() { Clear(); }

void PasswordKey::Clear() {
  platform::Wipe(&schedule_, sizeof schedule_);
  platform::Wipe(iv_, sizeof iv_);
  ready_ = false;
}

bool PasswordKey::Derive(std::string_view password) {
  Clear();
  const std::size_t end = password.find('\0');
  if (end != std::string_view::npos) password = password.substr(0, end);
  if (password.empty()) return false;

  // A 16-byte text filled with copies of the password until it holds at
  // least 8 characters. Short passwords use it as their key, which the
  // cyclic key schedule turns into the same schedule as the password itself;
  // its first 8 bytes are the initial vector for every password.
  char text[16] = {};
  std::size_t length = 0;
  while (length < 8) {
    const std::size_t room = 15 - length;
    const std::size_t n = password.size() < room ? password.size() : room;
    std::memcpy(text + length, password.data(), n);
    length += n;
  }
  const bool scheduled =
      password.size() < 8
          ? cipher::BlowfishSchedule(schedule_, reinterpret_cast<const std::uint8_t*>(text), length)
          : cipher::BlowfishSchedule(
                schedule_, reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  std::memcpy(iv_, text, sizeof iv_);
  platform::Wipe(text, sizeof text);
  if (!scheduled) {
    Clear();
    return false;
  }
  ready_ = true;
  return true;
}

bool PasswordKey::Encrypt(std::uint8_t* data, std::size_t length) const {
  return ready_ && cipher::BlowfishCbcEncryptConfig(schedule_, iv_, data, length);
}

bool PasswordKey::Decrypt(std::uint8_t* data, std::size_t length) const {
  return ready_ && cipher::BlowfishCbcDecryptConfig(schedule_, iv_, data, length);
}

}  // namespace murk::config
