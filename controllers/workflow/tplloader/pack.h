// Template packs: one gzip-compressed JSON document carrying a template's
// source with its libraries, sub-templates and software descriptions.
// Parsing gives the record; validation reports every failing rule of the
// whole pack at once. Packs come from registries and from resources that
// clients create, so the parser bounds what a pack may make it do: the
// decompressed size, the JSON nesting and the depth of sub-templates.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"
#include "util/kxio/stream.h"

namespace orvane::workflow::tplloader {

using PackType = std::string;
inline constexpr std::string_view kPackTypeV2 = "qx.virla-template.v2";

// A stored pack is at most 3.5 MiB compressed; this bounds what it may
// inflate to.
inline constexpr int64_t kMaxPackDecompressedBytes = int64_t{64} << 20;
// Parsing, validation and materialisation recurse per level.
inline constexpr int kMaxPackJSONDepth = 64;
inline constexpr int kMaxSubTemplateDepth = 16;

inline const kxerr::Error ErrPackTooLarge =
    kxerr::Newf("pack decompresses to more than {} bytes", kMaxPackDecompressedBytes);
inline const kxerr::Error ErrPackTooDeep = kxerr::Newf("JSON nesting deeper than {}", kMaxPackJSONDepth);
inline const kxerr::Error ErrSubTemplatesTooDeep =
    kxerr::Newf("sub-templates nested deeper than {}", kMaxSubTemplateDepth);

// "unsupported template pack type: %q" unless the accepted type.
kxerr::Error ValidatePackType(const PackType& t);

struct Lib {
  std::string Name;
  std::string Version;
  std::string Src;

  kxerr::Error Validate() const;
};

struct Software {
  std::string Name;
  std::string Version;
  std::string Src;

  kxerr::Error Validate() const;
};

struct Template {
  PackType Type;
  std::string Name;
  std::string Version;
  std::string Src;
  std::optional<std::string> hash_override;
  std::map<std::string, Lib> Libs;
  std::map<std::string, Template> Templates;
  std::map<std::string, tplloader::Software> Software;

  // Every failing rule, sub-templates included, one combined error.
  kxerr::Error Validate() const;
};

// A bad gzip header passes as the reader gives it (kxio::ErrEOF for an empty
// stream); every other failure is wrapped "invalid JSON".
kx::Result<Template> ParsePackGz(kxio::Reader& stream);
// Reads one JSON value; what follows it is ignored. Failures are wrapped
// "invalid JSON".
kx::Result<Template> ParsePackJson(kxio::Reader& stream);

}  // namespace orvane::workflow::tplloader
