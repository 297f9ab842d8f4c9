// The answer of a typed read that hands back the decoded record together
// with the resource view it was read from (readers.h, and the resource kinds
// built on it).
//
// Thread safety: a plain value; no state of its own.
#pragma once

#include <optional>

namespace orvane::qxapi {

// A record read from the graph and the view of the resource it came from;
// callers that hold the view already pass it back in to spare a request.
template <class Record, class View>
struct RecordView {
  Record record;
  std::optional<View> view;
};

}  // namespace orvane::qxapi
