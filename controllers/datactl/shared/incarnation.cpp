#include "controllers/datactl/shared/incarnation.h"

namespace orvane::datactl::shared {

namespace {
constexpr std::string_view kIncarnationPrefix = "incarnation";
}  // namespace

void ReplaceIncarnation(qxapi::ITx& tx, std::string_view storageID, const qxapi::Reference& ref,
                        const kinds::BlobV1& blob) {
  const qxapi::FieldID field = blob.ID().FieldIDWithPrefix(kIncarnationPrefix, storageID);
  if (!blob.IncarnationStorage.empty()) {
    if (blob.IncarnationStorage == storageID) {
      tx.ResetField(field);
    } else {
      tx.RemoveField(blob.ID().FieldIDWithPrefix(kIncarnationPrefix, blob.IncarnationStorage));
    }
  }
  tx.CreateField(field, qxapi::FieldTypeDynamic);
  tx.SetDummy(field, ref);
}

}  // namespace orvane::datactl::shared
