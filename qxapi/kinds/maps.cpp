/*
 * Reads a map resource back into names and ids. The resource is fetched with its fields, viewed as
 * structural, and its inputs are then split into map entries and errors.
 */
#include "qxapi/kinds/maps.h"

#include <algorithm>
#include <vector>

#include "qxapi/qxapi/typed.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::kinds {

Partial<RecordView<std::map<std::string, qxapi::ResourceID>, qxapi::StructuralResource>> GetMap(qxapi::IResourceRead& tx, const qxapi::ResourceType& rType, qxapi::ResourceID resourceID) {
  std::optional<qxapi::ResourceInfo> info;
  // Only a type with both parts empty skips the check; a name without a version is still compared.
  if (rType.Name.empty() && rType.Version.empty()) {
    auto got = tx.GetResource(resourceID, true);
    if (!got) return {{}, got.error()};
    info = std::move(*got);
  } else {
    auto got = qxapi::GetCheck(tx, resourceID, rType, true);
    if (!got) return {{}, got.error()};
    info = std::move(*got);
  }
  auto res = qxapi::NewStructuralResource(*info);
  if (!res) return {{}, res.error()};

  // Walked by name, so that the joined error lists the keys in a fixed order.
  std::vector<std::pair<std::string, qxapi::FieldValuePtr>> inputs(res->Inputs().begin(),
                                                                   res->Inputs().end());
  std::sort(inputs.begin(), inputs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, qxapi::ResourceID> out;
  std::vector<kxerr::Error> errs;
  for (const auto& [name, field] : inputs) {
    if (field->HasError()) {
      // When no stored error comes back, the key is still reported, just without a cause.
      kxerr::Error stored = tx.GetError(field->Error);
      errs.push_back(stored ? kxerr::Wrapf(stored, "field {} has error", kxfmt::Quote(name))
                            : kxerr::Newf("field {} has error", kxfmt::Quote(name)));
      continue;
    }
    out.emplace(name, field->Value);
  }
  // With no failed input the joined error is unset, which tells a complete map from a partial one.
  return {{std::move(out), std::move(*res)}, kxerr::JoinList(errs)};
}

}  // namespace orvane::kinds
