// Result codes of the token layer and the texts applications show for them.
// Every operation of the layer returns 0 for success or one of these codes
// (32-bit, high bit set; one historical exception is a small positive
// value). The texts exist in German and English; the process's language
// chooses.
#pragma once

#include <cstdint>
#include <string>

#include "support/language.h"

namespace murk::tavtoken {

using Result = std::uint32_t;

inline constexpr Result TT_OK = 0;
inline constexpr Result TT_ERROR = 0xa0000001;
inline constexpr Result TT_PIN_INCORRECT = 0xa0000002;
inline constexpr Result TT_LOAD_LIBRARY_FAILED = 0xa0000005;
inline constexpr Result TT_GET_PROC_FAILED = 0xa0000006;
inline constexpr Result TT_INIT_FAILED = 0xa0000007;
inline constexpr Result TT_OBJECT_NOT_FOUND = 0xa0000009;
inline constexpr Result TT_DEVICE_ERROR = 0xa0000011;
inline constexpr Result TT_DEVICE_MEMORY = 0xa0000012;
inline constexpr Result TT_DEVICE_REMOVED = 0xa0000013;
inline constexpr Result TT_TOKEN_WRITE_PROTECTED = 0xa0000014;
inline constexpr Result TT_TOKEN_NOT_PRESENT = 0xa0000015;
inline constexpr Result TT_SLOT_ID_INVALID = 0xa0000016;
inline constexpr Result TT_PIN_EXPIRED = 0xa0000017;
inline constexpr Result TT_PIN_LEN_INCORRECT = 0xa0000018;
inline constexpr Result TT_PIN_LOCKED = 0xa0000019;
inline constexpr Result TT_BUFFER_TOO_SMALL = 0xa000001a;
inline constexpr Result TT_INIT_TOKEN_FAILED = 0xa000001b;
inline constexpr Result TT_TOKEN_NOT_INITIALIZED = 0xa000001d;
inline constexpr Result TT_TOKEN_NOT_RECOGNIZED = 0xa000001e;
inline constexpr Result TT_SESSION_HANDLE_INVALID = 0xa0000020;
inline constexpr Result TT_USER_PIN_NOT_INITIALIZED = 0xa0000021;
inline constexpr Result TT_HOST_MEMORY = 0xa0000022;
inline constexpr Result TT_PIN_NOT_CONFIRMED = 0xa000002a;
inline constexpr Result TT_CONFIG_ERROR = 0xa000002b;
inline constexpr Result TT_PKCS11_INIT_FAILED = 0xa000002c;
// Only between the driver classes while one is chosen for a library.
inline constexpr Result TT_NOT_MY_DRIVER = 0xa000002d;
inline constexpr Result TT_PIN_LEN_RANGE = 0xa000002f;
inline constexpr Result TT_INCOMPATIBLE_INTERFACE = 0xa0000030;
inline constexpr Result TT_CANCELLED = 0xa0000090;
inline constexpr Result TT_NO_LOGON = 0xa0000100;
inline constexpr Result TT_FUNCTION_FAILED = 0xa0000102;
inline constexpr Result TT_TOKEN_BUSY = 0xa0000105;
inline constexpr Result TT_OBJECT_TYPE_UNSUPPORTED = 31;

// The number of the string-table entry shown for `code` (14, the general
// text, for codes without one of their own).
int FailureStringId(Result code);

// String-table entry `id` in `language` (Spanish falls back to English, as
// the layer has no Spanish table); empty for an id the table lacks.
const char* StringTableEntry(int id, support::Language language);

// The PIN-length limits of the token a text is about, when its information
// is at hand.
struct PinLimits {
  int min_length = -1;  // -1: unknown
  int max_length = -1;
};

// The text for `code`: its string; for TT_PIN_LEN_INCORRECT followed by the
// limits (string 37) when they are known and the text stays below 1000
// characters; for TT_PIN_LEN_RANGE string 31 filled with the limits, or as
// it stands when no limits are given.
std::string FailureText(Result code, support::Language language, const PinLimits* limits);

}  // namespace murk::tavtoken
