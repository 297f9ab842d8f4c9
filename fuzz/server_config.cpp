// The server's configuration from outside: the YAML of a configuration file
// (or of QX_CONFIG_VALUE), the duration texts of its settings, and the
// command-line options with their values. The first byte picks the reader.
// A text either reads or is an error at once; a duration that reads writes
// a text that reads back to it; options that pass their check make a
// configuration document that the file's reader reads.
#include <string>
#include <vector>

#include "cmd/orvane/cfg/config.h"
#include "cmd/orvane/flags/flags.h"
#include "fuzz/fuzz_support.h"
#include "util/kxtime/duration.h"
#include "util/kxlog/kxlog.h"

namespace {

using namespace orvane;

void CheckDocument(const std::string& text) {
  server::cfg::Config c;
  if (server::cfg::DecodeYAML(text, c)) return;
  (void)c.LoadDefaults();
  (void)c.Validate();
}

void CheckDuration(std::string_view text) {
  auto d = kxtime::ParseDuration(text);
  if (!d) return;
  auto again = kxtime::ParseDuration(kxtime::FormatDuration(*d));
  FUZZ_CHECK(again.has_value() && *again == *d);
}

// The options are the input's parts between NUL bytes. A request for help
// prints and ends the program, so none is passed on.
void CheckOptions(std::string_view rest) {
  std::vector<std::string> args = {"orvane"};
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    std::string arg(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    const bool shortFlags = arg.size() > 1 && arg[0] == '-' && arg[1] != '-';
    if ((shortFlags && arg.find('h') != std::string::npos) || arg.starts_with("--h")) continue;
    args.push_back(std::move(arg));
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  auto parsed = server::flags::ParseFlags(kxlog::Nop(), static_cast<int>(argv.size()), argv.data());
  if (!parsed) return;
  server::flags::AppFlags f = *parsed;
  if (f.loadDefaults("/home/u", kxlog::Nop()) || f.validate()) return;
  auto yaml = server::flags::generateAppConfigYAML(kxlog::Nop(), f);
  if (!yaml) return;
  server::cfg::Config c;
  FUZZ_CHECK(!server::cfg::DecodeYAML(*yaml, c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckDocument(std::string(rest));
      break;
    case 1:
      CheckDuration(rest);
      break;
    default:
      CheckOptions(rest);
      break;
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  using namespace std::string_literals;
  return {
      Tagged(0,
             "core: {db: {path: /tmp/db}, grpc: {listen: '127.0.0.1:7000'}}\n"
             "logging: {level: info, destinations: [{type: dir, path: /l, rotation: {maxSize: "
             "1MB}}]}\n"
             "monitoring: {listen: '127.0.0.1:9090'}\n"),
      Tagged(
          0,
          "controllers:\n  common: {timeouts: {init: 20s, stop: 1m, request: 5s}, retry: {limit: "
          "3}}\n"
          "  data: {storages: [{type: fs, id: main, rootPath: /s}], importer: {allowRules: []}}\n"
          "  runner: {storageRoot: /w, secrets: {}}\n"
          "  packageLoader: {registries: [{name: r, endpoints: [{type: url, url: 'http://x/'}]}]}\n"
          "  workflows: {registries: [{name: orvane-open, endpoints: [{type: local, path: "
          "/p}]}]}\n"),
      Tagged(1, "1h30m"),
      Tagged(1, "1.000000101s"),
      Tagged(1, "-2562047h47m16.854775807s"),
      Tagged(1, "10\u00b5s"),
      Tagged(2, "--main-root\0/r\0--listen\0127.0.0.1:6345"s),
      Tagged(2, "--main-root\0/r\0--log-level\0debug\0--monitoring-listen\0127.0.0.1:9091"s),
  };
}
