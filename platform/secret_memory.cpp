#include "platform/secret_memory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/wipe.h"

namespace murk::platform {
namespace {

std::size_t PageRounded(std::size_t size) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

int MakeProcessUndumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

void* AllocateSecret(std::size_t size) {
  if (size == 0) size = 1;
  const std::size_t length = PageRounded(size);
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Both are protection on top of a process that dumps no core at all; a
  // failure (an old kernel, a low RLIMIT_MEMLOCK) leaves the memory usable.
  ::madvise(memory, length, MADV_DONTDUMP);
  ::mlock(memory, length);
  return memory;
}

void FreeSecret(void* memory, std::size_t size) {
  if (memory == nullptr) return;
  if (size == 0) size = 1;
  const std::size_t length = PageRounded(size);
  Wipe(memory, length);
  ::munlock(memory, length);
  ::munmap(memory, length);
}

}  // namespace murk::platform
