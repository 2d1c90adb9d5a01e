/*
 * Reads a password from a password file, from standard input (given as "-") or from the
 * controlling terminal with echo off, then checks its length and that it is not empty. Every entry
 * point first builds an AsInvoker, which reverts the identity stored by SetTakenIdentity for the
 * length of the read, so the invoker's own file and terminal are used. While echo is off, handlers
 * for the prompt signals put the terminal settings back and re-raise the signal, so an interrupted
 * prompt does not leave the terminal silent. New passwords typed at the terminal are asked for
 * twice and must match, and Confirm asks a yes/no question on the same terminal.
 */
#include "tools/murkvale/password_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "service/core/platform_drives.h"
#include "tools/murkvale/share_cli.h"

namespace murk::tool {

namespace {

// The user identity a drive target has taken on, if any. The password file
// and the terminal are the invoker's, so they are read as the invoker.
core::UserImpersonation* g_acting_as = nullptr;

// Scoped return to the invoker's identity: the constructor reverts only when an identity is set
// and reports that it is impersonating, and the destructor takes it on again only in that case.
class AsInvoker {
 public:
  AsInvoker() : acting_(g_acting_as != nullptr && g_acting_as->impersonating()) {
    if (acting_) g_acting_as->RevertToSelf();
  }
  ~AsInvoker() {
    if (acting_) g_acting_as->Impersonate();
  }
  AsInvoker(const AsInvoker&) = delete;
  AsInvoker& operator=(const AsInvoker&) = delete;

 private:
  bool acting_;
};

// The terminal's settings while a prompt has echo switched off, so that a
// signal can give them back before the process ends.
int g_tty = -1;
termios g_saved{};
volatile sig_atomic_t g_echo_off = 0;

// Signal handler: puts the terminal settings back if echo is still off, then restores the default
// action and raises the signal again, so the process ends or stops as it would have.
void RestoreAndRaise(int signal_number) {
  if (g_echo_off) tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Reads one line of at most `capacity` bytes into `line` (no terminator
// kept). False on a read error; `too_long` when the line did not fit.
bool ReadLine(int fd, char* line, std::size_t capacity, std::size_t& length, bool& too_long,
              bool& ended) {
  // Reads one byte at a time, so nothing past the newline is taken from the descriptor; bytes
  // beyond capacity are dropped but read up to the newline, and too_long is set. ended is true
  // only at end of file with no bytes read; a bare newline gives length 0 with ended false.
  length = 0;
  too_long = false;
  ended = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      ended = length == 0;
      break;
    }
    if (c == '\n') break;
    if (length < capacity) {
      line[length++] = c;
    } else {
      too_long = true;
    }
  }
  // A line ended by CR LF keeps neither: "pw\r\n" gives "pw".
  if (length > 0 && line[length - 1] == '\r') --length;
  return true;
}

bool Prompted(const std::string& command, const char* prompt, support::SecretText& out,
              bool& too_long) {
  out.Clear();
  // The controlling terminal is opened directly, so the password is asked for even when standard
  // input and output are redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    Failed(command, "no terminal to ask for the password on; give it with --password-file FILE");
    return false;
  }
  termios saved{};
  // When the descriptor is not a terminal, the settings are left as they are and no handlers are
  // installed.
  const bool is_terminal = tcgetattr(tty, &saved) == 0;
  struct sigaction previous[sizeof kPromptSignals / sizeof kPromptSignals[0]];
  if (is_terminal) {
    // The globals are set before the handlers are installed, so a signal that arrives at once
    // finds the settings to restore.
    g_tty = tty;
    g_saved = saved;
    struct sigaction restore {};
    restore.sa_handler = RestoreAndRaise;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; ++i)
      sigaction(kPromptSignals[i], &restore, &previous[i]);
    termios quiet = saved;
    // Echo is off, including the echoed newline, and canonical mode stays on so the line is edited
    // and delivered on Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    // The flag is raised before the settings change, so a signal in between still restores;
    // TCSAFLUSH drops anything typed before the prompt.
    g_echo_off = 1;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  if (::write(tty, prompt, std::strlen(prompt)) < 0) {
    // The prompt is a courtesy; the answer is what matters.
  }
  char line[support::SecretText::kCapacity];
  std::size_t length = 0;
  bool ended = false;
  const bool ok = ReadLine(tty, line, sizeof line, length, too_long, ended);
  if (is_terminal) {
    // Settings back first, then the flag and the previous handlers, the reverse of the order
    // above.
    tcsetattr(tty, TCSAFLUSH, &saved);
    g_echo_off = 0;
    for (std::size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; ++i)
      sigaction(kPromptSignals[i], &previous[i], nullptr);
    // Echo swallowed the Enter, so a newline moves the terminal past the prompt.
    if (::write(tty, "\n", 1) < 0) {
    }
  }
  ::close(tty);
  // End of file without a byte leaves out empty; an empty line is assigned and later refused by
  // Checked.
  if (ok && !ended) out.Assign(std::string_view(line, length));
  // The password's copy on the stack is wiped on every path.
  platform::Wipe(line, sizeof line);
  if (!ok || ended) {
    Failed(command, "no password was typed");
    return false;
  }
  return true;
}

bool FromFile(const std::string& command, const std::string& file, support::SecretText& out,
              bool& too_long) {
  out.Clear();
  int fd = STDIN_FILENO;
  // "-" reads from standard input, which is then left open.
  if (file != "-") {
    fd = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      Failed(command, "cannot read the password file " + file + ": " + std::strerror(errno));
      return false;
    }
  }
  char line[support::SecretText::kCapacity];
  std::size_t length = 0;
  bool ended = false;
  const bool ok = ReadLine(fd, line, sizeof line, length, too_long, ended);
  // Saved before close, which may change errno.
  const int error = errno;
  if (fd != STDIN_FILENO) ::close(fd);
  // An empty file gives an empty password, which Checked refuses with the caller's empty_text.
  if (ok) out.Assign(std::string_view(line, length));
  platform::Wipe(line, sizeof line);
  if (!ok) {
    Failed(command, "cannot read the password file " + file + ": " + std::strerror(error));
    return false;
  }
  return true;
}

