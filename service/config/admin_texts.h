// The service's string-table texts that the share administration and its
// procedures show besides the result-code messages: prompts, confirmations
// and outcomes, by string id, in English, German and Spanish. Texts are
// UTF-8; those with a %s or %u take the arguments their English form shows.
#pragma once

#include "support/language.h"

namespace murk::config {

enum AdminText : int {
  kTextEnterPassword = 22,         // "Please enter a password."
  kTextCommitPassword = 23,        // "Please commit the password."
  kTextPasswordMismatch = 24,      // "Password and commitment do not match."
  kTextDriveInitialized = 27,      // "Drive successfully initialized."
  kTextDriveNotEmpty = 28,         // "The drive %s must not contain ..."
  kTextMasterNotDeletable = 29,    // "The current master password cannot be deleted."
  kTextReallyDeleteEntry = 30,     // "Really delete this entry?"
  kTextEnterMasterPassword = 32,   // "Please enter the master password."
  kTextAlreadyInitialized = 33,    // "This share is already initialized."
  kTextNotInitialized = 34,        // "This share is not initialized."
  kTextBackupOverwrite = 35,       // "The share contains a backup ..."
  kTextStillContainsFiles = 36,    // "This share still contains files, ..."
  kTextReallyDeactivate = 37,      // "Really deactivate the drive?"
  kTextReactivateError = 38,       // "Error while reactivating the Murkvale drives."
  kTextNoName = 45,                // "no name"
  kTextNotShareRoot = 46,          // "The chosen drive is not connected to the root ..."
  kTextConfigAccessError = 47,     // "Error accessing configuration file."
  kTextBackupDestroyed = 48,       // "destroyed"
  kTextMasterDescription = 50,     // "Master password"
  kTextStillActivated = 51,        // "This share is still activated ... %u.%u.%u.%u."
  kTextFilesOpenDeactivate = 56,   // "There are currently files open on the selected share. ..."
};

// The text in `language`; nullptr for an id without a text here.
const char* AdminMessage(AdminText id, support::Language language);
// In the system's language.
const char* AdminMessage(AdminText id);

}  // namespace murk::config
