// The commit stage after the states are written: the notice to the
// duplicates of every changed original, carried out by a system event.
#include <memory>

#include "platform/core/transaction/tx.h"
#include "platform/model/system_events.h"

namespace orvane::core::transaction {

kxerr::Error Tx::postNotifyDuplicates() {
  logger_.Debug("sending updates to duplicate resources");
  for (auto& [id, rc] : resource_state_changes_) {
    if (rc->ShouldNotifyDuplicates())
      fireEvent(std::make_shared<model::SystemEventUpdateAllDuplicates>(id));
  }
  return {};
}

}  // namespace orvane::core::transaction
