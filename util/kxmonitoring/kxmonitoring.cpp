/*
 * Turns metric options into prometheus-cpp families in one process-wide registry and renders that
 * registry as text for the HTTP handler. The constructors share one path: join the name, claim it,
 * then register the family. The claim has to come first, because the registry by default hands
 * back an existing family of the same name and labels instead of refusing it. The wrappers hold
 * references into families that the registry owns.
 */
#include "util/kxmonitoring/kxmonitoring.h"

#include <mutex>
#include <set>

#include "util/kxhttp/message.h"
#include <prometheus/text_serializer.h>

#include "util/kxerr/kxerr.h"

namespace orvane::kxmonitoring {
namespace {

// Empty parts leave no stray underscore: "orvane", "" and "up" give "orvane_up".
std::string FullName(const Opts& o) {
  std::string out;
  for (const std::string* part : {&o.ns, &o.subsystem, &o.Name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += "_";
    out += *part;
  }
  return out;
}

void MustClaim(const std::string& name) {
  if (!detail::Claim(name)) kxerr::Raise(kxerr::New("duplicate metrics collector registration attempted"));
}

prometheus::Labels ToLabels(const std::map<std::string, std::string>& m) { return {m.begin(), m.end()}; }

class CounterVecImpl : public CounterVec {
 public:
  CounterVecImpl(prometheus::Family<prometheus::Counter>& f, std::vector<std::string> names)
      : family_(f), names_(std::move(names)) {}
  // The map brings its own label names, so names_ plays no part here. Add returns the existing
  // counter when the label set was seen before.
  prometheus::Counter& With(const std::map<std::string, std::string>& labels) override {
    return family_.Add(ToLabels(labels));
  }
  prometheus::Counter& WithLabelValues(const std::vector<std::string>& values) override {
    // More values than names would index names_ past its end below, and fewer would leave labels
    // out.
    kxerr::Assertf(values.size() == names_.size(), "counter vector: {} label values for {} labels", values.size(),
                   names_.size());
    prometheus::Labels l;
    for (size_t i = 0; i < values.size(); ++i) l[names_[i]] = values[i];
    return family_.Add(l);
  }

 private:
  prometheus::Family<prometheus::Counter>& family_;
  std::vector<std::string> names_;
};

class HistogramImpl : public Histogram {
 public:
  explicit HistogramImpl(prometheus::Histogram& h) : h_(h) {}
  void Observe(double value) override { h_.Observe(value); }

 private:
  prometheus::Histogram& h_;
};

}  // namespace

namespace detail {
bool Claim(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> names;  // guarded by mu
  std::lock_guard lk(mu);
  // insert reports false for a name already in the set. Nothing erases names, so a claim lasts as
  // long as the process.
  return names.insert(name).second;
}
}  // namespace detail

const std::shared_ptr<prometheus::Registry>& DefaultRegistry() {
  static const auto kRegistry = std::make_shared<prometheus::Registry>();
  return kRegistry;
}

std::string ExpositionText(const prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

// Different names can meet here: "a-b" and "a/b" both become "a_b".
std::string appropriateName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '-') c = '_';
  }
  return out;
}

prometheus::Counter& NewCounter(const Opts& opts) {
  std::string name = FullName(opts);
  MustClaim(name);
  // Adding the empty label set creates the series at once, so the counter is exposed as 0 before
  // its first increment.
  return prometheus::BuildCounter()
      .Name(name)
      .Help(opts.help)
      .Labels(ToLabels(opts.const_labels))
      .Register(*DefaultRegistry())
      .Add({});
}

std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labelNames) {
  std::string name = FullName(opts);
  MustClaim(name);
  // The family starts without a series; the first lookup of a label set creates one.
  auto& family = prometheus::BuildCounter()
                     .Name(name)
                     .Help(opts.help)
                     .Labels(ToLabels(opts.const_labels))
                     .Register(*DefaultRegistry());
  return std::make_shared<CounterVecImpl>(family, std::move(labelNames));
}

prometheus::Gauge& NewGauge(const Opts& opts) {
  std::string name = FullName(opts);
  MustClaim(name);
  return prometheus::BuildGauge()
      .Name(name)
      .Help(opts.help)
      .Labels(ToLabels(opts.const_labels))
      .Register(*DefaultRegistry())
      .Add({});
}

std::shared_ptr<Histogram> NewHistogram(const HistogramOpts& opts) {
  std::string name = FullName(opts);
  MustClaim(name);
  auto& family = prometheus::BuildHistogram()
                     .Name(name)
                     .Help(opts.help)
                     .Labels(ToLabels(opts.const_labels))
                     .Register(*DefaultRegistry());
  return std::make_shared<HistogramImpl>(
      family.Add({}, prometheus::Histogram::BucketBoundaries(opts.buckets)));
}

std::function<void(const kxhttp::Request&, kxhttp::Response&)> NewHTTPHandler() {
  return [](const kxhttp::Request&, kxhttp::Response& res) {
    // The text is built on each request, so metrics registered after the handler was made appear
    // too.
    res.set_content(ExpositionText(), "text/plain; version=0.0.4; charset=utf-8");
  };
}

}  // namespace orvane::kxmonitoring
