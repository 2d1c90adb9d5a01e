// How share names and file paths meet: the prefix rule and the configuration
// files at a share root. Every text here is already upper case.
#pragma once

#include <cstddef>
#include <string_view>

namespace murk::sharetable {

// A share's stored names are counted strings of at most this many bytes.
inline constexpr std::size_t kMaxNameBytes = 768;
inline constexpr std::size_t kMaxNameUnits = kMaxNameBytes / 2;

// The share's configuration file, the same name without the blank that older
// clients wrote, and its backup. At a share root they are written by the
// service in plain text and must never be transformed.
inline constexpr std::u16string_view kConfigurationNames[] = {u"\\.MURK.INI ", u"\\.MURK.INI",
                                                              u"\\MURK.BAK"};
inline constexpr std::size_t kLongestConfigurationName = 11;

// Stored name `name` matches `path` when the path begins with it and either
// ends there or goes on with a backslash, so \SRV\SHARE covers \SRV\SHARE\A
// but not \SRV\SHAREX\A. An empty name matches nothing: it would otherwise
// claim every path of every server.
bool PrefixMatch(std::u16string_view name, std::u16string_view path);

// Whether `path` is one of the configuration names at the root of the share
// stored as `name` (by the prefix rule, so \SRV\SHARE\.MURK.INI but not
// \SRV\SHARE\DIR\.MURK.INI).
bool IsConfigurationFile(std::u16string_view name, std::u16string_view path);

// Whether a file tracked as open under `tracked` keeps the share with the
// forms `full_name` and `unc_name` from being deactivated: it lies on the
// share, and is neither the share root itself nor one of its configuration
// files (the service holds those open while it deactivates).
bool OpenFileCountsForShare(std::u16string_view tracked, std::u16string_view full_name,
                            std::u16string_view unc_name);

}  // namespace murk::sharetable
