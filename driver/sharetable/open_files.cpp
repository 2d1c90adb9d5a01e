/*
 * Keeps a reference count per upper-case open path in an ordered map guarded by one mutex. Opened
 * allocates the upper-case key. Closed finds the key through the AnyCase comparators, which
 * upper-case the reported path unit by unit, so a close never allocates. AnyOpenOnShare walks
 * every tracked path through the names rules.
 */
#include "driver/sharetable/open_files.h"

#include <algorithm>
#include <new>

#include "driver/sharetable/names.h"
#include "driver/sharetable/upcase.h"

namespace murk::sharetable {
namespace {

// Compares upper-case `a` with `b` upper-cased on the fly: <0, 0, >0.
int CompareUpper(std::u16string_view a, std::u16string_view b) {
  // `a` is a stored key that is already upper case; only `b` is folded. For example,
  // CompareUpper(u"AB", u"ab") is 0, and u"A" sorts before u"AB".
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t ub = UpcaseUnit(b[i]);
    if (a[i] != ub) return a[i] < ub ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

bool OpenFileTable::Order::operator()(const std::u16string& a, AnyCase b) const {
  return CompareUpper(a, b.path) < 0;
}

bool OpenFileTable::Order::operator()(AnyCase a, const std::u16string& b) const {
  // The mirror of the overload above: a < b exactly when b compares greater than a. Both order by
  // unit values as the plain string comparison does, which lets the map search by AnyCase.
  return CompareUpper(b, a.path) > 0;
}

NTSTATUS OpenFileTable::Opened(std::u16string_view path) {
  try {
    const std::u16string upper = Upcase(path);
    std::lock_guard<std::mutex> guard(lock_);
    // A new path starts at 0 and becomes 1. Building the key can throw bad_alloc, which is
    // answered without counting the open.
    ++open_[upper];
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void OpenFileTable::Closed(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = open_.find(AnyCase{path});
  // The path is dropped at zero, so every key left has at least one open. AnyOpenOnShare relies on
  // this because it never looks at the count.
  if (it != open_.end() && --it->second == 0) open_.erase(it);
}

std::size_t OpenFileTable::OpenCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t n = 0;
  // Two opens of the same path count as 2.
  for (const auto& [name, count] : open_) n += count;
  return n;
}

bool OpenFileTable::AnyOpenOnShare(std::u16string_view full_name, std::u16string_view unc_name) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [name, count] : open_) {
    if (OpenFileCountsForShare(name, full_name, unc_name)) return true;
  }
  return false;
}

}  // namespace murk::sharetable
