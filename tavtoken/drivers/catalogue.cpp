/*
 * Holds the fixed catalogue of token libraries for each driver class, in the order the classes are
 * tried, together with the lookups and the matching rule that pick a class for a driver-list
 * entry. All tables are constexpr statics. The spans handed out point into those tables and stay
 * valid for the whole program. Matching compares the type given in the list as a prefix of the
 * class name, and the library path by its file-name suffix.
 */
#include "tavtoken/drivers/catalogue.h"

#include <strings.h>

#include <array>
#include <cstring>

namespace murk::tavtoken {
namespace {

constexpr CatalogueEntry kNormal[] = {
    {"etpkcs11.so", "Aladdin", "ES"},    {"dkck232.so", "IKey2000", "E%"},
    {"aetpkss1.so", "IKey3000+GD", "R"}, {"gclib.so", "GCLib", "Rr"},
    {"pkcs_marx.so", "Marx", "R"},       {"siecap11.so", "Siemens", "K"},
};
constexpr CatalogueEntry kExtended[] = {
    {"k1pk112.so", "IKey1000", "EAD"},
    {"kpkcs11hash.so", "Kobil", "ED"},
};
// The entry with a nullptr library matches only when the list entry gives no path; see
// CatalogueEntryMatches.
constexpr CatalogueEntry kOld[] = {
    {"tavdisk.so", "TavDisk", nullptr},
    {nullptr, "OLDAPI-Interface", nullptr},
};
// ".so" is a suffix of almost any shared-library path, so this entry accepts whatever path reaches
// it. ExternModuleWanted decides separately whether the extern class takes the library at all.
constexpr CatalogueEntry kExternModules[] = {{".so", "(externmod)", nullptr}};
constexpr CatalogueEntry kDefault[] = {{".so", "(default)", "E"}};

// The order of this array is the trial order. PKCS11/d comes last, so its catch-all ".so" entry
// acts only after every more specific catalogue has had its chance.
constexpr std::array<ClassCatalogue, 5> kClasses{{
    {kPkcs11Normal, kNormal},
    {kPkcs11Extended, kExtended},
    {kOldApi, kOld},
    {kExtern, kExternModules},
    {kPkcs11Default, kDefault},
}};

// The s <= t check keeps text + t - s from pointing before the start of the text. For example,
// "/opt/LIB/ETPKCS11.SO" ends with "etpkcs11.so".
bool EndsWithNoCase(const char* text, const char* suffix) {
  const std::size_t t = std::strlen(text);
  const std::size_t s = std::strlen(suffix);
  return s <= t && ::strcasecmp(text + t - s, suffix) == 0;
}

}  // namespace

std::span<const ClassCatalogue> StandardCatalogues() { return kClasses; }

// A nullptr type_name, or a name not in kClasses, gives an empty span.
std::span<const CatalogueEntry> CatalogueOf(const char* type_name) {
  for (const auto& c : kClasses) {
    if (type_name != nullptr && std::strcmp(c.type_name, type_name) == 0) return c.entries;
  }
  return {};
}

const char* DeviceName(const CatalogueEntry& entry) {
  return entry.device != nullptr ? entry.device : "(default)";
}

const char* FlagLetters(const CatalogueEntry& entry) {
  return entry.flags != nullptr ? entry.flags : "";
}

bool CatalogueEntryMatches(const char* type_name, const CatalogueEntry& entry, const char* type,
                           const char* library_path) {
  // Only strlen(type) characters are compared, so "pkcs11" matches PKCS11/n, PKCS11/e and PKCS11/d
  // alike. An empty type counts as no type and matches every class.
  if (type != nullptr && *type != '\0' && ::strncasecmp(type_name, type, std::strlen(type)) != 0) {
    return false;
  }
  if (library_path == nullptr || *library_path == '\0') return true;
  return entry.library != nullptr && EndsWithNoCase(library_path, entry.library);
}

bool ExternModuleWanted(const char* type, bool extern_mark) {
  return extern_mark || (type != nullptr && *type != '\0');
}

}  // namespace murk::tavtoken
