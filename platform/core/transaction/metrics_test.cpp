/*
 * Records into the engine's metrics through their accessors, then searches the registry's text
 * exposition for the full names, help texts, labels and bucket lines. The metrics belong to the
 * whole process, so the exact counts hold only while nothing else in the test binary records under
 * the same names and labels.
 */
#include "platform/core/transaction/metrics.h"

#include <gtest/gtest.h>

#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::core::transaction {
namespace {

TEST(MetricsTest, ExposedUnderTheirJoinedNames) {
  MetricCanonicalJSONTotal().WithLabelValues({"ok"}).Increment();
  MetricCanonicalJSONMillisecondsTotal().WithLabelValues({"ok"}).Increment(2);
  MetricCanonicalJSONBytesTotal().WithLabelValues({"ok"}).Increment(10);
  MetricSyseventStatuses()->WithLabelValues({"done"}).Increment();
  // 0.2 must be counted in the bucket up to 0.3, and 3 below in the bucket up to 4.
  MetricSyseventExecutionTime()->Observe(0.2);
  MetricSyseventClusteringSizes()->Observe(3);
  std::string text = kxmonitoring::ExpositionText();
  for (const char* want : {
           "# HELP core_transaction_canonical_json_milliseconds_total Number of milliseconds spent "
           "on JSON "
           "canonicalization",
           "# HELP core_transaction_canonical_json_bytes_total Number of bytes processed by JSON "
           "canonicalization",
           "core_transaction_canonical_json_total{status=\"ok\"} 1",
           "core_sysevent_events_total{status=\"done\"} 1",
           "core_sysevent_events_execution_seconds_bucket{le=\"0.3\"} 1",
           "core_sysevent_trees_cluster_size_bucket{le=\"4\"} 1",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace orvane::core::transaction
