// The engine's metrics, registered in the process-wide registry when the
// engine is linked into the process: the canonical-JSON counters that the
// commit report counts into, and the three metrics of the system event
// processor, which the core hands to it.
//
// Thread safety: the metrics may be recorded from any thread.
#pragma once

#include <memory>

namespace orvane::kxmonitoring {
class CounterVec;
class Histogram;
}  // namespace orvane::kxmonitoring

namespace orvane::core::transaction {

// core_transaction_canonical_json_milliseconds_total{status}
kxmonitoring::CounterVec& MetricCanonicalJSONMillisecondsTotal();
// core_transaction_canonical_json_bytes_total{status}
kxmonitoring::CounterVec& MetricCanonicalJSONBytesTotal();
// core_transaction_canonical_json_total{status}
kxmonitoring::CounterVec& MetricCanonicalJSONTotal();
// core_sysevent_trees_cluster_size
const std::shared_ptr<kxmonitoring::Histogram>& MetricSyseventClusteringSizes();
// core_sysevent_events_total{status}
const std::shared_ptr<kxmonitoring::CounterVec>& MetricSyseventStatuses();
// core_sysevent_events_execution_seconds
const std::shared_ptr<kxmonitoring::Histogram>& MetricSyseventExecutionTime();

}  // namespace orvane::core::transaction
