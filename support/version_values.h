// Version values that every program of the system carries. The scrambling key
// is derived from the copyright text, so saved passwords and the extension
// keys of existing shares depend on it: it must never change.
#pragma once

namespace murk::support {

inline constexpr char kLegalCopyright[] = "Copyright (C) Orvane. All rights reserved.";

}  // namespace murk::support