bool Checked(const std::string& command, support::SecretText& password, bool too_long,
             config::AdminText empty_text) {
  // The length check comes before the empty check, and an over-long password is cleared before
  // returning.
  if (too_long || password.size() > kMaxPasswordLength) {
    password.Clear();
    Failed(command, "passwords have at most 19 characters: other workstations could not type a "
                    "longer one");
    return false;
  }
  if (password.empty()) {
    Failed(command, Text(empty_text));
    return false;
  }
  return true;
}

}  // namespace

void SetTakenIdentity(core::UserImpersonation* identity) { g_acting_as = identity; }

void ForgetTakenIdentity(const core::UserImpersonation* identity) {
  // Clears only when the same identity is forgotten, so forgetting an older one keeps a newer one
  // in place.
  if (g_acting_as == identity) g_acting_as = nullptr;
}

bool ReadPassword(const std::string& command, const std::string* file, const char* prompt,
                  config::AdminText empty_text, support::SecretText& out) {
  AsInvoker invoker;
  bool too_long = false;
  // The file when one is named, the terminal otherwise; Checked runs only on a successful read.
  const bool read = file != nullptr ? FromFile(command, *file, out, too_long)
                                    : Prompted(command, prompt, out, too_long);
  return read && Checked(command, out, too_long, empty_text);
}

bool ReadNewPassword(const std::string& command, const std::string* file, const char* prompt,
                     support::SecretText& out) {
  AsInvoker invoker;
  // A password from a file is not confirmed.
  if (file != nullptr) return ReadPassword(command, file, prompt, config::kTextEnterPassword, out);
  if (!ReadPassword(command, nullptr, prompt, config::kTextEnterPassword, out)) return false;
  support::SecretText again;
  bool too_long = false;
  // The confirmation is read with Prompted directly, so it is not checked by Checked; out is
  // cleared on every failure from here.
  if (!Prompted(command, "Confirm the password: ", again, too_long)) {
    out.Clear();
    return false;
  }
  if (again.empty()) {
    out.Clear();
    Failed(command, Text(config::kTextCommitPassword));
    return false;
  }
  // Matching fails too when the confirmation did not fit in the buffer, even if the kept bytes
  // agree.
  if (too_long || again.view() != out.view()) {
    out.Clear();
    Failed(command, Text(config::kTextPasswordMismatch));
    return false;
  }
  return true;
}

bool Confirm(const std::string& command, const char* question, bool assume_yes) {
  // With assume_yes the terminal is never opened.
  if (assume_yes) return true;
  AsInvoker invoker;
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    // The question still goes to standard error, so the output shows what was not answered.
    std::fprintf(stderr, "%s\n", question);
    Failed(command, "no terminal to answer on; give --yes to proceed");
    return false;
  }
  const std::string text = std::string(question) + " [y/N] ";
  bool answered_yes = false;
  if (::write(tty, text.data(), text.size()) >= 0) {
    char line[16];
    std::size_t length = 0;
    bool too_long = false;
    bool ended = false;
    // Answers longer than 16 bytes, read errors and end of file all count as no.
    if (ReadLine(tty, line, sizeof line, length, too_long, ended) && !too_long) {
      const std::string answer(line, length);
      // Yes in the languages the messages come in.
      for (const char* yes : {"y", "yes", "j", "ja", "s", "si", "sí", "Y", "YES", "J", "JA", "S"}) {
        if (answer == yes) answered_yes = true;
      }
    }
  }
  ::close(tty);
  // Any other answer fails with "cancelled".
  if (!answered_yes) Failed(command, "cancelled");
  return answered_yes;
}

}  // namespace murk::tool
