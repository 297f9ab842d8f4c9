/*
 * Raises the list templates' faults out of line, so the header need not include kxerr.
 */
#include "util/typedlist/typedlist.h"

#include "util/kxerr/kxerr.h"

namespace orvane::typedlist::detail {

// k may be -1: a zero-step walk from null passes n - 1.
void FailWalk(bool forward, int64_t n, int64_t k) {
  kxerr::Raise(kxerr::Newf("index out of range: attempt to move {} {} elements in list with last element {}",
                           forward ? "forward" : "backward", n, k));
}

void RequireNotNull(const void* p, const char* operation) {
  if (p == nullptr) kxerr::Raise(kxerr::New(operation));
}

}  // namespace orvane::typedlist::detail
