// Runs build/bin/murkvale as a real process for the command tests: in a
// session of its own without a controlling terminal (so that no test can
// ever wait for a prompt), or with a pseudo-terminal as its terminal to
// answer prompts on; standard input fed, both outputs collected, the
// language chosen, and killed after 60 seconds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace murk::tool::test {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string terminal;  // what the program wrote to its terminal
};

struct RunOptions {
  std::string input;                                        // standard input
  std::vector<std::pair<std::string, std::string>> env;     // added or replaced
  bool terminal = false;  // give the process a pseudo-terminal
  // Called with what the terminal showed so far; returns text to type, once
  // per call that returns something.
  std::function<std::string(const std::string&)> type;
};

inline std::string ToolPath() {
  const char* bin_dir = std::getenv("MURK_BIN_DIR");
  return std::string(bin_dir ? bin_dir : "build/bin") + "/murkvale";
}

inline Outcome RunTool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  const std::string exe = ToolPath();
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The language comes from the test alone.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool drop = false;
    for (const char* name : {"LANG=", "LC_ALL=", "LC_MESSAGES=", "LANGUAGE="})
      drop = drop || entry.rfind(name, 0) == 0;
    for (const auto& [name, value] : options.env) drop = drop || entry.rfind(name + "=", 0) == 0;
    if (!drop) env_text.push_back(entry);
  }
  bool lang_given = false;
  for (const auto& [name, value] : options.env) {
    env_text.push_back(name + "=" + value);
    lang_given = lang_given || name == "LANG" || name == "LC_ALL";
  }
  if (!lang_given) env_text.push_back("LANG=C");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    return {};
  int master = -1;
  std::string slave_name;
  if (options.terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
    slave_name = ptsname(master);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (options.terminal) {
    // The session leader's first terminal opened becomes its controlling
    // terminal; the descriptor itself is not needed.
    posix_spawn_file_actions_addopen(&fa, 3, slave_name.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addclose(&fa, 3);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  Outcome r;
  const int spawned = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    if (master >= 0) close(master);
    return r;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  if (options.input.empty()) close(in[1]), in[1] = -1;
  const time_t deadline = time(nullptr) + 60;
  int open_outputs = 2;
  while (open_outputs > 0 && time(nullptr) < deadline) {
    pollfd p[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {master, POLLIN, 0},
                   {in[1], POLLOUT, 0}};
    poll(p, 4, 200);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(p[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    if (master >= 0 && (p[2].revents & POLLIN)) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        r.terminal.append(buf, static_cast<std::size_t>(n));
        if (options.type) {
          const std::string typed = options.type(r.terminal);
          if (!typed.empty() && write(master, typed.data(), typed.size()) < 0) {
          }
        }
      }
    }
    if (in[1] >= 0 && (p[3].revents & (POLLOUT | POLLERR))) {
      const ssize_t n = write(in[1], options.input.data() + sent, options.input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 || sent == options.input.size()) close(in[1]), in[1] = -1;
    }
  }
  if (open_outputs > 0) kill(pid, SIGKILL);
  for (int fd : {in[1], out[0], err[0], master})
    if (fd >= 0) close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace murk::tool::test
