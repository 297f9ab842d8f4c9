// The two answer shapes of the resource kinds besides kx::Result: a read
// that hands back the record together with the resource view it was read
// from, and the few calls whose contract hands back what they made even
// when they fail.
//
// Thread safety: plain values; no state of their own.
#pragma once

#include <optional>
#include <utility>

#include "qxapi/qxapi/record_view.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// A record read from the graph and the view of the resource it came from
// (the typed readers' own answer shape).
template <class Record, class View>
using RecordView = qxapi::RecordView<Record, View>;

// The answer of a call whose contract keeps its value meaningful beside a
// failure (a creator that queued its resource before the check failed, a
// fill that stopped half-way): value holds what was made, error what went
// wrong. Callers test error first and read value on both paths only where
// the call's contract says so.
template <class T>
struct [[nodiscard]] Partial {
  T value;
  kxerr::Error error;
};

}  // namespace orvane::kinds
