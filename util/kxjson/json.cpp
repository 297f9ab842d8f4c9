#include "util/kxjson/json.h"

namespace orvane::kxjson {
namespace {

void EncodeTo(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); return;
    case Json::value_t::number_float: AppendNumber(out, j.get<double>()); return;
    case Json::value_t::string: AppendString(out, j.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        EncodeTo(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, k);
        out.push_back(':');
        EncodeTo(out, v);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

std::string Encode(const Json& j) {
  std::string out;
  EncodeTo(out, j);
  return out;
}

kx::Result<Json> ParseJson(std::string_view data) {
  try {
    return Json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return kx::Err(kxerr::New(e.what()));
  }
}

}  // namespace orvane::kxjson
