// The metrics the event processor records into. The core hands over the
// engine's instances; any of them may be absent, and an absent metric is
// simply not recorded.
//
// Thread safety: the metrics themselves are safe for concurrent use.
#pragma once

#include <memory>

#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::modules::sysevent {

struct Metrics {
  // "trees_cluster_size": the number of roots of a cluster after a merge.
  std::shared_ptr<kxmonitoring::Histogram> ClusterSize;
  // "events_total" with the label "status" ("success" or "conflict").
  std::shared_ptr<kxmonitoring::CounterVec> EventsTotal;
  // "events_execution_seconds": the time of one attempt at an event.
  std::shared_ptr<kxmonitoring::Histogram> EventsExecutionTime;
};

}  // namespace orvane::modules::sysevent
