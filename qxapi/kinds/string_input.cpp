#include "qxapi/kinds/string_input.h"

#include "qxapi/kinds/helpers.h"
#include "qxapi/qxapi/readers.h"

namespace orvane::kinds {

kx::Result<std::string> readStringInput(qxapi::IResourceRead& tx,
                                        const qxapi::StructuralResource& r,
                                        std::string_view name) {
  auto id = getFieldValueOptional(
      tx, [&r](std::string_view n) { return r.GetInput(n); }, name);
  if (!id) return kx::Err(id.error());
  if (id->IsEmpty()) return std::string();
  auto text = qxapi::GetParseData(tx, *id, UnmarshalStringV1);
  if (!text) return kx::Err(text.error());
  return std::move(text->record);  // only the text is kept
}

}  // namespace orvane::kinds
