// The driver classes and the catalogue of token libraries each knows. For
// every entry of the driver list the classes are tried in a fixed order;
// the first whose catalogue has a matching entry takes the library. A
// design name "x.dll" is "x.so" here; the entries that match every library
// match the suffix ".so".
#pragma once

#include <span>

namespace murk::tavtoken {

struct CatalogueEntry {
  const char* library;  // matched as a case-insensitive suffix of the path; nullptr: none
  const char* device;   // nullptr: shown as "(default)"
  const char* flags;    // letters that tune the driver; nullptr: ""
};

struct ClassCatalogue {
  const char* type_name;
  std::span<const CatalogueEntry> entries;
};

inline constexpr char kPkcs11Normal[] = "PKCS11/n";
inline constexpr char kPkcs11Extended[] = "PKCS11/e";
inline constexpr char kOldApi[] = "OLDAPI";
inline constexpr char kExtern[] = "EXTERN";
inline constexpr char kPkcs11Default[] = "PKCS11/d";

// The five classes in the order they are tried: PKCS11/n, PKCS11/e, OLDAPI,
// EXTERN, PKCS11/d.
std::span<const ClassCatalogue> StandardCatalogues();
// The catalogue of one class by its type name; empty for an unknown name.
std::span<const CatalogueEntry> CatalogueOf(const char* type_name);

const char* DeviceName(const CatalogueEntry& entry);   // "(default)" when unnamed
const char* FlagLetters(const CatalogueEntry& entry);  // "" when none

// Whether `entry` is the one a driver of `type_name` chooses for a list entry
// with `type` (nullptr: none given) and `library_path` (nullptr or empty:
// none given): the type, when given, is a case-insensitive prefix of the
// class's type name ("PKCS11" matches all three PKCS#11 classes), and the
// path, when given, ends in the entry's library name, case-insensitively. An
// entry without a library name matches only when no path is given (else it
// would take every library before the default class could).
bool CatalogueEntryMatches(const char* type_name, const CatalogueEntry& entry, const char* type,
                           const char* library_path);

// The extern-module class takes a library only when the list entry named a
// type or marked the library with a trailing '!'.
bool ExternModuleWanted(const char* type, bool extern_mark);

}  // namespace murk::tavtoken
