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
  std::string Path;  // "path"

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareEndpointFS&, const SoftwareEndpointFS&) = default;
};

struct SoftwareEndpointURL {
  std::string URL;  // "url"

  void LoadDefaults() {}
  // Only the form: which schemes are served and whether the host resolves
  // is the endpoint's to find out.
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareEndpointURL&, const SoftwareEndpointURL&) = default;
};

// The FS and URL keys stand beside "type"; only the part that matches the
// type is used.
struct SoftwareEndpoint {
  SoftwareEndpointType Type;  // "type"
  SoftwareEndpointFS FS;
  SoftwareEndpointURL URL;

  void LoadDefaults() {}
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareEndpoint&, const SoftwareEndpoint&) = default;
};

struct SoftwareRegistry {
  std::string Name;                         // "name"
  bool RequireSignatures = false;           // "requireSignatures"
  std::vector<SoftwareEndpoint> Endpoints;  // "endpoints", tried in this order

  void LoadDefaults();
  kxerr::Error Validate() const;
  friend bool operator==(const SoftwareRegistry&, const SoftwareRegistry&) = default;
};

struct SoftwareConfig {
  std::string PackagesRoot;                  // "packagesRoot"
  bool UseGA = false;                        // "useGA"
  std::vector<SoftwareRegistry> Registries;  // "registries"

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
  ctlconfig::Common Shared;
  std::optional<std::vector<std::string>> SignatureKey;  // "signatureKey"; present even when empty

  // Absent timeouts and retry settings are made, so that the controller
  // always has both.
  void LoadDefaults();
  kxerr::Error Validate() const { return {}; }
};
std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch);

// The section as the server reads it: "common" and the software keys side
// by side.
struct PackageCfg {
  Common common;
  SoftwareConfig settings;
};

// What the framework wrapping is built from.
struct GRPCSettings {
  std::string Listen;
  std::string PublicAddr;
};
struct Config {
  GRPCSettings GRPC;  // not read by the controller
  cfg::Common Common;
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
