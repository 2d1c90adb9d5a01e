/*
 * Checks the unit upper-casing that stored names and lookups share, then the prefix rule, the
 * root-only configuration names and the open-file test. Each is run over tables of cases, so a
 * failing case prints its own input.
 */
#include "driver/sharetable/names.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/sharetable/upcase.h"

namespace murk::sharetable {
namespace {

struct UpcaseCase {
  char16_t in;
  char16_t out;
  const char* why;
};

// Each case is a single UTF-16 unit. Units without a one-unit upper case, surrogates and units
// with no case at all must come back unchanged.
TEST(Upcase, Units) {
  const UpcaseCase cases[] = {
      {u'a', u'A', "ASCII"},
      {u'z', u'Z', "ASCII end"},
      {u'A', u'A', "already upper"},
      {u'\\', u'\\', "separator"},
      {u':', u':', "colon"},
      {u'{', u'{', "after z"},
      {u'`', u'`', "before a"},
      {u'\u00e4', u'\u00c4', "a umlaut"},
      {u'\u00fe', u'\u00de', "thorn"},
      {u'\u00f7', u'\u00f7', "division sign has no case"},
      {u'\u00ff', u'\u0178', "y diaeresis leaves Latin-1"},
      {u'\u00df', u'\u00df', "sharp s has no one-unit upper case"},
      {u'\u0101', u'\u0100', "Latin Extended-A pair"},
      {u'\u0100', u'\u0100', "upper half of a pair"},
      {u'\u0131', u'\u0131', "dotless i never folds onto ASCII I"},
      {u'\u017f', u'\u017f', "long s never folds onto ASCII S"},
      {u'\u03b1', u'\u0391', "Greek alpha"},
      {u'\u03c2', u'\u03a3', "final sigma"},
      {u'\u0430', u'\u0410', "Cyrillic a"},
      {u'\u0451', u'\u0401', "Cyrillic io"},
      {u'\uff41', u'\uff21', "fullwidth a"},
      {static_cast<char16_t>(0xD801), static_cast<char16_t>(0xD801), "surrogate unchanged"},
      {u'\u4e2d', u'\u4e2d', "no case"},
  };
  for (const auto& c : cases) {
    // Units are printed as numbers, so a failure is readable whatever the character.
    EXPECT_EQ(static_cast<unsigned>(UpcaseUnit(c.in)), static_cast<unsigned>(c.out)) << c.why;
  }
  EXPECT_EQ(Upcase(u"\\;x:00000000000003e8\\srv\\share"), u"\\;X:00000000000003E8\\SRV\\SHARE");
}

// Every unit of the plane must be stable under a second upper-casing, and no unit from 0x80 up may
// fold into ASCII. Otherwise a non-ASCII name could upper-case to the same text as an ASCII share
// name and match it.
TEST(Upcase, IsIdempotentOnTheWholePlane) {
  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    const char16_t once = UpcaseUnit(static_cast<char16_t>(u));
    ASSERT_EQ(UpcaseUnit(once), once) << std::hex << u;
    if (u >= 0x80) {
      ASSERT_TRUE(once >= 0x80) << std::hex << u;
    }
  }
}

struct MatchCase {
  std::u16string_view name;
  std::u16string_view path;
  bool match;
};

// A trailing backslash still matches, a longer last component or a dotted suffix does not, and an
// empty name or path never matches.
TEST(PrefixRule, Cases) {
  const MatchCase cases[] = {
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE", true},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\A", true},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\", true},
      {u"\\SRV\\SHARE", u"\\SRV\\SHAREX\\A", false},
      {u"\\SRV\\SHARE", u"\\SRV\\SHAR", false},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE.A", false},
      {u"\\SRV\\SHARE", u"\\OTHER\\SHARE", false},
      {u"\\SRV\\SHARE", u"", false},
      {u"", u"\\SRV\\SHARE", false},
      {u"", u"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrefixMatch(c.name, c.path), c.match)
        << std::string(c.name.begin(), c.name.end()) << " / "
        << std::string(c.path.begin(), c.path.end());
  }
}

// Matches happen only directly under the root. \.MURK.INI\X matches because the prefix rule
// accepts a backslash after the configuration name.
TEST(ConfigurationNames, OnlyAtTheShareRoot) {
  const MatchCase cases[] = {
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\.MURK.INI ", true},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\.MURK.INI", true},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\MURK.BAK", true},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\.MURK.INI\\X", true},  // the prefix rule again
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\DIR\\.MURK.INI", false},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\.MURK.INIX", false},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE\\MURK.BAKE", false},
      {u"\\SRV\\SHARE", u"\\SRV\\SHARE", false},
      {u"\\SRV\\SHARE", u"\\SRV\\SHAREX\\MURK.BAK", false},
      {u"", u"\\.MURK.INI", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsConfigurationFile(c.name, c.path), c.match)
        << std::string(c.path.begin(), c.path.end());
  }
}

// Both the full and the UNC form of the share are tested. The root itself and the root's
// configuration files do not count. A configuration name in a subdirectory counts like any other
// file.
TEST(OpenFiles, WhatKeepsAShareBusy) {
  const std::u16string_view full = u"\\;X:00000000000003E8\\SRV\\SHARE";
  const std::u16string_view unc = u"\\SRV\\SHARE";
  const struct {
    std::u16string_view tracked;
    bool counts;
  } cases[] = {
      {u"\\;X:00000000000003E8\\SRV\\SHARE\\DIR\\A.TXT", true},
      {u"\\SRV\\SHARE\\A.TXT", true},
      {u"\\SRV\\SHARE\\DIR\\.MURK.INI", true},
      {u"\\;X:00000000000003E8\\SRV\\SHARE", false},
      {u"\\SRV\\SHARE", false},
      {u"\\SRV\\SHARE\\.MURK.INI ", false},
      {u"\\;X:00000000000003E8\\SRV\\SHARE\\MURK.BAK", false},
      {u"\\SRV\\SHAREX\\A.TXT", false},
      {u"\\SRV\\OTHER\\A.TXT", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFileCountsForShare(c.tracked, full, unc), c.counts)
        << std::string(c.tracked.begin(), c.tracked.end());
  }
}

}  // namespace
}  // namespace murk::sharetable
