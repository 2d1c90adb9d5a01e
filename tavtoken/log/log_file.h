// The log file's place and how it is opened.
//
// The file is "<dir>/tavtoken_<session>.log", the session being the uid of
// the first process that initialised the layer. <dir> is the configured log
// directory, else $MURK_RUNDIR (default /run/murkvale), else there is no
// file; a directory qualifies only when it is not a link, belongs to root or
// to the writer and nobody else may write to it. Every writer checks the
// path again before it opens it (the shared area can be written by every
// user) and opens it without following links, only as a regular file with a
// single name. The file is created with mode 0622: processes of every user
// append, only its owner (in practice root, who owns the directory) reads.
#pragma once

#include <sys/types.h>

#include <string>

namespace murk::tavtoken {

inline constexpr mode_t kLogFileMode = 0622;

// The path for `log_dir` and `session`, falling back as above; "" for no
// file (also when the path would exceed 259 characters).
std::string ChooseLogFilePath(const std::string& log_dir, uid_t session);

// Whether `dir` may hold the log of a process running as `writer`.
bool LogDirectoryUsable(const std::string& dir, uid_t writer);

// An appending descriptor of the log at `path` after the checks above, or
// -1 (errno set).
int OpenLogFile(const std::string& path);

// Moves the log to "<path>.bak", replacing an older one. False when the
// writer may not (a user's process in root's directory): the file then
// grows until a process that may comes by.
bool RotateLogFile(const std::string& path);

}  // namespace murk::tavtoken
