// Template registries: a name and an ordered list of endpoints (a base URL
// served over HTTP(S), or a local directory) that are asked in turn for a
// pack until one has it. Only "not found" moves on to the next endpoint;
// any other failure ends the search there.
//
// Thread safety: registries are built once and read-only afterwards;
// LoadTemplatePack may be called from several threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "controllers/workflow/cfg/config.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxio/stream.h"
#include "util/kxlog/kxlog.h"

namespace orvane::workflow::tplloader {

// Every not-found outcome has this among its causes.
inline const kxerr::Error errPackageNotFound = kxerr::New("template pack not found");

// The body of a failed request is quoted in the error up to this many bytes.
inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
// Redirects a URL endpoint follows for one load.
inline constexpr int kMaxRedirects = 10;

struct localPack {
  // Where the pack was or would have been read: a file path or a request URL.
  std::string Location;
  // The still compressed pack; present only on success. The caller closes it.
  std::unique_ptr<kxio::ReadCloser> Data;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // uri: the template URI of the request, a path relative to the endpoint.
  // out.Location is set even on failure.
  [[nodiscard]] virtual kxerr::Error LoadTemplatePack(const kxctx::Context& ctx, std::string_view uri,
                                                      localPack& out) const = 0;
};

// Builds the endpoints in order; an endpoint of unknown type is skipped with
// a warning on logger. The first failure ends construction.
kx::Result<std::shared_ptr<Registry>> NewRegistry(const cfg::TemplateRegistry& settings,
                                                  const kxlog::Logger& logger = kxlog::Nop());

}  // namespace orvane::workflow::tplloader
