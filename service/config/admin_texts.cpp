/*
 * Holds the administration texts in English, German and Spanish in one constant table. It returns
 * the text for an id and a language by a linear search. The overload without a language only picks
 * the system's language and then does the same lookup. Nothing is allocated or changed at run
 * time, and callers get pointers to string literals that live for the whole program.
 */
#include "service/config/admin_texts.h"

namespace murk::config {
namespace {

// One row per id. In the table below, all three pointers of every row are UTF-8 string literals,
// and none is null.
struct Text {
  AdminText id;
  const char* english;
  const char* german;
  const char* spanish;
};

// Rows need not follow the id order, because the lookup scans them all; if an id appeared twice,
// the first row would win. Each translation keeps the placeholders of its English form in number
// and order: one %s in kTextDriveNotEmpty and four %u in kTextStillActivated. The same arguments
// therefore fit every language.
constexpr Text kTexts[] = {
    {kTextEnterPassword, "Please enter a password.", "Bitte geben Sie ein Passwort ein.",
     "Introduzca una contraseña."},
    {kTextCommitPassword, "Please commit the password.", "Bitte bestätigen Sie das Passwort.",
     "Confirme la contraseña."},
    {kTextPasswordMismatch, "Password and commitment do not match.",
     "Passwort und Bestätigung stimmen nicht überein.",
     "La contraseña y la confirmación no coinciden."},
    {kTextDriveInitialized, "Drive successfully initialized.", "Laufwerk erfolgreich initialisiert.",
     "La unidad se ha inicializado correctamente."},
    {kTextDriveNotEmpty, "The drive %s must not contain any data before initialization.",
     "Das Laufwerk %s darf vor der Initialisierung keine Daten enthalten.",
     "La unidad %s no debe contener datos antes de la inicialización."},
    {kTextMasterNotDeletable, "The current master password cannot be deleted.",
     "Das aktuelle Master-Passwort kann nicht gelöscht werden.",
     "La contraseña maestra actual no se puede eliminar."},
    {kTextReallyDeleteEntry, "Really delete this entry?", "Diesen Eintrag wirklich löschen?",
     "¿Eliminar realmente esta entrada?"},
    {kTextEnterMasterPassword, "Please enter the master password.",
     "Bitte geben Sie das Master-Passwort ein.", "Introduzca la contraseña maestra."},
    {kTextAlreadyInitialized, "This share is already initialized.",
     "Diese Freigabe ist bereits initialisiert.", "Este recurso compartido ya está inicializado."},
    {kTextNotInitialized, "This share is not initialized.", "Diese Freigabe ist nicht initialisiert.",
     "Este recurso compartido no está inicializado."},
    {kTextBackupOverwrite,
     "The share contains a backup of a previous initialization.\nBy a re-initialization it will be "
     "overwritten and any existing files cannot be decrypted anymore.\nProceed anyway?",
     "Die Freigabe enthält eine Sicherung einer früheren Initialisierung.\nBei einer erneuten "
     "Initialisierung wird sie überschrieben, und vorhandene Dateien können nicht mehr "
     "entschlüsselt werden.\nTrotzdem fortfahren?",
     "El recurso compartido contiene una copia de seguridad de una inicialización anterior.\nUna "
     "nueva inicialización la sobrescribirá y los archivos existentes ya no podrán "
     "descifrarse.\n¿Continuar de todos modos?"},
    {kTextStillContainsFiles,
     "This share still contains files, that have to be deleted before resetting.",
     "Diese Freigabe enthält noch Dateien, die vor dem Zurücksetzen gelöscht werden müssen.",
     "Este recurso compartido todavía contiene archivos que deben eliminarse antes de "
     "restablecerlo."},
    {kTextReallyDeactivate, "Really deactivate the drive?", "Laufwerk wirklich deaktivieren?",
     "¿Desactivar realmente la unidad?"},
    {kTextReactivateError, "Error while reactivating the Murkvale drives.",
     "Fehler beim Reaktivieren der Murkvale-Laufwerke.",
     "Error al reactivar las unidades Murkvale."},
    {kTextNotShareRoot, "The chosen drive is not connected to the root of the share.",
     "Das gewählte Laufwerk ist nicht mit dem Stammverzeichnis der Freigabe verbunden.",
     "La unidad elegida no está conectada a la raíz del recurso compartido."},
    {kTextNoName, "no name", "kein Name", "sin nombre"},
    {kTextConfigAccessError, "Error accessing configuration file.",
     "Fehler beim Zugriff auf die Konfigurationsdatei.",
     "Error al acceder al archivo de configuración."},
    {kTextBackupDestroyed, "destroyed", "zerstört", "destruida"},
    {kTextMasterDescription, "Master password", "Master-Passwort", "Contraseña maestra"},
    {kTextStillActivated, "This share is still activated as Murkvale drive by %u.%u.%u.%u.",
     "Diese Freigabe ist noch als Murkvale-Laufwerk aktiviert von %u.%u.%u.%u.",
     "Este recurso compartido todavía está activado como unidad Murkvale por %u.%u.%u.%u."},
    {kTextFilesOpenDeactivate,
     "There are currently files open on the selected share. If you do not close the files before "
     "deactivating the share, data may be lost. Do you want to deactivate the share anyway?",
     "Auf der gewählten Freigabe sind zurzeit Dateien geöffnet. Wenn Sie die Dateien vor dem "
     "Deaktivieren der Freigabe nicht schließen, können Daten verloren gehen. Möchten Sie die "
     "Freigabe trotzdem deaktivieren?",
     "Hay archivos abiertos en el recurso compartido seleccionado. Si no cierra los archivos antes "
     "de desactivar el recurso compartido, pueden perderse datos. ¿Desea desactivarlo de todos "
     "modos?"},
};

}  // namespace

// Walks kTexts until the id matches, so the cost grows with the table's 21 rows rather than with
// the id's value.
const char* AdminMessage(AdminText id, support::Language language) {
  for (const Text& t : kTexts) {
    if (t.id != id) continue;
    // German and Spanish return their own column. English, and any Language value that no case
    // names, leave the switch and get the English text.
    switch (language) {
      case support::Language::kGerman:
        return t.german;
      case support::Language::kSpanish:
        return t.spanish;
      case support::Language::kEnglish:
        break;
    }
    return t.english;
  }
  // Reached only for an id that has no row, such as an AdminText made from the integer 25; callers
  // must check for nullptr before printing or formatting.
  return nullptr;
}

// Asks support::SystemLanguage() on each call and then looks up the same way, including the
// nullptr for an unknown id.
const char* AdminMessage(AdminText id) { return AdminMessage(id, support::SystemLanguage()); }

}  // namespace murk::config
