// The text of a system error as the service's log lines append it after a
// failed driver request.
#pragma once

#include <cstdint>

namespace murk::core {

// The wording of a Win32-style error code of the platform's calls, as the
// system's message texts have it (without their line end).
const char* SystemErrorText(std::uint32_t error);

}  // namespace murk::core
