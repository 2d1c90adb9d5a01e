/*
 * Maps each share result code to its string-table id and user message by a linear search of one
 * constant table, and names codes for logs with a separate switch. CfgResultStringId and both
 * CfgResultMessage overloads go through Find, so a code missing from the table yields 0 or nullptr
 * from them. Missing codes include CFG_OK, CFG_ERR_FILES_OPEN and any OR of several bits.
 * CfgResultName knows every single code, CFG_ERR_FILES_OPEN included.
 */
#include "service/config/result_codes.h"

namespace murk::config {
namespace {

// One table row: a code, its string-table id, and the same message in each supported language. All
// texts are UTF-8 literals with static lifetime, so the returned pointers stay valid for the whole
// program.
struct Message {
  CfgResult code;
  int string_id;
  const char* english;
  const char* german;
  const char* spanish;
};

// Rows follow the codes in ascending order, and their ids run from 8 to 21 with them. A new code
// needs a row here and a case in CfgResultName.
constexpr Message kMessages[] = {
    {CFG_ERR_OPEN_RETRIES, 8, "Could not open configuration file.",
     "Konfigurationsdatei konnte nicht geöffnet werden.",
     "No se pudo abrir el archivo de configuración."},
    {CFG_ERR_ALREADY_INIT, 9, "This share is already initialized.",
     "Diese Freigabe ist bereits initialisiert.", "Este recurso compartido ya está inicializado."},
    {CFG_ERR_NOT_FOUND, 10, "Configuration file not found.", "Konfigurationsdatei nicht gefunden.",
     "No se encontró el archivo de configuración."},
    {CFG_ERR_HEADER_SHORT, 11, "Header not correct in configuration file.",
     "Kopfdaten der Konfigurationsdatei sind nicht korrekt.",
     "El encabezado del archivo de configuración no es correcto."},
    {CFG_ERR_NO_MAGIC, 12, "'TAVR' not found in configuration file.",
     "'TAVR' in der Konfigurationsdatei nicht gefunden.",
     "No se encontró 'TAVR' en el archivo de configuración."},
    {CFG_ERR_MAJOR, 13, "Configuration file has wrong major version.",
     "Die Konfigurationsdatei hat eine falsche Hauptversion.",
     "El archivo de configuración tiene una versión principal incorrecta."},
    {CFG_ERR_MINOR, 14, "Configuration file has wrong minor version.",
     "Die Konfigurationsdatei hat eine falsche Nebenversion.",
     "El archivo de configuración tiene una versión secundaria incorrecta."},
    {CFG_ERR_MASTER_WRONG, 15, "Master password not correct.", "Master-Passwort ist nicht korrekt.",
     "La contraseña maestra no es correcta."},
    {CFG_ERR_PW_EXISTS, 16, "Password already exists.", "Das Passwort existiert bereits.",
     "La contraseña ya existe."},
    {CFG_ERR_PW_WRONG, 17, "Password not correct.", "Das Passwort ist nicht korrekt.",
     "La contraseña no es correcta."},
    {CFG_ERR_PW_MISSING, 18, "Password does not exist.", "Das Passwort existiert nicht.",
     "La contraseña no existe."},
    {CFG_ERR_MODE, 19, "Algorithm not supported.", "Der Algorithmus wird nicht unterstützt.",
     "El algoritmo no es compatible."},
    {CFG_ERR_NOT_EMPTY, 20, "The specified drive already contains data.",
     "Das angegebene Laufwerk enthält bereits Daten.", "La unidad especificada ya contiene datos."},
    {CFG_ERR_GENERAL, 21, "Unknown error.", "Unbekannter Fehler.", "Error desconocido."},
};

// Returns the first row whose code matches exactly. A combined value such as 3
// (CFG_ERR_OPEN_RETRIES | CFG_ERR_ALREADY_INIT) matches no row and gives nullptr.
const Message* Find(CfgResult code) {
  for (const Message& m : kMessages) {
    if (m.code == code) return &m;
  }
  return nullptr;
}

}  // namespace

int CfgResultStringId(CfgResult code) {
  const Message* m = Find(code);
  return m != nullptr ? m->string_id : 0;
}

const char* CfgResultMessage(CfgResult code, support::Language language) {
  const Message* m = Find(code);
  if (m == nullptr) return nullptr;
  // Any language other than German or Spanish, English included, leaves the switch and gets the
  // English text.
  switch (language) {
    case support::Language::kGerman:
      return m->german;
    case support::Language::kSpanish:
      return m->spanish;
    case support::Language::kEnglish:
      break;
  }
  return m->english;
}

// Resolves the language once per call, so a change of system language shows in the next message.
const char* CfgResultMessage(CfgResult code) {
  return CfgResultMessage(code, support::SystemLanguage());
}

// Names only exact single codes. Any value with two bits set, or with a bit no code uses, reaches
// default and gives nullptr, so callers printing the name must handle nullptr.
const char* CfgResultName(CfgResult code) {
  switch (code) {
    case CFG_OK: return "CFG_OK";
    case CFG_ERR_OPEN_RETRIES: return "CFG_ERR_OPEN_RETRIES";
    case CFG_ERR_ALREADY_INIT: return "CFG_ERR_ALREADY_INIT";
    case CFG_ERR_NOT_FOUND: return "CFG_ERR_NOT_FOUND";
    case CFG_ERR_HEADER_SHORT: return "CFG_ERR_HEADER_SHORT";
    case CFG_ERR_NO_MAGIC: return "CFG_ERR_NO_MAGIC";
    case CFG_ERR_MAJOR: return "CFG_ERR_MAJOR";
    case CFG_ERR_MINOR: return "CFG_ERR_MINOR";
    case CFG_ERR_MASTER_WRONG: return "CFG_ERR_MASTER_WRONG";
    case CFG_ERR_PW_EXISTS: return "CFG_ERR_PW_EXISTS";
    case CFG_ERR_PW_WRONG: return "CFG_ERR_PW_WRONG";
    case CFG_ERR_PW_MISSING: return "CFG_ERR_PW_MISSING";
    case CFG_ERR_MODE: return "CFG_ERR_MODE";
    case CFG_ERR_NOT_EMPTY: return "CFG_ERR_NOT_EMPTY";
    case CFG_ERR_FILES_OPEN: return "CFG_ERR_FILES_OPEN";
    case CFG_ERR_GENERAL: return "CFG_ERR_GENERAL";
    default: return nullptr;
  }
}

}  // namespace murk::config
