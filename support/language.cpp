/*
 * Chooses the interface language from the first locale variable that is set and not empty, checked
 * in the order LC_ALL, LC_MESSAGES, LANG. For example, LC_ALL="C" with LANG="de_DE" gives English.
 * The comparison is case-sensitive, so "DE" also gives English.
 */
#include "support/language.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace murk::support {

Language SystemLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (std::strncmp(value, "de", 2) == 0) return Language::kGerman;
    if (std::strncmp(value, "es", 2) == 0) return Language::kSpanish;
    return Language::kEnglish;
  }
  return Language::kEnglish;
}

}  // namespace murk::support
