/*
 * Matches share names against paths in place, with no allocation. The prefix rule is the base, and
 * the configuration-file test and the open-file test are both built on it, so all three treat a
 * following backslash or the path's end as the only valid boundary.
 */
#include "driver/sharetable/names.h"

namespace murk::sharetable {

bool PrefixMatch(std::u16string_view name, std::u16string_view path) {
  if (name.empty() || !path.starts_with(name)) return false;
  return path.size() == name.size() || path[name.size()] == u'\\';
}

bool IsConfigurationFile(std::u16string_view name, std::u16string_view path) {
  if (name.empty() || !path.starts_with(name)) return false;
  // The rest keeps the separator, so configuration names starting with a backslash match by the
  // prefix rule. For \SRV\SHARE\.MURK.INI the rest is \.MURK.INI.
  const std::u16string_view rest = path.substr(name.size());
  for (std::u16string_view config : kConfigurationNames) {
    if (PrefixMatch(config, rest)) return true;
  }
  return false;
}

bool OpenFileCountsForShare(std::u16string_view tracked, std::u16string_view full_name,
                            std::u16string_view unc_name) {
  if (tracked == full_name || tracked == unc_name) return false;
  if (IsConfigurationFile(full_name, tracked) || IsConfigurationFile(unc_name, tracked)) {
    return false;
  }
  return PrefixMatch(full_name, tracked) || PrefixMatch(unc_name, tracked);
}

}  // namespace murk::sharetable
