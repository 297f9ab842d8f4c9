#include "util/kxos/memory.h"

#include <malloc.h>

// The programs' allocator, when the process runs on it: it keeps its free
// pages from glibc's trim, and gives them back on this call.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace orvane::kxos {

// Whether a setting took: not needed, the allocator works either way.
void SetUpAllocator(int arenas) {
  (void)mallopt(M_ARENA_MAX, arenas);
  (void)mallopt(M_MXFAST, 0);
}

void ReturnFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  (void)malloc_trim(0);  // whether it gave any back: not needed
}

}  // namespace orvane::kxos
