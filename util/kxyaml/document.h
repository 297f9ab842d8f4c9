// Reading one YAML document from text that comes from outside (a
// configuration file, an environment variable, a settings section). The
// YAML library's stream reader does not end on some inputs (a lone ","
// yields empty documents without end) and its nesting limit is far above
// what any settings record needs, so the text is read as one document,
// within a bound on its size and on its nesting.
//
// Thread safety: a pure function.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::kxyaml {

struct DocumentLimits {
  // Bytes of the whole text.
  size_t max_bytes = 16 << 20;
  // Mappings and sequences inside one another.
  int max_depth = 64;
};

// The first document of text. "EOF" when the text holds none; the YAML
// library's message when the text (any of its documents) does not read; an
// error when the text or a document's nesting is beyond the limits.
kx::Result<YAML::Node> LoadDocument(std::string_view text, const DocumentLimits& limits = {});

// LoadDocument, except that a text without a document is a null node, as
// YAML::Load reads it.
kx::Result<YAML::Node> LoadText(std::string_view text, const DocumentLimits& limits = {});

}  // namespace orvane::kxyaml
