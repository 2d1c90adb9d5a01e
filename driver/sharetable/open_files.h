// The files the driver tracks as open, by their upper-case redirector path,
// as far as deactivation needs them: the I/O layer reports each open and
// close here, and deactivation without force asks whether a share still has
// one.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "driver/sharetable/share_table.h"
#include "platform/ntstatus.h"

namespace murk::sharetable {

class OpenFileTable final : public OpenFileCheck {
 public:
  // Counts one more open of `path` (any case). STATUS_INSUFFICIENT_RESOURCES
  // when memory is short, and the open is then not counted.
  NTSTATUS Opened(std::u16string_view path);
  // Counts one open of `path` less; a path not counted is ignored.
  void Closed(std::u16string_view path);
  std::size_t OpenCount() const;

  bool AnyOpenOnShare(std::u16string_view full_name, std::u16string_view unc_name) override;

 private:
  // A path as reported, compared as if upper-cased, so that a close needs no
  // memory to find its open.
  struct AnyCase {
    std::u16string_view path;
  };
  struct Order {
    using is_transparent = void;
    bool operator()(const std::u16string& a, const std::u16string& b) const { return a < b; }
    bool operator()(const std::u16string& a, AnyCase b) const;
    bool operator()(AnyCase a, const std::u16string& b) const;
  };

  mutable std::mutex lock_;
  std::map<std::u16string, std::size_t, Order> open_;  // upper-case path -> opens
};

}  // namespace murk::sharetable
