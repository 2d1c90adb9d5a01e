// The user-interface language. The string tables of the service exist in
// English, German and Spanish; the locale of the process chooses.
#pragma once

namespace murk::support {

enum class Language { kEnglish, kGerman, kSpanish };

// From LC_ALL, LC_MESSAGES or LANG (the first that is set and not empty):
// "de..." German, "es..." Spanish, anything else English.
Language SystemLanguage();

}  // namespace murk::support
