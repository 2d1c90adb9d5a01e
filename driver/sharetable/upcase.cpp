/*
 * Upper-cases UTF-16 text one unit at a time. ASCII letters are shifted by 32, and every other
 * unit goes through a binary search of a sorted table of runs, each run giving a unit range, a
 * stride and an offset. Output length always equals input length.
 */
#include "driver/sharetable/upcase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace murk::sharetable {
namespace {

struct Run {
  std::uint16_t first;
  std::uint16_t last;
  std::uint16_t step;  // 2 where lower and upper case alternate
  std::int32_t delta;
};

constexpr Run kRuns[] = {
#include "driver/sharetable/upcase_table.inc"
};

// The search in UpcaseUnit depends on the runs being sorted by range, with no two ranges
// overlapping.
static_assert(std::is_sorted(std::begin(kRuns), std::end(kRuns),
                             [](const Run& a, const Run& b) { return a.last < b.first; }));

}  // namespace

char16_t UpcaseUnit(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
  const auto it = std::upper_bound(std::begin(kRuns), std::end(kRuns), unit,
                                   [](char16_t u, const Run& r) { return u < r.first; });
  if (it == std::begin(kRuns)) return unit;
  const Run& r = *std::prev(it);
  // A run {0x101, 0x12F, 2, -1} maps 0x103 to 0x102 but leaves 0x104 alone, because 0x104 is off
  // the stride.
  if (unit > r.last || (unit - r.first) % r.step != 0) return unit;
  return static_cast<char16_t>(unit + r.delta);
}

void UpcaseInto(std::u16string_view text, char16_t* out) {
  for (char16_t u : text) *out++ = UpcaseUnit(u);
}

std::u16string Upcase(std::u16string_view text) {
  std::u16string out(text.size(), u'\0');
  UpcaseInto(text, out.data());
  return out;
}

}  // namespace murk::sharetable
