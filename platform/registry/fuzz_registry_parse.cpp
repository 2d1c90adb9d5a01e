// Hive files are edited by hand: any text must parse or be refused cleanly,
// and whatever parses must survive being written and read back unchanged.
//
// Hive files also come from users a root service reads them for, so parsing
// one must cost memory in proportion to its size: the peak of the heap while
// one input is parsed is measured and held to a bound.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

using namespace murk::reg;

namespace {

// Walks both trees side by side: comparing by full path would cost the sum
// of all path lengths, which grows with the square of a deep hive's depth.
bool Same(const HiveData& a, const HiveData& b) {
  std::vector<std::pair<const HiveData::Key*, const HiveData::Key*>> todo{{&a.Root(), &b.Root()}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->name != y->name || x->values.size() != y->values.size() || x->children.size() != y->children.size())
      return false;
    for (std::size_t i = 0; i < x->values.size(); ++i) {
      const auto& v = x->values[i];
      const auto& w = y->values[i];
      if (v.name != w.name || v.type != w.type || v.data != w.data) return false;
    }
    auto xi = x->children.begin();
    auto yi = y->children.begin();
    for (; xi != x->children.end(); ++xi, ++yi) {
      if (xi->first != yi->first) return false;
      todo.emplace_back(xi->second.get(), yi->second.get());
    }
  }
  return true;
}

// Heap in use while a parse runs, and its peak. The hooks run inside the
// allocator and must not allocate; libFuzzer installs hooks of its own,
// which the sanitizer runtime calls alongside these.
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void OnMalloc(const volatile void*, std::size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const std::size_t now = g_in_use.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void OnFree(const volatile void* p) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  // Blocks allocated before counting began are freed against a baseline of
  // zero; the clamp keeps them from wrapping the count.
  const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  std::size_t now = g_in_use.load(std::memory_order_relaxed);
  while (!g_in_use.compare_exchange_weak(now, now > size ? now - size : 0, std::memory_order_relaxed)) {
  }
}

// Parsing keeps the tree of keys: at worst, in a chain of one-character
// names, each level costs two bytes of text ("\x") and about 180 bytes of
// heap (the key itself and its entry in its parent's map, measured with
// libstdc++ on x86-64), some 90 times its text. Values cost less per byte
// of text. 128 times leaves room for another standard library; the constant
// covers small inputs, where fixed costs dominate. Before keys were a tree,
// a 90 KB file 45,000 levels deep took 4.2 GB.
constexpr std::size_t kHeapPerInputByte = 128;
constexpr std::size_t kHeapConstant = std::size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HiveData hive;
  ParseError err;
  g_in_use = 0;
  g_peak = 0;
  g_counting = true;
  const bool parsed = Parse(text, "HKEY_LOCAL_MACHINE", hive, err);
  g_counting = false;
  if (g_peak.load() > kHeapPerInputByte * size + kHeapConstant) __builtin_trap();
  if (!parsed) {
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
