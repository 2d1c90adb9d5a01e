// Holders for passwords and key text. The service handles share passwords and
// the extension key as short C strings; these keep them off the heap and wipe
// them when they go out of scope, so that a released buffer never still holds
// a password.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/wipe.h"

namespace murk::support {

// A zero-terminated text of at most kCapacity characters, wiped on destruction
// and before every reassignment.
class SecretText {
 public:
  static constexpr std::size_t kCapacity = 255;

  SecretText() = default;
  explicit SecretText(std::string_view text) { Assign(text); }
  SecretText(const SecretText& other) { Assign(other.view()); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  ~SecretText() { platform::Wipe(data_, sizeof data_); }

  // Takes the text up to its first zero byte (these texts cross every
  // boundary as C strings). Returns false, keeping nothing, when that is
  // longer than kCapacity.
  bool Assign(std::string_view text) {
    Clear();
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    if (text.size() > kCapacity) return false;
    for (std::size_t i = 0; i < text.size(); ++i) data_[i] = text[i];
    size_ = text.size();
    return true;
  }
  void Clear() {
    platform::Wipe(data_, sizeof data_);
    size_ = 0;
  }

  const char* c_str() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char data_[kCapacity + 1] = {};
  std::size_t size_ = 0;
};

}  // namespace murk::support
