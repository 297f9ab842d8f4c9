/*
 * Creates the transaction and sysevent metrics once, as constants private to this code, and hands
 * them out through accessor functions. The counters are split by a status label, while the two
 * histograms have none and share one builder. Nothing is measured here: callers fetch a metric and
 * record into it.
 */
#include "platform/core/transaction/metrics.h"

#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::core::transaction {

namespace {

using kxmonitoring::HistogramOpts;
using kxmonitoring::Opts;

// The subsystem is fixed to "sysevent", so a histogram for another subsystem cannot be built with
// this helper as it stands.
std::shared_ptr<kxmonitoring::Histogram> NewHistogram(std::string name, std::string help,
                                                      std::vector<double> buckets) {
  HistogramOpts o;
  o.ns = "core";
  o.subsystem = "sysevent";
  o.Name = std::move(name);
  o.help = std::move(help);
  o.buckets = std::move(buckets);
  return kxmonitoring::NewHistogram(o);
}

// Registered during static initialisation, so that /metrics lists them from
// the start even before the first commit counts anything.
const std::shared_ptr<kxmonitoring::CounterVec> canonicalJSONMilliseconds =
    kxmonitoring::NewCounterVec(
        Opts{.ns = "core",
             .subsystem = "transaction",
             .Name = "canonical_json_milliseconds_total",
             .help = "Number of milliseconds spent on JSON canonicalization"},
        {"status"});
// Shares its label with the time and operation counters, so bytes, milliseconds and operations can
// be compared per status.
const std::shared_ptr<kxmonitoring::CounterVec> canonicalJSONBytes =
    kxmonitoring::NewCounterVec(Opts{.ns = "core",
                                     .subsystem = "transaction",
                                     .Name = "canonical_json_bytes_total",
                                     .help = "Number of bytes processed by JSON canonicalization"},
                                {"status"});
const std::shared_ptr<kxmonitoring::CounterVec> canonicalJSON =
    kxmonitoring::NewCounterVec(Opts{.ns = "core",
                                     .subsystem = "transaction",
                                     .Name = "canonical_json_total",
                                     .help = "Number of JSON canonicalization operations performed "
                                             "by the workflow controller (successful "
                                             "commit, no errors)"},
                                {"status"});
// The buckets are upper bounds: a cluster of 5 trees falls under 8, and one of 20 lies above the
// last bound.
const std::shared_ptr<kxmonitoring::Histogram> clusteringSizes = NewHistogram(
    "trees_cluster_size",
    "Number of trees in the cluster after each transaction trees clasterisation", {2, 4, 8, 16});
const std::shared_ptr<kxmonitoring::CounterVec> syseventStatuses = kxmonitoring::NewCounterVec(
    Opts{.ns = "core",
         .subsystem = "sysevent",
         .Name = "events_total",
         .help = "Total number of events processed, split by processing result status"},
    {"status"});
// Values are in seconds, with bounds from half a millisecond to one second; an event of 0.2 falls
// under 0.3.
const std::shared_ptr<kxmonitoring::Histogram> syseventExecutionTime =
    NewHistogram("events_execution_seconds", "Time of execution events",
                 {0.0005, 0.005, 0.05, 0.1, 0.3, 0.5, 0.75, 1});

}  // namespace

// Dereferences a pointer set during static initialisation, so it must not be called from another
// source file's static initialisers, which may run earlier.
kxmonitoring::CounterVec& MetricCanonicalJSONMillisecondsTotal() {
  return *canonicalJSONMilliseconds;
}
kxmonitoring::CounterVec& MetricCanonicalJSONBytesTotal() { return *canonicalJSONBytes; }
kxmonitoring::CounterVec& MetricCanonicalJSONTotal() { return *canonicalJSON; }
// Returns the shared pointer itself, so a caller can copy it and share ownership, unlike the
// canonical JSON accessors, which give a plain reference.
const std::shared_ptr<kxmonitoring::Histogram>& MetricSyseventClusteringSizes() {
  return clusteringSizes;
}
const std::shared_ptr<kxmonitoring::CounterVec>& MetricSyseventStatuses() {
  return syseventStatuses;
}
const std::shared_ptr<kxmonitoring::Histogram>& MetricSyseventExecutionTime() {
  return syseventExecutionTime;
}

}  // namespace orvane::core::transaction
