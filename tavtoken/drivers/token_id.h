// Token ids: driver position in the multiplexer × 4096 + the token's
// position in its driver; -1 is no token.
#pragma once

namespace murk::tavtoken {

inline constexpr int kMaxDrivers = 32;
inline constexpr int kTokensPerDriver = 4096;
inline constexpr int kNoToken = -1;

constexpr int MakeTokenId(int driver, int index) { return driver * kTokensPerDriver + index; }

// Splits `id` when it can name a token of one of `driver_count` drivers.
// Division would do it for valid ids, but it truncates toward zero: -1 and
// other negative ids would come out as driver 0 with a negative index, and
// a negative index is "every token" to some operations.
constexpr bool DecodeTokenId(int id, int driver_count, int& driver, int& index) {
  if (id < 0 || driver_count <= 0) return false;
  const int d = id / kTokensPerDriver;
  if (d >= driver_count || d >= kMaxDrivers) return false;
  driver = d;
  index = id % kTokensPerDriver;
  return true;
}

}  // namespace murk::tavtoken
