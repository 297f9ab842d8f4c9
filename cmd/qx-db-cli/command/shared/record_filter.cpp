#include "cmd/qx-db-cli/command/shared/record_filter.h"

#include "util/kxexpr/kxexpr.h"

namespace orvane::qxdbcli::command::shared {

std::string DefaultText(const kxjson::Json& v, RecordShape shape) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_array()) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + DefaultText(v[i]);
    return s + "]";
  }
  if (v.is_object()) {
    std::string s = shape == RecordShape::kMap ? "map[" : "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      s += (first ? "" : " ") + it.key() + ":" + DefaultText(it.value());
      first = false;
    }
    return s + (shape == RecordShape::kMap ? "]" : "}");
  }
  return v.dump();
}

kx::Result<bool> ApplyRecordFilter(std::string_view expression, const kxjson::Json& privateForm, RecordShape shape) {
  kxexpr::Variables vars;
  vars["r"] = privateForm;
  vars["record"] = privateForm;
  auto program = kxexpr::Compile(expression);
  kx::Result<kxjson::Json> result =
      program ? kxexpr::Evaluate(*program, vars) : kx::Result<kxjson::Json>(kx::Err(program.error()));
  if (!result) {
    return kx::Err(
        kxerr::Wrapf(result.error(), "failed to apply filter to record {}", DefaultText(privateForm, shape)));
  }
  if (!result->is_boolean()) {
    return kx::Err(kxerr::Newf("filter {} returned non-boolean value for record:\n  record: {}\n  result: {}",
                               expression, DefaultText(privateForm, shape), DefaultText(*result)));
  }
  return result->get<bool>();
}

}  // namespace orvane::qxdbcli::command::shared
