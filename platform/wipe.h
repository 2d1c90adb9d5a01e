// Overwriting key material in a way the compiler may not drop. Header-only so
// that the driver side, which links nothing of the service's support library,
// has it too.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>

namespace murk::platform {

inline void Wipe(void* data, std::size_t length) {
  if (data != nullptr && length != 0) explicit_bzero(data, length);
}

}  // namespace murk::platform
