// Failure texts: the language chooses the table, codes without a text of
// their own show the general one, and the PIN-length texts carry the
// token's limits.
#include "tavtoken/codes/result_codes.h"

#include <gtest/gtest.h>

namespace murk::tavtoken {
namespace {

using support::Language;

TEST(FailureText, LanguageAndGeneralText) {
  EXPECT_EQ(FailureText(TT_OBJECT_NOT_FOUND, Language::kGerman, nullptr),
            "Das gesuchte Objekt wurde nicht gefunden.");
  EXPECT_EQ(FailureText(TT_OBJECT_NOT_FOUND, Language::kEnglish, nullptr), "Object not found.");
  EXPECT_EQ(FailureText(TT_OBJECT_NOT_FOUND, Language::kSpanish, nullptr), "Object not found.");
  const std::string general = FailureText(TT_ERROR, Language::kEnglish, nullptr);
  EXPECT_EQ(general, "Its an general error. Please check the connection with the token.");
  // Covers codes mapped to 14 in the table (TT_DEVICE_ERROR, TT_NO_LOGON, TT_CONFIG_ERROR) and
  // codes absent from it (0xa0000003, 0x12345678). All of them must yield exactly the general
  // text; std::hex prints a failing code in hex.
  for (Result code :
       {TT_DEVICE_ERROR, TT_NO_LOGON, TT_CONFIG_ERROR, Result{0xa0000003}, Result{0x12345678}}) {
    EXPECT_EQ(FailureText(code, Language::kEnglish, nullptr), general) << std::hex << code;
  }
  EXPECT_EQ(FailureText(TT_FUNCTION_FAILED, Language::kGerman, nullptr),
            "Die aktuelle PKCS#11 Funktion konnte \n nicht ausgeführt werden.");
  // TT_OBJECT_TYPE_UNSUPPORTED is the small positive code 31 among the high-bit codes, and it is
  // looked up by value like all the others.
  EXPECT_EQ(FailureText(TT_OBJECT_TYPE_UNSUPPORTED, Language::kEnglish, nullptr),
            "Das Token unterstützt den verwendeten Objekt-Typ nicht!");
}

// Each case runs the PIN-length texts with known limits, with a min of -1 and with no limits at
// all. Only the appended TT_PIN_LEN_INCORRECT text honours the -1.
TEST(FailureText, PinLengthTextsCarryTheLimits) {
  struct Case {
    Result code;
    Language language;
    PinLimits limits;
    bool given;
    std::string text;
  };
  // The expected German text for {4, 8} keeps the double space of text 21 and the space that opens
  // text 37, both exactly as the table has them.
  const Case cases[] = {
      {TT_PIN_LEN_INCORRECT,
       Language::kGerman,
       {4, 8},
       true,
       "Die Länge der neuen Pin ist  nicht korrekt!  Die Pin muss mindestens 4 , maximal 8 "
       "Zeichen enthalten."},
      {TT_PIN_LEN_INCORRECT,
       Language::kEnglish,
       {6, 16},
       true,
       "The length of entered PIN is not correct. The new Pin must have between 6  and 16 "
       "characters."},
      {TT_PIN_LEN_INCORRECT,
       Language::kEnglish,
       {-1, 16},
       true,
       "The length of entered PIN is not correct."},
      {TT_PIN_LEN_INCORRECT,
       Language::kEnglish,
       {},
       false,
       "The length of entered PIN is not correct."},
      {TT_PIN_LEN_RANGE,
       Language::kGerman,
       {4, 255},
       true,
       "Die Länge der Pin ist nicht korrekt ! Die Pin muss mindestens 4 , maximal 255 Zeichen "
       "enthalten."},
      {TT_PIN_LEN_RANGE,
       Language::kEnglish,
       {},
       false,
       "The length of entered PIN is not correct. The new Pin must have between %i  and %i "
       "characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // When given is false, nullptr is passed, which exercises the null branch separately from a
    // default-constructed PinLimits of {-1, -1}.
    EXPECT_EQ(FailureText(c.code, c.language, c.given ? &c.limits : nullptr), c.text);
  }
}

}  // namespace
}  // namespace murk::tavtoken
