#include "platform/core/apiserver/metrics.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/kxmonitoring/kxmonitoring.h"

namespace orvane::core::apiserver {

namespace {

kxmonitoring::CounterVec& metricNumberUserTxTotal() {
  static const auto kM = kxmonitoring::NewCounterVec(
      {.subsystem = "qxapi",
       .Name = "number_user_tx_total",
       .help = "Total number of user transactions separated by conflicts"},
      {"success"});
  return *kM;
}

kxmonitoring::Histogram& metricHistogramUserTxSeconds() {
  static const auto kM =
      kxmonitoring::NewHistogram({{.subsystem = "qxapi",
                                   .Name = "user_tx_seconds",
                                   .help = "Histogram of a time of user transaction in seconds"},
                                  {0.0005, 0.005, 0.05, 0.1, 0.25, 0.5, 1, 2, 3}});
  return *kM;
}

// Registered when the program starts, as the package's variables are, so
// that /metrics shows them before the first transaction.
[[maybe_unused]] const bool kRegistered =
    (metricNumberUserTxTotal(), metricHistogramUserTxSeconds(), true);

}  // namespace

void countUserTx(const std::string& outcome) {
  // The outcome is one of a few words: each word's series is looked up by
  // its label on its first count only, rather than through a label set
  // built for every transaction. Its series still appears with that count.
  static std::mutex mu;
  static std::vector<std::pair<std::string, prometheus::Counter*>> series;
  prometheus::Counter* counter = nullptr;
  {
    std::lock_guard l(mu);
    for (const auto& [word, c] : series) {
      if (word == outcome) counter = c;
    }
    if (!counter) {
      counter = &metricNumberUserTxTotal().WithLabelValues({outcome});
      series.emplace_back(outcome, counter);
    }
  }
  counter->Increment();
}

void observeUserTxSeconds(double seconds) { metricHistogramUserTxSeconds().Observe(seconds); }

}  // namespace orvane::core::apiserver
