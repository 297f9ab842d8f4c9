// Canonical JSON of a resource document, beside the floor of the JSON library
// parsing and writing the same document: canonizing is on the write path of
// every resource field that holds JSON.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "util/kxjson/canonical.h"

namespace {

// A document of about bytes bytes: records with keys out of order, texts that
// need escaping, integers and fractions, nested lists.
std::string Document(size_t bytes) {
  std::string doc = "[";
  for (int i = 0; doc.size() < bytes; ++i) {
    if (i) doc += ",";
    doc += "{\"zeta\":" + std::to_string(i * 7919) + ",\"name\":\"item <" + std::to_string(i) +
           "> & \\\"quoted\\\" caf\xc3\xa9\",\"alpha\":[1.5," + std::to_string(i) +
           ",-0.000125,1e22,true,null],\"mid\":{\"y\":\"" + std::string(i % 40, 'y') + "\",\"x\":" +
           std::to_string(i % 3 == 0) + "}}";
  }
  doc += "]";
  return doc;
}

const std::string& OneMiB() {
  static const std::string kDoc = Document(1 << 20);
  return kDoc;
}

void BM_Canonical_Ours(benchmark::State& state) {
  const std::string& doc = OneMiB();
  for (auto _ : state) {
    auto out = orvane::kxjson::Canonize(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Canonical_Ours)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Canonical_Floor(benchmark::State& state) {
  const std::string& doc = OneMiB();
  for (auto _ : state) {
    std::string out = nlohmann::json::parse(doc).dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Canonical_Floor)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
