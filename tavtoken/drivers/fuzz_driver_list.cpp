// The driver list comes from the registry, which an administrator (or a
// broken installer) writes: any bytes must split and parse without harm,
// and every parsed entry must be made of pieces of its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tavtoken/drivers/driver_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* list = reinterpret_cast<const char*>(data);
  std::size_t total = 0;
  for (std::string_view text : murk::tavtoken::SplitDriverList(list, size)) {
    total += text.size() + 1;
    if (text.size() >= murk::tavtoken::kDriverListSize) std::abort();
    if (text.data() < list || text.data() + text.size() > list + size) std::abort();
    murk::tavtoken::DriverListEntry entry;
    if (!murk::tavtoken::ParseDriverEntry(text, entry)) continue;
    const std::string whole(text);
    auto inside = [&](const std::string& piece) {
      return piece.empty() || whole.find(piece) != std::string::npos;
    };
    if (!inside(entry.library) || (entry.type && !inside(*entry.type)) ||
        (entry.flags && !inside(*entry.flags)) || (entry.versions && !inside(*entry.versions))) {
      std::abort();
    }
  }
  if (total > size + 1) std::abort();
  return 0;
}
