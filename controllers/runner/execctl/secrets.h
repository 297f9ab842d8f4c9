// The runner's secrets: values that commands refer to by name and that stay
// out of the resource graph. They come from maps in the configuration and
// from secrets files (".json", ".yaml"/".yml" or the line format ".list"),
// read again whenever a file changes.
//
// Thread safety: Map may be called from any thread at any time, Reopen from
// several at once; a published map is never changed, so a holder may keep
// reading it while a reload publishes the next one.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/runner/cfg/config.h"
#include "util/kxerr/kxerr.h"

namespace orvane::runner::execctl {

using SecretsMap = std::map<std::string, std::string>;

class Secrets {
 public:
  explicit Secrets(std::vector<cfg::Secret> sources);

  // The current secrets.
  std::shared_ptr<const SecretsMap> Map() const;
  // The distinct file paths of all sources, for the controllers to watch.
  std::vector<std::string> Files() const;
  // Reads every source again; the result replaces the current map only when
  // all could be read ("secret[N]: cause" otherwise, and the old map stays).
  [[nodiscard]] kxerr::Error Reopen();

 private:
  const std::vector<cfg::Secret> sources_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const SecretsMap> data_;  // guarded by mu_; replaced whole, never changed
};

// The steps of Reopen, each filling into.
[[nodiscard]] kxerr::Error readSource(const cfg::Secret& source, SecretsMap& into);
[[nodiscard]] kxerr::Error readFile(const std::string& path, SecretsMap& into);
// The line format: trimmed lines, empty ones skipped, each split at its first
// "=". A line longer than 64 KiB stops the reading.
[[nodiscard]] kxerr::Error parseSimpleSecretsFile(std::string_view content, SecretsMap& into);
// The name and the value of one line.
kx::Result<std::pair<std::string, std::string>> parseSecretLine(std::string_view line);

// The end of input of the JSON or YAML reader (an empty file): no secrets,
// no error.
inline const kxerr::Error ErrSecretsEOF = kxerr::New("EOF");

}  // namespace orvane::runner::execctl
