/*
 * Builds the shared example types and field names while static objects are initialised, raising a
 * fault if a type does not validate.
 */
#include "platform/model/modeltest/modeltest.h"

#include <fmt/format.h>

namespace orvane::model::modeltest {
namespace {

std::array<ResourceType, 4> Types(const std::string& kind) {
  std::array<ResourceType, 4> out = {
      ResourceType(kind + "_type_0", "0"),
      ResourceType(kind + "_type_1", "0"),
      ResourceType(kind + "_type_2", "1"),
      ResourceType(kind + "_type_2", "2"),
  };
  for (const ResourceType& t : out) {
    if (kxerr::Error err = t.Validate()) kxerr::Raise(kxerr::New(std::string(err.Text())));
  }
  return out;
}

std::array<std::string, 6> Fields() {
  std::array<std::string, 6> out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = fmt::format("dynamic_{}", i + 1);
  return out;
}

}  // namespace

// Code that reads these constants from a static initialiser in another source file has no
// guarantee that they are built yet.
const std::array<ResourceType, 4> StructTypes = Types("struct");
const std::array<ResourceType, 4> ValTypes = Types("val");
const std::array<ResourceType, 4> RootTypes = Types("root");
const std::array<std::string, 6> DynamicFields = Fields();

}  // namespace orvane::model::modeltest
