#include "util/kxos/memory.h"

#include <malloc.h>

namespace orvane::kxos {

void BoundAllocatorArenas(int arenas) { (void)mallopt(M_ARENA_MAX, arenas); }

void ReturnFreeMemory() { (void)malloc_trim(0); }  // whether it gave any back: not needed

}  // namespace orvane::kxos
