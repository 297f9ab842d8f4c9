// The `controllers.packageLoader` section: where the packages storage lies,
// which registries packages may come from (each an ordered list of URL and
// local endpoints), and the controller's shared settings. LoadDefaults fills
// what is absent, the two default registries included; Validate collects
// every problem into one joined error; Patch overlays two records.
//
// Thread safety: plain values, filled once at start and read-only after.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/shared/ctlconfig/common.h"
#include "util/kxerr/kxerr.h"

namespace orvane::packagectl::cfg {

// The two addresses of the maker's public software registry, picked by
// useGA. Deployment values.
inline constexpr std::string_view kSoftwareRegistryURL = "https://packages.orvane.dev/";
inline constexpr std::string_view kSoftwareRegistryGAURL = "https://packages-ga.orvane.dev/";

inline constexpr std::string_view kOpenRegistryName = "orvane-open";
inline constexpr std::string_view kMakerRegistryName = "velmorin";

// Compared exactly, letter case included.
using SoftwareEndpointType = std::string;
inline constexpr std::string_view kEndpointURL = "url";
inline constexpr std::string_view kEndpointLocal = "local";

struct SoftwareEndpointFS {
  // YAML "path". Required for a "local" endpoint. A local directory that
  // holds the packages.
  std::string Path;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareEndpointFS&, const SoftwareEndpointFS&) = default;
};

struct SoftwareEndpointURL {
  // YAML "url". Required for a "url" endpoint, with a scheme. The base URL
  // of an HTTP(S) registry.
  std::string URL;

  void LoadDefaults() {}
  // Only the form: which schemes are served and whether the host resolves
  // is the endpoint's to find out.
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareEndpointURL&, const SoftwareEndpointURL&) = default;
};

// The FS and URL keys stand beside "type"; only the part that matches the
// type is used.
struct SoftwareEndpoint {
  // YAML "type". Required: "url" or "local".
  SoftwareEndpointType Type;
  // Key "path" inline; used for "local" only.
  SoftwareEndpointFS FS;
  // Key "url" inline; used for "url" only.
  SoftwareEndpointURL URL;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareEndpoint&, const SoftwareEndpoint&) = default;
};

struct SoftwareRegistry {
  // YAML "name". Required, and unique in the section. Requests name the
  // registry they want by it.
  std::string Name;
  // YAML "requireSignatures". Default false. True: a package without a
  // signature is refused. Signatures are not verified, so a signed package
  // is refused either way.
  bool require_signatures = false;
  // YAML "endpoints". Default empty. Where the registry's packages are
  // looked for, tried in this order.
  std::vector<SoftwareEndpoint> Endpoints;

  void LoadDefaults();
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareRegistry&, const SoftwareRegistry&) = default;
};

struct SoftwareConfig {
  // YAML "packagesRoot". Required (the server fills an empty one from the
  // runner's packagesRoot). The root of the packages storage: archives and
  // installed packages lie below it.
  std::string PackagesRoot;
  // YAML "useGA". Default false. True: an added "orvane-open" registry
  // points at kSoftwareRegistryGAURL in place of kSoftwareRegistryURL.
  bool UseGA = false;
  // YAML "registries". Default: "orvane-open" (one url endpoint, the
  // maker's registry, no signatures required) and "velmorin" (the endpoints
  // and signature rule of "orvane-open") are appended when missing; must
  // not be empty. The registries in their configured order.
  std::vector<SoftwareRegistry> registries;

  // Appends "orvane-open" and "velmorin" when they are missing.
  void LoadDefaults();
  kxerr::Error Validate() const;
};
// An absent record does nothing (LoadDefaults) and has no problem (Validate).
void LoadDefaults(SoftwareConfig* c);
kxerr::Error Validate(const SoftwareConfig* c);
// The patch's registries, then the base's whose names are not taken yet;
// a non-empty packagesRoot of the patch wins. useGA is the patch's.
std::optional<SoftwareConfig> Patch(const std::optional<SoftwareConfig>& base,
                                    const std::optional<SoftwareConfig>& patch);

// The controller's own common settings: the shared ones under the key
// "common" and the signature keys, kept and read by no operation.
struct Common {
  // YAML "common" inside this record's own "common". Default: timeouts init
  // 60 s, stop 30 s, request 5 s; retry limit 10, delay 100 ms, jitter 0.1.
  ctlconfig::Common shared;
  // YAML "signatureKey". Default absent; a given list is present even when
  // empty. Keys for package signatures, shown masked in the debug output;
  // nothing checks signatures with them.
  std::optional<std::vector<std::string>> signature_key;

  // Absent timeouts and retry settings are made, so that the controller
  // always has both.
  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};
std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch);

// The section as the server reads it: "common" and the software keys side
// by side.
struct PackageCfg {
  // YAML "common". Default: the shared controllers' settings, as Common's
  // LoadDefaults fills them.
  Common common;
  // The software keys beside "common" in the same section ("packagesRoot",
  // "useGA", ...); each documented in SoftwareConfig.
  SoftwareConfig settings;
};

// What the framework wrapping is built from.
struct GRPCSettings {
  // Default empty. A listen address; nothing fills it.
  std::string Listen;
  // Default empty. The address clients would reach it at; nothing fills it.
  std::string PublicAddr;
};
struct Config {
  // Default empty; not read by the controller.
  GRPCSettings GRPC;
  // The section's "common".
  cfg::Common Common;
  // The section's other keys.
  SoftwareConfig Loader;
};

// Reads the section from the text of a `controllers` mapping (YAML): its
// "packageLoader" key; without one out stays empty. Durations must carry
// units. Defaults and validation are the caller's.
[[nodiscard]] kxerr::Error ReadSection(std::string_view controllers_yaml,
                                       std::optional<PackageCfg>& out);
// The section's own mapping (what stands under "packageLoader").
[[nodiscard]] kx::Result<PackageCfg> ParseConfig(std::string_view section_yaml);

}  // namespace orvane::packagectl::cfg
