// The Blowfish key and CBC initial vector that a password gives. Every wrap
// and unwrap of the configuration file, entries and extensions alike, derives
// them the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver/cipher/cipher.h"

namespace murk::config {

class PasswordKey {
 public:
  PasswordKey() = default;
  ~PasswordKey();
  PasswordKey(const PasswordKey&) = delete;
  PasswordKey& operator=(const PasswordKey&) = delete;

  // The password is a C string and ends at its first zero byte. An empty
  // password gives no key (false): the derivation cannot lengthen it.
  bool Derive(std::string_view password);

  bool ready() const { return ready_; }
  const cipher::BlowfishKey& schedule() const { return schedule_; }
  const std::uint8_t* iv() const { return iv_; }

  // CBC over whole blocks in place; false when not ready or `length` is no
  // multiple of 8.
  bool Encrypt(std::uint8_t* data, std::size_t length) const;
  bool Decrypt(std::uint8_t* data, std::size_t length) const;

 private:
  void Clear();
  cipher::BlowfishKey schedule_{};
  std::uint8_t iv_[8] = {};
  bool ready_ = false;
};

}  // namespace murk::config
