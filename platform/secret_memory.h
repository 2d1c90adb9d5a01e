// Memory for keys: kept out of core files and, where the limits allow, out
// of swap; wiped before it is given back.
#pragma once

#include <cstddef>

namespace murk::platform {

// Marks the process as not dumpable: no core file is written for it, and
// other processes of the same user cannot read its memory. 0 or an errno
// value.
int MakeProcessUndumpable();

// `size` bytes of zeroed memory on pages of their own that a core file
// leaves out and that are locked in memory where the locked-memory limit
// allows. nullptr when no memory is left.
void* AllocateSecret(std::size_t size);
// Wipes and frees what AllocateSecret gave; `size` as asked for then.
void FreeSecret(void* memory, std::size_t size);

}  // namespace murk::platform
