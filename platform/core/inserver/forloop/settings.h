// The two records of a loop: its settings (the loop resource's data, written
// by clients) and its progress record (kept by the controller in the loop's
// metadata). Both are JSON in the system's fixed record form.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/kxerr/kxerr.h"

namespace orvane::core::inserver::forloop {

// The modes of a loop: the dynamic argument goes into the body itself, or
// into a map of its own next to the nested static arguments.
inline constexpr std::string_view kModeUsual = "usual";
inline constexpr std::string_view kModeNested = "nested";

struct BodyResourceType {
  std::string name;
  std::string version;
};

struct ForLoopSettings {
  std::optional<std::vector<std::string>> output_names;
  bool body_ephemeral = false;
  BodyResourceType body_resource_type;
  std::optional<std::vector<uint8_t>> body_data;
  std::string dynamic_arg_field_name;
  std::string mode;
  std::string nested_field_name;  // left out when empty
};

// Each member is left out when false or empty.
struct ForLoopKVState {
  bool dynamic_args_filter_exists = false;
  bool static_args_inputs_locked_filter_exists = false;
  bool static_args_input_set_filter_exists = false;
  bool nested_static_args_filter_exists = false;
  std::vector<std::string> processed_dynamic_args;  // in the order the bodies were made
};

// The decoder's failure for data that is not such a record.
[[nodiscard]] kxerr::Error DecodeSettings(std::string_view data, ForLoopSettings& s);
kx::Result<std::string> EncodeSettings(const ForLoopSettings& s);
[[nodiscard]] kxerr::Error DecodeState(std::string_view data, ForLoopKVState& s);
kx::Result<std::string> EncodeState(const ForLoopKVState& s);

}  // namespace orvane::core::inserver::forloop
