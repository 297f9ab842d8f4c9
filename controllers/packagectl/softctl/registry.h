// Package registries: named, ordered lists of endpoints (an HTTP(S) base
// URL or a local directory) that are asked in turn for a package by name,
// and the packages storage they all write into. A registry downloads an
// archive into the storage (PackageGet), unpacks an archive into it
// (PackageInstall), or does both in one step (BinaryGet, the older form).
// Every path a registry takes or gives is relative to the packages root.
//
// Thread safety: registries and their endpoints are read-only once built and
// may serve several requests at once from different threads; each call
// writes only below the path it was given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/packagectl/cfg/config.h"
#include "qxapi/qxapi/ids.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"
#include "util/kxfs/kxfs.h"
#include "util/kxlog/kxlog.h"

namespace orvane::kinds {
struct BinaryGetV1;
struct PackageGetV1;
}  // namespace orvane::kinds

namespace orvane::packagectl::softctl {

// What an endpoint answers when it does not hold a package; nothing else lets
// a registry go on to its next endpoint.
inline const kxerr::Error errPackageNotFound = kxerr::New("package not found");

// The archive suffixes a package name may end with, tested in this order.
inline constexpr std::string_view kKnownExtensions[] = {".tar", ".tar.gz", ".tgz", ".zip"};

// The first known suffix name ends with (letter case matters); "" for none.
std::string_view getExt(std::string_view name);

// (name without its suffix + "." + the id's path form, suffix): the
// per-request name of a package in the storage.
std::pair<std::string, std::string> uniquePackageLocation(qxapi::ResourceID id,
                                                          std::string_view pkgName);

using Checksum = std::vector<uint8_t>;  // SHA-256, 32 raw bytes
using Signature = std::vector<uint8_t>;

struct PackageGetResult {
  std::string origin_url;
  Checksum Sum;
  Signature sig;  // always empty: no endpoint provides one
};

struct PackageInstallResult {
  std::optional<std::string> Descriptor;  // "package.sw.json" as stored
  Checksum Sum;                           // of the archive bytes read
  // Of the whole file: the unpacking may stop before the end (trailing
  // blocks, padding), and a file changed after its download may differ only
  // there.
  Checksum file_sum;
};

// One endpoint of a registry.
class packagesSource {
 public:
  virtual ~packagesSource() = default;
  // The unpacked package's location.
  virtual kx::Result<std::string> BinaryGet(const kxctx::Context& ctx,
                                            const kinds::BinaryGetV1& req,
                                            std::string_view pkgName) = 0;
  // Stores the archive at saveTo.
  virtual kx::Result<PackageGetResult> PackageGet(const kxctx::Context& ctx,
                                                  const kinds::PackageGetV1& req,
                                                  std::string_view pkgName,
                                                  std::string_view saveTo) = 0;
};

using endpointsList = std::vector<std::shared_ptr<packagesSource>>;

class registry {
 public:
  virtual ~registry() = default;
  virtual kx::Result<std::string> BinaryGet(const kxctx::Context& ctx,
                                            const kinds::BinaryGetV1& req,
                                            std::string_view pkgName) = 0;
  virtual kx::Result<PackageGetResult> PackageGet(const kxctx::Context& ctx,
                                                  const kinds::PackageGetV1& req,
                                                  std::string_view pkgName,
                                                  std::string_view saveTo) = 0;
  // Takes the open archive over (closed on every way out). A present
  // signature, empty or not, is refused: signatures cannot be checked.
  virtual kx::Result<PackageInstallResult> PackageInstall(const kxctx::Context& ctx,
                                                          std::string_view pkgName,
                                                          kxfs::FilePtr archive,
                                                          const std::optional<Signature>& signature,
                                                          std::string_view installTo) = 0;
};

// Makes the storage root (0750) when it is missing and checks that it is a
// writable directory, then builds the endpoints in their order.
kx::Result<std::shared_ptr<registry>> newPackagesRegistry(const kxlog::Logger& logger,
                                                          std::string_view storageRoot,
                                                          const cfg::SoftwareRegistry& settings);

// The ordered walk over endpoints, as the registry runs it: the first
// success wins, "not found" goes on, any other failure ends the walk.
kx::Result<std::string> walkBinaryGet(const endpointsList& eps, const kxctx::Context& ctx,
                                      const kinds::BinaryGetV1& req, std::string_view pkgName);
kx::Result<PackageGetResult> walkPackageGet(const endpointsList& eps, const kxctx::Context& ctx,
                                            const kinds::PackageGetV1& req,
                                            std::string_view pkgName, std::string_view saveTo);

// The SHA-256 of the file's content.
kx::Result<Checksum> hashFile(std::string_view path);

}  // namespace orvane::packagectl::softctl
