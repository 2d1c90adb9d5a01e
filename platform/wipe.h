// Overwriting key material in a way the compiler may not drop: the one wipe
// of every layer, from the cipher suite and the driver up to the service's
// support library and the tools. Header-only, so that using it links nothing.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>

namespace murk::platform {

inline void Wipe(void* data, std::size_t length) {
  if (data != nullptr && length != 0) explicit_bzero(data, length);
}

}  // namespace murk::platform
