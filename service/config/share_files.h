// The file work under share administration: a share root's own files as
// plain files (whether a name is there, copying the configuration to and
// from its backup, the backup's date as users read it) and whether the root
// holds anything else. Which file, when, under which lock and what the
// operation reports stay with ShareAdmin; nothing here takes a share's
// state bracket or the writers' lock.
#pragma once

#include <ctime>
#include <string>

namespace murk::config {

// Whether `root`/`name` exists as any kind of file, links not followed.
bool ShareFileExists(const std::string& root, const char* name);

// Rewrites the backup in place with the contents of `root`/`source_name`
// (a regular file of at most kMaxConfigFileSize), as a copy would: a
// temporary name in the share root would be an ordinary file to the driver
// and be transformed on an active share. The source is read whole first, so
// that a source that cannot be read leaves the old backup untouched.
bool CopyToBackup(const std::string& root, const char* source_name);

// Writes the backup's contents to `root`/`target_name`, which must not
// exist yet (`target_exists` tells when that refused the copy). A copy cut
// short is removed again.
bool CopyFromBackup(const std::string& root, const char* target_name, bool& target_exists);

// 1 when `root` holds nothing but the writers' lock files (and, with
// `ignore_own_files`, the configuration and backup names), 0 when it holds
// anything else, -1 when it cannot be listed (logged with the errno value).
int RootIsEmpty(const std::string& root, bool ignore_own_files);

// `when` in the short date form of the locale that the environment names
// for times; empty when it cannot be formed.
std::string ShortLocalDate(std::time_t when);

}  // namespace murk::config
