// The allocator's free memory given back to the system. After a burst that
// freed much (a large commit, a hostile connection's calls), the freed pages
// stay in the process, spread among chunks still in use, until asked back;
// RSS then stays at the burst's peak.
#pragma once

namespace orvane::kxos {

// Gives the pages of every allocator arena that hold no live chunk back to
// the system. Walks every arena under its lock: for after a rare burst,
// never on a hot path.
void ReturnFreeMemory();

}  // namespace orvane::kxos
