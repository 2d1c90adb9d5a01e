// Hive files are edited by hand: any text must parse or be refused cleanly,
// and whatever parses must survive being written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry/registry.h"

using namespace murk::reg;

namespace {
bool Same(const HiveData& a, const HiveData& b) {
  if (a.Keys().size() != b.Keys().size()) return false;
  for (const auto& [fold, key] : a.Keys()) {
    const auto* other = b.Find(key.path);
    if (!other || other->path != key.path || other->values.size() != key.values.size()) return false;
    for (std::size_t i = 0; i < key.values.size(); ++i) {
      const auto& x = key.values[i];
      const auto& y = other->values[i];
      if (x.name != y.name || x.type != y.type || x.data != y.data) return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HiveData hive;
  ParseError err;
  if (!Parse(text, "HKEY_LOCAL_MACHINE", hive, err)) {
    if (err.line < 1 || err.message.empty()) std::abort();
    return 0;
  }
  const std::string out = Serialize(hive, "HKEY_LOCAL_MACHINE");
  HiveData again;
  if (!Parse(out, "HKEY_LOCAL_MACHINE", again, err)) std::abort();
  if (!Same(hive, again)) std::abort();
  if (Serialize(again, "HKEY_LOCAL_MACHINE") != out) std::abort();
  return 0;
}
