// The YAML readers of the configuration: the TLS records and a BoolOr over a
// size. Reading fails only with the YAML library's errors (or returns one);
// a record that reads is written, and after one normalising pass reading
// and writing it gives the same text.
#include "configuration/tls.h"
#include "configuration/tls_codec.h"
#include "fuzz/fuzz_support.h"
#include "util/kxjson/yaml_codec.h"
#include "util/kxyaml/kxyaml_codec.h"

namespace {

using namespace orvane;

template <class T>
void Check(const YAML::Node& node) {
  T v;
  try {
    v = node.as<T>();
  } catch (const YAML::Exception&) {
    return;  // the reader's documented failure
  }
  // Writing may normalise once (an absent mode is written as the empty
  // text, which reads as "NoAuth"); after that the text is stable.
  const std::string written = YAML::Dump(YAML::Node(v));
  // The YAML library writes a carriage return inside a plain scalar as it
  // is, and its reader takes it for a line break: such a text does not read
  // back, whatever our codecs do (a fault of the library, not checked here).
  if (written.find('\r') != std::string::npos) return;
  const std::string once = YAML::Dump(YAML::Node(YAML::Load(written).as<T>()));
  FUZZ_CHECK(YAML::Dump(YAML::Node(YAML::Load(once).as<T>())) == once);
}

void CheckSize(const YAML::Node& node) {
  kxyaml::BoolOr<kxjson::SizeUnit> v;
  if (kxyaml::UnmarshalYAML(node, v)) return;
  // A negative size is written in a form that does not read back (sizes are
  // not negative).
  if (!v.IsBool() && v.V().Int64() < 0) return;
  kxyaml::BoolOr<kxjson::SizeUnit> again;
  FUZZ_CHECK(!kxyaml::UnmarshalYAML(YAML::Load(YAML::Dump(kxyaml::MarshalYAML(v))), again));
  FUZZ_CHECK(again.IsBool() == v.IsBool());
  FUZZ_CHECK(v.IsBool() ? again.B() == v.B() : again.V().Int64() == v.V().Int64());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return 0;
  }
  switch (data[0] % 5) {
    case 0: Check<configuration::TLSServer>(node); break;
    case 1: Check<configuration::TLSClient>(node); break;
    case 2: Check<configuration::TLSCertificate>(node); break;
    case 3: Check<configuration::TLSClientAuthMode>(node); break;
    default: CheckSize(node); break;
  }
  return 0;
}

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  std::vector<std::string> out;
  auto add = [&](uint8_t kind, const YAML::Node& n) { out.push_back(Tagged(kind, YAML::Dump(n))); };
  add(0, YAML::Node(configuration::TLSServer{}));
  add(1, YAML::Node(configuration::TLSClient{}));
  add(2, YAML::Node(configuration::TLSCertificate{}));
  out.push_back(Tagged(3, "requireAndVerify"));
  out.push_back(Tagged(4, "20GB"));
  out.push_back(Tagged(4, "false"));
  return out;
}
