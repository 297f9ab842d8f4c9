#include "util/kxos/memory.h"

#include <malloc.h>

namespace orvane::kxos {

// Whether a setting took: not needed, the allocator works either way.
void SetUpAllocator(int arenas) {
  (void)mallopt(M_ARENA_MAX, arenas);
  (void)mallopt(M_MXFAST, 0);
}

void ReturnFreeMemory() { (void)malloc_trim(0); }  // whether it gave any back: not needed

}  // namespace orvane::kxos
