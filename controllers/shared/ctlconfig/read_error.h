// How the section readers of the controllers and of the server's
// configuration file report a problem: the readers deep in a section throw
// a ReadError, and the section's entry point turns whatever the readers
// threw into the one error it reports.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "controllers/shared/ctlconfig/common_codec.h"
#include "util/kxerr/kxerr.h"
#include "util/kxjson/yaml_codec.h"
#include "util/kxyaml/document.h"

namespace orvane::ctlconfig {

struct ReadError {
  kxerr::Error err;
};

// Runs read; what a reader threw (a ReadError, a JSON text problem, a YAML
// exception) comes back as the error, its text unchanged.
template <class F>
kxerr::Error CatchReadErrors(F&& read) {
  try {
    std::forward<F>(read)();
  } catch (const ReadError& e) {
    return e.err;
  } catch (const kxjson::TextError& e) {
    return kxerr::New(e.what());
  } catch (const YAML::Exception& e) {
    return kxerr::New(e.what());
  }
  return {};
}

// The YAML text of a section, read within the bounds of outside text (a
// text without a document is a null node); a text that does not read is
// thrown as a ReadError, for CatchReadErrors.
inline YAML::Node ParseSectionText(std::string_view text) {
  auto node = kxyaml::LoadText(text);
  if (!node) throw ReadError{node.error()};
  return *node;
}

// Runs decode, a reader of durations: the YAML library's exception it
// throws leads with a position, and the problem reported is the duration's
// own text.
template <class F>
auto PlainDurationProblem(F&& decode) {
  try {
    return std::forward<F>(decode)();
  } catch (const YAML::RepresentationException& e) {
    throw ReadError{kxerr::New(e.msg)};
  }
}

// A duration with its unit (a bare number refused).
inline std::chrono::nanoseconds ReadStrictDuration(const YAML::Node& v) {
  return PlainDurationProblem([&] { return detail::DecodeDuration(v, true); });
}

// Reads the shared settings under key (timeouts, retry) in their strict
// form with decode, its own decoder; absent or null keeps out as it was.
template <class T>
void ReadStrictSettings(const YAML::Node& n, const char* key,
                        bool (*decode)(const YAML::Node&, T&, bool), std::optional<T>& out) {
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return;
  T t;
  if (!PlainDurationProblem([&] { return decode(v, t, true); }))
    throw ReadError{kxerr::Newf("'{}' must be a mapping", key)};
  out = t;
}

}  // namespace orvane::ctlconfig
