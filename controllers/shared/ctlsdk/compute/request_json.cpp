/*
 * Turns a compute request into JSON text and back, handing the JSON library's parse and type
 * exceptions to the caller as returned errors.
 */
#include <nlohmann/json.hpp>

#include "controllers/shared/ctlsdk/compute/planner.h"

namespace orvane::ctlsdk::compute {

std::string Request::MarshalJSON() const {
  // The ordered object keeps the order of insertion, so the text is always user, cpu, ram.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!User.empty()) j["user"] = User;
  if (CPU != 0) j["cpu"] = CPU;
  if (RAM != 0) j["ram"] = RAM;
  return j.dump();
}

kxerr::Error Request::UnmarshalJSON(std::string_view json) {
  try {
    const auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return kxerr::New("compute request must be a JSON object");
    // Starts as a copy, so missing keys keep their values and a bad later key cannot leave the
    // record half changed.
    Request out = *this;
    if (auto it = j.find("user"); it != j.end()) out.User = it->get<std::string>();
    if (auto it = j.find("cpu"); it != j.end()) out.CPU = it->get<int64_t>();
    if (auto it = j.find("ram"); it != j.end()) out.RAM = it->get<int64_t>();
    *this = std::move(out);
    return {};
  } catch (const nlohmann::json::exception& e) {
    return kxerr::New(e.what());
  }
}

}  // namespace orvane::ctlsdk::compute
