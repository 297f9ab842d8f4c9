// Metrics of the whole system in one process-wide registry, exposed in the
// Prometheus text format at "/metrics": short constructors that register
// counters, gauges and histograms, and the handler that serves them. The
// gRPC server and client metrics are in grpc_metrics.h.
//
// Thread safety: every function and every metric may be used from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace orvane::kxhttp {
struct Request;
struct Response;
}  // namespace orvane::kxhttp

namespace orvane::kxmonitoring {

// The registry that /metrics serves.
const std::shared_ptr<prometheus::Registry>& DefaultRegistry();

// The registry's text exposition.
std::string ExpositionText(const prometheus::Registry& registry = *DefaultRegistry());

// name with every "/" and "-" replaced by "_".
std::string appropriateName(std::string_view name);

// A metric's name is ns_subsystem_Name (empty parts left out).
struct Opts {
  std::string ns;  // the first part of the full name: `namespace` is a keyword
  std::string subsystem;
  std::string Name;
  std::string help;
  std::map<std::string, std::string> const_labels;
};
struct HistogramOpts : Opts {
  std::vector<double> buckets;  // upper bounds, ascending
};

class CounterVec {
 public:
  virtual ~CounterVec() = default;
  virtual prometheus::Counter& With(const std::map<std::string, std::string>& labels) = 0;
  // The values in the order of the label names.
  virtual prometheus::Counter& WithLabelValues(const std::vector<std::string>& values) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Observe(double value) = 0;
};

// Each registers in the default registry; a name registered before stops the
// process with "duplicate metrics collector registration attempted".
prometheus::Counter& NewCounter(const Opts& opts);
std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labelNames);
prometheus::Gauge& NewGauge(const Opts& opts);
std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts);

// Serves the default registry in the text exposition format.
std::function<void(const kxhttp::Request&, kxhttp::Response&)> NewHTTPHandler();

namespace detail {
// Claims a metric name in the default registry; false when it was taken.
bool Claim(const std::string& name);
}  // namespace detail

}  // namespace orvane::kxmonitoring
