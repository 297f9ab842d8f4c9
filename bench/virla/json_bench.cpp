// The scripting language's JSON codec over one 1 MiB document, beside the
// platform's JSON library parsing it into its own tree and writing that tree
// again: what templates pay for json.decode and json.encode.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "virla/stdlib/json/json.h"

namespace {

// A template's kind of data: records of settings with numbers, flags, texts
// with a few escapes and non-ASCII letters, and nested lists.
std::string Document(size_t bytes) {
  std::string doc = "{\"records\":[";
  for (int i = 0; doc.size() < bytes; ++i) {
    if (i) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"label\":\"step " + std::to_string(i) +
           " \\t \\\"r\xc3\xa9sum\xc3\xa9\\\"\",\"weight\":" + std::to_string(i % 97) +
           ".25,\"on\":" + (i % 2 ? "true" : "false") + ",\"tags\":[\"a\",\"bb\",null,-" +
           std::to_string(i % 13) + "],\"limits\":{\"cpu\":2,\"ram\":\"" + std::string(i % 24, 'm') + "\"}}";
  }
  doc += "]}";
  return doc;
}

const std::string& OneMiB() {
  static const std::string kDoc = Document(1 << 20);
  return kDoc;
}

void BM_JsonDecode_Ours(benchmark::State& state) {
  const std::string& doc = OneMiB();
  for (auto _ : state) {
    auto v = orvane::virla::stdlib::json::Decode(doc);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonDecode_Ours)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_JsonDecode_Floor(benchmark::State& state) {
  const std::string& doc = OneMiB();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonDecode_Floor)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_JsonEncode_Ours(benchmark::State& state) {
  const std::string& doc = OneMiB();
  const auto value = orvane::virla::stdlib::json::Decode(doc);
  if (!value) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    auto out = orvane::virla::stdlib::json::Encode(*value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonEncode_Ours)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_JsonEncode_Floor(benchmark::State& state) {
  const std::string& doc = OneMiB();
  const auto j = nlohmann::json::parse(doc);
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonEncode_Floor)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
