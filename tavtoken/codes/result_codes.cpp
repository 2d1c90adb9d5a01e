/*
 * Turns a token-layer result code into the message text an application shows, in two lookups:
 * kCodeStrings maps the code to a string id, and kTable maps that id to a German or English text.
 * FailureText chains the two lookups. For the two PIN-length codes it also writes the token's
 * minimum and maximum lengths into the text's "%i" placeholders through FillLimits. A code missing
 * from the first table falls back to id 14, the general error text. An id missing from the second
 * table gives an empty text.
 */
#include "tavtoken/codes/result_codes.h"

#include <array>
#include <string_view>

namespace murk::tavtoken {
namespace {

// Pairs a result code with the string id of its text; many codes share id 14, the general text.
struct CodeString {
  Result code;
  int string_id;
};

// Searched linearly by FailureStringId and the first match wins; each code appears once, so the
// order of rows does not change any result.
constexpr std::array<CodeString, 33> kCodeStrings{{
    {TT_ERROR, 14},
    {TT_PIN_INCORRECT, 19},
    {TT_LOAD_LIBRARY_FAILED, 23},
    {TT_GET_PROC_FAILED, 24},
    {TT_INIT_FAILED, 25},
    {TT_OBJECT_NOT_FOUND, 28},
    {TT_DEVICE_ERROR, 14},
    {TT_DEVICE_MEMORY, 13},
    {TT_DEVICE_REMOVED, 15},
    {TT_TOKEN_WRITE_PROTECTED, 14},
    {TT_TOKEN_NOT_PRESENT, 17},
    {TT_SLOT_ID_INVALID, 14},
    {TT_PIN_EXPIRED, 18},
    {TT_PIN_LEN_INCORRECT, 21},
    {TT_PIN_LOCKED, 20},
    {TT_BUFFER_TOO_SMALL, 34},
    {TT_INIT_TOKEN_FAILED, 25},
    {TT_TOKEN_NOT_INITIALIZED, 26},
    {TT_TOKEN_NOT_RECOGNIZED, 16},
    {TT_SESSION_HANDLE_INVALID, 14},
    {TT_USER_PIN_NOT_INITIALIZED, 22},
    {TT_HOST_MEMORY, 27},
    {TT_PIN_NOT_CONFIRMED, 5},
    {TT_CONFIG_ERROR, 14},
    {TT_PKCS11_INIT_FAILED, 14},
    {TT_NOT_MY_DRIVER, 14},
    {TT_PIN_LEN_RANGE, 31},
    {TT_INCOMPATIBLE_INTERFACE, 14},
    {TT_CANCELLED, 35},
    {TT_NO_LOGON, 14},
    {TT_FUNCTION_FAILED, 29},
    {TT_TOKEN_BUSY, 38},
    {TT_OBJECT_TYPE_UNSUPPORTED, 36},
}};

// One row of the string table. StringTableEntry returns the german member for Language::kGerman
// and the english member for every other language.
struct TableEntry {
  int id;
  const char* german;
  const char* english;
};

// The texts are the layer's own, typos of the English table included: other
// programs and support documents quote them.
constexpr std::array<TableEntry, 27> kTable{{
    {5, "Die eingegebene PIN wurde nicht korrekt bestätigt!",
     "The entered PIN was not confirmed correctly!"},
    {13, "Auf dem Token ist kein freier Speicherplatz verfügbar!", "No free memory on the token!"},
    {14, "Es ist ein genereller Fehler aufgetreten. Bitte prüfen Sie die Verbindung zum Token.",
     "Its an general error. Please check the connection with the token."},
    {15, "Der Token wurde entfernt. Stecken Sie den Token wieder am System an!",
     "Token was removed. Please connect Token with system!"},
    {16,
     "Der Token reagiert nicht korrekt. Häufig hilft in diesem Fall das kurzzeitige Abziehen des "
     "Tokens vom System. Verbindet man danach den Token wieder mit dem System, ist es möglich, "
     "die Funktion erfolgreich durchzuführen. ",
     "Token does not work correctly.It may help to reconnect the Token and try the operation "
     "again."},
    {17,
     "Es ist kein Token mit dem System verbunden. Prüfen Sie gegebenenfalls die physische "
     "Anbindung des Tokens mit dem System.",
     "No Token ist connected to system. Please check the connection."},
    {18,
     "Die Gültigkeit der PIN ist abgelaufen. Bitte wenden Sie sich zum Entsperren des Tokens an "
     "einen Administrator oder versuchen Sie die erneute Initialisierung des Tokens.",
     "Pin is not valid. To unblock your PIN please contact your system administrator or try "
     "initializing again."},
    {19, "Die eingegebene PIN ist nicht korrekt. Wiederholen Sie die Eingabe.",
     "The entered new PIN ist not correct. Please try it again."},
    {20,
     "Die PIN wurde gesperrt. Wenden Sie sich an einen Administrator oder kontaktieren Sie den "
     "Hersteller des Tokens, um die PIN zu entsperren.",
     "The Pin is blocked. Ask your System Administrator or producer of Token to unblock the "
     "PIN."},
    {21, "Die Länge der neuen Pin ist  nicht korrekt! ",
     "The length of entered PIN is not correct."},
    {22,
     "Die PIN des Nutzers wurde noch nicht initialisiert. Bitte führen Sie zuerst eine "
     "Initialisierung des Tokens durch.",
     "The Pin is not initialized! Please initialize your Token!"},
    {23,
     "Die PKCS11 Bibliothek konnte nicht geladen werden. Bitte wenden Sie sich an einen "
     "Systemadministrator.",
     "The PKCS11 Library cannot be loaded. Please contact your system administrator."},
    {24,
     "Bei der verwendeten PKCS#11 Bibliothek konnten die Funktionen nicht genutzt werden. Bitte "
     "verwenden Sie eine andere PKCS#11 Bibliothek.",
     "It is not possible to use the function of the PKCS#11 Library. Please contact your system "
     "administrator."},
    {25, "Die Initialisierung des Tokens schlug fehl. Bitte versuchen Sie es noch einmal.",
     "The initializing finished uncorrectly. Please try it again."},
    {26,
     "Der Token wurde noch nicht initialisiert. Bitte Initialisieren Sie den Token vor der "
     "ersten Benutzung.",
     "The Token was not initialized. Please initialize your Token for use."},
    {27,
     "Der Speicher des Computer reicht für diese Operation nicht aus! Der Fehler tritt auch im "
     "Zusammenhang des gemeinsamen Zugriffes auf den Token auf. ",
     "No more free memory on your host computer. The error might mean that the communication "
     "with the token failed."},
    {28, "Das gesuchte Objekt wurde nicht gefunden.", "Object not found."},
    {29, "Die aktuelle PKCS#11 Funktion konnte \n nicht ausgeführt werden.",
     "The actual PKCS#11 function failed."},
    {31,
     "Die Länge der Pin ist nicht korrekt ! Die Pin muss mindestens %i , maximal %i Zeichen "
     "enthalten.",
     "The length of entered PIN is not correct. The new Pin must have between %i  and %i "
     "characters."},
    {34, "Für die Operation wurde nicht genügend Speicher bereitgestellt.",
     "Not enough memory to complete operation. Buffer to small."},
    {35, "Der Vorgang wurde abgebrochen.", "Operation was cancelled."},
    {36, "Das Token unterstützt den verwendeten Objekt-Typ nicht!",
     "Das Token unterstützt den verwendeten Objekt-Typ nicht!"},
    {37, " Die Pin muss mindestens %i , maximal %i Zeichen enthalten.",
     " The new Pin must have between %i  and %i characters."},
    {38,
     "Der Token wird gerade von einer anderen Anwendung benutzt. Bitte versuchen Sie es später "
     "noch einmal.",
     "The token is used by another application. Please try again later."},
    // Captions of the layer's message boxes.
    {3, "Ostrand Warnung", "Ostrand Warning"},
    {4, "Ostrand Fehler", "Ostrand Error"},
    {9, "Ostrand Hinweis", "Ostrand Information"},
}};

// The table's texts carry "%i" for the two limits; they are filled here
// rather than used as printf formats.
std::string FillLimits(std::string_view text, const PinLimits& limits) {
  // Builds a new string instead of passing the text to printf, so any other '%' in a text is
  // copied as it stands. Only the first two "%i" are replaced: the first by min_length, the second
  // by max_length. For example, " Die Pin muss mindestens %i , maximal %i Zeichen enthalten." with
  // {4, 8} becomes " Die Pin muss mindestens 4 , maximal 8 Zeichen enthalten.".
  std::string out;
  int filled = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The i + 1 bound keeps a lone '%' at the very end from reading past the view; such a '%' is
    // copied unchanged.
    if (filled < 2 && text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'i') {
      out += std::to_string(filled == 0 ? limits.min_length : limits.max_length);
      ++filled;
      // Steps over the 'i' of the placeholder; the loop's own increment then moves past it.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// FailureText keeps the PIN-length text with the limits appended only while the combined text
// stays below this length.
constexpr std::size_t kFailureTextLimit = 1000;

}  // namespace

// A plain linear scan. Any code not in kCodeStrings gives 14, including TT_OK and arbitrary values
// such as 0x12345678.
int FailureStringId(Result code) {
  for (const auto& entry : kCodeStrings) {
    if (entry.code == code) return entry.string_id;
  }
  return 14;
}

// Any language other than German selects the English column, which is how Spanish falls back to
// English. An id missing from kTable returns an empty literal, never nullptr.
const char* StringTableEntry(int id, support::Language language) {
  for (const auto& entry : kTable) {
    if (entry.id == id)
      return language == support::Language::kGerman ? entry.german : entry.english;
  }
  return "";
}

// The id lookup runs first, so a code without a row of its own reaches the general text before
// either PIN-length branch is checked.
std::string FailureText(Result code, support::Language language, const PinLimits* limits) {
  const int id = FailureStringId(code);
  std::string text = StringTableEntry(id, language);
  // A min_length of -1 marks the limits as unknown; max_length is not checked. Example:
  // TT_PIN_LEN_INCORRECT in German with {4, 8} gives text 21 ("Die Länge der neuen Pin ist  nicht
  // korrekt! ") followed by the filled text 37, so the two spaces between them come from both
  // texts.
  if (code == TT_PIN_LEN_INCORRECT && limits != nullptr && limits->min_length != -1) {
    std::string with_limits = text + FillLimits(StringTableEntry(37, language), *limits);
    // When the combined text would reach 1000 characters, text 21 is returned alone, without the
    // limits.
    if (with_limits.size() < kFailureTextLimit) text = std::move(with_limits);
  } else if (code == TT_PIN_LEN_RANGE && limits != nullptr) {
    text = FillLimits(text, *limits);
  }
  return text;
}

}  // namespace murk::tavtoken
