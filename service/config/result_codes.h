// Share result codes: single-bit integers that the configuration-file
// operations and the share administration built on them return, each with one
// user message in the service's string table.
#pragma once

#include <cstdint>

#include "support/language.h"

namespace murk::config {

using CfgResult = std::uint32_t;

inline constexpr CfgResult CFG_OK = 0;
inline constexpr CfgResult CFG_ERR_OPEN_RETRIES = 1;
inline constexpr CfgResult CFG_ERR_ALREADY_INIT = 2;
inline constexpr CfgResult CFG_ERR_NOT_FOUND = 4;
inline constexpr CfgResult CFG_ERR_HEADER_SHORT = 16;
inline constexpr CfgResult CFG_ERR_NO_MAGIC = 32;
inline constexpr CfgResult CFG_ERR_MAJOR = 64;
inline constexpr CfgResult CFG_ERR_MINOR = 128;
inline constexpr CfgResult CFG_ERR_MASTER_WRONG = 256;
inline constexpr CfgResult CFG_ERR_PW_EXISTS = 512;
inline constexpr CfgResult CFG_ERR_PW_WRONG = 1024;
inline constexpr CfgResult CFG_ERR_PW_MISSING = 2048;
inline constexpr CfgResult CFG_ERR_MODE = 4096;
inline constexpr CfgResult CFG_ERR_NOT_EMPTY = 8192;
// Belongs to drive deactivation; it has no message in this table.
inline constexpr CfgResult CFG_ERR_FILES_OPEN = 0x4000;
inline constexpr CfgResult CFG_ERR_GENERAL = 0x80000;

// The string-table id of a code's message (8 to 21), or 0 for CFG_OK and for
// codes without a message.
int CfgResultStringId(CfgResult code);

// The user message of a code, or nullptr for CFG_OK and for codes without a
// message. Texts are UTF-8.
const char* CfgResultMessage(CfgResult code, support::Language language);
const char* CfgResultMessage(CfgResult code);  // in the system's language

// The code's name ("CFG_ERR_PW_EXISTS"), for tools and logs; nullptr for a
// value that is no single known code.
const char* CfgResultName(CfgResult code);

}  // namespace murk::config
