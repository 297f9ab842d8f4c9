// The commit stages that work field by field after the resource stages: the
// ban on losing a one-time-writable field of a live resource and the caching
// of a lost value; and, once the states are written, the notice to the
// duplicates of a changed original.
#include <memory>
#include <vector>

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

kxerr::Error Tx::postHandleAllFieldStateChange() {
  logger_.Debug("handling all field changes");
  std::vector<FieldStateChange*> fields;
  fields.reserve(fieldIDIndex_.size());
  for (auto& [fid, fc] : fieldIDIndex_) fields.push_back(fc.get());
  auto handle = [&](FieldStateChange& fc) -> kxerr::Error {
    const model::ResourceState& owner = fc.ResourceChange().New();
    if (fc.FieldType().IsOTW() && fc.New().IsDeleted() && !owner.IsDeleted())
      return kxerr::New("can't delete one time writable field");
    return processFieldCache(fc);
  };
  for (FieldStateChange* fc : fields) {
    if (kxerr::Error err = handle(*fc)) return kxerr::Wrap(err, "failed to handle all fields changes");
  }
  return {};
}

kxerr::Error Tx::postNotifyDuplicates() {
  logger_.Debug("sending updates to duplicate resources");
  for (auto& [id, rc] : resourceStateChanges_) {
    if (rc->ShouldNotifyDuplicates())
      fireEvent(std::make_shared<model::SystemEventUpdateAllDuplicates>(id));
  }
  return {};
}

}  // namespace orvane::core::transaction
