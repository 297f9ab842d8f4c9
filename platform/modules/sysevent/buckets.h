// The bucket arrays of the processor's maps after a burst of transactions.
#pragma once

#include <cstddef>

namespace orvane::modules::sysevent {

// A hash map's bucket array grows with its entries and never shrinks as they
// are erased: after one large commit's burst of event transactions the
// processor would hold the peak's array for as long as it runs. Once the
// entries are an eighth of the buckets the array goes back to their size;
// a map must grow eightfold again before the next rehash, so the work stays
// constant an entry. Small arrays are kept as they are.
template <class Map>
void GiveBackBuckets(Map& m) {
  constexpr size_t kKeptBuckets = 1024;
  if (m.bucket_count() > kKeptBuckets && m.size() < m.bucket_count() / 8) m.rehash(0);
}

}  // namespace orvane::modules::sysevent
