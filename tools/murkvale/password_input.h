// Passwords and answers as murkvale reads them: never from the command line,
// from a password file or standard input, or typed at the terminal without
// echo, and always as the invoker, even while a drive command has taken on
// a session user's identity (the file and the terminal are the invoker's).
#pragma once

#include <cstddef>
#include <string>

#include "service/config/admin_texts.h"
#include "support/secret.h"

namespace murk::core {
class UserImpersonation;
}

namespace murk::tool {

// Passwords are at most this long: the dialogs of other workstations read
// them into 20-byte buffers and could not type a longer one.
inline constexpr std::size_t kMaxPasswordLength = 19;

// The identity a command has taken on, set aside while reading. A target
// names it for as long as it holds it and forgets it when it gives it back
// (forgetting another's does nothing).
void SetTakenIdentity(core::UserImpersonation* identity);
void ForgetTakenIdentity(const core::UserImpersonation* identity);

// Reads one password: the first line of `file` ("-" for standard input)
// when given, else from the terminal without echo after `prompt`. Refuses
// (after a message) an empty password with `empty_text` and one longer than
// kMaxPasswordLength. False when no password was read.
bool ReadPassword(const std::string& command, const std::string* file, const char* prompt,
                  config::AdminText empty_text, support::SecretText& out);
// A new password: from `file` once, or typed twice at the terminal.
bool ReadNewPassword(const std::string& command, const std::string* file, const char* prompt,
                     support::SecretText& out);
// A question answered yes with `assume_yes`, else asked at the terminal.
bool Confirm(const std::string& command, const char* question, bool assume_yes);

}  // namespace murk::tool
